#include "io/beast_websocket_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <deque>
#include <utility>

#include "text/utf8.h"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr const char* kNotConnected = "Socket is not connected";
constexpr const char* kClosing = "Socket is closing";
constexpr std::size_t kKeptBufferBytes = 1 << 20;
constexpr std::size_t kWriteBufferBytes = 64 << 10;

// The TCP stream under the WebSocket stream. It differs from tcp_stream only
// in its teardown: Beast, having exchanged close frames, waits for the server
// to close TCP with no limit, so a server that never does would keep the
// connection (and the process) hanging. Tearing down here arms a timer that
// closes the socket once `closeTimeout` has passed.
//
// Its executor is the io_context's own rather than a type-erased one, which
// every read would otherwise copy and destroy several times over.
using TcpStream = beast::basic_stream<tcp, asio::io_context::executor_type>;
class ClientStream : public TcpStream {
 public:
  ClientStream(asio::io_context& io, std::chrono::milliseconds closeTimeout)
      : TcpStream(io.get_executor()), closeTimer_(io), closeTimeout_(closeTimeout) {}

  void armCloseTimer() {
    closedByTimer_ = false;
    closeTimer_.expires_after(closeTimeout_);
    // The timer dies with this stream, which cancels the wait; a cancelled
    // wait touches nothing.
    closeTimer_.async_wait([this](error_code ec) {
      if (ec) return;
      closedByTimer_ = true;
      error_code ignored;
      socket().close(ignored);
    });
  }

  // The timer ended the socket since it was last armed.
  bool closedByTimer() const { return closedByTimer_; }

 private:
  asio::steady_timer closeTimer_;
  std::chrono::milliseconds closeTimeout_;
  bool closedByTimer_ = false;
};

// Found by argument-dependent lookup from inside Beast's read and close
// operations; more specialised than Beast's overload for tcp_stream.
//
// A teardown the timer cut short completes as if the server had closed TCP
// (end of file): Beast then reports the fault it failed the connection for
// (invalid UTF-8, a masked frame) rather than the error of the socket the
// timer closed.
template <class TeardownHandler>
void async_teardown(beast::role_type role, ClientStream& stream, TeardownHandler&& handler) {
  stream.armCloseTimer();
  auto executor = asio::get_associated_executor(handler, stream.get_executor());
  websocket::async_teardown(
      role, stream.socket(),
      asio::bind_executor(executor, [&stream, handler = std::forward<TeardownHandler>(handler)](
                                        error_code ec) mutable {
        if (ec && stream.closedByTimer()) ec = asio::error::eof;
        std::move(handler)(ec);
      }));
}

struct ParsedUrl {
  std::string host;
  uint16_t port = 80;
  std::string target;
};

// "ws://HOST[:PORT][/PATH]". Only plain ws is supported; the default port is 80.
std::optional<ParsedUrl> parseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  std::string_view rest = url;
  if (rest.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl parsed;
  parsed.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  parsed.host = std::string(authority.substr(0, colon));
  std::string_view port = colon == std::string_view::npos ? "80" : authority.substr(colon + 1);
  if (parsed.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  parsed.port = static_cast<uint16_t>(value);
  return parsed;
}

// Whether the last UTF-8 sequence of `text` is cut short, `text` being
// well formed before it.
bool endsInsideUtf8Sequence(std::string_view text) {
  size_t start = text.size();
  // Back over up to three continuation bytes to the byte that leads them.
  for (int k = 0; k < 4 && start > 0; ++k) {
    const auto c = static_cast<unsigned char>(text[--start]);
    if ((c & 0xC0) != 0x80) break;
  }
  if (start == text.size()) return false;
  const Utf8Sequence s = utf8SequenceAt(text, start);
  return !s.valid || start + s.length != text.size();
}

// The close code this side saw or sent for an ended connection.
int closeCodeFor(error_code ec, bool gotCloseFrame, const websocket::close_reason& reason) {
  if (gotCloseFrame) {
    return reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
  }
  if (ec == websocket::error::message_too_big) return websocket::close_code::too_big;
  if (ec == websocket::error::bad_frame_payload) return websocket::close_code::bad_payload;
  if (ec == websocket::condition::protocol_violation) return websocket::close_code::protocol_error;
  return 1006;  // closed abnormally: no close frame
}

}  // namespace

