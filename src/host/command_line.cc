#include "host/command_line.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "json/json.h"
#include "text/utf8.h"

namespace host {
namespace {

// The argument as text, or absent when its bytes are not valid UTF-8 (a C
// string that cannot become a string object).
std::optional<std::string> utf8Argument(const char* arg) {
  std::string_view bytes(arg, std::strlen(arg));
  if (!platform::isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Length of the white space or line break character starting at `s`, or 0.
// The set is Unicode's White_Space: ASCII tab to carriage return and space,
// NEL, NBSP, OGHAM SPACE MARK, the spaces U+2000..U+200A, the line and
// paragraph separators, NNBSP, MMSP and the ideographic space.
size_t whiteSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  uint32_t cp = ((c & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (at(1) & 0xC0) != 0x80 || (at(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::string countRejection(int argc) {
  return "Invalid number of parameters " + std::to_string(argc) + " instead of 9";
}

}  // namespace

int32_t intValue(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  while (size_t n = whiteSpaceLength(s)) s.remove_prefix(n);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accumulate in 64 bits and stop growing once past the 32-bit range, so a
  // long run of digits cannot overflow.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    magnitude = std::min(magnitude * 10 + (c - '0'), kLimit);
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);  // -kLimit is exactly INT32_MIN
}

CommandLineResult parseCommandLine(int argc, const char* const* argv) {
  if (argc != 9) return {std::nullopt, countRejection(argc)};

  CommandLine line;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::optional<std::string> flag = utf8Argument(argv[i]);
    std::optional<std::string> value = utf8Argument(argv[i + 1]);
    if (!flag) continue;
    if (*flag == "-port") {
      line.port = intValue(value);
    } else if (*flag == "-pluginUUID") {
      line.pluginUUID = std::move(value);
    } else if (*flag == "-registerEvent") {
      line.registerEvent = std::move(value);
    } else if (*flag == "-info") {
      line.info = std::move(value);
    }
  }

  if (line.port == 0) return {std::nullopt, "Invalid port number"};
  if (!line.pluginUUID || line.pluginUUID->empty()) return {std::nullopt, "Invalid plugin UUID"};
  if (!line.registerEvent || line.registerEvent->empty()) {
    return {std::nullopt, "Invalid registerEvent"};
  }
  return {std::move(line), std::nullopt};
}

}  // namespace host
