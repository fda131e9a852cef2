#include "platform/json_writer.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether byte `c` needs more than copying: a control character, '"', '\\'
// or a byte of a multi-byte sequence.
bool needsCare(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

// The number of bytes at the start of p[0, n) that need nothing but
// copying. Key images are tens of kilobytes of such bytes, so they are
// looked at sixteen at a time where the processor can.
size_t plainRun(const char* p, size_t n) {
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
  while (k < n && !needsCare(static_cast<unsigned char>(p[k]))) ++k;
  return k;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The multi-byte sequence starting at text[i]: copied when it is UTF-8,
// otherwise one U+FFFD. Returns the bytes consumed.
size_t appendMultiByte(std::string& out, std::string_view text, size_t i) {
  const Utf8Sequence s = utf8SequenceAt(text, i);
  if (s.valid) {
    out.append(text.data() + i, s.length);
  } else {
    out += kReplacement;
  }
  return s.length;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t i = plainRun(p, n);
  out.append(p, i);
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else {
      i += appendMultiByte(out, text, i);
    }
    const size_t run = plainRun(p + i, n - i);
    out.append(p + i, run);
    i += run;
  }
  out.push_back('"');
}

void JsonWriter::beginObject() {
  out_.push_back('{');
  ++depth_;
  empty_ = true;
}

void JsonWriter::endObject() {
  --depth_;
  if (pretty_ && !empty_) {
    out_.push_back('\n');
    out_.append(size_t(depth_) * 2, ' ');
  }
  out_.push_back('}');
  empty_ = false;  // the enclosing object holds this one
}

void JsonWriter::key(std::string_view name) {
  if (!empty_) out_.push_back(',');
  if (pretty_) {
    out_.push_back('\n');
    out_.append(size_t(depth_) * 2, ' ');
  }
  appendJsonString(out_, name);
  out_.append(pretty_ ? ": " : ":");
  empty_ = false;
}

void JsonWriter::value(const Json& json) {
  if (json.is_string()) return appendJsonString(out_, json.get_ref<const std::string&>());
  const std::string text = pretty_ ? dumpPretty(json) : dumpCompact(json);
  if (!pretty_ || depth_ == 0) {
    out_ += text;
    return;
  }
  // Each line after the first moves in by this object's depth. Line breaks
  // occur only between tokens: inside strings they are escaped.
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_.append(size_t(depth_) * 2, ' ');
    from = nl + 1;
  }
  out_.append(text, from, std::string::npos);
}

}  // namespace platform
