/*
 * Builds the request lines for the script host and turns the bytes that come back into outcomes,
 * in two stages. readScriptHostFrame looks only at the envelope and keeps nothing between calls,
 * so a caller passes the growing buffer again until a reply is complete or bad.
 * decodeScriptHostBody then walks the body with a BodyReader, whose one position moves forward
 * through nested descriptors. Failure travels up as std::nullopt, so one unreadable part makes the
 * whole body unreadable.
 */
#include "scripts/script_host_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "text/utf8.h"

namespace {

constexpr std::string_view kReplyStart = "%AMH ";
constexpr std::string_view kReplyEnd = "%END\n";
// "%AMH " and two 20-digit numbers fit well within this.
constexpr size_t kMaxHeaderBytes = 64;

// A tab separates fields and a line break ends the request, so a path holding either would be
// taken for more than one field or line. An empty path is refused too, while spaces pass, as in
// "/b c".
bool fitsOnALine(const std::string& path) {
  return !path.empty() && path.find_first_of("\t\n\r") == std::string::npos;
}

// Nineteen digits reach at most 9999999999999999999, below 2^64 (18446744073709551616), so the
// value cannot overflow. The end check makes the whole string count: "12x", "-1" and " 1" give
// std::nullopt.
std::optional<uint64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Reads a body front to back; every step checks what is left, and nesting
// is bounded as AppleEventDescriptor's own reader bounds it.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  bool atEnd() const { return pos_ == body_.size(); }

