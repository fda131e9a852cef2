// RFC 4648 Base64: key images go to the host as data URLs, and players
// hand artwork over as data: URLs.
#ifndef APPLEMUSIC_TEXT_BASE64_H_
#define APPLEMUSIC_TEXT_BASE64_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The standard alphabet on one line, with "=" padding.
std::string base64Encode(std::string_view bytes);

// The bytes of `s`, in the standard or the URL alphabet; padding may be
// left out, and line breaks and spaces are skipped. Absent when `s` holds
// any other character, ends on a lone character, or decodes to more than
// `maxBytes` bytes.
std::optional<std::string> base64Decode(std::string_view s, size_t maxBytes);

}  // namespace platform

#endif  // APPLEMUSIC_TEXT_BASE64_H_
