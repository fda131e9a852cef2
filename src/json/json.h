// JSON values as the host link and the plugin see them.
//
// A JSON value is an nlohmann::json. "Absent" is a null value throughout:
// a member missing from a message reads as null, and a null argument means
// "not given". Parsing never throws; writing never throws and never loses a
// string to bad UTF-8.
#ifndef APPLEMUSIC_JSON_JSON_H_
#define APPLEMUSIC_JSON_JSON_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parseJson accepts. Deeper text
// counts as not JSON, so that copying or writing a parsed value can never
// recurse deep enough to overflow the stack.
constexpr int kMaxJsonDepth = 512;

// Nesting depth of the deepest array or object in `text`, counted without
// parsing; brackets inside strings are skipped. Invalid text may give any
// number. parseJson refuses text that this puts above kMaxJsonDepth.
int nestingDepth(std::string_view text);

// Parses UTF-8 JSON text. Returns std::nullopt when the text is not valid
// JSON (including invalid UTF-8 inside strings, numbers out of range and
// nesting deeper than kMaxJsonDepth).
std::optional<Json> parseJson(std::string_view text);

// Writes `value` indented, one member per line.
std::string dumpPretty(const Json& value);
// Writes `value` with no white space between tokens.
std::string dumpCompact(const Json& value);

// The number of bytes at the start of p[0, n) that stand in a JSON string
// as they are: no control character, '"', '\\' or byte of a multi-byte
// sequence.
size_t plainStringRun(const char* p, size_t n);

// Member `key` of `object`, or null when `object` is not an object or has no
// such member. Never throws.
const Json& member(const Json& object, std::string_view key);

}  // namespace platform

#endif  // APPLEMUSIC_JSON_JSON_H_
