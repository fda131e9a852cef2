/*
 * Checks the wire format from four sides: the request lines, the frame around a reply, the
 * outcomes in a body, and the comparison of descriptors. The bytes are written out by hand or
 * wrapped by frame(), so no host process runs.
 */
#include "scripts/script_host_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "descriptor_text.h"

namespace {

// The length is taken from the body itself, so a frame made here is well formed unless end is
// replaced, as the closing marker case does.
std::string frame(uint64_t seq, const std::string& body, const std::string& end = "%END\n") {
  return "%AMH " + std::to_string(seq) + " " + std::to_string(body.size()) + "\n" + body + end;
}

TEST(ScriptHostProtocolTest, RequestsAreOneLineEach) {
  EXPECT_EQ(scriptHostRunRequest(7, "/p/Scripts/Play.scpt"), "7 run\t/p/Scripts/Play.scpt\n");
  EXPECT_EQ(scriptHostCheckRequest(1, {"/a", "/b c"}), "1 check\t/a\t/b c\n");
  EXPECT_EQ(scriptHostCheckRequest(2, {}), "2 check\n");
  for (const char* path : {"", "/a\tb", "/a\nb", "/a\rb"}) {
    EXPECT_EQ(scriptHostRunRequest(1, path), std::nullopt) << path;
    EXPECT_EQ(scriptHostCheckRequest(1, {"/ok", path}), std::nullopt) << path;
  }
}

TEST(ScriptHostProtocolTest, AFrameIsCheckedWholeBeforeItsBodyIsRead) {
  using S = ScriptHostFrame::Status;
  const std::string whole = frame(3, "N") + "%AMH 4";  // and the start of another
  // The frame is 15 bytes and the start of the next one 6, so each prefix of 0 to 14 bytes must
  // ask for more.
  for (size_t n = 0; n < whole.size() - 6; ++n) {
    EXPECT_EQ(readScriptHostFrame(whole.substr(0, n), 3).status, S::kIncomplete) << n;
  }
  ScriptHostFrame done = readScriptHostFrame(whole, 3);
  EXPECT_EQ(done.status, S::kComplete);
  EXPECT_EQ(done.body, "N");
  EXPECT_EQ(done.size, whole.size() - 6);

  struct Case {
    std::string bytes;
    const char* why;
  } bad[] = {
      {"x", "does not begin with its header"},
      {"%AM!", "does not begin with its header"},
      {frame(4, "N"), "numbered 4, not 3"},
      {"%AMH 3 67108865\n", "over the cap of 67108864 bytes"},
      {frame(3, "N", "%ENX\n"), "closing marker is missing"},
      {"%AMH 3 x\n", "cannot be read"},
      {"%AMH 3\n", "has no length"},
      {"%AMH " + std::string(80, '1'), "has no end"},
  };
  // The cap case announces 67108865 bytes, one over 64 << 20, and sends no body, so the header
  // alone must be enough to refuse it. The last case has 85 bytes and no line break, over the
  // header's limit of 64.
  for (const Case& c : bad) {
    ScriptHostFrame f = readScriptHostFrame(c.bytes, 3);
    EXPECT_EQ(f.status, S::kBad) << c.bytes;
    EXPECT_NE(f.why.find(c.why), std::string::npos) << f.why;
  }
  EXPECT_EQ(readScriptHostFrame("%AMH 3 11\n", 3, 10).status, S::kBad);
}

TEST(ScriptHostProtocolTest, BodiesDecodeToTheOutcomesOfARun) {
  // Nine outcomes follow each other without separators, so each descriptor must stop at its own
  // end for the next letter to be found.
  auto decoded = decodeScriptHostBody(
      "R" "reco" "list1:4" "utxt1:a" "long2:-7" "utxt1:b" "list1:2" "doub3:1.5" "JPEGD2:\xFF\xD8"
      "N" "L" "E5:-17283:why" "RenumT4:play" "Rmsng" "Rtrue" "Rfals" "Rutxt2:\xC3\x28");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 9u);
  const auto& o = *decoded;
  EXPECT_EQ(descriptorText(*o[0]->result), "reco[\"a\", long -7, \"b\", [doub 1.5, \xC2\xAB" "JPEG FFD8\xC2\xBB]]");
  EXPECT_FALSE(o[1]->result || o[1]->error);
  EXPECT_FALSE(o[2]);
  EXPECT_EQ(o[3]->error->errorNumber(), -1728);
  EXPECT_EQ(o[3]->error->description(),
            "{NSAppleScriptErrorMessage = \"why\"; NSAppleScriptErrorNumber = -1728;}");
  EXPECT_EQ(descriptorText(*o[4]->result), "\"play\"");
  EXPECT_EQ(descriptorText(*o[5]->result), "missing value");
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so it becomes U+FFFD and the "("
  // stays.
  EXPECT_EQ(descriptorText(*o[8]->result), "\"\xEF\xBF\xBD(\"");

  // Anything cut short, miscounted or of an unknown kind is unreadable.
  for (const char* body : {"", "R", "Rutxt5:abc", "Rlist1:2long1:1", "Rlist11:99999999999",
                           "Rreco" "long1:1", "Rreco" "list1:1" "utxt1:a", "Rlong2:1x",
                           "Rdoub0:", "Rnull", "X", "E1:x1:y", "RenumQ1:a", "Rutxt-1:"}) {
    // In "Rlist1:2long1:1" seven bytes follow the count, room for one item of at least four, so a
    // count of 2 is refused before an item is read.
    EXPECT_FALSE(decodeScriptHostBody(body)) << body;
  }
  // Nesting and items within today's limits.
  std::string deep = "R";
  for (int i = 0; i < kMaxScriptResultDepth; ++i) deep += "list1:1";
  // One list over the limit fails. The next line first drops the last seven characters, one
  // "list1:1", so the same empty list then sits exactly at the limit.
  EXPECT_FALSE(decodeScriptHostBody(deep + "list1:0"));
  EXPECT_TRUE(decodeScriptHostBody(deep.substr(0, deep.size() - 7) + "list1:0"));
}

TEST(ScriptHostProtocolTest, SameDescriptorComparesWholeTrees) {
  using D = AppleEventDescriptor;
  D a = D::record({D::text("x"), D::list({D::integer(1), D::data(kTypeJPEG, "\x01")})});
  EXPECT_TRUE(sameDescriptor(a, a));
  EXPECT_FALSE(sameDescriptor(a, D::record({D::text("x"), D::list({D::integer(1), D::data(kTypeJPEG, "\x02")})})));
  EXPECT_FALSE(sameDescriptor(a, D::list({D::text("x"), D::list({D::integer(1)})})));
  EXPECT_FALSE(sameDescriptor(D::integer(1), D::text("1")));
  // The numbers are equal but their texts are not, and that is enough to differ.
  EXPECT_FALSE(sameDescriptor(D::real(2.5, "2.5"), D::real(2.5, "2.50")));
  EXPECT_TRUE(sameDescriptor(D::missingValue(), D::missingValue()));
}

}  // namespace
