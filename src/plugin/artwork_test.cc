#include <gtest/gtest.h>

#include <array>

#include "image_files.h"
#include "image/image.h"
#include "plugin_harness.h"
#include "script_data.h"

namespace {

class ArtworkTest : public ::testing::Test {
 protected:
  void artworkScriptPrints(const std::string& text) {
    h.scripts.setResult(kScriptGetArtwork, text);
  }
  // A flat 320 x 240 JPEG of one colour.
  static std::string flatJpeg(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 320 * 240; ++i) rgb.insert(rgb.end(), {r, g, b});
    return testimg::rgbJpeg(rgb, 320, 240);
  }
  // Plays the next track with `cover` (artwork data of `type`); the colour
  // near the top of the play key's image after the poll, or absent without
  // an image. REQUIRES: a play key "play" has appeared.
  std::optional<std::array<int, 3>> playNext(const std::string& cover,
                                             const std::string& type = "JPEG") {
    const std::string id = std::to_string(++track);
    h.scripts.setResult(kScriptGetState,
                        "{state:\"kPSP\", isShuffling:\"false\", "
                        "isLoved:\"false\", trackID:\"" +
                            id + "\", trackName:\"T" + id + "\"}");
    artworkScriptPrints(scriptData(type, cover));
    h.takeCommands();
    if (track == 1) {
      h.launchMusic();  // polls at once
    } else {
      h.timers.advance(kRefreshInterval);
    }
    for (const platform::Json& command : h.takeCommands()) {
      if (command["event"] != "setImage" || command["context"] != "play") continue;
      const std::string url = command["payload"].value("image", "");
      if (url.rfind("data:image/png;base64,", 0) != 0) return std::nullopt;
      std::optional<platform::Image> image =
          platform::decodeImage(testimg::base64Decode(url.substr(22)).value_or(""));
      if (!image || image->width != 144) return std::nullopt;
      const uint8_t* px = &image->pixels[(20 * 144 + 72) * 4];
      return std::array<int, 3>{px[0], px[1], px[2]};
    }
    return std::nullopt;
  }
  PluginHarness h;
  const std::string previous = "data:image/png;base64,UFJFVg==";
  int track = 0;
};

// Music hands over a track's artwork as the bytes it keeps: JPEG or PNG.
TEST_F(ArtworkTest, AJpegOrPngResultBecomesTheEncodedArtwork) {
  h.plugin.setIsAppleMusicRunning(true);
  for (const std::string& notation :
       {scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(300, 200, 0), 300, 200)),
        scriptData("PNGf", testimg::solidPng(300, 200, 40, 10))}) {
    h.plugin.setCurrentArtworkBase64(previous);
    artworkScriptPrints(notation);
    h.plugin.requestAndUpdateArtwork();
    ASSERT_TRUE(h.plugin.currentArtworkBase64()) << notation.substr(0, 12);
    EXPECT_NE(h.plugin.currentArtworkBase64(), previous) << notation.substr(0, 12);
    EXPECT_EQ(h.plugin.currentArtworkBase64()->rfind("data:image/png;base64,", 0), 0u);
  }
}

// Every outcome that gives no picture to draw leaves no artwork: the fetch
// is for a new track (or for artwork that came later for the same one), so
// what the field held belongs to another.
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
  } cases[] = {
      {"another type",
       printing("\xC2\xAB"
                "data TIFF49492A00\xC2\xBB")},
      {"PNG bytes that are no picture",
       printing("\xC2\xAB"
                "data PNGf89504E47\xC2\xBB")},
      {"text result", printing("\"no artwork\"")},
      {"no result", ScriptRunResult{}},
      {"bytes that are no picture",
       printing("\xC2\xAB"
                "data JPEG00112233\xC2\xBB")},
      {"a PNG claiming 20,000 x 20,000", printing(scriptData("PNGf", testimg::pngClaiming(20000)))},
      {"a progressive JPEG claiming 20,000 x 20,000",
       printing(scriptData("JPEG", testimg::progressiveJpegClaiming(20000)))},
      {"an error", error},
  };
  h.plugin.setIsAppleMusicRunning(true);
  for (const Case& c : cases) {
    h.plugin.setCurrentArtworkBase64(previous);
    h.scripts.setOutcome(kScriptGetArtwork, c.outcome);
    h.plugin.requestAndUpdateArtwork();
    EXPECT_EQ(h.plugin.currentArtworkBase64(), std::nullopt) << c.name;
  }
}

// The next track's cover has a flaw common decoders get past: it still
// replaces the previous track's cover on the play key.
TEST_F(ArtworkTest, ADamagedCoverOfTheNextTrackReachesThePlayKey) {
  const std::string red = flatJpeg(200, 20, 20), blue = flatJpeg(20, 20, 200);
  h.appear(kActionPlay, "play");
  struct Case {
    const char* name;
    std::string cover;
  } cases[] = {
      {"two stray bytes before a marker", testimg::withStrayBytesBeforeScan(blue)},
      {"cut at 80 %", blue.substr(0, blue.size() * 8 / 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::array<int, 3>> before = playNext(red);
    ASSERT_TRUE(before);
    EXPECT_GT((*before)[0], 150);
    std::optional<std::array<int, 3>> after = playNext(c.cover);
    ASSERT_TRUE(after);
    EXPECT_LT((*after)[0], 60);
    EXPECT_GT((*after)[2], 150);
  }
}

// A track change whose cover cannot be drawn shows no artwork on the play
// key, never the cover of the track before.
TEST_F(ArtworkTest, ANextTrackWhoseCoverCannotBeDrawnShowsNone) {
  const std::string red = flatJpeg(200, 20, 20);
  h.appear(kActionPlay, "play");
  struct Case {
    const char* name;
    std::string cover;
    std::string type;
  } cases[] = {
      {"a PNG claiming 20,000 x 20,000", testimg::pngClaiming(20000), "PNGf"},
      {"a progressive JPEG claiming 20,000 x 20,000", testimg::progressiveJpegClaiming(20000),
       "JPEG"},
      {"junk bytes", "no picture at all, only text", "JPEG"},
      {"a format not decoded", "II*\0 a TIFF", "TIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(playNext(red));
    EXPECT_EQ(playNext(c.cover, c.type), std::nullopt);
  }
}

TEST_F(ArtworkTest, NotRunningClearsWithoutRunningAndAMissingScriptClears) {
  h.plugin.setCurrentArtworkBase64(previous);
  h.plugin.requestAndUpdateArtwork();
  EXPECT_EQ(h.plugin.currentArtworkBase64(), std::nullopt);
  EXPECT_TRUE(h.scripts.takeRuns().empty());

  h.plugin.setIsAppleMusicRunning(true);
  h.plugin.setCurrentArtworkBase64(previous);
  h.scripts.setOutcome(kScriptGetArtwork, std::nullopt);
  h.plugin.requestAndUpdateArtwork();
  EXPECT_EQ(h.plugin.currentArtworkBase64(), std::nullopt);
}

}  // namespace
