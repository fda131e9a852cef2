/*
 * Checks the tape against parseJson, which serves as the reference for both acceptance and value.
 * One test runs a table of edge cases through both and compares the results as typedText. Another
 * refills a single Json slot from texts of changing shape, where the sequence itself is what is
 * tested. The last looks members up directly on the tape, without building Json values.
 */
#include "json/json_tape.h"

#include <gtest/gtest.h>

#include "reference_event_reading.h"

namespace platform {
namespace {

// The tape takes what parseJson takes, and gives the same value, type for
// type, for the edges of each part of JSON.
TEST(JsonTapeTest, ReadsEveryTextAsParseJsonDoes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Exactly at the limit: kMaxJsonDepth arrays, one inside the other.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // The same arrays inside an object, which adds the one level too many. It shows that objects and
  // arrays count towards the same limit.
  const std::string tooDeep = "{\"a\":" + std::string(kMaxJsonDepth, '[') +
                              std::string(kMaxJsonDepth, ']') + "}";
  const Case cases[] = {
      // top-level values of every kind
      {"null", true}, {"true", true}, {"false", true}, {"0", true}, {"\"\"", true},
      {"[]", true}, {"{}", true}, {" \t\r\n{ } \n", true},
      {"", false}, {"  ", false}, {"nul", false}, {"True", false}, {"{}x", false},
      {"{} {}", false}, {"\f{}", false},
      // byte order mark: only whole, only first
      {"\xEF\xBB\xBF{}", true}, {"\xEF\xBB\xBF 1", true}, {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false}, {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false}, {"\xEF", false},
      // structure
      {"[1,2,[3,{\"a\":[]}]]", true}, {"[1,]", false}, {"[,1]", false}, {"{\"a\":1,}", false},
      {"{\"a\" 1}", false}, {"{a:1}", false}, {"{\"a\":}", false}, {"[1 2]", false},
      {"{\"a\":1", false}, {"[", false}, {"]", false},
      // duplicate members: the last wins, whole
      {"{\"a\":1,\"a\":\"two\"}", true}, {"{\"a\":{\"x\":1},\"a\":{\"y\":2}}", true},
      {"{\"a\":[1],\"b\":0,\"a\":null}", true},
      // nesting
      {deepest, true}, {"[" + deepest + "]", false}, {tooDeep, false},
      {"\"" + std::string(1000, '[') + "\"", true},
      // numbers
      {"-0", true}, {"-0.0", true}, {"0.5", true}, {"1e5", true}, {"1E+5", true}, {"1e-5", true},
      {"01", false}, {"+1", false}, {"1.", false}, {".5", false}, {"1e", false}, {"-", false},
      {"0x1", false}, {"1.5e+", false}, {"--1", false}, {"Infinity", false}, {"NaN", false},
      {"9223372036854775807", true}, {"9223372036854775808", true},
      {"-9223372036854775808", true}, {"-9223372036854775809", true},
      {"18446744073709551615", true}, {"18446744073709551616", true},
      {"-18446744073709551616", true}, {"123456789012345678901234567890", true},
      {std::string(400, '9'), false}, {"1e308", true}, {"1e309", false}, {"-1e309", false},
      {"1e-400", true}, {"4.9406564584124654e-324", true}, {"0.1000000000000000055511151231257827", true},
      {"[1.0,1,-1,1e0]", true},
      // strings: escapes
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true}, {"\"\\u0041\\u00e9\\u20AC\"", true},
      {"\"\\u0000\"", true}, {"\"\\ud83d\\ude00\"", true}, {"\"\\uD83D\\uDE00x\"", true},
      {"\"\\ud83d\"", false}, {"\"\\ude00\"", false}, {"\"\\ud83d\\u0041\"", false},
      {"\"\\ud83dx\"", false}, {"\"\\ud83d\\\"", false}, {"\"\\ud83d\\ud83d\"", false},
      {"\"\\u12\"", false}, {"\"\\u12G4\"", false}, {"\"\\x\"", false}, {"\"\\'\"", false},
      {"\"\\\"", false}, {"\"abc", false},
      // strings: raw bytes
      {"\"\x1F\"", false}, {"\"\t\"", false}, {std::string("\"\0\"", 3), false},
      {"\"\x7F\"", true},
      // a NUL byte after the value ends the text, but brackets after it count
      {std::string("{}\0", 3), true}, {std::string("{} \0x", 5), true},
      {std::string("1\0", 2), true}, {std::string("\0", 1), false},
      {std::string("[1,\0]", 5), false}, {std::string("tru\0", 4), false},
      {std::string("{}\0", 3) + std::string(600, '['), false},
      {std::string("{}\0\"", 4) + std::string(600, '['), true},
      {std::string("{}\0", 3) + std::string(300, '[') + std::string(300, ']') +
           std::string(300, '['), true},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true}, {"\"\xC3\"", false},
      {"\"\xC0\xAF\"", false}, {"\"\xED\xA0\x80\"", false}, {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xFF\"", false}, {"\"\xE2\x82\"", false}, {"\xC3\xA9", false},
      // keys
      {"{\"\\u0065vent\":1,\"event\":2}", true}, {"{\"\":0}", true}, {"{\"\xC3\":0}", false},
      {"{1:2}", false},
  };
  // One tape serves all the cases, so nodes left over from an earlier text, accepted or refused,
  // would show up in a later one.
  JsonTape tape;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    const std::optional<Json> expected = parseJson(c.text);
    // The table is checked against parseJson first, so that a wrong `valid` entry is not mistaken
    // for a fault of the tape.
    ASSERT_EQ(expected.has_value(), c.valid) << "the case table is wrong";
    ASSERT_EQ(tape.parse(c.text), c.valid);
    if (!c.valid) continue;
    // A new slot for each case, so that assign() builds the value from nothing; reuse is covered
    // by the next test.
    Json value;
    tape.assign(0, value);
    EXPECT_EQ(typedText(value), typedText(*expected));
  }
}

