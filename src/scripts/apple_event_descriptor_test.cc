#include "scripts/apple_event_descriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "descriptor_text.h"
#include "scripts/state_dictionary.h"
#include "process_memory.h"

namespace {

TEST(AppleEventDescriptorTest, RecordFieldsAndListItemsAreReachedAsThePlatformReachesThem) {
  AppleEventDescriptor record = AppleEventDescriptor::record(
      {AppleEventDescriptor::text("state"), AppleEventDescriptor::text("kPSP"),
       AppleEventDescriptor::text("volume"), AppleEventDescriptor::integer(-3)});
  EXPECT_EQ(record.descriptorType(), kTypeRecord);
  EXPECT_EQ(record.numberOfItems(), 0);
  EXPECT_EQ(record.stringValue(), std::nullopt);
  EXPECT_EQ(record.descriptorForKeyword(fourCharCode("seld")), nullptr);
  const AppleEventDescriptor* fields = record.descriptorForKeyword(kKeywordUserFields);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->descriptorType(), kTypeList);
  EXPECT_EQ(fields->numberOfItems(), 4);
  EXPECT_EQ(fields->descriptorAtIndex(0), nullptr);
  EXPECT_EQ(fields->descriptorAtIndex(5), nullptr);
  EXPECT_EQ(fields->descriptorAtIndex(-1), nullptr);
  EXPECT_EQ(fields->descriptorAtIndex(1)->stringValue(), "state");
  EXPECT_EQ(fields->descriptorAtIndex(4)->stringValue(), "-3");

  // Nothing but a record has user-defined fields, raw data of type 'reco'
  // included; nothing but a list has items.
  for (const AppleEventDescriptor& other :
       {AppleEventDescriptor(), AppleEventDescriptor::text("x"),
        AppleEventDescriptor::list({AppleEventDescriptor::text("a")}),
        AppleEventDescriptor::data(kTypeRecord, "\x01\x02")}) {
    EXPECT_EQ(other.descriptorForKeyword(kKeywordUserFields), nullptr)
        << typeCodeText(other.descriptorType());
  }
  EXPECT_EQ(AppleEventDescriptor::data(kTypeList, "").numberOfItems(), 0);
  EXPECT_EQ(AppleEventDescriptor::data(kTypeList, "").descriptorAtIndex(1), nullptr);
}

