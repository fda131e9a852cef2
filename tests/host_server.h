// HostServer: a real WebSocket server on the loopback interface that plays
// the host's side in tests.
//
// It listens on 127.0.0.1 with a port chosen by the system, runs on a thread
// of its own and accepts any number of successive connections. It records
// each opening handshake request and every data frame exactly as it arrived
// (opcode, FIN, reserved bits, unmasked payload), so tests can check framing
// and not only messages. It answers pings, and answers a close frame with
// one and then closes TCP (unless told to keep TCP open).
//
// Every method may be called from any thread. The send and drop methods act
// on the latest connection and return at once; their effects happen on the
// server's thread in call order. The wait methods block up to a timeout.
#ifndef APPLEMUSIC_TESTS_HOST_SERVER_H_
#define APPLEMUSIC_TESTS_HOST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "websocket_frames.h"

class HostServer {
 public:
  using Timeout = std::chrono::milliseconds;
  // How long a wait lasts unless it says: ten seconds, times
  // PLUGIN_TIME_SCALE when that is set (the Valgrind stage's plugin runs
  // many times slower, and takes seconds to register).
  static Timeout defaultTimeout();
  // PLUGIN_TIME_SCALE, at least 1: what the tests' own limits are
  // stretched by.
  static double timeScale();

  enum class HandshakeMode {
    kAccept,  // answer 101 Switching Protocols
    kSilent,  // accept TCP, read nothing, never answer
    kReject,  // answer 403 Forbidden and close
  };

  struct Handshake {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    // The value of header `name` (compared without letter case), if sent.
    std::optional<std::string> header(std::string_view name) const;
  };

  using Frame = WireFrame;  // a data frame


  explicit HostServer(HandshakeMode mode = HandshakeMode::kAccept);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  int port() const { return port_; }
  // A loopback port nothing listens on (free when this returns).
  static int unusedPort();

  // The handshake request of connection `connection`.
  std::optional<Handshake> waitForHandshake(int connection = 0, Timeout timeout = defaultTimeout());

  // Data frames received so far, on all connections, in arrival order.
  std::vector<Frame> frames() const;
  // Data frame number `index` (0-based).
  std::optional<Frame> waitForFrame(size_t index, Timeout timeout = defaultTimeout());

  // The status code of the close frame the client sent on the latest
  // connection (1005 when it carried none).
  std::optional<int> waitForClientClose(Timeout timeout = defaultTimeout());
  // True once the client's side of the latest connection has ended (the
  // server read end of file or an error).
  bool waitForDisconnect(Timeout timeout = defaultTimeout());

  void sendText(std::string payload) { sendFrame(1, std::move(payload)); }
  void sendBinary(std::string payload) { sendFrame(2, std::move(payload)); }
  void sendFrame(int opcode, std::string payload, bool fin = true);
  // Bytes as they are, e.g. a frame header promising more than follows.
  void sendRaw(std::string bytes);
  // A close frame with `code` and `reason`; TCP stays open until the client
  // closes it (or dropConnection).
  void sendClose(uint16_t code = 1000, std::string reason = "");
  // Closes TCP after what was sent before: with FIN, or with RST when `reset`.
  void dropConnection(bool reset = false);
  // When false, a close frame from the client is answered but TCP is left
  // open, as a server that never finishes the closing handshake would.
  void setCloseTcpAfterCloseFrame(bool close);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

#endif  // APPLEMUSIC_TESTS_HOST_SERVER_H_