// A slot refilled from values of other shapes ends up holding exactly the
// latest value, nothing of the earlier ones left over.
TEST(JsonTapeTest, RefilledSlotHoldsOnlyTheLatestValue) {
  // The order matters, since each text meets the slot its predecessor left. {"a":"y","a":"w"}
  // follows an object with members a and c: two names for two members, yet c must disappear.
  // {"b":{"c":[]},"a":"z"} has the names of the text before it in another order, so values must be
  // matched by name and not by position. The later texts change the kind of the slot, from object
  // to array, string and number and back.
  const char* texts[] = {
      R"({"a":"x","b":{"c":[1,2,3]}})", R"({"a":"longer than the short string buffer","b":{"c":[1]}})",
      R"({"a":"y","b":{"c":[1,2,3,4]}})", R"({"b":{"c":[]},"a":"z"})", R"({"a":"y","c":1})",
      R"({"a":"y","a":"w"})", R"({"a":"y","b":1})", R"({"a":"y","a":1,"b":2})", R"({"b":2,"c":3})",
      R"([1,"two",{"three":3}])", R"([{"three":[3]},"two"])", R"("text")", "5", R"({})",
      R"({"a\u0062":1,"ab":2})", R"({"s":"\u00e9t\u00e9"})", R"({"s":"plain"})",
  };
  JsonTape tape;
  // Declared outside the loop on purpose: a slot made anew for each text would never take the
  // paths that reuse storage.
  Json slot;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(tape.parse(text));
    tape.assign(0, slot);
    EXPECT_EQ(typedText(slot), typedText(*parseJson(text)));
  }
}

TEST(JsonTapeTest, FindsTheLastMemberOfAName) {
  JsonTape tape;
  ASSERT_TRUE(tape.parse(R"({"event":"a","x":{"event":"inner"},"ev\u0065nt":"b","y":[1]})"));
  std::string scratch;
  // The index is that of the value, not of the name, so it can be passed straight to string() or
  // kind().
  const JsonTape::Index event = tape.member(0, "event");
  ASSERT_NE(event, JsonTape::kNone);
  EXPECT_EQ(tape.string(event, scratch), "b");
  EXPECT_EQ(tape.member(0, "missing"), JsonTape::kNone);
  EXPECT_EQ(tape.member(tape.member(0, "y"), "event"), JsonTape::kNone);  // not an object
  EXPECT_EQ(tape.kind(tape.member(0, "y")), JsonTape::Kind::kArray);
}

}  // namespace
}  // namespace platform
