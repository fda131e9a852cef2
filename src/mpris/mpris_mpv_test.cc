// The built-in MPRIS scripts against real mpv (with mpv-mpris) on a private
// bus, changed by the scripts and from outside with playerctl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "mpv_player.h"
#include "mpris_fixture.h"
#include "mpris/mpris_runner.h"
#include "scripts/music_scripts.h"

namespace {

using namespace std::chrono_literals;

class MprisMpvTest : public MprisFixture {
 protected:
  void SetUp() override {
    MprisFixture::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    // The runner starts before mpv does, so mpv's arrival is what raises launches to 1.
    startRunner();
    mpv = std::make_unique<MpvPlayer>();
    ASSERT_TRUE(mpv->started());
    ASSERT_TRUE(pumpUntil([&] { return events.launches == 1; }, 15s));
  }
  // Without a chosen player this gives the defaults (Stopped, an empty trackId), so the conditions
  // waited for below are simply false.
  MprisProperties props() { return runner->chosenProperties().value_or(MprisProperties{}); }

  std::unique_ptr<MpvPlayer> mpv;
};

TEST_F(MprisMpvTest, KeysDriveMpv) {
  EXPECT_EQ(runner->chosenPlayer().rfind("org.mpris.MediaPlayer2.mpv", 0), 0u);
  ASSERT_TRUE(pumpUntil([&] { return props().trackId == "/0"; }));  // once mpv has loaded it
  EXPECT_EQ(props().playbackStatus, "Paused");
  struct Case {
    const char* script;
    std::function<bool(const MprisProperties&)> reached;
  };
  // Each row starts from the state the row before it left, so their order matters: the toggle
  // gives Playing only after Pause, and the tracks go /0, /1, /2, /1. Volumes are compared as
  // exact doubles.
  const Case cases[] = {
      {kScriptPlay, [](const MprisProperties& p) { return p.playbackStatus == "Playing"; }},
      {kScriptPause, [](const MprisProperties& p) { return p.playbackStatus == "Paused"; }},
      {kScriptPlayPause, [](const MprisProperties& p) { return p.playbackStatus == "Playing"; }},
      {kScriptNextTrack, [](const MprisProperties& p) { return p.trackId == "/1"; }},
      {kScriptNextTrack, [](const MprisProperties& p) { return p.trackId == "/2"; }},
      {kScriptPreviousTrack, [](const MprisProperties& p) { return p.trackId == "/1"; }},
      {kScriptVolumeDown, [](const MprisProperties& p) { return p.volume == 0.9; }},
      {kScriptVolumeDown, [](const MprisProperties& p) { return p.volume == 0.8; }},
      {kScriptVolumeUp, [](const MprisProperties& p) { return p.volume == 0.9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::optional<ScriptRunResult> run = runner->runPluginScript(c.script);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->error);
    // The press returns before mpv has acted, so wait until the change has come back over the bus
    // before the next press.
    ASSERT_TRUE(pumpUntil([&] { return c.reached(props()); }));
  }
}

TEST_F(MprisMpvTest, OutsideChangesArePushedAndArtworkIsTheTracksCover) {
  // Read before playerctl runs, so that the push it causes counts. The status is checked as well,
  // because some other change could raise the count too.
  int before = events.changes;
  ASSERT_EQ(std::system("playerctl -p mpv play-pause"), 0);
  ASSERT_TRUE(pumpUntil([&] { return events.changes > before && props().playbackStatus == "Playing"; }));
  std::optional<ScriptRunResult> art = runner->runPluginScript(kScriptGetArtwork);
  ASSERT_TRUE(art && art->result);
  // Covers count from 1 and track ids from 0: /0 goes with coverPath(1), /1 with coverPath(2).
  EXPECT_EQ(art->result->data(), testimg::readFile(mpv->coverPath(1)));
  ASSERT_EQ(std::system("playerctl -p mpv next"), 0);
  // The artwork script works from cached properties, so the new track must have arrived before it
  // is asked again.
  ASSERT_TRUE(pumpUntil([&] { return props().trackId == "/1"; }));
  art = runner->runPluginScript(kScriptGetArtwork);
  ASSERT_TRUE(art && art->result);
  EXPECT_EQ(art->result->data(), testimg::readFile(mpv->coverPath(2)));
  mpv->quit();
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 1; }));
}

}  // namespace
