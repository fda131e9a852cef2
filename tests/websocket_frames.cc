/*
 * Builds and parses single WebSocket frames as raw bytes, and computes the handshake's accept
 * value. The shorter buildFrame and buildCloseFrame both end in the FrameSpec overload, which does
 * the writing; takeFrame is its inverse for a buffer that may still be filling.
 */
#include "websocket_frames.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

std::string buildFrame(const FrameSpec& spec) {
  std::string out;
  // A final text frame starts with 0x81; with rsv 4 it is 0xC1. Bits outside each field are cut
  // off.
  out += static_cast<char>((spec.fin ? 0x80 : 0) | ((spec.rsv & 7) << 4) | (spec.opcode & 0x0f));
  // A declared length changes only the header; the payload is still written whole.
  uint64_t length = spec.declaredLength.value_or(spec.payload.size());
  char maskBit = spec.masked ? char(0x80) : char(0);
  // The 7-bit values 126 and 127 announce a longer length field, so 126 itself needs the 16-bit
  // form. A length of 300 is written as 126, 0x01, 0x2C.
  if (length < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  if (!spec.masked) return out + spec.payload;
  // The most significant byte goes first, so 0x37fa213d is sent as 37 fa 21 3d.
  std::array<char, 4> key = {char(spec.maskKey >> 24), char(spec.maskKey >> 16),
                             char(spec.maskKey >> 8), char(spec.maskKey)};
  out.append(key.data(), key.size());
  for (size_t i = 0; i < spec.payload.size(); ++i) out += char(spec.payload[i] ^ key[i % 4]);
  return out;
}

std::string buildFrame(int opcode, std::string_view payload, bool fin) {
  FrameSpec spec;
  spec.opcode = opcode;
  spec.payload = std::string(payload);
  spec.fin = fin;
  return buildFrame(spec);
}

std::string buildCloseFrame(std::optional<uint16_t> code, std::string_view reason) {
  std::string payload;
  // Without a code the reason is dropped, since a close payload must begin with the code. 1000
  // becomes 0x03 0xE8.
  if (code) {
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xff);
    payload += reason;
  }
  return buildFrame(kOpClose, payload);
}

std::string webSocketAcceptFor(std::string_view key) {
  namespace detail = boost::beast::detail;
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, key.data(), key.size());
  // The hash runs over the key text as given, not base64-decoded, followed directly by the GUID.
  detail::update(ctx, kGuid.data(), kGuid.size());
  std::array<unsigned char, detail::sha1_context::digest_size> digest;
  detail::finish(ctx, digest.data());
  std::string out(detail::base64::encoded_size(digest.size()), '\0');
  out.resize(detail::base64::encode(out.data(), digest.data(), digest.size()));
  return out;
}

int WireFrame::closeCode() const {
  // A one-byte payload also counts as carrying no code.
  if (payload.size() < 2) return 1005;
  // The casts keep bytes from 0x80 up from being sign-extended where char is signed.
  return (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
}

size_t takeFrame(std::string_view bytes, WireFrame* frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n < 2) return 0;
  // Filled locally, so *frame stays untouched whenever 0 is returned.
  WireFrame f;
  f.fin = p[0] & 0x80;
  f.rsv = (p[0] >> 4) & 7;
  f.opcode = p[0] & 0x0f;
  f.masked = p[1] & 0x80;
  uint64_t length = p[1] & 0x7f;
  size_t at = 2;
  if (length == 126) {
    if (n < 4) return 0;
    length = (uint64_t(p[2]) << 8) | p[3];
    at = 4;
  } else if (length == 127) {
    if (n < 10) return 0;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    at = 10;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (n < at + 4) return 0;
    std::copy(p + at, p + at + 4, key);
    at += 4;
  }
  // Here at is no greater than n, so the subtraction cannot wrap, whereas at + length could with a
  // huge 64-bit length.
  if (n - at < length) return 0;
  f.payload.assign(bytes.data() + at, length);
  if (f.masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= char(key[i % 4]);
  }
  *frame = std::move(f);
  // Bytes after this frame are not counted, so the next frame starts at this offset. A masked
  // 5-byte payload gives 2 + 4 + 5 = 11.
  return at + length;
}
