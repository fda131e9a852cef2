// Volume presses on the players' own streams, against a real sound server
// (pulseaudio with a null sink) and real players on a private bus: mpv
// playing to the server, the tests' player whose stream comes from a child
// process and never follows its MPRIS Volume (the browser case), a player
// with no stream, a stream matched by name. Volumes are read back through
// the server (pactl), never from the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mpris_fixture.h"
#include "mpris_test_player.h"
#include "mpv_player.h"
#include "private_sound_server.h"
#include "scripts/music_scripts.h"
#include "stream_player.h"

namespace {

using namespace std::chrono_literals;

constexpr long kNorm = 65536;
constexpr long kStep = 6554;

class MprisVolumeTest : public MprisFixture {
 protected:
  void SetUp() override {
    MprisFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sound.ready());
    options.streamVolume = true;
    options.soundServer = sound.address();
    options.reconnectInterval = 300ms;
    options.log = [this](const std::string& line) { logged.push_back(line); };
  }
  void press(bool up) {
    std::optional<ScriptRunResult> run =
        runner->runPluginScript(up ? kScriptVolumeUp : kScriptVolumeDown);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->error);
  }
  // Pumps the loop until the stream named `name` stands at `volume` on
  // every channel (false if it never does).
  bool streamReaches(const std::string& name, long volume) {
    return pumpUntil([&] {
      std::optional<SinkInput> in = sound.stream(name);
      if (!in || in->volumes.empty()) return false;
      for (long v : in->volumes) {
        if (v != volume) return false;
      }
      return true;
    });
  }
  long volumeOf(const std::string& name) {
    std::optional<SinkInput> in = sound.stream(name);
    return in ? in->maxVolume() : -1;
  }
  bool loggedWith(const std::string& part) const {
    for (const std::string& line : logged) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until the chosen player has been seen, and its streams are there.
  void startWith(const std::vector<std::string>& streams) {
    startRunner();
    ASSERT_TRUE(launched());
    for (const std::string& name : streams) ASSERT_TRUE(sound.waitForStream(name)) << name;
  }

  PrivateSoundServer sound;
  std::vector<std::string> logged;
};

// The browser case, its sound from a child process: the stream moves, the
// player's MPRIS Volume (which it would take and report) stays; ten quick
// presses, the first of them connecting, give ten steps.
TEST_F(MprisVolumeTest, ChildStreamMovesByEveryPressAndMprisVolumeStays) {
  StreamPlayer player("browser", {"browser-audio"});
  ASSERT_TRUE(player.started());
  startWith({"browser-audio"});
  // 7 down and 3 up, one every 10 ms: a lost or doubled press shows.
  for (int i = 0; i < 10; ++i) {
    press(i >= 7);
    pumpFor(10ms);
  }
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - 4 * kStep)) << volumeOf("browser-audio");
  pumpFor(300ms);  // nothing more arrives
  EXPECT_EQ(volumeOf("browser-audio"), kNorm - 4 * kStep);
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.5);
  EXPECT_TRUE(loggedWith("Volume of org.mpris.MediaPlayer2.browser: 1 stream of process " +
                         std::to_string(player.pid())));
  EXPECT_TRUE(events.failures.empty());
}

// mpv playing to the server beside another player with a stream: only the
// chosen one's stream moves.
TEST_F(MprisVolumeTest, OnlyTheChosenPlayersStreamMoves) {
  MpvPlayer mpv(1, "pulse");
  ASSERT_TRUE(mpv.started());
  StreamPlayer other("other", {"other-audio"});
  ASSERT_TRUE(other.started());
  options.preferredPlayers = {"mpv"};
  startRunner();
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenPlayer() == "org.mpris.MediaPlayer2.mpv"; }, 15s));
  ASSERT_FALSE(runner->runPluginScript(kScriptPlay)->error);
  long mpvPid = mpv.process()->pid();
  auto mpvStream = [&]() -> std::optional<SinkInput> {
    for (SinkInput& in : sound.sinkInputs()) {
      if (in.pid == mpvPid) return in;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil([&] { return mpvStream().has_value(); }, 15s));
  ASSERT_TRUE(sound.waitForStream("other-audio"));
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return mpvStream() && mpvStream()->maxVolume() == kNorm - kStep; }));
  press(true);
  ASSERT_TRUE(pumpUntil([&] { return mpvStream() && mpvStream()->maxVolume() == kNorm; }));
  pumpFor(200ms);
  EXPECT_EQ(volumeOf("other-audio"), kNorm);
  EXPECT_DOUBLE_EQ(other.mprisVolume(), 0.5);
}