TEST(AppleEventDescriptorTest, OnlyTextNumbersAndBooleansHaveText) {
  struct Case {
    AppleEventDescriptor d;
    std::optional<std::string> text;
  } cases[] = {
      {AppleEventDescriptor::text(""), ""},
      {AppleEventDescriptor::text("kPSp"), "kPSp"},
      {AppleEventDescriptor::integer(42), "42"},
      {AppleEventDescriptor::integer(INT64_MIN), "-9223372036854775808"},
      {AppleEventDescriptor::real(1.5, "1.5"), "1.5"},
      {AppleEventDescriptor::real(0.25, ""), "0.25"},
      {AppleEventDescriptor::boolean(true), "true"},
      {AppleEventDescriptor::boolean(false), "false"},
      {AppleEventDescriptor::missingValue(), std::nullopt},
      {AppleEventDescriptor(), std::nullopt},
      {AppleEventDescriptor::list({}), std::nullopt},
      {AppleEventDescriptor::record({}), std::nullopt},
      {AppleEventDescriptor::data(kTypeJPEG, "\xFF\xD8"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.stringValue(), c.text) << descriptorText(c.d);
  }
  EXPECT_EQ(AppleEventDescriptor::data(kTypeJPEG, "\xFF\xD8").data(), "\xFF\xD8");
  EXPECT_EQ(AppleEventDescriptor::text("abc").data(), "abc");
}

std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(AppleEventDescriptorTest, NestingDeeperThanTheLimitIsText) {
  const int limit = kMaxScriptResultDepth;
  struct Case {
    std::string output;
    bool notation;
  } cases[] = {
      {nested(limit, "{", "1", "}"), true},
      {nested(limit + 1, "{", "1", "}"), false},
      {nested(limit, "{a:", "1", "}"), true},
      {nested(limit + 1, "{a:", "1", "}"), false},
      {nested(limit, "{", "", "}"), true},
      {nested(limit + 1, "{", "", "}"), false},
      // Far deeper than any stack would take, unclosed and closed.
      {std::string(1 << 20, '{'), false},
      {nested(1 << 18, "{", "", "}"), false},
  };
  for (const Case& c : cases) {
    std::optional<AppleEventDescriptor> result = parseScriptResult(c.output);
    ASSERT_TRUE(result);
    if (c.notation) {
      EXPECT_NE(result->descriptorType(), kTypeUnicodeText) << c.output.substr(0, 40);
    } else {
      EXPECT_EQ(result->descriptorType(), kTypeUnicodeText) << c.output.substr(0, 40);
      EXPECT_EQ(result->stringValue()->size(), c.output.size());
    }
  }
  // The deepest accepted result is whole, down to its innermost item.
  std::optional<AppleEventDescriptor> deep = parseScriptResult(nested(limit, "{a:", "7", "}"));
  const AppleEventDescriptor* d = &*deep;
  for (int i = 0; i < limit; ++i) {
    ASSERT_EQ(d->descriptorType(), kTypeRecord) << i;
    d = d->descriptorForKeyword(kKeywordUserFields)->descriptorAtIndex(2);
  }
  EXPECT_EQ(d->stringValue(), "7");
}

// A list of n items "1", or a record of n / 2 fields "a:1", in braces.
std::string manyItems(int64_t n, bool record) {
  std::string s = "{";
  for (int64_t i = 0; i < (record ? n / 2 : n); ++i)
    s += i ? (record ? ", a:1" : ", 1") : (record ? "a:1" : "1");
  return s + "}";
}

TEST(AppleEventDescriptorTest, MoreItemsThanTheLimitAreText) {
  const int64_t limit = kMaxScriptResultItems;
  EXPECT_EQ(parseScriptResult(manyItems(limit, false))->numberOfItems(), limit);
  EXPECT_EQ(parseScriptResult(manyItems(limit, true))
                ->descriptorForKeyword(kKeywordUserFields)
                ->numberOfItems(),
            limit);
  EXPECT_EQ(parseScriptResult(manyItems(limit + 1, false))->descriptorType(), kTypeUnicodeText);
  EXPECT_EQ(parseScriptResult(manyItems(limit + 2, true))->descriptorType(), kTypeUnicodeText);
  // Items of nested lists count together.
  std::string split = "{" + manyItems(limit / 2, false) + ", " + manyItems(limit / 2, false) + "}";
  EXPECT_EQ(parseScriptResult(split)->descriptorType(), kTypeUnicodeText);

  // The memory the largest accepted list needs, for the record.
  std::string output = manyItems(limit, false);
  resetPeakResidentBytes();
  int64_t before = residentBytes();
  std::optional<AppleEventDescriptor> result = parseScriptResult(output);
  std::printf("%lld items from %zu bytes: peak growth %.1f MiB\n", static_cast<long long>(limit),
              output.size(), (peakResidentBytes() - before) / 1048576.0);
}

TEST(AppleEventDescriptorTest, HexDataIsReadExactlyAndOddOrBrokenHexIsText) {
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {"\xC2\xAB"
       "data JPEGFFD8FFE0\xC2\xBB",
       "\xC2\xAB"
       "JPEG FFD8FFE0\xC2\xBB"},
      {"\xC2\xAB"
       "data PNGf89504e470D0a\xC2\xBB",
       "\xC2\xAB"
       "PNGf 89504E470D0A\xC2\xBB"},
      {"\xC2\xAB"
       "data JPEG\xC2\xBB",
       "\xC2\xAB"
       "JPEG \xC2\xBB"},
      {"\xC2\xAB"
       "data JPEGFFD\xC2\xBB",
       "\"\xC2\xAB"
       "data JPEGFFD\xC2\xBB\""},
      {"\xC2\xAB"
       "data JPEGFFDG\xC2\xBB",
       "\"\xC2\xAB"
       "data JPEGFFDG\xC2\xBB\""},
      {"\xC2\xAB"
       "data JPEGFFD8",
       "\"\xC2\xAB"
       "data JPEGFFD8\""},
      {"\xC2\xAB"
       "data JP\xC2\xBB",
       "\"\xC2\xAB"
       "data JP\xC2\xBB\""},
      {"\xC2\xAB"
       "data JPEG FFD8\xC2\xBB",
       "\"\xC2\xAB"
       "data JPEG FFD8\xC2\xBB\""},
      // Types the notation writes in their own form are not raw data.
      {"\xC2\xAB"
       "data utxt0041\xC2\xBB",
       "\"\xC2\xAB"
       "data utxt0041\xC2\xBB\""},
      {"\xC2\xAB"
       "data reco\xC2\xBB",
       "\"\xC2\xAB"
       "data reco\xC2\xBB\""},
      {"\xC2\xAB"
       "class JPEG\xC2\xBB",
       "\"\xC2\xAB"
       "class JPEG\xC2\xBB\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptorText(parseScriptResult(c.output)), c.expected) << c.output;
  }
}

// What /usr/bin/osascript -ss prints for the results of the plugin folder's
// AppleScripts on a Mac, one sample per kind of result, each as the reader
// must take it. Text is printed in double quotes with \" and \\; a line
// break or tab may come escaped or as it is. Raw constants («constant
// ****kPSP») are not the notation: output holding one is text as a whole,
// so GetState compares the player state inside the script.
TEST(AppleEventDescriptorTest, OsascriptOutputOfEachScriptsResultIsRead) {
  const std::string open = "\xC2\xAB", close = "\xC2\xBB";
  struct Case {
    const char* what;
    std::string output;  // less its trailing newline
    std::string expected;
  } cases[] = {
      {"GetState, playing",
       R"({isShuffling:"false", isLoved:"true", isRepeating:"true", state:"kPSP", trackID:"8F2C1A4B9D3E7F60", trackArtist:"Sigur Rós", trackName:"Hoppípolla"})",
       R"(reco["isShuffling", "false", "isLoved", "true", "isRepeating", "true", "state", "kPSP", "trackID", "8F2C1A4B9D3E7F60", "trackArtist", "Sigur Rós", "trackName", "Hoppípolla"])"},
      {"GetState, quotes and backslashes in texts",
       R"({isShuffling:"true", isLoved:"false", isRepeating:"false", state:"kPSp", trackID:"0000000000000001", trackArtist:"AC\\DC \"Live\"", trackName:"\"Quoted\" \\ \\\" end\\"})",
       R"(reco["isShuffling", "true", "isLoved", "false", "isRepeating", "false", "state", "kPSp", "trackID", "0000000000000001", "trackArtist", "AC\\DC \"Live\"", "trackName", "\"Quoted\" \\ \\\" end\\"])"},
      {"GetState, a line break and a tab escaped",
       R"({state:"kPSS", trackName:"one\ntwo\tthree"})",
       "reco[\"state\", \"kPSS\", \"trackName\", \"one\ntwo\tthree\"]"},
      {"GetState, a line break and a tab as they are",
       "{state:\"kPSS\", trackName:\"one\ntwo\tthree\"}",
       "reco[\"state\", \"kPSS\", \"trackName\", \"one\ntwo\tthree\"]"},
      {"GetState, nothing loaded",
       R"({isShuffling:"false", isLoved:"false", isRepeating:"false", state:"kPSS", trackID:"", trackArtist:"", trackName:""})",
       R"(reco["isShuffling", "false", "isLoved", "false", "isRepeating", "false", "state", "kPSS", "trackID", "", "trackArtist", "", "trackName", ""])"},
      {"a raw constant is no code", R"({state:«constant ****kPSP»})",
       R"("{state:«constant ****kPSP»}")"},
      {"GetArtwork, JPEG artwork", open + "data JPEGFFD8FFE000104A46494600" + close,
       open + "JPEG FFD8FFE000104A46494600" + close},
      {"GetArtwork, PNG artwork", open + "data PNGf89504E470D0A1A0A0000000D49484452" + close,
       open + "PNGf 89504E470D0A1A0A0000000D49484452" + close},
      {"ShufflingOn (the value set)", "true", "true"},
      {"ShufflingOff (the value set)", "false", "false"},
      {"VolumeUp (the volume set)", "60", "long 60"},
      {"a property never set", "missing value", "missing value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptorText(parseScriptResult(c.output)), c.expected) << c.what;
  }
  // The texts reach the state dictionary the plugin reads as they were in
  // Music, quotes and backslashes unescaped.
  std::map<std::string, std::string> state = stateDictionaryFromResult(*parseScriptResult(
      R"({state:"kPSp", trackArtist:"AC\\DC \"Live\"", trackName:"\"Quoted\" \\ \\\" end\\"})"));
  EXPECT_EQ(state, (std::map<std::string, std::string>{{"state", "kPSp"},
                                                       {"trackArtist", R"(AC\DC "Live")"},
                                                       {"trackName", R"("Quoted" \ \" end\)"}}));
  // Scripts whose last statement gives nothing (play, next track, launch)
  // print nothing at all: no result.
  EXPECT_EQ(parseScriptResult(""), std::nullopt);
}