  // The outer optional tells whether the outcome could be read, the inner one whether the script
  // was loaded: 'L' fills the outer and leaves the inner empty. Each call leaves pos_ at the next
  // outcome's letter.
  std::optional<std::optional<ScriptRunResult>> outcome() {
    if (atEnd()) return std::nullopt;
    switch (body_[pos_++]) {
      case 'L':
        return std::optional<ScriptRunResult>();
      case 'N':
        return std::optional<ScriptRunResult>(ScriptRunResult{});
      case 'R': {
        std::optional<AppleEventDescriptor> result = descriptor(0);
        if (!result) return std::nullopt;
        return std::optional<ScriptRunResult>(ScriptRunResult{std::move(result), std::nullopt});
      }
      case 'E': {
        std::optional<std::string_view> number = text();
        std::optional<std::string_view> message = text();
        if (!number || !message) return std::nullopt;
        bool negative = number->starts_with('-');
        std::optional<uint64_t> magnitude = decimal(number->substr(negative ? 1 : 0));
        // A magnitude up to 2^62 fits int64_t with either sign, so the cast and the negation below
        // cannot overflow. "E5:-17283:why" arrives here as 1728 with negative set.
        if (!magnitude || *magnitude > uint64_t{1} << 62) return std::nullopt;
        int64_t value = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
        return std::optional<ScriptRunResult>(
            ScriptRunResult{std::nullopt, ScriptErrorInfo::withNumber(value, *message)});
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // "LENGTH:" and that many bytes.
  std::optional<std::string_view> text() {
    size_t colon = body_.find(':', pos_);
    if (colon == std::string_view::npos || colon - pos_ > 19) return std::nullopt;
    std::optional<uint64_t> length = decimal(body_.substr(pos_, colon - pos_));
    // Subtracting from the size, not adding to the length, keeps a huge length from wrapping round
    // past the check. In "5:abc" three bytes are left for a length of 5, so it is refused.
    if (!length || *length > body_.size() - colon - 1) return std::nullopt;
    std::string_view out = body_.substr(colon + 1, *length);
    pos_ = colon + 1 + *length;
    return out;
  }

  std::optional<uint32_t> typeCode() {
    if (body_.size() - pos_ < 4) return std::nullopt;
    uint32_t type = 0;
    // The first byte ends up highest, so "long" becomes 0x6C6F6E67.
    for (int i = 0; i < 4; ++i) type = (type << 8) | static_cast<uint8_t>(body_[pos_++]);
    return type;
  }

  // A list's items, after its type code.
  bool list(int depth, std::vector<AppleEventDescriptor>* items) {
    // The outermost descriptor has depth 0 and a list there counts as 1, so kMaxScriptResultDepth
    // lists may nest and one more fails. This also bounds the recursion between list() and
    // descriptor().
    if (depth > kMaxScriptResultDepth) return false;
    std::optional<std::string_view> countText = text();
    if (!countText) return false;
    std::optional<uint64_t> count = decimal(*countText);
    // Each item takes at least four bytes, so a count that the body cannot
    // hold is refused before anything is reserved for it.
    if (!count || *count > (body_.size() - pos_) / 4) return false;
    for (uint64_t i = 0; i < *count; ++i) {
      // The counter belongs to the reader, so the limit covers the whole body: the items of nested
      // lists and of separate outcomes add up.
      if (++itemCount_ > kMaxScriptResultItems) return false;
      std::optional<AppleEventDescriptor> item = descriptor(depth);
      if (!item) return false;
      items->push_back(std::move(*item));
    }
    return true;
  }

  std::optional<AppleEventDescriptor> descriptor(int depth) {
    std::optional<uint32_t> type = typeCode();
    if (!type) return std::nullopt;
    switch (*type) {
      case kTypeList: {
        std::vector<AppleEventDescriptor> items;
        if (!list(depth + 1, &items)) return std::nullopt;
        return AppleEventDescriptor::list(std::move(items));
      }
      case kTypeRecord: {
        std::optional<uint32_t> inner = typeCode();
        std::vector<AppleEventDescriptor> items;
        // A record is its own type code, then a list of alternating names and values:
        // "recolist1:4" has four items for two fields. An odd number would leave a name without a
        // value.
        if (inner != kTypeList || !list(depth + 1, &items)) return std::nullopt;
        if (items.size() % 2 != 0) return std::nullopt;
        return AppleEventDescriptor::record(std::move(items));
      }
      case kTypeUnicodeText: {
        std::optional<std::string_view> s = text();
        if (!s) return std::nullopt;
        return AppleEventDescriptor::text(platform::toValidUtf8(*s));
      }
      case kTypeInteger: {
        std::optional<std::string_view> s = text();
        if (!s) return std::nullopt;
        int64_t v = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
        if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
        return AppleEventDescriptor::integer(v);
      }
      case kTypeReal: {
        std::optional<std::string_view> s = text();
        // strtod reads nothing from an empty string, and the end check below would then pass and
        // give 0, so emptiness is tested first.
        if (!s || s->empty()) return std::nullopt;
        // strtod needs a terminating zero, which a view into the body lacks. The text is kept with
        // the value, since sameDescriptor tells "2.5" from "2.50" by it.
        std::string decimalText(*s);
        char* end = nullptr;
        double v = std::strtod(decimalText.c_str(), &end);
        if (end != decimalText.c_str() + decimalText.size()) return std::nullopt;
        return AppleEventDescriptor::real(v, std::move(decimalText));
      }
      case kTypeTrue:
        return AppleEventDescriptor::boolean(true);
      case kTypeFalse:
        return AppleEventDescriptor::boolean(false);
      case kTypeMissingValue:
        return AppleEventDescriptor::missingValue();
      case kTypeNull:
        return std::nullopt;
      default: {
        // Any other type: its text when it has one (which readers take as
        // text), else its raw bytes under its own type.
        if (atEnd()) return std::nullopt;
        char kind = body_[pos_++];
        std::optional<std::string_view> s = text();
        if (!s) return std::nullopt;
        if (kind == 'T') return AppleEventDescriptor::text(platform::toValidUtf8(*s));
        if (kind == 'D') return AppleEventDescriptor::data(*type, std::string(*s));
        return std::nullopt;
      }
    }
  }

  std::string_view body_;
  size_t pos_ = 0;
  int64_t itemCount_ = 0;
};

}  // namespace

std::optional<std::string> scriptHostRunRequest(uint64_t seq, const std::string& path) {
  if (!fitsOnALine(path)) return std::nullopt;
  return std::to_string(seq) + " run\t" + path + "\n";
}

std::optional<std::string> scriptHostCheckRequest(uint64_t seq,
                                                  const std::vector<std::string>& paths) {
  std::string line = std::to_string(seq) + " check";
  for (const std::string& path : paths) {
    if (!fitsOnALine(path)) return std::nullopt;
    line += "\t" + path;
  }
  return line + "\n";
}

ScriptHostFrame readScriptHostFrame(std::string_view buffered, uint64_t seq, size_t maxBodyBytes) {
  ScriptHostFrame frame;
  auto bad = [&frame](std::string why) {
    frame.status = ScriptHostFrame::Status::kBad;
    frame.why = std::move(why);
    return frame;
  };
  // Compares as many bytes as have come, so "%AM" waits for more while "x" is refused at once.
  size_t prefix = std::min(buffered.size(), kReplyStart.size());
  if (buffered.substr(0, prefix) != kReplyStart.substr(0, prefix)) {
    return bad("the reply does not begin with its header");
  }
  size_t newline = buffered.find('\n');
  if (newline == std::string_view::npos) {
    if (buffered.size() > kMaxHeaderBytes) return bad("the reply's header has no end");
    return frame;
  }
  // The start marker has matched and holds no line break, so the one found lies past it and the
  // length computed here cannot wrap below zero.
  std::string_view header = buffered.substr(kReplyStart.size(), newline - kReplyStart.size());
  size_t space = header.find(' ');
  if (space == std::string_view::npos) return bad("the reply's header has no length");
  std::optional<uint64_t> replySeq = decimal(header.substr(0, space));
  std::optional<uint64_t> length = decimal(header.substr(space + 1));
  if (!replySeq || !length) return bad("the reply's header cannot be read");
  if (*replySeq != seq) {
    return bad("the reply is numbered " + std::to_string(*replySeq) + ", not " +
               std::to_string(seq));
  }
  if (*length > maxBodyBytes) {
    return bad("the reply's length " + std::to_string(*length) + " is over the cap of " +
               std::to_string(maxBodyBytes) + " bytes");
  }
  size_t bodyStart = newline + 1;
  // For "%AMH 3 1\nN%END\n" the line break is at 8, the body starts at 9 and the total is 9 + 1 +
  // 5 = 15. With fewer bytes the status stays kIncomplete; any beyond are left to the caller.
  size_t total = bodyStart + *length + kReplyEnd.size();
  if (buffered.size() < total) return frame;
  if (buffered.substr(bodyStart + *length, kReplyEnd.size()) != kReplyEnd) {
    return bad("the reply's closing marker is missing");
  }
  frame.status = ScriptHostFrame::Status::kComplete;
  frame.body = std::string(buffered.substr(bodyStart, *length));
  frame.size = total;
  return frame;
}

std::optional<std::vector<std::optional<ScriptRunResult>>> decodeScriptHostBody(
    std::string_view body) {
  BodyReader reader(body);
  std::vector<std::optional<ScriptRunResult>> outcomes;
  while (!reader.atEnd()) {
    std::optional<std::optional<ScriptRunResult>> outcome = reader.outcome();
    if (!outcome) return std::nullopt;
    outcomes.push_back(std::move(*outcome));
  }
  // An empty body counts as unreadable, not as a run with no outcomes.
  if (outcomes.empty()) return std::nullopt;
  return outcomes;
}

bool sameDescriptor(const AppleEventDescriptor& a, const AppleEventDescriptor& b) {
  if (a.descriptorType() != b.descriptorType()) return false;
  const AppleEventDescriptor* aFields = a.descriptorForKeyword(kKeywordUserFields);
  const AppleEventDescriptor* bFields = b.descriptorForKeyword(kKeywordUserFields);
  // Records are decided by their field lists alone, compared item by item, so the same fields in
  // another order differ. Fields on one side only make the two unequal.
  if (aFields || bFields) return aFields && bFields && sameDescriptor(*aFields, *bFields);
  if (a.numberOfItems() != b.numberOfItems()) return false;
  for (int64_t i = 1; i <= a.numberOfItems(); ++i) {
    if (!sameDescriptor(*a.descriptorAtIndex(i), *b.descriptorAtIndex(i))) return false;
  }
  return a.stringValue() == b.stringValue() && a.data() == b.data();
}
