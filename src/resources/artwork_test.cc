#include <gtest/gtest.h>

#include "image_files.h"
#include "plugin_folder_fixture.h"
#include "plugin_harness.h"
#include "script_data.h"

namespace {

// A real JPEG of a w x h colour gradient.

class ArtworkTest : public ::testing::Test {
 protected:
  void artworkScriptPrints(const std::string& text) {
    folder.writeFile("art.txt", text);
    folder.writeScript(kScriptGetArtwork, "cat art.txt");
  }
  PluginFolderFixture folder;
  PluginHarness h;
  const std::string previous = "data:image/png;base64,UFJFVg==";
};

TEST_F(ArtworkTest, AJpegResultBecomesTheEncodedArtwork) {
  h.plugin.setIsAppleMusicRunning(true);
  artworkScriptPrints(
      scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(300, 200, 0), 300, 200)) + "\n");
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
      {"another type",
       "echo '\xC2\xAB"
       "data PNGf89504E47\xC2\xBB'",
       true},
      {"text result", "echo 'no artwork'", true},
      {"no result", "", true},
      {"bytes that are no picture",
       "echo '\xC2\xAB"
       "data JPEG00112233\xC2\xBB'",
       true},
      {"an error", "echo 'GetArtwork.scpt: execution error: nope (-1728)' >&2; exit 1", false},
  };
  h.plugin.setIsAppleMusicRunning(true);
  for (const Case& c : cases) {
    h.plugin.setCurrentArtworkBase64(previous);
    folder.writeScript(kScriptGetArtwork, c.body);
    h.plugin.requestAndUpdateArtwork();
    EXPECT_EQ(h.plugin.currentArtworkBase64(),
              c.keepsPrevious ? std::optional(previous) : std::nullopt)
        << c.name;
  }
}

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
