/*
 * Recursive descent turns JSON text into a flat vector of nodes, which is then read back as string
 * views, member indexes or Json values. A container's node is pushed before its children and gets
 * its end index after them, so a subtree is one contiguous run that next() can jump over. Member
 * names are ordinary string nodes, each directly before its value. Strings are only checked during
 * parsing; decode() resolves their escapes later from the recorded offsets, relying on those
 * checks. The readers share keyScratch_ for names with escapes, so a name's view holds only until
 * the next name is read.
 */
#include "json/json_tape.h"
#include "text/utf8.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at text[at..at+4), or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hexValue(text[at + k]);
    if (h < 0) return -1;
    value = value * 16 + h;
  }
  return value;
}

// The code point of the escape "\uXXXX" (with its pair, for a surrogate)
// at text[at], which is the 'u'; `length` gets the bytes it takes after the
// backslash. -1 for a broken escape or a surrogate without its partner.
long unicodeEscape(std::string_view text, size_t at, size_t& length) {
  const int first = hex4(text, at + 1);
  length = 5;
  // A low surrogate cannot come first, so it is refused together with bad digits.
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return -1;
  if (first < 0xD800 || first > 0xDBFF) return first;
  // Counted from the 'u' at `at`, the partner's backslash is at + 5, its 'u' at + 6, and its
  // digits start at + 7.
  if (at + 6 >= text.size() || text[at + 5] != '\\' || text[at + 6] != 'u') return -1;
  const int second = hex4(text, at + 7);
  // The -1 that hex4 gives for bad digits fails the lower bound too.
  if (second < 0xDC00 || second > 0xDFFF) return -1;
  length = 11;
  return 0x10000 + ((long(first) - 0xD800) << 10) + (second - 0xDC00);
}

// REQUIRES a code point from 0 to 0x10FFFF; an error value of -1 would pass the first test and
// come out as one byte. Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