// Each stream of a player moves and clamps on its own: never above 100 %
// on up, never the wrong way from a boost, the balance kept, up unmutes and
// down leaves muted.
TEST_F(MprisVolumeTest, EachStreamKeepsItsLimitsBalanceAndMute) {
  StreamPlayer player("two", {"boosted", "quiet"});
  ASSERT_TRUE(player.started());
  startWith({"boosted", "quiet"});
  ASSERT_TRUE(sound.setVolume(sound.stream("boosted")->index, "130% 65%"));
  ASSERT_TRUE(sound.setVolume(sound.stream("quiet")->index, "95%"));
  ASSERT_TRUE(sound.setMute(sound.stream("quiet")->index, true));
  long boosted = sound.stream("boosted")->volumes.at(0);
  long quiet = sound.stream("quiet")->volumes.at(0);

  press(true);  // boosted stays; quiet rises to 100 % (not 105 %), unmuted
  ASSERT_TRUE(pumpUntil([&] { return !sound.stream("quiet")->muted; }));
  ASSERT_TRUE(streamReaches("quiet", kNorm));
  EXPECT_EQ(sound.stream("boosted")->volumes.at(0), boosted);

  ASSERT_TRUE(sound.setMute(sound.stream("quiet")->index, true));
  press(false);  // boosted down one step, balance kept; quiet down, still muted
  ASSERT_TRUE(pumpUntil([&] { return sound.stream("boosted")->volumes.at(0) == boosted - kStep; }));
  std::vector<long> b = sound.stream("boosted")->volumes;
  EXPECT_NEAR(static_cast<double>(b.at(1)) / b.at(0), 0.5, 0.001);
  ASSERT_TRUE(streamReaches("quiet", kNorm - kStep));
  EXPECT_TRUE(sound.stream("quiet")->muted);
  (void)quiet;
}

// A player whose own process has no stream falls back to MPRIS Volume
// (though another process's stream is there), and says so once.
TEST_F(MprisVolumeTest, PlayerWithoutStreamGetsMprisVolume) {
  SoundStream elsewhere("elsewhere");
  StreamPlayer player("quietplayer", {});
  ASSERT_TRUE(player.started());
  startWith({"elsewhere"});
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.3; }));
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.3);
  EXPECT_EQ(volumeOf("elsewhere"), kNorm);
  int lines = 0;
  for (const std::string& line : logged) lines += line.find("no stream of process") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// A stream whose process id names no process here (a sandboxed player's)
// is matched by DesktopEntry; a second instance's stream, whose process is
// here, is not.
TEST_F(MprisVolumeTest, ForeignProcessStreamMatchesByName) {
  const std::string entry = "org.example.Sandboxed";
  StreamPlayer player("sandboxed", {"sandboxed-audio"}, entry,
                      "application.process.id=4194999 application.flatpak.id=" + entry);
  SoundStream second("second-instance", "application.flatpak.id=" + entry);
  ASSERT_TRUE(player.started());
  startWith({"sandboxed-audio", "second-instance"});
  press(false);
  EXPECT_TRUE(streamReaches("sandboxed-audio", kNorm - kStep));
  pumpFor(200ms);
  EXPECT_EQ(volumeOf("second-instance"), kNorm);
  EXPECT_TRUE(loggedWith("Volume of org.mpris.MediaPlayer2.sandboxed: 1 stream by name (" + entry + ")"));
}

// The server killed: presses fall back to MPRIS Volume; started again, the
// streams move again (the player's stream comes back on its own).
TEST_F(MprisVolumeTest, ServerKilledAndRestarted) {
  StreamPlayer player("browser", {"browser-audio"});
  ASSERT_TRUE(player.started());
  startWith({"browser-audio"});
  press(false);
  ASSERT_TRUE(streamReaches("browser-audio", kNorm - kStep));
  sound.stop();
  pumpFor(100ms);
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  EXPECT_TRUE(loggedWith("The sound server went away"));
  sound.restart();
  ASSERT_TRUE(sound.ready());
  ASSERT_TRUE(sound.waitForStream("browser-audio"));
  pumpFor(500ms);  // the runner's reconnect
  press(false);
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - kStep));
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.4);
}

// No server at all: the press writes MPRIS Volume, and one line says why.
TEST_F(MprisVolumeTest, NoServerMeansMprisVolume) {
  sound.stop();
  MprisTestPlayer player(bus.address(), "lonely");
  ASSERT_TRUE(player.ready());
  startRunner();
  ASSERT_TRUE(launched());
  auto called = [&](const std::string& call) {
    return pumpUntil([&] {
      std::vector<std::string> calls = player.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  };
  press(false);
  EXPECT_TRUE(called("Set Volume 0.4"));
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  press(true);
  EXPECT_TRUE(called("Set Volume 0.5"));
  int lines = 0;
  for (const std::string& line : logged) lines += line.rfind("No sound server", 0) == 0;
  EXPECT_EQ(lines, 1);
}

}  // namespace
