// One server-side WebSocket connection with a send queue, shared by the
// plugin-facing server and the page's /ws endpoint. Beast allows one write
// at a time, so sends wait in a queue. Runs on the io_context's thread; the
// handlers are not called after stop().
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_WS_SESSION_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_WS_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace deck {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // Text and binary messages alike.
  using MessageHandler = std::function<void(const std::string& data)>;
  using EndHandler = std::function<void(const std::string& why)>;

  explicit WsSession(boost::asio::ip::tcp::socket socket, size_t maxMessage);

  // Handlers must be set before accept.
  void setHandlers(MessageHandler onMessage, EndHandler onEnd);
  // Completes the opening handshake, reading the upgrade request itself.
  void accept();
  // Completes the handshake for an upgrade request already read.
  void accept(boost::beast::http::request<boost::beast::http::string_body> request);

  // Queues a text frame. Dropped when the connection is not open.
  void send(std::string text);
  // Sends a close frame with `code` after the queued frames.
  void closeWith(boost::beast::websocket::close_code code, const std::string& reason);
  // Drops the connection at once; no handler runs afterwards.
  void stop();

 private:
  void configure();
  void onAccepted(const boost::system::error_code& ec);
  void read();
  void writeNext();
  void end(const std::string& why);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool stopped_ = false;
  bool closeQueued_ = false;
  boost::beast::websocket::close_reason closeReason_;
  MessageHandler onMessage_;
  EndHandler onEnd_;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_WS_SESSION_H_