class BeastWebSocketClient::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, std::string url, BeastWebSocketOptions options)
      : io_(io),
        url_(std::move(url)),
        options_(options),
        resolver_(io),
        ws_(io, options.closeTimeout) {}

  void setDelegate(WebSocketClientDelegate* delegate) { delegate_ = delegate; }

  void open() {
    if (state_ != State::kIdle) return;
    state_ = State::kConnecting;
    std::optional<ParsedUrl> parsed = parseUrl(url_);
    if (!parsed) {
      // Reported from the run loop, as every other outcome is, never from
      // inside open().
      asio::post(io_, [self = shared_from_this()] {
        self->failWith("The URL " + self->url_ + " is not a valid WebSocket URL");
      });
      return;
    }
    parsed_ = std::move(*parsed);
    deadline_ = std::chrono::steady_clock::now() + options_.openTimeout;
    error_code ec;
    asio::ip::address address = asio::ip::make_address(parsed_.host, ec);
    if (!ec) {
      // An address needs no lookup, which would start the resolver's thread
      // and read the system's name service configuration.
      beast::get_lowest_layer(ws_).expires_at(deadline_);
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(address, parsed_.port),
          beast::bind_front_handler(&Session::on_connect, shared_from_this()));
      return;
    }
    resolver_.async_resolve(parsed_.host, std::to_string(parsed_.port),
                            beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
  }

  std::optional<std::string> send(std::string data) {
    if (state_ != State::kOpen) return std::string(kNotConnected);
    // Once a close frame has come in, or is going out (Beast sends one when
    // it fails the connection), nothing more can be sent.
    if (closing_ || !ws_.is_open()) return std::string(kClosing);
    queue_.push_back(std::move(data));
    if (queue_.size() == 1) {
      // The connection's first frame (the registration) is not held back:
      // nothing could join it, and the host waits for it.
      if (wroteAny_) setCork(true);
      wroteAny_ = true;
      do_write();
    }
    return std::nullopt;
  }

  // The client is going away: no callback may follow.
  void detach() {
    delegate_ = nullptr;
    state_ = State::kEnded;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  enum class State { kIdle, kConnecting, kOpen, kEnded };

  void on_resolve(error_code ec, tcp::resolver::results_type results) {
    if (state_ != State::kConnecting) return;
    if (ec) return fail(ec);
    beast::get_lowest_layer(ws_).expires_at(deadline_);
    beast::get_lowest_layer(ws_).async_connect(
        results,
        [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(error_code ec) {
    if (state_ != State::kConnecting) return;
    if (ec) return fail(ec);
    auto& stream = beast::get_lowest_layer(ws_);
    stream.socket().set_option(tcp::no_delay(true), ec);  // small frames must not wait on ACKs
    // The WebSocket layer times the handshake itself, with what is left of
    // the limit.
    stream.expires_never();
    auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return fail(beast::error::timeout);
    setHandshakeTimeout(left);

    const std::string hostAndPort = parsed_.host + ":" + std::to_string(parsed_.port);
    const std::string origin =
        parsed_.port == 80 ? "http://" + parsed_.host : "http://" + hostAndPort;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::origin, origin);
    }));
    ws_.read_message_max(options_.maxMessageSize);
    // A client masks what it sends through this buffer: a key image fits
    // whole, so it leaves in one write rather than in many small ones.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.binary(true);
    ws_.auto_fragment(false);  // one message, one frame, however large
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) gotCloseFrame_ = closing_ = true;
    });
    ws_.async_handshake(hostAndPort, parsed_.target,
                        beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
  }

  // The stream's only limit is on the handshake (and the close, which
  // times itself): no idle limit, no pings.
  void setHandshakeTimeout(websocket::stream_base::duration limit) {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  void on_handshake(error_code ec) {
    if (state_ != State::kConnecting) return;
    if (ec) return fail(ec);
    // Open: no time limits from here on but the one on teardown.
    setHandshakeTimeout(websocket::stream_base::none());
    state_ = State::kOpen;
    do_read();
    if (delegate_) delegate_->webSocketDidOpen();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (state_ != State::kOpen) return;
    if (ec) return closed(ec);
    // The message is handed over in place, in the buffer that is read into
    // again once the delegate is done with it.
    const WebSocketMessage message{
        ws_.got_binary(),
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size())};
    // Beast checks the UTF-8 of text frames as they come in, but skips the
    // end-of-message check when a message's last frame is empty, so a
    // message ending inside a code point gets through; it fails the
    // connection as any other invalid text does. All before its end has
    // passed Beast's check, so only the end needs looking at.
    if (!message.binary && endsInsideUtf8Sequence(message.bytes)) {
      // A host that never answers the close frame must not keep the
      // connection open: the timer ends it as it ends a teardown.
      closing_ = true;
      beast::get_lowest_layer(ws_).armCloseTimer();
      ws_.async_close(websocket::close_code::bad_payload, [self = shared_from_this()](error_code) {
        if (self->state_ == State::kOpen) self->closed(websocket::error::bad_frame_payload);
      });
      return;
    }
    // The read is started again only after the delegate returns, so messages
    // are handed over one at a time and in order.
    if (delegate_) delegate_->webSocketDidReceiveMessage(message);
    buffer_.consume(buffer_.size());
    // One large message (an image, say) must not pin its buffer for good.
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (state_ == State::kOpen) do_read();
  }

  void do_write() {
    ws_.async_write(asio::buffer(queue_.front()),
                    beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (!queue_.empty()) queue_.pop_front();  // the frame in flight, whatever became of it
    if (state_ != State::kOpen) return queue_.clear();
    if (ec) {
      // A broken write means a broken connection. Closing the socket makes
      // the pending read fail too, and the read reports the close.
      queue_.clear();
      if (ec != asio::error::operation_aborted) beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    if (queue_.empty()) {
      if (corked_) setCork(false);
      return;
    }
    do_write();
  }

  // While frames are queued, TCP holds back segments that are not full, so
  // that the commands of one redraw leave together rather than one segment
  // (and one wake-up of the host) each; emptying the queue lets go of the
  // rest at once.
  void setCork(bool on) {
#if defined(TCP_CORK)
    corked_ = on;
    int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
#else
    (void)on;
#endif
  }

  void fail(error_code ec) { failWith(ec.message()); }

  void failWith(const std::string& error) {
    if (state_ != State::kConnecting) return;
    state_ = State::kEnded;
    beast::get_lowest_layer(ws_).close();
    if (delegate_) delegate_->webSocketDidFail(error);
  }

  void closed(error_code ec) {
    state_ = State::kEnded;
    // Keep the frame in flight, whose buffer the write still reads.
    if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
    const websocket::close_reason& reason = ws_.reason();
    int code = closeCodeFor(ec, gotCloseFrame_, reason);
    std::string text =
        gotCloseFrame_ ? std::string(reason.reason.data(), reason.reason.size()) : ec.message();
    bool clean = ec == websocket::error::closed;
    beast::get_lowest_layer(ws_).close();
    if (delegate_) delegate_->webSocketDidClose(code, text, clean);
  }

  asio::io_context& io_;
  std::string url_;
  ParsedUrl parsed_;
  BeastWebSocketOptions options_;
  tcp::resolver resolver_;
  websocket::stream<ClientStream, /*deflateSupported=*/false> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // front: the frame being written
  std::chrono::steady_clock::time_point deadline_;
  WebSocketClientDelegate* delegate_ = nullptr;
  State state_ = State::kIdle;
  bool gotCloseFrame_ = false;
  bool closing_ = false;  // a close frame was received or is being sent
  bool wroteAny_ = false;  // a frame has been queued on this connection
  bool corked_ = false;    // TCP_CORK is on
};

BeastWebSocketClient::BeastWebSocketClient(asio::io_context& io, std::string url,
                                           BeastWebSocketOptions options)
    : session_(std::make_shared<Session>(io, std::move(url), options)) {}

BeastWebSocketClient::~BeastWebSocketClient() { session_->detach(); }

void BeastWebSocketClient::setDelegate(WebSocketClientDelegate* delegate) {
  session_->setDelegate(delegate);
}

void BeastWebSocketClient::open() { session_->open(); }

std::optional<std::string> BeastWebSocketClient::send(std::string data) {
  return session_->send(std::move(data));
}

WebSocketClientFactory beastWebSocketClientFactory(asio::io_context& io,
                                                   BeastWebSocketOptions options) {
  return [&io, options](const std::string& url) -> std::unique_ptr<WebSocketClient> {
    return std::make_unique<BeastWebSocketClient>(io, url, options);
  };
}

}  // namespace platform
