#include "platform/json.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(JsonTest, ParsesObjectsAndRejectsWhatIsNotJson) {
  auto doc = parseJson(R"({"event":"keyDown","n":[1,2]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["event"], "keyDown");
  for (const char* bad : {"", "not json", "{\"a\":", "1e400", "\"\xff\"", "[1,]"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
}

TEST(JsonTest, NestingDeeperThanTheLimitIsNotJson) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJson(ok));
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parseJson(deep));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJson("\"" + std::string(100000, '[') + "\""));
}

TEST(JsonTest, WritingReplacesBadUtf8InsteadOfFailing) {
  Json v = {{"message", std::string("ok \xff\xfe end")}};
  EXPECT_EQ(dumpCompact(v), "{\"message\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_EQ(toValidUtf8("a\xC3\xA9"
                        "b\xC3"),
            "a\xC3\xA9"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A sequence cut short is one replacement, as the Json writer makes it,
  // and the byte that cut it is read again.
  for (const char* bytes : {"\xE2\x82" "A", "\xF0\x9F\x98", "\xF0\x9F\x98" "\xC3\xA9", "x\xE0\x80"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ("\"" + toValidUtf8(bytes) + "\"", dumpCompact(Json(std::string(bytes))));
  }
  EXPECT_EQ(toValidUtf8("\xF0\x9F\x98" "\xC3\xA9"), "\xEF\xBF\xBD\xC3\xA9");
}

TEST(JsonTest, Utf8ValidityAtTheEdgesOfEachForm) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\x7F\xC2\x80\xDF\xBF", true},                  // ends of the 1- and 2-byte forms
      {"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", true},  // 3-byte form around the surrogates
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},      // U+10000 and U+10FFFF
      {"\xC0\xAF", false},                             // overlong
      {"\xE0\x9F\xBF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},      // lone continuation
      {"\xE2\x82", false},  // ends inside a code point
      {"\xE2\x82\x41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(toValidUtf8(c.bytes) == c.bytes, c.valid);
  }
}

TEST(JsonTest, PrettyAndCompactForms) {
  Json v = {{"event", "x"}, {"payload", {{"state", 1}}}};
  EXPECT_EQ(dumpCompact(v), R"({"event":"x","payload":{"state":1}})");
  EXPECT_NE(dumpPretty(v).find("\n"), std::string::npos);
  EXPECT_EQ(parseJson(dumpPretty(v)), v);
}

TEST(JsonTest, MemberNeverThrows) {
  EXPECT_TRUE(member(Json::array(), "a").is_null());
  EXPECT_TRUE(member(Json("s"), "a").is_null());
  EXPECT_EQ(member(Json{{"a", 2}}, "a"), 2);
}

}  // namespace
}  // namespace platform
