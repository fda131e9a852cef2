// WebSocket frames byte by byte (RFC 6455), for the test hosts: written
// with any field set to what the protocol forbids, and read back exactly as
// the client sent them.
#ifndef APPLEMUSIC_TESTS_WEBSOCKET_FRAMES_H_
#define APPLEMUSIC_TESTS_WEBSOCKET_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Opcodes of RFC 6455, reserved ones included so tests can send them.
enum WebSocketOpcode : int {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpReservedData = 0x3,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
  kOpReservedControl = 0xB,
};

// One frame to write. Every field may be set to a value the protocol forbids.
struct FrameSpec {
  int opcode = kOpText;
  std::string payload;
  bool fin = true;
  int rsv = 0;          // the three reserved bits, 0..7 (4 = RSV1, 2 = RSV2, 1 = RSV3)
  bool masked = false;  // servers must not mask; a test may
  uint32_t maskKey = 0x37fa213d;
  // The length written into the header in place of payload.size(), for a
  // header that promises more (or less) than follows.
  std::optional<uint64_t> declaredLength;
};

// The frame's bytes: header (7-, 16- or 64-bit length, whichever fits the
// length) and payload, masked when spec.masked.
std::string buildFrame(const FrameSpec& spec);
// An unmasked, final frame.
std::string buildFrame(int opcode, std::string_view payload, bool fin = true);
// A close frame: no payload when `code` is absent, else the code and reason.
std::string buildCloseFrame(std::optional<uint16_t> code, std::string_view reason = {});

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string webSocketAcceptFor(std::string_view key);

// A frame as the client sent it.
struct WireFrame {
  bool fin = false;
  int rsv = 0;  // the three reserved bits, as in FrameSpec
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
  bool isText() const { return opcode == kOpText; }
  bool isBinary() const { return opcode == kOpBinary; }
  // For a close frame: its status code, 1005 when it carries none.
  int closeCode() const;
};

// Reads the frame at the front of `bytes` into `*frame`. Returns the bytes
// it took, or 0 when `bytes` do not yet hold a whole frame.
size_t takeFrame(std::string_view bytes, WireFrame* frame);

#endif  // APPLEMUSIC_TESTS_WEBSOCKET_FRAMES_H_
