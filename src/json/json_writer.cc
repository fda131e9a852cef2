/*
 * Writes JSON text directly into a caller's string, copying runs of plain bytes in blocks and
 * stopping only for bytes that need an escape or a UTF-8 check. JsonWriter keeps just a depth and
 * one flag, empty_, which decides whether a comma or a closing line break is due. Since closing an
 * object makes its parent non-empty, that flag needs no stack. Calls must nest properly, as
 * nothing here checks them.
 */
#include "json/json_writer.h"
#include "text/utf8.h"

#include <cstring>

namespace platform {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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
  size_t i = plainStringRun(p, n);
  out.append(p, i);
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    // A byte below 0x80 that ends a plain run is one to escape; the others begin, or fail to
    // begin, a multi-byte sequence.
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else {
      i += appendMultiByte(out, text, i);
    }
    const size_t run = plainStringRun(p + i, n - i);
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
  // An object without members stays "{}" in the pretty form too. The depth is already lowered, so
  // the brace lines up with the line that opened it.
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
  // At depth 0 there is no indentation to add, and compact text has no line breaks between tokens.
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
