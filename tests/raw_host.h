// RawHost: a host that speaks raw TCP on the loopback interface, so a test
// can break the WebSocket protocol (RFC 6455) in any way it likes.
//
// It listens on 127.0.0.1 with a port chosen by the system and serves one
// connection. Nothing is checked or answered on its own: the test reads the
// client's opening handshake, writes whatever answer it wants, writes frames
// built byte by byte with buildFrame(), and reads the client's frames back
// (unmasked) to see what the client made of them.
//
// Reading goes on in the background of every call: whenever the object
// waits (writing, pausing, waiting for a frame) whatever the client sends is
// collected, so a test writing a large message still sees the close frame
// the client answers with in the middle of it.
//
// Not thread-safe: one thread drives one RawHost. Each call blocks until it
// is done or its time limit has passed; none throws.
#ifndef APPLEMUSIC_TESTS_RAW_HOST_H_
#define APPLEMUSIC_TESTS_RAW_HOST_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "websocket_frames.h"

class RawHost {
 public:
  using Timeout = std::chrono::milliseconds;

  using Frame = WireFrame;


  RawHost();
  ~RawHost();
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  // 0 when the listening socket could not be set up.
  int port() const { return port_; }

  // Waits for the client's TCP connection.
  bool accept(Timeout timeout);

  // Reads the client's opening handshake request, through its blank line.
  std::optional<std::string> readRequest(Timeout timeout);
  // The value of header `name` (any letter case) in `request`.
  static std::optional<std::string> header(std::string_view request, std::string_view name);
  // The answer a conforming server gives to `request`: 101 with the right
  // Sec-WebSocket-Accept, or with `acceptValue` when one is given.
  static std::string handshakeResponse(std::string_view request,
                                       std::optional<std::string> acceptValue = std::nullopt);

  // Writes `bytes` as they are. False when the write failed (the client
  // closed or reset) or did not finish within `timeout`.
  bool write(std::string_view bytes, Timeout timeout = Timeout(30'000));
  // Writes `bytes` `chunk` bytes at a time with `gap` between the chunks.
  bool writeSlowly(std::string_view bytes, size_t chunk, Timeout gap);
  // Waits for `duration`, reading what the client sends meanwhile.
  void pause(Timeout duration);

  // The next frame the client sent, or std::nullopt when none arrived
  // within `timeout` or the connection ended first.
  std::optional<Frame> readFrame(Timeout timeout);
  bool ended() const;

  // Ends the connection from this side: with FIN (the socket stays open for
  // reading), or with RST.
  void shutdownTcp();
  void resetTcp();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

#endif  // APPLEMUSIC_TESTS_RAW_HOST_H_
