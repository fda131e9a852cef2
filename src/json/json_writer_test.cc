#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace platform {
namespace {

// What the Json writer makes of `text` as a string value.
std::string viaJson(const std::string& text) { return dumpCompact(Json(text)); }

std::string written(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonWriterTest, StringsAreWrittenAsTheJsonWriterWritesThem) {
  std::vector<std::string> cases = {
      "", "plain", "data:image/png;base64,iVBORw0KGgo+/=", "a/b", "\x7f", "quote \" and \\",
      // UTF-8 at the edges of each form
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      // not UTF-8: stray, overlong, surrogate, too high, cut short at the end and in the middle
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80", "\xFF", "\xE2\x82", "\xE2\x82" "A", "\xF0\x9F\x98", "\xF0\x9F" "x\xF0\x9F\x98\x80",
      "\xC3" "\xC3\xA9"};
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string("<") + char(c) + ">");
  // Something to take care of at every place in and across the blocks that
  // are looked at together.
  for (size_t at = 0; at < 40; ++at) {
    for (const char* special : {"\"", "\n", "\xC3\xA9", "\xFF", "\xE2\x82"}) {
      std::string s(40, 'x');
      s.insert(at, special);
      cases.push_back(s);
    }
  }
  for (const std::string& text : cases) EXPECT_EQ(written(text), viaJson(text)) << text;
}

TEST(JsonWriterTest, RandomBytesAreWrittenAsTheJsonWriterWritesThem) {
  // Bytes drawn mostly from the interesting ones, so that broken and
  // complete sequences, escapes and plain runs all mix.
  const std::string pool = std::string("aZ09 \"\\/\x01\x1f\x7f", 12) +
                           "\x80\xBF\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x90\x8F\xC3\xA9";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = rng() % 3 == 0 ? char('a' + rng() % 26) : pool[rng() % pool.size()];
    ASSERT_EQ(written(text), viaJson(text)) << ::testing::PrintToString(text);
  }
}

TEST(JsonWriterTest, ObjectsAreLaidOutAsDumpLaysOutTheSameValue) {
  const Json values[] = {nullptr,
                         "CTX",
                         42,
                         -7,
                         2.5,
                         true,
                         Json::object(),
                         Json::array(),
                         Json::parse(R"({"k":[1,{"a":null,"b":[]},"x\n"],"z":{}})"),
                         Json::parse(R"([[],[[1]],{"deep":{"er":[true]}}])")};
  for (bool pretty : {true, false}) {
    for (const Json& v : values) {
      std::string out;
      JsonWriter w(out, pretty);
      w.beginObject();
      w.key("context");
      w.value(v);
      w.key("event");
      w.value("setImage");
      w.key("payload");
      w.beginObject();
      w.key("image");
      w.value(std::string_view("data:image/png;base64,AA=="));
      w.key("inner");
      w.beginObject();
      w.key("v");
      w.value(v);
      w.endObject();
      w.key("state");
      w.value(int64_t{-1});
      w.endObject();
      w.key("zempty");
      w.beginObject();
      w.endObject();
      w.endObject();
      const Json same = {
          {"context", v},
          {"event", "setImage"},
          {"payload",
           {{"image", "data:image/png;base64,AA=="}, {"inner", {{"v", v}}}, {"state", -1}}},
          {"zempty", Json::object()}};
      EXPECT_EQ(out, pretty ? dumpPretty(same) : dumpCompact(same)) << v.dump();
    }
  }
}

}  // namespace
}  // namespace platform
