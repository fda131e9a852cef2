// The WebSocket client (RFC 6455) the connection manager talks through.
//
// WebSocketClient is the small interface the host link sees; the Beast
// implementation lives in beast_websocket_client.{h,cc}, and tests use a
// recording fake. All callbacks arrive on the run loop's thread, one at a
// time and in order. No exception crosses this interface.
#ifndef APPLEMUSIC_IO_WEBSOCKET_CLIENT_H_
#define APPLEMUSIC_IO_WEBSOCKET_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One message received from the server. `bytes` is the client's own
// buffer, valid only during the call that hands it over.
struct WebSocketMessage {
  bool binary = false;  // false: a text frame, already checked to be UTF-8
  std::string_view bytes;
};

class WebSocketClientDelegate {
 public:
  virtual ~WebSocketClientDelegate() = default;
  // The opening handshake completed.
  virtual void webSocketDidOpen() = 0;
  virtual void webSocketDidReceiveMessage(const WebSocketMessage& message) = 0;
  // The connection could not be opened (refused, timed out, bad handshake).
  // `error` describes why. Comes at most once, and never after open.
  virtual void webSocketDidFail(const std::string& error) = 0;
  // An open connection ended, however it ended (closing handshake, end of
  // file, reset, protocol error). Comes exactly once for an open connection.
  virtual void webSocketDidClose(int code, const std::string& reason, bool clean) = 0;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // REQUIRES: called before open(). The delegate is not owned and must
  // outlive the client or be reset to nullptr first.
  virtual void setDelegate(WebSocketClientDelegate* delegate) = 0;
  // Starts connecting and returns at once; the outcome arrives as
  // webSocketDidOpen or webSocketDidFail.
  virtual void open() = 0;
  // Queues `data` to go out as one binary frame and returns std::nullopt.
  // While the connection is not open nothing is queued and the result
  // describes the client's error.
  virtual std::optional<std::string> send(std::string data) = 0;
};

// Creates the client for a ws:// URL such as "ws://127.0.0.1:8080". The
// handshake carries the Origin "http://HOST:PORT" (":PORT" left out for 80)
// and no other header beyond those RFC 6455 requires. A URL the client
// cannot use gives webSocketDidFail after open().
using WebSocketClientFactory =
    std::function<std::unique_ptr<WebSocketClient>(const std::string& url)>;

}  // namespace platform

#endif  // APPLEMUSIC_IO_WEBSOCKET_CLIENT_H_
