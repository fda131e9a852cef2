#include "json/json.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

const Json& nullJson() {
  static const Json kNull;
  return kNull;
}

}  // namespace

int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::optional<Json> parseJson(std::string_view text) {
  if (nestingDepth(text) > kMaxJsonDepth) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dumpPretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

bool needsCare(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

}  // namespace

// Key images are tens of kilobytes of plain bytes, so they are looked at
// sixteen at a time where the processor can; the short strings of a
// message, eight at a time.
size_t plainStringRun(const char* p, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Signed, bytes from 0x80 up are below 0x20 too.
    const __m128i care = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(care)) return k + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // A byte's high bit ends up set where it is a quote or a backslash
    // (zero after the xor), below 0x20, or 0x80 and up.
    const uint64_t care = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                          (w - kOnes * 0x20) | w;
    if (care & kHighs) break;
  }
  while (k < n && !needsCare(static_cast<unsigned char>(p[k]))) ++k;
  return k;
}

const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullJson();
  auto it = object.find(key);
  return it == object.end() ? nullJson() : *it;
}

}  // namespace platform
