/*
 * Runs the plugin's artwork fetch against scripts written into a plugin folder and checks what is
 * left in currentArtworkBase64. The scripts print what a real one would: a data record in
 * guillemets with the picture as hex digits, other text, nothing, or an error. The running flag
 * decides whether a script is run at all, so tests that need the script set it first.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "plugin_folder_fixture.h"
#include "plugin_harness.h"

namespace {

// A real JPEG of a w x h colour gradient.
std::string makeJpeg(int w, int h) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
      // The values stay within a byte: with w = 300 the last column gives 299 * 255 / 300 = 254.
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 128;
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 TurboJPEG allocates the output itself, so it has to be copied
  // and then released with tjFree.
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned; a signed char of 0x80 or more could give a negative index into
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ArtworkTest : public ::testing::Test {
 protected:
  void artworkScriptPrints(const std::string& text) {
    folder.writeFile("art.txt", text);
    folder.writeScript(kScriptGetArtwork, "cat art.txt");
  }
  // Declared before the harness, so the folder is set up first and removed last.
  PluginFolderFixture folder;
  PluginHarness h;
  const std::string previous = "data:image/png;base64,UFJFVg==";
};

TEST_F(ArtworkTest, AJpegResultBecomesTheEncodedArtwork) {
  h.plugin.setIsAppleMusicRunning(true);
  // The literal is split after \xAB because the d and a of "data" are hex digits and would be read
  // as part of the escape.
  artworkScriptPrints("\xC2\xAB" "data JPEG" + hex(makeJpeg(300, 200)) + "\xC2\xBB\n");
  h.plugin.requestAndUpdateArtwork();
  ASSERT_TRUE(h.plugin.currentArtworkBase64());
  EXPECT_EQ(h.plugin.currentArtworkBase64()->rfind("data:image/png;base64,", 0), 0u);
}

TEST_F(ArtworkTest, OutcomesOfTheArtworkScript) {
  struct Case {
    const char* name;
    std::string body;  // the script, after its run is recorded
    bool keepsPrevious;
  } cases[] = {
      {"another type", "echo '\xC2\xAB" "data PNGf89504E47\xC2\xBB'", true},
      {"text result", "echo 'no artwork'", true},
      {"no result", "", true},
      {"bytes that are no picture", "echo '\xC2\xAB" "data JPEG00112233\xC2\xBB'", true},
      {"an error", "echo 'GetArtwork.scpt: execution error: nope (-1728)' >&2; exit 1", false},
  };
  h.plugin.setIsAppleMusicRunning(true);
  for (const Case& c : cases) {
    // Put back for each row, because the error row clears it. Only an error drops the old picture;
    // unusable output keeps it.
    h.plugin.setCurrentArtworkBase64(previous);
    folder.writeScript(kScriptGetArtwork, c.body);
    h.plugin.requestAndUpdateArtwork();
    EXPECT_EQ(h.plugin.currentArtworkBase64(), c.keepsPrevious ? std::optional(previous) : std::nullopt)
        << c.name;
  }
}

// A player that is not running clears the artwork without starting a script, while a script that
// cannot be found leaves the old artwork in place.
TEST_F(ArtworkTest, NotRunningClearsWithoutRunningAndMissingScriptKeeps) {
  h.plugin.setCurrentArtworkBase64(previous);
  h.plugin.requestAndUpdateArtwork();
  EXPECT_EQ(h.plugin.currentArtworkBase64(), std::nullopt);
  EXPECT_TRUE(folder.takeRuns().empty());

  h.plugin.setIsAppleMusicRunning(true);
  h.plugin.setCurrentArtworkBase64(previous);
  folder.remove(kScriptGetArtwork);
  h.plugin.requestAndUpdateArtwork();
  EXPECT_EQ(h.plugin.currentArtworkBase64(), previous);
}

}  // namespace
