// JsonTape: JSON text read in one pass into a flat list of nodes that point
// back into the text, so that a message's few interesting members can be
// found and turned into Json values without building the rest.
//
// parse() accepts exactly the texts parseJson() accepts, and a value taken
// from the tape (assign) equals the one parseJson() builds, type for type:
// a UTF-8 byte order mark may lead; the last of duplicate members wins;
// nesting deeper than kMaxJsonDepth, numbers too large for a double, lone
// surrogate escapes and invalid UTF-8 inside strings make the text invalid;
// integers that fit are unsigned (or, when negative, signed) 64-bit ones
// and others become doubles; any value may stand at the top; a NUL byte
// after the value ends the text.
//
// The nodes refer to the text by offset: the text must stay in place, and
// unchanged, while the tape is read, until the next parse(). The tape keeps
// its storage from one parse to the next, so reading a stream of messages
// allocates only while they grow. Not thread-safe; no operation throws but
// for lack of memory.
#ifndef APPLEMUSIC_JSON_JSON_TAPE_H_
#define APPLEMUSIC_JSON_JSON_TAPE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace platform {

class JsonTape {
 public:
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kUnsigned, kInteger, kReal, kString, kArray, kObject };
  // A node's place on the tape; the root is node 0.
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  // Reads `text`; false (and an empty tape) when it is not valid JSON.
  bool parse(std::string_view text);

  // REQUIRES for the rest: parse() last returned true, on a text still in
  // place, and `i` is a node of the tape.
  Kind kind(Index i) const { return nodes_[i].kind; }
  // The node after the whole of node i's value.
  Index next(Index i) const { return isContainer(i) ? nodes_[i].a : i + 1; }
  // The value of the last member of object node i named `key`, or kNone
  // (also when i is no object).
  Index member(Index i, std::string_view key) const;
  // found[k] = member(i, keys[k]) for each of the `count` keys, in one
  // pass over the members.
  void members(Index i, const std::string_view* keys, size_t count, Index* found) const;
  // The text of string node i, escapes resolved: a view into the parsed text
  // when it has none, else into `scratch`, which is overwritten.
  std::string_view string(Index i, std::string& scratch) const;
  // Makes `slot` the value of node i. The strings, arrays and objects that
  // `slot` holds are reused where the new value has the same shape, so that
  // filling the same slot from similar messages allocates nothing.
  void assign(Index i, Json& slot) const;

 private:
  struct Node {
    Kind kind;
    bool escaped;  // a string with escapes
    uint32_t a;    // string: offset of its first byte; array, object: next()
    uint32_t b;    // string: its bytes, as written
    union {
      uint64_t u;
      int64_t s;
      double d;
    } number;
  };
  bool isContainer(Index i) const {
    return nodes_[i].kind == Kind::kArray || nodes_[i].kind == Kind::kObject;
  }
  void decode(const Node& n, std::string& out) const;

  class Parser;
  std::string_view text_;
  std::vector<Node> nodes_;
  mutable std::string keyScratch_;
};

}  // namespace platform

#endif  // APPLEMUSIC_JSON_JSON_TAPE_H_
