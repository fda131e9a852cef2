// SHA-256 (FIPS 180-4) of a byte range: plain and single-shot, as the
// standard library has none. Used for the hash of a compiled script's source
// and, at build time, of the code signatures that Apple's and Zig's linkers
// write. Pure; thread-safe.
#ifndef APPLEMUSIC_TEXT_SHA256_H_
#define APPLEMUSIC_TEXT_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const std::uint8_t* data, std::size_t size);

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

#endif  // APPLEMUSIC_TEXT_SHA256_H_
