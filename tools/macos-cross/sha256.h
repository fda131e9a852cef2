// SHA-256 (FIPS 180-4) of a byte range, for check_macho_signature: the hash
// of the code signatures that Apple's and Zig's linkers write. Plain and
// single-shot; the build machine's C++ standard library has none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const std::uint8_t* data, std::size_t size);
