// A long scripted run: keys appearing and disappearing, presses, track and
// settings changes, the player launching and terminating, all through real
// fixture scripts. Memory, descriptors and children must end where they were.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "image_files.h"
#include "process_memory.h"
#include "plugin_folder_fixture.h"
#include "plugin_harness.h"
#include "script_data.h"

namespace {

using platform::Json;

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool noChildLeft() {
  // Every script child has been reaped: nothing is left to wait for.
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(SoakTest, TenThousandPollsEndWhereTheyStarted) {
  PluginFolderFixture folder;
  for (int i = 0; i < 4; ++i) {
    folder.writeFile(
        "art" + std::to_string(i) + ".txt",
        scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(200, 200, 40, i + 7), 200, 200)));
  }
  // A tiny player: the track file moves on with NextTrack; some polls fail.
  // Shell builtins only: the run of a poll costs one process start.
  folder.writeScript(kScriptGetState, R"SH(t=0; [ -f track ] && read t < track
n=0; [ -f polls ] && read n < polls; echo $((n+1)) > polls
if [ $((n % 97)) -eq 0 ]; then echo "GetState.scpt: execution error: busy (-1712)" >&2; exit 1; fi
s=false; [ $((t % 2)) -eq 0 ] && s=true
echo "{state:\"kPSP\", isShuffling:\"$s\", isLoved:\"false\", trackID:\"$t\", trackName:\"Track $t\", trackArtist:\"Band\"}")SH");
  folder.writeScript(kScriptGetArtwork,
                     R"SH(t=0; [ -f track ] && read t < track; exec cat art$((t % 4)).txt)SH");
  folder.writeScript(kScriptNextTrack,
                     R"SH(t=0; [ -f track ] && read t < track; echo $((t+1)) > track)SH");

  PluginHarness h(folder.runner(), folder.files());
  std::mt19937 random(12345);
  const char* kinds[] = {kActionPlay, kActionShuffle,  kActionLove,
                         kActionNext, kActionPrevious, kActionVolume};
  h.launchMusic();
  size_t heapAfter1000 = 0;
  int fdsAfter1000 = 0;
  const int kPolls = 10000;
  for (int poll = 1; poll <= kPolls; ++poll) {
    h.timers.advance(kRefreshInterval);
    switch (random() % 16) {
      case 0:
        h.appear(kinds[random() % 6], "key" + std::to_string(random() % 12),
                 {{"settings", {{"currentSelectedID", random() % 2 ? "up" : "down"}}}});
        break;
      case 1:
        h.plugin.willDisappearForAction(kinds[random() % 6], "key" + std::to_string(random() % 12),
                                        Json::object(), "d");
        break;
      case 2:
        h.plugin.keyDownForAction(kActionNext, "k", Json::object(), "d");
        break;
      case 3:
        h.plugin.keyDownForAction(kinds[random() % 6], "k",
                                  {{"isInMultiAction", true}, {"userDesiredState", 1}}, "d");
        break;
      case 4:
        h.plugin.didReceiveSettingsForAction(kActionVolume, "key1",
                                             {{"settings", {{"currentSelectedID", "down"}}}}, "d");
        break;
      case 5:
        if (random() % 8 == 0) {
          h.terminateMusic();
          h.timers.advance(kRefreshInterval * 3);  // no ticks while stopped
          h.launchMusic();
        }
        break;
      default:
        break;
    }
    h.ws->sent.clear();  // what was sent is not the point here
    if (poll % 100 == 0) folder.takeRuns();
    if (poll == 1000) {
      heapAfter1000 = currentHeapBytes();
      fdsAfter1000 = openDescriptors();
    }
  }
  size_t heapEnd = currentHeapBytes();
  int fdsEnd = openDescriptors();
  std::printf(
      "soak: heap after 1000 polls %zu bytes, after %d polls %zu bytes (%+.2f%%); descriptors %d "
      "-> %d\n",
      heapAfter1000, kPolls, heapEnd,
      100.0 * (double(heapEnd) - double(heapAfter1000)) / double(heapAfter1000), fdsAfter1000,
      fdsEnd);
  EXPECT_LE(double(heapEnd), double(heapAfter1000) * 1.05);
  EXPECT_EQ(fdsEnd, fdsAfter1000);
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(h.timers.liveTimers(), 1);
}

}  // namespace
