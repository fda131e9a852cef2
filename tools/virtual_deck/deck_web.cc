/*
 * Accepts connections on a loopback port, reads one HTTP request at a time from each, and answers
 * with a file or turns the connection into a WebSocket page. DeckWeb owns the acceptor and holds
 * open pages by shared_ptr; an HTTP session lives through its pending callbacks, and DeckWeb knows
 * it by weak_ptr. A session's raw pointer back to DeckWeb becomes null when it stops or gives its
 * socket away, and its callbacks test that before going on. There are no locks, so listen,
 * broadcast and close belong on the io_context's thread, or before that thread runs.
 */
#include "deck_web.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <fstream>

#include "deck_folder.h"
#include "ws_session.h"

namespace deck {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using platform::Json;

namespace {

constexpr size_t kMaxFile = 32 * 1024 * 1024;
constexpr size_t kMaxPageMessage = 1024 * 1024;

// The page loads only its own scripts and styles and talks only to its own
// origin; key pictures are data URLs or files of this server.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Files of the plugin folder are pictures, never documents that run code.
constexpr const char* kFolderPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// The whole file, refused unread when it is larger than kMaxFile.
bool readFile(const std::string& path, std::string* out) {
  // Opening at the end makes tellg() report the size before anything is read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // tellg() gives -1 on failure, so the sign is tested before the cast, which would turn it into a
  // huge number. A file of exactly 33554432 bytes still passes.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFile) return false;
  in.seekg(0);
  out->assign(static_cast<size_t>(size), '\0');
  in.read(out->data(), size);
  // A file that shrank after its size was taken yields fewer bytes and counts as a failure; an
  // empty file succeeds with an empty body.
  return in.gcount() == size;
}

}  // namespace

// Takes what follows the last dot, in lower case: "a/b.PNG" gives "png" and so image/png. A name
// without a dot gives an empty extension and falls through to application/octet-stream.
std::string contentTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  // The unsigned char parameter matters, since std::tolower is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

bool isLoopbackHost(std::string_view host, uint16_t port) {
  std::string p = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + p) return true;
  }
  return false;
}

// One connection, which cycles through read, handle and respond until an error, a missing
// keep-alive or an upgrade ends it. It must be held by a shared_ptr before start(), because read()
// calls shared_from_this().
class DeckWeb::HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(DeckWeb* owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}

  void start() { read(); }
  // Closing the socket cancels pending operations; their callbacks then find an error or a null
  // owner_ and end up here again, which does no more than close a closed socket.
  void stop() {
    owner_ = nullptr;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    // A body above 64 KiB makes the read fail, which closes the connection without an answer.
    parser_->body_limit(64 * 1024);
    // The deadline runs from here and also covers writing the answer, until the next read() sets
    // it anew. An idle keep-alive connection is therefore dropped after 60 seconds.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, size_t) {
                       if (ec || !self->owner_) return self->stop();
                       self->handle(self->parser_->release());
                     });
  }

  void handle(http::request<http::string_body> req) {
    auto host = req[http::field::host];
    if (!isLoopbackHost({host.data(), host.size()}, owner_->port_)) {
      return respond(req, http::status::misdirected_request, "text/plain", "unknown host\n");
    }
    std::string_view target(req.target().data(), req.target().size());
    // The query is cut before decoding, so "/folder/Images/play.png?v=1" finds play.png, while an
    // encoded %3F stays part of the file name.
    target = target.substr(0, target.find_first_of("?#"));
    if (beast::websocket::is_upgrade(req)) {
      auto origin = req[http::field::origin];
      std::string expected = "http://" + std::string(host);
      if (target != "/ws" || (!origin.empty() && origin != expected)) {
        return respond(req, http::status::forbidden, "text/plain", "forbidden\n");
      }
      auto page = std::make_shared<WsSession>(stream_.release_socket(), kMaxPageMessage);
      DeckWeb* owner = owner_;
      // The socket has moved to the page and no further read is started, so this session goes away
      // once the current callback returns.
      owner_ = nullptr;
      // The page gets its handlers and greeting before accept() begins the handshake.
      owner->openPage(page);
      page->accept(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return respond(req, http::status::method_not_allowed, "text/plain", "GET only\n");
    }
    std::optional<std::string> path = percentDecode(target);
    std::optional<std::string> file;
    bool fromFolder = false;
    if (path && *path == "/") {
      file = resolveInFolder(owner_->webDir_, "index.html");
    } else if (path && path->rfind("/folder/", 0) == 0) {
      // Skips the 8 characters of "/folder/". The rest must equal an entry of pictures_ literally,
      // so "Images/./play.png" is not found although it names a listed file.
      std::string relative = path->substr(8);
      if (owner_->pictures_.count(relative)) file = resolveInFolder(owner_->pluginFolder_, relative);
      fromFolder = true;
    } else if (path && path->size() > 1) {
      file = resolveInFolder(owner_->webDir_, path->substr(1));
    }
    std::string body;
    // A malformed escape, an unlisted picture, a missing file and one above kMaxFile all get the
    // same 404.
    if (!file || !readFile(*file, &body)) {
      return respond(req, http::status::not_found, "text/plain", "not found\n");
    }
    respond(req, http::status::ok, contentTypeFor(*file), std::move(body),
            fromFolder ? kFolderPolicy : kPagePolicy);
  }

  void respond(const http::request<http::string_body>& req, http::status status,
               const std::string& type, std::string body, const char* policy = kPagePolicy) {
    // async_write keeps a reference to the response, so the callback holds it through a shared_ptr
    // until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::server, "virtual-deck");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Content-Security-Policy", policy);
    res->keep_alive(req.keep_alive());
    bool head = req.method() == http::verb::head;
    res->body() = std::move(body);
    // Sets Content-Length from the body, which is why the body is cleared afterwards: HEAD reports
    // the length GET would have, but sends no content.
    res->prepare_payload();
    if (head) res->body().clear();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](const beast::error_code& ec, size_t) {
                        if (ec || !self->owner_ || !res->keep_alive()) return self->stop();
                        self->read();
                      });
  }

  // Null after stop() or after the socket went to a page.
  DeckWeb* owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

