// The WebSocket client built on Boost.Beast, run on an Asio io_context.
//
// All network work is asynchronous on the given io_context; every delegate
// callback runs from one of its handlers, so with the main run loop's
// context they all arrive on the main thread, one at a time. Outgoing
// messages go out in order, each as one unfragmented binary frame, with one
// write in flight and the rest queued behind it. Incoming messages are
// limited in size; permessage-deflate is never offered.
#ifndef APPLEMUSIC_IO_BEAST_WEBSOCKET_CLIENT_H_
#define APPLEMUSIC_IO_BEAST_WEBSOCKET_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "io/websocket_client.h"

namespace boost::asio {
class io_context;
}

namespace platform {

struct BeastWebSocketOptions {
  // Limit for TCP connect plus opening handshake together; past it the
  // attempt fails with a time-out error.
  std::chrono::milliseconds openTimeout{60'000};
  // How long to wait, once the closing handshake is under way, for the
  // server to close TCP before the socket is torn down from this side.
  std::chrono::milliseconds closeTimeout{2'000};
  // Largest incoming message; a larger one closes the connection (1009)
  // before its payload is read.
  std::size_t maxMessageSize = std::size_t{16} << 20;
};

class BeastWebSocketClient : public WebSocketClient {
 public:
  // `url` is "ws://HOST[:PORT][/PATH]"; a URL that does not parse, or a port
  // outside 1..65535, makes open() report webSocketDidFail. `io` must outlive
  // the client's pending handlers (they keep its session, not the client,
  // alive).
  BeastWebSocketClient(boost::asio::io_context& io, std::string url,
                       BeastWebSocketOptions options = {});
  // Drops the connection at once; no callback arrives afterwards.
  ~BeastWebSocketClient() override;
  BeastWebSocketClient(const BeastWebSocketClient&) = delete;
  BeastWebSocketClient& operator=(const BeastWebSocketClient&) = delete;

  void setDelegate(WebSocketClientDelegate* delegate) override;
  void open() override;
  std::optional<std::string> send(std::string data) override;

 private:
  class Session;
  std::shared_ptr<Session> session_;
};

// Makes BeastWebSocketClients on `io`.
WebSocketClientFactory beastWebSocketClientFactory(boost::asio::io_context& io,
                                                   BeastWebSocketOptions options = {});

}  // namespace platform

#endif  // APPLEMUSIC_IO_BEAST_WEBSOCKET_CLIENT_H_
