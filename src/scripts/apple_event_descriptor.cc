#include "scripts/apple_event_descriptor.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <version>

namespace {

// Floating-point to_chars and from_chars, where the C++ library has them
// (__cpp_lib_to_chars). Older libc++ (Apple clang's among them) has not;
// there the C library's conversions serve, in the "C" locale the plugin
// never leaves.
std::optional<double> decimalValue(std::string_view token) {
  double v = 0;
#if defined(__cpp_lib_to_chars)
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
#else
  const std::string copy(token);
  char* end = nullptr;
  v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
#endif
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string decimalText(double v) {
  char buf[64];
#if defined(__cpp_lib_to_chars)
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string();
#else
  // The shortest of these precisions that reads back as the same value.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
#endif
}

}  // namespace

AppleEventDescriptor AppleEventDescriptor::text(std::string s) {
  AppleEventDescriptor d;
  d.type_ = kTypeUnicodeText;
  d.bytes_ = std::move(s);
  return d;
}

AppleEventDescriptor AppleEventDescriptor::integer(int64_t v) {
  AppleEventDescriptor d;
  d.type_ = kTypeInteger;
  d.bytes_ = std::to_string(v);
  return d;
}

AppleEventDescriptor AppleEventDescriptor::real(double v, std::string decimalText) {
  AppleEventDescriptor d;
  d.type_ = kTypeReal;
  if (decimalText.empty()) decimalText = ::decimalText(v);
  d.bytes_ = std::move(decimalText);
  return d;
}

AppleEventDescriptor AppleEventDescriptor::boolean(bool v) {
  AppleEventDescriptor d;
  d.type_ = v ? kTypeTrue : kTypeFalse;
  return d;
}

AppleEventDescriptor AppleEventDescriptor::missingValue() {
  AppleEventDescriptor d;
  d.type_ = kTypeMissingValue;
  return d;
}

AppleEventDescriptor AppleEventDescriptor::list(std::vector<AppleEventDescriptor> items) {
  AppleEventDescriptor d;
  d.type_ = kTypeList;
  d.items_ = std::move(items);
  return d;
}

AppleEventDescriptor AppleEventDescriptor::record(
    std::vector<AppleEventDescriptor> labelsAndValues) {
  AppleEventDescriptor d;
  d.type_ = kTypeRecord;
  d.items_.push_back(list(std::move(labelsAndValues)));
  return d;
}

AppleEventDescriptor AppleEventDescriptor::data(uint32_t type, std::string bytes) {
  AppleEventDescriptor d;
  d.type_ = type;
  d.bytes_ = std::move(bytes);
  return d;
}

const AppleEventDescriptor* AppleEventDescriptor::descriptorForKeyword(uint32_t keyword) const {
  if (keyword != kKeywordUserFields || type_ != kTypeRecord || items_.size() != 1) return nullptr;
  return &items_[0];
}

int64_t AppleEventDescriptor::numberOfItems() const {
  return type_ == kTypeList ? static_cast<int64_t>(items_.size()) : 0;
}

const AppleEventDescriptor* AppleEventDescriptor::descriptorAtIndex(int64_t index) const {
  if (type_ != kTypeList || index < 1 || index > static_cast<int64_t>(items_.size())) {
    return nullptr;
  }
  return &items_[static_cast<size_t>(index - 1)];
}

std::optional<std::string> AppleEventDescriptor::stringValue() const {
  switch (type_) {
    case kTypeUnicodeText:
    case kTypeInteger:
    case kTypeReal:
      return bytes_;
    case kTypeTrue:
      return "true";
    case kTypeFalse:
      return "false";
    default:
      return std::nullopt;
  }
}

namespace {

// The guillemets around raw data, U+00AB and U+00BB in UTF-8.
constexpr std::string_view kDataOpen =
    "\xC2\xAB"
    "data ";
constexpr std::string_view kDataClose = "\xC2\xBB";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || isDigit(c); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Types that the notation writes in their own form; raw data claiming one of
// them is not read as notation, so that every descriptor of such a type is
// well formed.
bool isValueType(uint32_t type) {
  switch (type) {
    case kTypeNull:
    case kTypeRecord:
    case kTypeList:
    case kTypeUnicodeText:
    case kTypeInteger:
    case kTypeReal:
    case kTypeTrue:
    case kTypeFalse:
    case kTypeMissingValue:
      return true;
    default:
      return false;
  }
}

// A recursive-descent reader of the result notation. Every step moves
// forward, and the one look-ahead (is a brace's first item a label?) reads
// one label at most twice, so the whole read is linear.
class NotationReader {
 public:
  explicit NotationReader(std::string_view text) : text_(text) {}

