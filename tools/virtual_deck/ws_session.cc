/*
 * Runs one WebSocket connection as two chains of asynchronous calls: reads that start each other
 * until an error, and writes that empty a queue one frame at a time. Both start once the handshake
 * is done. Each pending operation holds a shared pointer to the session, so it lives until the
 * last one completes. The end is reported through the handshake or the read chain, never by a
 * failed write, and at most once.
 */
#include "ws_session.h"

#include <boost/beast/websocket/stream.hpp>

namespace deck {
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WsSession::WsSession(boost::asio::ip::tcp::socket socket, size_t maxMessage)
    : ws_(std::move(socket)) {
  ws_.read_message_max(maxMessage);
}

void WsSession::setHandlers(MessageHandler onMessage, EndHandler onEnd) {
  onMessage_ = std::move(onMessage);
  onEnd_ = std::move(onEnd);
}

void WsSession::configure() {
  // No idle time-out on loopback, but a peer that stops answering during
  // the handshake or the closing handshake is dropped.
  websocket::stream_base::timeout timeouts =
      websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "virtual-deck"); }));
}

void WsSession::accept() {
  configure();
  ws_.async_accept(
      [self = shared_from_this()](const beast::error_code& ec) { self->onAccepted(ec); });
}

void WsSession::accept(beast::http::request<beast::http::string_body> request) {
  configure();
  ws_.async_accept(
      request, [self = shared_from_this()](const beast::error_code& ec) { self->onAccepted(ec); });
}

void WsSession::onAccepted(const beast::error_code& ec) {
  if (stopped_) return;
  if (ec) return end("handshake failed: " + ec.message());
  open_ = true;
  read();
  // Texts sent during the handshake were only queued, as send() starts no write before open_ is
  // set.
  if (!queue_.empty()) writeNext();
}

void WsSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
    if (self->stopped_) return;
    if (ec) {
      self->open_ = false;
      if (ec == websocket::error::closed) return self->end("closed by the peer");
      return self->end(ec.message());
    }
    std::string data = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (self->onMessage_) self->onMessage_(data);
    // The message handler may have called stop(), after which no new read may start.
    if (!self->stopped_) self->read();
  });
}

void WsSession::send(std::string text) {
  if (stopped_ || closeQueued_) return;
  queue_.push_back(std::move(text));
  if (open_ && !writing_) writeNext();
}

void WsSession::closeWith(websocket::close_code code, const std::string& reason) {
  if (stopped_ || closeQueued_) return;
  closeQueued_ = true;
  closeReason_ = websocket::close_reason(code, reason);
  if (open_ && !writing_) writeNext();
}

void WsSession::writeNext() {
  if (stopped_ || !open_) return;
  if (queue_.empty()) {
    if (closeQueued_) {
      // Stays set during the close so that no write starts beside it. Later send() and closeWith()
      // calls return early, as closeQueued_ is never cleared.
      writing_ = true;
      ws_.async_close(closeReason_, [self = shared_from_this()](const beast::error_code&) {
        self->writing_ = false;
      });
    }
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The buffer only refers to the queued string, so it is popped in the completion handler;
  // push_back on a deque leaves the front element in place meanwhile.
  ws_.async_write(boost::asio::buffer(queue_.front()),
                  [self = shared_from_this()](const beast::error_code& ec, size_t) {
                    self->writing_ = false;
                    if (self->stopped_) return;
                    self->queue_.pop_front();
                    if (ec) {
                      self->open_ = false;
                      return;  // the read side reports the end
                    }
                    self->writeNext();
                  });
}

void WsSession::end(const std::string& why) {
  if (stopped_) return;
  open_ = false;
  stopped_ = true;
  // State is settled and the handler moved out first, so a handler that calls stop() or send()
  // finds the session already stopped.
  EndHandler onEnd = std::move(onEnd_);
  onMessage_ = nullptr;
  if (onEnd) onEnd(why);
}

void WsSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  open_ = false;
  onMessage_ = nullptr;
  onEnd_ = nullptr;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                 ignored);
  // Closing makes pending operations complete with an error; their handlers see stopped_ and
  // report nothing.
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace deck