// Figures for the largest output a run keeps, all of it hex: the time per
// byte at three sizes (a linear reader shows a flat figure) and the memory
// the read needs beyond the output: the data itself, half the hex.
TEST(AppleEventDescriptorTest, SixtyFourMebibytesOfHexReadInLinearTimeAndMemory) {
  std::printf("%-10s %12s %10s %16s\n", "hex bytes", "read ms", "ns/byte", "peak growth MiB");
  for (size_t hexBytes : {size_t{1} << 20, size_t{8} << 20, (size_t{64} << 20) - 16}) {
    std::string output =
        "\xC2\xAB"
        "data JPEG";
    output.reserve(output.size() + hexBytes + 2);
    for (size_t i = 0; i < hexBytes / 2; ++i) output += (i % 2) ? "D8" : "ff";
    output += "\xC2\xBB";

    resetPeakResidentBytes();
    int64_t before = residentBytes();
    auto start = std::chrono::steady_clock::now();
    std::optional<AppleEventDescriptor> result = parseScriptResult(output);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int64_t growth = peakResidentBytes() - before;
    std::printf("%-10zu %12.1f %10.2f %16.1f\n", hexBytes, ms, ms * 1e6 / hexBytes,
                growth / 1048576.0);

    ASSERT_TRUE(result);
    ASSERT_EQ(result->descriptorType(), kTypeJPEG);
    ASSERT_EQ(result->data().size(), hexBytes / 2);
    EXPECT_EQ(result->data().substr(0, 4), "\xFF\xD8\xFF\xD8");
    if (kMemoryFiguresAreMeaningful) {
      // The data (hexBytes / 2) and no copy of the output.
      EXPECT_LT(growth, static_cast<int64_t>(hexBytes / 2 + (8 << 20)));
    }
  }
}

// Inputs that would make a careless reader backtrack or recurse: each is
// text, read in one pass. The figures are printed, not judged.
TEST(AppleEventDescriptorTest, AdversarialOutputsAreReadInOnePass) {
  const size_t n = size_t{16} << 20;
  struct Case {
    const char* name;
    std::string output;
  } cases[] = {
      {"long word label", "{" + std::string(n, 'a')},
      {"long bar label", "{|" + std::string(n, 'a')},
      {"unterminated string", "\"" + std::string(n, 'a')},
      {"many escapes", "\"" + nested(int(n / 4), "\\\"", "", "\\\\")},
      {"long list, bad end", "{" + nested(int(n / 3), "1, ", "", "") + "x"},
      {"long record, bad end", "{" + nested(int(n / 5), "a:1, ", "", "") + "x"},
      {"digits", std::string(n, '7') + "x"},
      {"opening braces", std::string(n, '{')},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::optional<AppleEventDescriptor> result = parseScriptResult(c.output);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-22s %8.1f ms for %zu bytes\n", c.name, ms, c.output.size());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->descriptorType(), kTypeUnicodeText) << c.name;
  }
}

}  // namespace