  std::optional<AppleEventDescriptor> readAll() {
    skipSpace();
    std::optional<AppleEventDescriptor> value = readValue(0);
    skipSpace();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool startsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  // A word such as `true`, whole: the next character does not continue it.
  bool takeWord(std::string_view word) {
    if (!startsWith(word)) return false;
    size_t end = pos_ + word.size();
    if (end < text_.size() && isWordChar(text_[end])) return false;
    pos_ = end;
    return true;
  }

  std::optional<AppleEventDescriptor> readValue(int depth) {
    char c = peek();
    if (c == '{') return readBraces(depth + 1);
    if (c == '"') {
      std::optional<std::string> s = readString();
      if (!s) return std::nullopt;
      return AppleEventDescriptor::text(std::move(*s));
    }
    if (c == '-' || isDigit(c)) return readNumber();
    if (startsWith(kDataOpen)) return readData();
    if (takeWord("true")) return AppleEventDescriptor::boolean(true);
    if (takeWord("false")) return AppleEventDescriptor::boolean(false);
    if (takeWord("missing")) {
      size_t before = pos_;
      skipSpace();
      if (pos_ > before && takeWord("value")) return AppleEventDescriptor::missingValue();
    }
    return std::nullopt;
  }

  // Text up to `close` (the opening character already taken), where a
  // backslash and the character after it stand for what `unescape` makes
  // of that character; one it refuses makes the whole text unreadable.
  template <typename Unescape>
  std::optional<std::string> readDelimited(char close, Unescape unescape) {
    const char stops[] = {close, '\\', '\0'};
    std::string s;
    for (;;) {
      size_t stop = text_.find_first_of(stops, pos_);
      if (stop == std::string_view::npos) return std::nullopt;
      s.append(text_.substr(pos_, stop - pos_));
      pos_ = stop + 1;
      if (text_[stop] == close) return s;
      if (atEnd()) return std::nullopt;
      std::optional<char> c = unescape(text_[pos_++]);
      if (!c) return std::nullopt;
      s += *c;
    }
  }

  // "..." with the escapes \" \\ \n \t \r.
  std::optional<std::string> readString() {
    ++pos_;  // the opening quote
    return readDelimited('"', [](char c) -> std::optional<char> {
      switch (c) {
        case '"':
        case '\\':
          return c;
        case 'n':
          return '\n';
        case 't':
          return '\t';
        case 'r':
          return '\r';
        default:
          return std::nullopt;
      }
    });
  }

  // -?digits(.digits)?([eE][+-]?digits)?; an integer too large for 64 bits
  // is read as a real, as the platform does.
  std::optional<AppleEventDescriptor> readNumber() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [this] {
      size_t from = pos_;
      while (isDigit(peek())) ++pos_;
      return pos_ > from;
    };
    if (!digits()) return std::nullopt;
    bool isReal = false;
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return std::nullopt;
      isReal = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return std::nullopt;
      isReal = true;
    }
    if (isWordChar(peek()) || peek() == '.') return std::nullopt;
    std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (!isReal) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return AppleEventDescriptor::integer(v);
    }
    std::optional<double> v = decimalValue(token);
    if (!v) return std::nullopt;
    return AppleEventDescriptor::real(*v, std::string(token));
  }

  // «data TYPEhexdigits»: four printable characters, then an even number of
  // hex digits.
  std::optional<AppleEventDescriptor> readData() {
    pos_ += kDataOpen.size();
    if (text_.size() - pos_ < 4) return std::nullopt;
    uint32_t type = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      type = (type << 8) | c;
    }
    if (isValueType(type)) return std::nullopt;
    size_t hexStart = pos_;
    while (!atEnd() && hexValue(text_[pos_]) >= 0) ++pos_;
    size_t hexLength = pos_ - hexStart;
    if (hexLength % 2 != 0 || !startsWith(kDataClose)) return std::nullopt;
    pos_ += kDataClose.size();
    std::string bytes(hexLength / 2, '\0');
    const char* hex = text_.data() + hexStart;
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
    }
    return AppleEventDescriptor::data(type, std::move(bytes));
  }

  // A record label: a word, or any text between bars with \| and \\.
  std::optional<std::string> readLabel() {
    if (peek() == '|') {
      ++pos_;
      return readDelimited('|', [](char c) -> std::optional<char> {
        if (c == '|' || c == '\\') return c;
        return std::nullopt;
      });
    }
    if (!isWordStart(peek())) return std::nullopt;
    size_t start = pos_;
    while (isWordChar(peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // "label:" ahead? Reads it if so; otherwise leaves the position as it was.
  std::optional<std::string> readFieldLabel() {
    size_t start = pos_;
    std::optional<std::string> label = readLabel();
    if (label) {
      skipSpace();
      if (peek() == ':') {
        ++pos_;
        skipSpace();
        return label;
      }
    }
    pos_ = start;
    return std::nullopt;
  }

  // {} and {a, b}: a list; {label:value, ...}: a record.
  std::optional<AppleEventDescriptor> readBraces(int depth) {
    if (depth > kMaxScriptResultDepth) return std::nullopt;
    ++pos_;  // the opening brace
    skipSpace();
    std::vector<AppleEventDescriptor> items;
    if (peek() == '}') {
      ++pos_;
      return AppleEventDescriptor::list(std::move(items));
    }
    // A label before the first item makes a record; the loop reads that
    // label again from where it began.
    const size_t firstItem = pos_;
    const bool isRecord = readFieldLabel().has_value();
    pos_ = firstItem;
    for (;;) {
      if (isRecord) {
        std::optional<std::string> label = readFieldLabel();
        if (!label) return std::nullopt;
        if (++itemCount_ > kMaxScriptResultItems) return std::nullopt;
        items.push_back(AppleEventDescriptor::text(std::move(*label)));
      }
      if (++itemCount_ > kMaxScriptResultItems) return std::nullopt;
      std::optional<AppleEventDescriptor> value = readValue(depth);
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (peek() != '}') return std::nullopt;
      ++pos_;
      break;
    }
    if (isRecord) return AppleEventDescriptor::record(std::move(items));
    return AppleEventDescriptor::list(std::move(items));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int64_t itemCount_ = 0;
};

}  // namespace

std::optional<AppleEventDescriptor> parseScriptResult(std::string_view output) {
  if (output.empty()) return std::nullopt;
  std::optional<AppleEventDescriptor> value = NotationReader(output).readAll();
  if (value) return value;
  return AppleEventDescriptor::text(std::string(output));
}
