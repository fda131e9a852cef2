/*
 * Exercises parseJson, the two dump functions, toValidUtf8 and member() on small inputs. Reading
 * must refuse bad text through an empty result, while writing must always produce valid UTF-8,
 * whatever bytes a string holds.
 */
#include "json/json.h"
#include "text/utf8.h"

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

// The second text is far beyond the limit, so a parser that recursed before checking the depth
// could run out of stack instead of returning.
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
  // The literal is split because "\xA9b" would be read as one longer hex escape.
  EXPECT_EQ(toValidUtf8("a\xC3\xA9"
                        "b\xC3"),
            "a\xC3\xA9"
            "b\xEF\xBF\xBD");
  // A0 cannot follow ED in UTF-8, so the three bytes are refused one at a time and give three
  // replacements.
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A sequence cut short is one replacement, as the Json writer makes it,
  // and the byte that cut it is read again.
  for (const char* bytes : {"\xE2\x82" "A", "\xF0\x9F\x98", "\xF0\x9F\x98" "\xC3\xA9", "x\xE0\x80"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ("\"" + toValidUtf8(bytes) + "\"", dumpCompact(Json(std::string(bytes))));
  }
  EXPECT_EQ(toValidUtf8("\xF0\x9F\x98" "\xC3\xA9"), "\xEF\xBF\xBD\xC3\xA9");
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
