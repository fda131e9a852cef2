// A long run of polls with a track that changes every few polls: the
// plugin's heap must not grow and nothing may leak (checked at exit in the
// sanitizer build).
#include <gtest/gtest.h>

#include <cstdio>

#include "image_files.h"
#include "process_memory.h"
#include "plugin_folder_fixture.h"
#include "plugin_harness.h"
#include "script_data.h"

namespace {

using platform::Json;

TEST(PollScenarioTest, ThousandPollsWithTrackChangesKeepMemoryFlat) {
  PluginFolderFixture folder;
  // The player: the track changes every third poll; three artworks rotate.
  for (int i = 0; i < 3; ++i) {
    folder.writeFile(
        "art" + std::to_string(i) + ".txt",
        scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(300, 300, 40, i + 1), 300, 300)));
  }
  folder.writeScript(kScriptGetState,
                     R"SH(n=0; [ -f count ] && read n < count; echo $((n+1)) > count
t=$((n / 3))
echo "{state:\"kPSP\", isShuffling:\"true\", isLoved:\"false\", trackID:\"$t\", trackName:\"Track $t\"}")SH");
  folder.writeScript(kScriptGetArtwork,
                     R"SH(read n < count; exec cat art$(( (n - 1) / 3 % 3 )).txt)SH");
  // The fixture records every run; keep the log from growing without end.
  PluginHarness h(folder.runner(), folder.files());
  h.appear(kActionPlay, "play");
  h.appear(kActionShuffle, "shuffle");
  h.appear(kActionVolume, "volume");
  h.launchMusic();

  auto runPolls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      h.timers.advance(kRefreshInterval);
      h.takeCommands();
      if (i % 50 == 0) folder.takeRuns();
    }
  };
  runPolls(100);  // warm up caches and allocator pools
  size_t before = currentHeapBytes();
  runPolls(1000);
  size_t after = currentHeapBytes();
  std::printf("heap after 100 polls: %zu bytes, after 1100: %zu bytes\n", before, after);
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  EXPECT_TRUE(h.plugin.currentArtworkBase64());
  EXPECT_LT(after, before + 64 * 1024) << "the plugin's heap grew over 1000 polls";
}

}  // namespace