class JsonTape::Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes) : t_(text), nodes_(nodes) {}

  bool document() {
    // A byte order mark is skipped, but only at the very start.
    if (!t_.empty() && static_cast<unsigned char>(t_[0]) == 0xEF) {
      if (t_.size() < 3 || static_cast<unsigned char>(t_[1]) != 0xBB ||
          static_cast<unsigned char>(t_[2]) != 0xBF)
        return false;
      at_ = 3;
    }
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    if (at_ == t_.size()) return true;
    // A NUL byte ends the text as its end does, and whatever follows it is
    // not read; but its brackets count towards the nesting limit all the
    // same, as parseJson counts them before it parses.
    return t_[at_] == '\0' && nestingDepth(t_.substr(at_)) <= kMaxJsonDepth;
  }

 private:
  void skipSpace() {
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }

  // The reference holds only until the next push, which may move the vector's storage.
  Node& push(Kind kind) {
    nodes_.push_back(Node{kind, false, 0, 0, {0}});
    return nodes_.back();
  }

  bool literal(std::string_view word, Kind kind) {
    // compare() clips the range at the end of the text, so a cut-off "tru" is unequal instead of
    // being read past its end.
    if (t_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    push(kind);
    return true;
  }

  // `depth` is the number of containers open around the value. A byte that opens no other kind
  // goes to number(), which refuses it unless it is a digit or a minus sign.
  bool value(int depth) {
    if (at_ >= t_.size()) return false;
    switch (t_[at_]) {
      case '{':
        return container<Kind::kObject, '}'>(depth + 1);
      case '[':
        return container<Kind::kArray, ']'>(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true", Kind::kTrue);
      case 'f':
        return literal("false", Kind::kFalse);
      case 'n':
        return literal("null", Kind::kNull);
      default:
        return number();
    }
  }

  // An array or an object, at its opening bracket: its values (an object's
  // each after its name and colon) separated by commas, up to `close`.
  // One template for both, so each keeps its own loop.
  template <Kind kind, char close>
  bool container(int depth) {
    // The outermost container has depth 1, so kMaxJsonDepth itself is still accepted. Checking
    // before descending also bounds the recursion.
    if (depth > kMaxJsonDepth) return false;
    // An index rather than a reference, because the children's pushes may move the nodes.
    const size_t self = nodes_.size();
    push(kind);
    ++at_;
    skipSpace();
    // The empty container is handled apart from the loop, where a value must follow each comma: in
    // "[1,]" value() meets the ']' and fails.
    if (at_ < t_.size() && t_[at_] == close) {
      ++at_;
    } else {
      for (;;) {
        if constexpr (kind == Kind::kObject) {
          if (!memberName()) return false;
        }
        if (!value(depth)) return false;
        skipSpace();
        if (at_ >= t_.size()) return false;
        const char c = t_[at_++];
        if (c == close) break;
        if (c != ',') return false;
        skipSpace();
      }
    }
    // One past the last descendant. For [[1],2] the nodes are outer, inner, 1, 2: the inner array
    // gets 3, the outer one 4.
    nodes_[self].a = static_cast<uint32_t>(nodes_.size());
    return true;
  }

  // A member's name, its colon and the space around it.
  bool memberName() {
    if (at_ >= t_.size() || t_[at_] != '"' || !string()) return false;
    skipSpace();
    if (at_ >= t_.size() || t_[at_] != ':') return false;
    ++at_;
    skipSpace();
    return true;
  }

  // At the opening quote.
  bool string() {
    const size_t begin = ++at_;
    bool escaped = false;
    for (;;) {
      // Passes over a run of plain bytes at once. The byte it stops at is then a closing quote, a
      // control character, a backslash, or the start of a sequence to check as UTF-8.
      at_ += plainStringRun(t_.data() + at_, t_.size() - at_);
      if (at_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') break;
      // This includes NUL, which ends the text only outside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (at_ + 1 >= t_.size()) return false;
        switch (t_[at_ + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            at_ += 2;
            break;
          case 'u': {
            size_t length;
            // Only validity and length matter here. Since broken escapes end the parse, decode()
            // can use the code point without testing for -1.
            if (unicodeEscape(t_, at_ + 1, length) < 0) return false;
            // The 1 is for the backslash, so a single escape takes 6 bytes and a surrogate pair
            // 12.
            at_ += 1 + length;
            break;
          }
          default:
            return false;
        }
      } else {
        const Utf8Sequence s = utf8SequenceAt(t_, at_);
        if (!s.valid) return false;
        at_ += s.length;
      }
    }
    Node& n = push(Kind::kString);
    n.escaped = escaped;
    n.a = static_cast<uint32_t>(begin);
    n.b = static_cast<uint32_t>(at_ - begin);
    ++at_;
    return true;
  }

  bool digits() {
    const size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    return at_ > from;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const size_t begin = at_;
    const bool negative = t_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= t_.size()) return false;
    if (t_[at_] == '0') {
      // A leading zero stands alone. In "01" the token ends after the 0, and the caller then finds
      // a 1 where a separator or the end must be.
      ++at_;
    } else if (!(t_[at_] >= '1' && t_[at_] <= '9') || !digits()) {
      return false;
    }
    bool real = false;
    if (at_ < t_.size() && t_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
      real = true;
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (!digits()) return false;
      real = true;
    }
    if (!real) {
      // An integer that fits 64 bits stays one; any other becomes a double.
      uint64_t magnitude = 0;
      bool fits = true;
      for (size_t k = begin + (negative ? 1 : 0); k < at_ && fits; ++k) {
        const auto digit = static_cast<uint64_t>(t_[k] - '0');
        // Tested before multiplying. For 18446744073709551616 the last digit is 6, the limit is
        // 1844674407370955160 and the magnitude so far is 1844674407370955161, so it does not fit;
        // a last digit of 5 would. The product below may then wrap, but it is unsigned and no
        // longer used.
        if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
        magnitude = magnitude * 10 + digit;
      }
      if (fits && !negative) {
        push(Kind::kUnsigned).number.u = magnitude;
        return true;
      }
      // 2^63 has its own case because it has no positive int64_t to negate. "-0" comes through
      // here as the integer 0, while "-0.0" becomes a double.
      if (fits && magnitude <= uint64_t{1} << 63) {
        push(Kind::kInteger).number.s =
            magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return true;
      }
    }
    // strtod needs the token on its own, ended by a NUL.
    char small[64];
    std::string large;
    const size_t length = at_ - begin;
    const char* token;
    // Strictly less, leaving room for the NUL: tokens of up to 63 bytes need no allocation.
    if (length < sizeof small) {
      std::memcpy(small, t_.data() + begin, length);
      small[length] = '\0';
      token = small;
    } else {
      large.assign(t_.data() + begin, length);
      token = large.c_str();
    }
    const double d = std::strtod(token, nullptr);
    // Overflow such as 1e309 gives infinity and makes the text invalid, while an underflow such as
    // 1e-400 stays finite and is accepted.
    if (!std::isfinite(d)) return false;
    push(Kind::kReal).number.d = d;
    return true;
  }

  std::string_view t_;
  std::vector<Node>& nodes_;
  size_t at_ = 0;
};

bool JsonTape::parse(std::string_view text) {
  nodes_.clear();
  // Offsets are 32-bit.
  if (text.size() >= UINT32_MAX) return false;
  text_ = text;
  if (Parser(text, nodes_).document()) return true;
  nodes_.clear();
  return false;
}

void JsonTape::decode(const Node& n, std::string& out) const {
  const std::string_view raw = text_.substr(n.a, n.b);
  out.clear();
  if (!n.escaped) {
    out.append(raw);
    return;
  }
  for (size_t i = 0; i < raw.size();) {
    const size_t plain = raw.find('\\', i);
    // Without a further backslash `plain` is npos, and substr clips the huge length to what is
    // left.
    out.append(raw.substr(i, plain - i));
    if (plain == std::string_view::npos) break;
    // The parser refuses a backslash without a valid follower, so this byte exists.
    const char e = raw[plain + 1];
    i = plain + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        size_t length;
        appendUtf8(out, unicodeEscape(raw, plain + 1, length));
        i = plain + 1 + length;
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
}

std::string_view JsonTape::string(Index i, std::string& scratch) const {
  const Node& n = nodes_[i];
  if (!n.escaped) return text_.substr(n.a, n.b);
  decode(n, scratch);
  return scratch;
}

JsonTape::Index JsonTape::member(Index i, std::string_view key) const {
  Index found;
  members(i, &key, 1, &found);
  return found;
}

void JsonTape::members(Index i, const std::string_view* keys, size_t count, Index* found) const {
  for (size_t k = 0; k < count; ++k) found[k] = kNone;
  if (nodes_[i].kind != Kind::kObject) return;
  // m stands on a name and m + 1 on its value; next(m + 1) skips the whole value, so names inside
  // nested objects are not compared.
  for (Index m = i + 1; m < nodes_[i].a; m = next(m + 1)) {
    const std::string_view name = string(m, keyScratch_);
    for (size_t k = 0; k < count; ++k) {
      // No early exit: a later duplicate must overwrite the index found before.
      if (name.size() == keys[k].size() && name == keys[k]) found[k] = m + 1;
    }
  }
}

void JsonTape::assign(Index i, Json& slot) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Kind::kNull: slot = nullptr; return;
    case Kind::kFalse: slot = false; return;
    case Kind::kTrue: slot = true; return;
    case Kind::kUnsigned: slot = n.number.u; return;
    case Kind::kInteger: slot = n.number.s; return;
    case Kind::kReal: slot = n.number.d; return;
    case Kind::kString:
      // An existing string is kept, so that decode() writes into its buffer.
      if (!slot.is_string()) slot = Json::string_t();
      decode(n, slot.get_ref<Json::string_t&>());
      return;
    case Kind::kArray: {
      if (!slot.is_array()) slot = Json::array();
      auto& elements = slot.get_ref<Json::array_t&>();
      size_t count = 0;
      // The tape does not store a count, so the elements are counted first. One resize then keeps
      // the leading elements for reuse and drops any surplus.
      for (Index k = i + 1; k < n.a; k = next(k)) ++count;
      elements.resize(count);
      size_t e = 0;
      for (Index k = i + 1; k < n.a; k = next(k)) assign(k, elements[e++]);
      return;
    }
    case Kind::kObject: {
      // The members are filled in place when the slot holds an object with
      // the same names, each met once; otherwise it is built afresh.
      if (slot.is_object()) {
        auto& members = slot.get_ref<Json::object_t&>();
        constexpr size_t kMaxReused = 16;
        Json* targets[kMaxReused];
        size_t count = 0;
        bool same = members.size() <= kMaxReused;
        // This pass only looks names up, so the slot is untouched if the shapes turn out to
        // differ. Stopping at members.size(), at most kMaxReused, also keeps `targets` within
        // bounds.
        for (Index k = i + 1; same && k < n.a; k = next(k + 1)) {
          auto it = members.find(string(k, keyScratch_));
          if (it == members.end() || count == members.size()) {
            same = false;
            break;
          }
          // Without this, {"a":1,"a":2} would match a slot holding a and b by count alone, and b
          // would keep its old value.
          for (size_t c = 0; c < count; ++c) same = same && targets[c] != &it->second;
          targets[count++] = &it->second;
        }
        // Fewer names than members would leave stale ones behind.
        if (same && count == members.size()) {
          count = 0;
          // Walks the names in the same order as the pass above, so targets[count] belongs to name
          // k. Filling a member adds none to this object, so the pointers stay valid.
          for (Index k = i + 1; k < n.a; k = next(k + 1)) assign(k + 1, *targets[count++]);
          return;
        }
      }
      slot = Json::object();
      auto& members = slot.get_ref<Json::object_t&>();
      for (Index k = i + 1; k < n.a; k = next(k + 1)) {
        // A duplicate name finds the member already made, so the last value wins. The name is
        // looked up before assign() recurses, since nested calls may overwrite keyScratch_.
        assign(k + 1, members[std::string(string(k, keyScratch_))]);
      }
      return;
    }
  }
}

}  // namespace platform
