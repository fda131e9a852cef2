#include <gtest/gtest.h>

#include "image_files.h"
#include "plugin_harness.h"
#include "script_data.h"

namespace {

class ArtworkTest : public ::testing::Test {
 protected:
  void artworkScriptPrints(const std::string& text) {
    h.scripts.setResult(kScriptGetArtwork, text);
  }
  PluginHarness h;
  const std::string previous = "data:image/png;base64,UFJFVg==";
};

TEST_F(ArtworkTest, AJpegResultBecomesTheEncodedArtwork) {
  h.plugin.setIsAppleMusicRunning(true);
  artworkScriptPrints(
      scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(300, 200, 0), 300, 200)));
  h.plugin.requestAndUpdateArtwork();
  ASSERT_TRUE(h.plugin.currentArtworkBase64());
  EXPECT_EQ(h.plugin.currentArtworkBase64()->rfind("data:image/png;base64,", 0), 0u);
}

TEST_F(ArtworkTest, OutcomesOfTheArtworkScript) {
  auto printing = [](const std::string& notation) {
    return ScriptRunResult{parseScriptResult(notation), std::nullopt};
  };
  ScriptRunResult error;
  error.error.emplace();
  error.error->info[ScriptErrorInfo::kErrorNumberKey] = -1728;
  struct Case {
    const char* name;
    ScriptRunResult outcome;
    bool keepsPrevious;
  } cases[] = {
      {"another type",
       printing("\xC2\xAB"
                "data PNGf89504E47\xC2\xBB"),
       true},
      {"text result", printing("\"no artwork\""), true},
      {"no result", ScriptRunResult{}, true},
      {"bytes that are no picture",
       printing("\xC2\xAB"
                "data JPEG00112233\xC2\xBB"),
       true},
      {"an error", error, false},
  };
  h.plugin.setIsAppleMusicRunning(true);
  for (const Case& c : cases) {
    h.plugin.setCurrentArtworkBase64(previous);
    h.scripts.setOutcome(kScriptGetArtwork, c.outcome);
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
  EXPECT_TRUE(h.scripts.takeRuns().empty());

  h.plugin.setIsAppleMusicRunning(true);
  h.plugin.setCurrentArtworkBase64(previous);
  h.scripts.setOutcome(kScriptGetArtwork, std::nullopt);
  h.plugin.requestAndUpdateArtwork();
  EXPECT_EQ(h.plugin.currentArtworkBase64(), previous);
}

}  // namespace