DeckWeb::DeckWeb(asio::io_context& io, std::string webDir, std::string pluginFolder,
                 std::set<std::string> pictures, Handlers handlers)
    : io_(io),
      acceptor_(io),
      webDir_(std::move(webDir)),
      pluginFolder_(std::move(pluginFolder)),
      pictures_(std::move(pictures)),
      handlers_(std::move(handlers)) {}

DeckWeb::~DeckWeb() { close(); }

// Tries the wanted port and then, if allowed, any free one. On failure `error` names the wanted
// port, but its reason comes from the last attempt.
bool DeckWeb::listen(uint16_t port, bool fallbackToFree, std::string* error) {
  auto tryPort = [this](uint16_t p, boost::system::error_code& ec) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), p);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // The acceptor must be closed again, or the second attempt could not open it.
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
  };
  boost::system::error_code ec;
  tryPort(port, ec);
  // Port 0 already asked for any free port, so it is not tried twice.
  if (ec && fallbackToFree && port != 0) tryPort(0, ec);
  if (ec) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // Read back because the system may have chosen the port; isLoopbackHost compares against it, so
  // it is set before the first accept.
  port_ = acceptor_.local_endpoint().port();
  accept();
  return true;
}

// Takes one connection and arms itself again; an accept error or close() ends the chain.
void DeckWeb::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec || closed_) return;
    boost::system::error_code peerError;
    tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (!peerError && peer.address().is_loopback()) {
      auto session = std::make_shared<HttpSession>(this, std::move(socket));
      // Finished sessions leave expired entries behind, which are dropped here whenever a new
      // connection comes.
      http_.erase(
          std::remove_if(http_.begin(), http_.end(), [](const auto& w) { return w.expired(); }),
          http_.end());
      http_.push_back(session);
      session->start();
    }
    accept();
  });
}

void DeckWeb::openPage(std::shared_ptr<WsSession> page) {
  // The handlers are stored in the page itself, so capturing the shared_ptr would make a cycle
  // that keeps the page alive.
  WsSession* raw = page.get();
  page->setHandlers(
      [this](const std::string& data) {
        // Text that is not JSON, or is JSON but not an object, such as "[1]", is ignored.
        std::optional<Json> command = platform::parseJson(data);
        if (command && command->is_object() && handlers_.command) handlers_.command(*command);
      },
      [this, raw](const std::string&) {
        auto it = std::find_if(pages_.begin(), pages_.end(),
                               [raw](const auto& p) { return p.get() == raw; });
        // close() may have emptied the list already.
        if (it == pages_.end()) return;
        std::shared_ptr<WsSession> ended = std::move(*it);
        pages_.erase(it);
        asio::post(io_, [ended] {});  // released after its own callback returns
      });
  // The greeting is sent before the page joins pages_, so no broadcast can come ahead of it.
  if (handlers_.greeting) {
    for (std::string& text : handlers_.greeting()) page->send(std::move(text));
  }
  pages_.push_back(std::move(page));
}

void DeckWeb::broadcast(const std::string& text) {
  for (auto& page : pages_) page->send(text);
}

// May run twice, as the destructor calls it after an explicit close; the second time both lists
// are empty.
void DeckWeb::close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& page : pages_) page->stop();
  pages_.clear();
  for (auto& weak : http_) {
    if (auto session = weak.lock()) session->stop();
  }
  http_.clear();
}

}  // namespace deck
