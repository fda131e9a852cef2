/*
 * Accepts the plugin's WebSocket connection and turns what arrives on it into handler calls.
 * listen() opens the port and starts a chain of accepts in which each one arms the next. The first
 * peer let in becomes session_, and its messages go through onSessionMessage, where registered_
 * decides whether a message is judged as the registration or handed on. Session callbacks carry
 * the raw pointer of their session, and one that no longer matches session_ is dropped. The state
 * has no lock, so calls from another thread have to be posted to the io_context.
 */
#include "deck_host.h"

#include <boost/asio/post.hpp>

#include "ws_session.h"
#include "text/utf8.h"

namespace deck {
namespace asio = boost::asio;
using platform::Json;
using tcp = asio::ip::tcp;

// Largest message taken from the plugin: a key image is a few hundred
// kilobytes at most.
constexpr size_t kMaxPluginMessage = 8 * 1024 * 1024;

std::optional<std::string> registrationProblem(const Json& message,
                                               const std::string& registerEvent,
                                               const std::string& uuid) {
  const Json& event = platform::member(message, "event");
  const Json& id = platform::member(message, "uuid");
  // The event is judged before the uuid, so a message wrong in both is reported for its event
  // alone. The type test must come first, because get_ref throws on a value that is not a string.
  if (!event.is_string() || event.get_ref<const std::string&>() != registerEvent) {
    return "the first message is not the registration: \"event\" is " +
           platform::dumpCompact(event) + ", expected \"" + registerEvent + "\"";
  }
  if (!id.is_string() || id.get_ref<const std::string&>() != uuid) {
    return "the registration carries the wrong \"uuid\": " + platform::dumpCompact(id) +
           ", expected \"" + uuid + "\"";
  }
  return std::nullopt;
}

DeckHost::DeckHost(asio::io_context& io, std::string registerEvent, std::string uuid,
                   Handlers handlers)
    : io_(io),
      acceptor_(io),
      registerEvent_(std::move(registerEvent)),
      uuid_(std::move(uuid)),
      handlers_(std::move(handlers)) {}

DeckHost::~DeckHost() { close(); }

bool DeckHost::listen(std::string* error) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for the plugin on 127.0.0.1: " + ec.message();
    return false;
  }
  // The endpoint asked for port 0, so the number the system chose has to be read back after bind.
  port_ = acceptor_.local_endpoint().port();
  accept();
  return true;
}

bool DeckHost::registered() const { return registered_; }

void DeckHost::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Returning here also ends the chain, since accept() is not armed again.
    if (ec) return;  // closed
    boost::system::error_code peerError;
    tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError || !peer.address().is_loopback()) {
      socket.close(peerError);
    } else if (session_) {
      // One plugin, one connection: a second one is turned away.
      if (handlers_.problem) handlers_.problem("refused a second connection from the plugin");
      socket.close(peerError);
    } else {
      session_ = std::make_shared<WsSession>(std::move(socket), kMaxPluginMessage);
      WsSession* raw = session_.get();
      session_->setHandlers([this, raw](const std::string& data) { onSessionMessage(raw, data); },
                            [this, raw](const std::string&) { onSessionEnded(raw); });
      session_->accept();
    }
    accept();
  });
}

void DeckHost::onSessionMessage(WsSession* session, const std::string& text) {
  if (session != session_.get()) return;
  std::optional<Json> message = platform::parseJson(text);
  // A bad message is reported but the connection stays open, even before the registration: the
  // next object can still register.
  if (!message || !message->is_object()) {
    if (handlers_.problem) {
      handlers_.problem("the plugin sent a message that is not a JSON object: " +
                        platform::toValidUtf8(text.substr(0, 200)));
    }
    return;
  }
  if (!registered_) {
    if (std::optional<std::string> problem = registrationProblem(*message, registerEvent_, uuid_)) {
      if (handlers_.refused) handlers_.refused(*problem);
      session_->closeWith(boost::beast::websocket::close_code::policy_error,
                              "registration refused");
      return;
    }
    registered_ = true;
    if (handlers_.registered) handlers_.registered();
    return;
  }
  if (handlers_.message) handlers_.message(*message);
}

void DeckHost::onSessionEnded(WsSession* session) {
  if (session != session_.get()) return;
  // Read before it is cleared: a connection that ends unregistered gives no disconnected call, and
  // send() from inside that handler already returns false.
  bool wasRegistered = registered_;
  registered_ = false;
  // The handler may run inside the session's own callback: keep it alive
  // until that returns.
  std::shared_ptr<WsSession> ended = std::move(session_);
  // The empty handler owns a copy of the pointer, which is released on a later turn of the loop.
  asio::post(io_, [ended] {});
  if (wasRegistered && handlers_.disconnected) handlers_.disconnected();
}

bool DeckHost::send(const Json& event) {
  if (!registered_ || !session_) return false;
  session_->send(platform::dumpCompact(event));
  return true;
}

void DeckHost::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (session_) {
    session_->stop();
    // With session_ empty, later callbacks of the old session fail the pointer test, so they
    // report no disconnect.
    session_.reset();
  }
  registered_ = false;
}

}  // namespace deck
