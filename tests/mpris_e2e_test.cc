// The real binary in a real plugin folder set to MPRIS players, against a
// loopback host, with real mpv (and the tests' own player where mpv cannot
// do it) on a private session bus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "http_test_server.h"
#include "image_files.h"
#include "mpris_test_player.h"
#include "mpv_player.h"
#include "image/image.h"
#include "json/json.h"
#include "plugin_e2e_harness.h"
#include "private_bus.h"
#include "private_sound_server.h"
#include "stream_player.h"
#include "temp_dir.h"
#include "text/base64.h"

namespace {

using namespace std::chrono_literals;

// The refresh timer ticks every 2.0 s; a change shown sooner than this came
// by push.
constexpr auto kSoonerThanATick = 1500ms;

std::string output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What `command` prints once it prints `want`, or after 5 s whatever it
// prints last.
std::string outputOnceItIs(const std::string& command, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + 5s;
  std::string out = output(command);
  while (out != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    out = output(command);
  }
  return out;
}

// Whether process `pid` has a library whose name holds `name` mapped.
bool maps(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// The CPU time process `pid` has used so far (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::string stat = testimg::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14 && in >> field; ++i) {
  }
  long user = 0, system = 0;
  in >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

class MprisEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    const std::string f = folder.folder();
    testimg::writeFile(f + "/player.json", R"({"mode": "mpris"})");
    std::filesystem::create_directories(f + "/Images");
    testimg::writeFile(f + "/Images/btn_music_volume_up.png", testimg::solidPng(8, 0, 180, 0));
    testimg::writeFile(f + "/Images/btn_music_volume_down.png", testimg::solidPng(8, 180, 0, 0));
  }
  static std::function<bool(const Json&)> imageFor(const std::string& context) {
    return [=](const Json& c) {
      return c["event"] == "setImage" && c["context"] == context &&
             c["payload"].value("image", "").rfind("data:image/png;base64,", 0) == 0;
    };
  }
  // The seven keys of a full deck.
  void appearAll() {
    appear("play", "p");
    appear("shuffle", "s");
    appear("love", "l");
    appear("next", "n");
    appear("previous", "b");
    appear("volume", "vu", {{"settings", {{"currentSelectedID", "up"}}}});
    appear("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  }
  // Runs `action` and waits for `want`; the time it took.
  Clock::duration timed(const std::function<void()>& action,
                        const std::function<bool(const Json&)>& want) {
    auto start = Clock::now();
    action();
    Json got = waitFor(want, 10s);
    EXPECT_FALSE(got.is_null());
    return Clock::now() - start;
  }
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  PrivateBus bus;
};

TEST_F(MprisEndToEndTest, MpvKeysAndOutsideChangesReachTheKeysAtOnce) {
  start();
  appearAll();
  MpvPlayer mpv;
  ASSERT_TRUE(mpv.started());
  // mpv appearing is the player's launch: the keys are drawn for it.
  ASSERT_FALSE(waitFor(state("p", 0), 15s).is_null());
  ASSERT_TRUE(mpv.waitForBus());

  auto t = timed([&] { press("play", "p"); }, state("p", 1));
  EXPECT_LT(t, kSoonerThanATick);
  std::printf("play key -> play key lit: %.1f ms\n", ms(t));
  EXPECT_EQ(output("playerctl -p mpv status"), "Playing");
  ASSERT_FALSE(waitFor(imageFor("p"), 5s).is_null()) << "the first track's cover";

  t = timed([&] { ASSERT_EQ(std::system("playerctl -p mpv play-pause"), 0); }, state("p", 0));
  EXPECT_LT(t, kSoonerThanATick);
  std::printf("playerctl play-pause -> play key dark: %.1f ms\n", ms(t));

  press("play", "p");
  ASSERT_FALSE(waitFor(state("p", 1), 5s).is_null());
  // A new track brings its own cover.
  Json first = waitFor(imageFor("p"), 3s);
  ASSERT_FALSE(first.is_null());
  t = timed([&] { press("next", "n"); }, [&](const Json& c) {
    return imageFor("p")(c) && c["payload"]["image"] != first["payload"]["image"];
  });
  EXPECT_LT(t, kSoonerThanATick);
  std::printf("next key -> new cover on the play key: %.1f ms\n", ms(t));
  ASSERT_TRUE(output("playerctl -p mpv metadata mpris:trackid").find("/1") != std::string::npos);
  press("previous", "b");
  auto until = Clock::now() + 5s;
  while (output("playerctl -p mpv metadata mpris:trackid").find("/0") == std::string::npos &&
         Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(output("playerctl -p mpv metadata mpris:trackid").find("/0"), std::string::npos);

  // Volume keys step by a tenth.
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  EXPECT_EQ(outputOnceItIs("playerctl -p mpv volume", "0.800000"), "0.800000");
  press("volume", "vu", {{"settings", {{"currentSelectedID", "up"}}}});
  EXPECT_EQ(outputOnceItIs("playerctl -p mpv volume", "0.900000"), "0.900000");

  // mpv quitting is the player's termination: the keys go dark, the timer stops.
  mpv.quit();
  ASSERT_FALSE(waitFor(state("p", 0), 5s).is_null());
}

TEST_F(MprisEndToEndTest, ShuffleAndLoveWithARatingPlayer) {
  MprisTestPlayer player(bus.address(), "rating");
  ASSERT_TRUE(player.ready());
  player.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  start();
  appearAll();
  ASSERT_FALSE(waitFor(state("p", 1), 10s).is_null()) << "the player is seen";
  auto t = timed([&] { press("shuffle", "s"); }, state("s", 1));
  EXPECT_TRUE(player.state().shuffle);
  EXPECT_LT(t, kSoonerThanATick);
  t = timed([&] { press("love", "l"); }, state("l", 1));
  EXPECT_LT(t, kSoonerThanATick);
  EXPECT_EQ(player.state().tracks[0].userRating, 1.0);
  // The bus library is loaded; the download library waits for an http URL.
  EXPECT_TRUE(maps(plugin->pid(), "libsystemd"));
  EXPECT_FALSE(maps(plugin->pid(), "libcurl"));
  // Multi-action "off" presses.
  press("shuffle", "s", {{"isInMultiAction", true}, {"userDesiredState", 1}});
  ASSERT_FALSE(waitFor(state("s", 0), 5s).is_null());
  press("love", "l", {{"isInMultiAction", true}, {"userDesiredState", 1}});
  ASSERT_FALSE(waitFor(state("l", 0), 5s).is_null());
  EXPECT_EQ(player.state().tracks[0].userRating, 0.0);
  // A player without the rating extension: one log line, the key stays dark.
  player.edit([](TestPlayerState& s) { s.hasRatingsExtension = false; });
  press("love", "l");
  Json log = waitFor([](const Json& c) { return c["event"] == "logMessage"; }, 5s);
  ASSERT_FALSE(log.is_null());
  EXPECT_NE(log["payload"]["message"].get<std::string>().find("-1708"), std::string::npos);
  press("love", "l");
  EXPECT_TRUE(waitFor([](const Json& c) { return c["event"] == "logMessage"; }, 2500ms).is_null())
      << "logged once";
}

TEST_F(MprisEndToEndTest, ArtworkFromDataAndHttpUrls) {
  std::string jpeg = testimg::rgbJpeg(testimg::photoRgb(64, 64, 10), 64, 64);
  HttpTestServer web;
  // A cover of its own, so that its key image tells the download from a
  // redraw of the first track's.
  web.serve("cover", testimg::rgbJpeg(testimg::photoRgb(64, 64, 10, 2), 64, 64));
  MprisTestPlayer player(bus.address(), "web");
  ASSERT_TRUE(player.ready());
  player.edit([&](TestPlayerState& s) {
    s.playbackStatus = "Playing";
    s.tracks[0].artUrl = "data:image/jpeg;base64," + platform::base64Encode(jpeg);
    s.tracks[1].artUrl = web.url("/ok/cover");
  });
  start();
  appear("play", "p");
  Json dataArt = waitFor(imageFor("p"), 10s);
  ASSERT_FALSE(dataArt.is_null()) << "data: art";
  EXPECT_FALSE(maps(plugin->pid(), "libcurl"));
  player.edit([](TestPlayerState& s) { s.current = 1; });
  // The download is pushed when it is done; no tick is waited for.
  auto t = timed([] {}, [&](const Json& c) {
    return imageFor("p")(c) && c["payload"]["image"] != dataArt["payload"]["image"];
  });
  EXPECT_LT(t, kSoonerThanATick);
  EXPECT_EQ(web.requests(), 1);
  EXPECT_TRUE(maps(plugin->pid(), "libcurl"));
}

// Tracks whose covers cannot be drawn, each after one that can (files, and
// a download that arrives after the track change): the play key shows no
// artwork for them, never the cover of the track before.
TEST_F(MprisEndToEndTest, ANewTrackWhoseCoverCannotBeDecodedShowsNoCover) {
  testimg::TempDir art;
  auto file = [&](const std::string& name, const std::string& bytes) {
    testimg::writeFile(art.file(name), bytes);
    return "file://" + art.file(name);
  };
  const std::string good =
      file("good.jpg", testimg::rgbJpeg(testimg::photoRgb(64, 64, 10), 64, 64));
  HttpTestServer web;
  web.serve("bomb", testimg::pngClaiming(20000));
  struct Cover {
    const char* name;
    std::string url;
    bool drawable;
  };
  const std::vector<Cover> covers = {
      {"a cover", good, true},
      {"a PNG claiming 20,000 x 20,000", file("bomb.png", testimg::pngClaiming(20000)), false},
      {"a cover", good, true},
      {"a progressive JPEG claiming 20,000 x 20,000",
       file("bomb.jpg", testimg::progressiveJpegClaiming(20000)), false},
      {"a cover", good, true},
      {"junk bytes", file("junk.jpg", "these bytes are no picture"), false},
      {"a cover", good, true},
      {"a PNG claiming 20,000 x 20,000, downloaded", web.url("/ok/bomb"), false},
  };
  MprisTestPlayer player(bus.address(), "covers");
  ASSERT_TRUE(player.ready());
  player.edit([&](TestPlayerState& s) {
    s.playbackStatus = "Playing";
    s.tracks.clear();
    for (size_t i = 0; i < covers.size(); ++i) {
      s.tracks.push_back(TestTrack{"/org/mpris/MediaPlayer2/Track/" + std::to_string(i + 1),
                                   "Song", "Artist", covers[i].url, std::nullopt});
    }
  });
  auto playImage = [](bool withArtwork) {
    return [=](const Json& c) {
      return c["event"] == "setImage" && c["context"] == "p" && c["payload"]["state"] == 1 &&
             c["payload"].contains("image") == withArtwork;
    };
  };
  start();
  appear("play", "p");
  for (size_t i = 0; i < covers.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + covers[i].name);
    if (i > 0) player.edit([&](TestPlayerState& s) { s.current = i; });
    EXPECT_FALSE(waitFor(playImage(covers[i].drawable), 5s).is_null());
  }
  // The download arrives later for the same track: still no artwork, at
  // its arrival or at the polls after it.
  auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    Json command = next(100ms);
    if (!command.is_null()) {
      EXPECT_FALSE(playImage(true)(command)) << command.dump().substr(0, 80);
    }
  }
  EXPECT_EQ(web.requests(), 1);
}

TEST_F(MprisEndToEndTest, TwoPlayersThePlayingOneIsChosen) {
  MpvPlayer mpv;
  ASSERT_TRUE(mpv.started());
  ASSERT_TRUE(mpv.waitForBus());
  MprisTestPlayer other(bus.address(), "other");
  ASSERT_TRUE(other.ready());
  start();
  appear("play", "p");
  ASSERT_FALSE(waitFor(state("p", 0), 10s).is_null());
  // The other player starts playing: it is chosen, and presses go to it.
  other.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  ASSERT_FALSE(waitFor(state("p", 1), 5s).is_null());
  press("next", "n");
  EXPECT_TRUE(other.waitForCall("Next", 5s));
  // It pauses, and mpv plays: mpv is chosen.
  other.edit([](TestPlayerState& s) { s.playbackStatus = "Paused"; });
  ASSERT_FALSE(waitFor(state("p", 0), 5s).is_null());
  ASSERT_EQ(std::system("playerctl -p mpv play"), 0);
  ASSERT_FALSE(waitFor(state("p", 1), 5s).is_null());
  size_t callsBefore = other.calls().size();
  press("play", "p");  // play/pause on mpv
  ASSERT_FALSE(waitFor(state("p", 0), 5s).is_null());
  EXPECT_EQ(output("playerctl -p mpv status"), "Paused");
  EXPECT_EQ(other.calls().size(), callsBefore);
}

TEST_F(MprisEndToEndTest, AKeyPressWithNoPlayerStartsTheNamedOne) {
  testimg::TempDir dir;
  std::string mark = dir.file("launched");
  testimg::writeFile(folder.folder() + "/player.json",
                     Json{{"mode", "mpris"}, {"launch", {"sh", "-c", "echo $$ > " + mark}}}.dump());
  start();
  appear("play", "p");
  press("play", "p");
  auto until = Clock::now() + 5s;
  while (!std::filesystem::exists(mark) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(mark)) << plugin->stderrText();
  // Orphaned, it may have become this process's child (a subreaper): reaped.
  std::this_thread::sleep_for(50ms);
  pid_t pid = std::atoi(testimg::readFile(mark).c_str());
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

TEST_F(MprisEndToEndTest, APlayerThatCannotBeStartedIsLoggedOnce) {
  testimg::writeFile(folder.folder() + "/player.json",
                     R"({"mode": "mpris", "launch": ["no-such-player-anywhere"]})");
  start();
  appear("play", "p");
  press("play", "p");
  Json log = waitFor([](const Json& c) { return c["event"] == "logMessage"; }, 5s);
  ASSERT_FALSE(log.is_null());
  EXPECT_NE(log["payload"]["message"].get<std::string>().find("-10814"), std::string::npos);
  press("play", "p");
  EXPECT_TRUE(waitFor([](const Json& c) { return c["event"] == "logMessage"; }, 1s).is_null());
}

TEST_F(MprisEndToEndTest, AScriptFileReplacesItsBuiltIn) {
  MprisTestPlayer player(bus.address(), "test");
  ASSERT_TRUE(player.ready());
  player.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  testimg::TempDir dir;
  std::string mark = dir.file("mine");
  std::filesystem::create_directories(folder.folder() + "/Scripts");
  testimg::writeFile(folder.folder() + "/Scripts/NextTrack.scpt", "#!/bin/sh\necho mine > " + mark + "\n");
  std::filesystem::permissions(folder.folder() + "/Scripts/NextTrack.scpt",
                               std::filesystem::perms::owner_all);
  start();
  appear("play", "p");
  ASSERT_FALSE(waitFor(state("p", 1), 10s).is_null());
  press("next", "n");
  press("previous", "b");
  EXPECT_TRUE(player.waitForCall("Previous", 5s));
  EXPECT_TRUE(std::filesystem::exists(mark));
  for (const std::string& call : player.calls()) EXPECT_NE(call, "Next");
}

// The simulated player's way: the scripts of a folder inside the plugin
// folder, a file in Scripts/ still first; no bus player is driven.
TEST_F(MprisEndToEndTest, AFolderSettingRunsItsScriptsWithScriptsFirst) {
  MprisTestPlayer player(bus.address(), "test");
  ASSERT_TRUE(player.ready());
  testimg::TempDir dir;
  auto writeScript = [&](const std::string& path, const std::string& mark) {
    std::filesystem::create_directories(std::filesystem::path(folder.folder() + "/" + path).parent_path());
    testimg::writeFile(folder.folder() + "/" + path, "#!/bin/sh\necho ran > " + dir.file(mark) + "\n");
    std::filesystem::permissions(folder.folder() + "/" + path, std::filesystem::perms::owner_all);
  };
  writeScript("Inner/Scripts/NextTrack.scpt", "inner-next");
  writeScript("Inner/Scripts/PreviousTrack.scpt", "inner-previous");
  writeScript("Scripts/PreviousTrack.scpt", "folder-previous");
  testimg::writeFile(folder.folder() + "/player.json", R"({"mode": "scripts", "folder": "Inner"})");
  start();
  appear("play", "p");
  send({{"event", "applicationDidLaunch"}, {"payload", {{"application", "com.apple.Music"}}}});
  press("next", "n");
  press("previous", "b");
  auto until = Clock::now() + 5s;
  while (!(std::filesystem::exists(dir.file("inner-next")) &&
           std::filesystem::exists(dir.file("folder-previous"))) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("inner-next"))) << plugin->stderrText();
  EXPECT_TRUE(std::filesystem::exists(dir.file("folder-previous"))) << plugin->stderrText();
  EXPECT_FALSE(std::filesystem::exists(dir.file("inner-previous")));
  EXPECT_TRUE(player.calls().empty());
}

TEST_F(MprisEndToEndTest, WithoutTheSettingTheBusIsNotTouched) {
  std::filesystem::remove(folder.folder() + "/player.json");
  MprisTestPlayer player(bus.address(), "test");
  ASSERT_TRUE(player.ready());
  player.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  std::string before = output("busctl --user list --no-legend | wc -l");
  start();
  appear("play", "p");
  EXPECT_FALSE(waitFor(state("p", 0), 5s).is_null());  // not running: reset and drawn
  press("play", "p");
  EXPECT_TRUE(waitFor(state("p", 1), 2500ms).is_null());
  EXPECT_EQ(output("busctl --user list --no-legend | wc -l"), before);
  EXPECT_TRUE(player.calls().empty());
  EXPECT_EQ(plugin->stderrText(), "");
  // Neither the bus nor the download library is so much as loaded.
  EXPECT_FALSE(maps(plugin->pid(), "libsystemd"));
  EXPECT_FALSE(maps(plugin->pid(), "libcurl"));
}

TEST_F(MprisEndToEndTest, TheBusGoingAwayLeavesThePluginUp) {
  MprisTestPlayer player(bus.address(), "test");
  ASSERT_TRUE(player.ready());
  player.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  start();
  appear("play", "p");
  ASSERT_FALSE(waitFor(state("p", 1), 10s).is_null());
  player.quit();
  ASSERT_FALSE(waitFor(state("p", 0), 5s).is_null());
  bus.stop();
  EXPECT_TRUE(plugin->waitForStderr("session bus went away", 5s));
  press("play", "p");  // tries the bus again and starts no player: still up
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(plugin->running());
  size_t lines = 0;
  for (const std::string& line : plugin->stderrLines()) lines += line.find("session bus") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

// The bus daemon killed under a playing player, absent for a few polls, then
// started again at the same address with a player on it, then lost again.
TEST_F(MprisEndToEndTest, TheBusLostWhilePlayingAndBackAgain) {
  auto lossLines = [&] {
    size_t n = 0;
    for (const std::string& line : plugin->stderrLines()) {
      n += line.find("session bus went away") != std::string::npos;
    }
    return n;
  };
  auto isLog = [](const Json& c) { return c["event"] == "logMessage"; };
  {
    MprisTestPlayer player(bus.address(), "test");
    ASSERT_TRUE(player.ready());
    player.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
    start();
    appearAll();
    ASSERT_FALSE(waitFor(state("p", 1), 10s).is_null());
    // The loss is the player's termination: the keys go dark at once.
    auto t = timed([&] { bus.stop(SIGKILL); }, state("p", 0));
    EXPECT_LT(t, kSoonerThanATick);
    std::printf("bus killed -> play key dark: %.1f ms\n", ms(t));
  }
  EXPECT_TRUE(plugin->waitForStderr("session bus went away", 5s));

  // Absent: a press fails with -600, logged once; the retries are quiet
  // and cheap (no busy loop). A poll the kill cut short may have logged the
  // -600 already, among the commands read up to the dark key: then the
  // press's own failure is the same number and rightly not logged again.
  auto is600 = [&](const Json& c) {
    return isLog(c) && c["payload"]["message"].get<std::string>().find("-600") != std::string::npos;
  };
  size_t before = 0;
  std::vector<HostServer::Frame> frames = server.frames();
  for (size_t i = 1; i < std::min(seen, frames.size()); ++i) {
    before += is600(platform::parseJson(frames[i].payload).value_or(Json()));
  }
  ASSERT_LE(before, 1u);
  press("play", "p");
  if (before == 0) {
    Json log = waitFor(isLog, 5s);
    ASSERT_FALSE(log.is_null());
    EXPECT_TRUE(is600(log)) << log.dump();
  }
  press("next", "n");
  auto cpuBefore = cpuTime(plugin->pid());
  EXPECT_TRUE(waitFor(isLog, 4500ms).is_null()) << "logged once";
  auto cpuUsed = cpuTime(plugin->pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 1000ms) << "in 4.5 s with no bus";
  std::printf("CPU over 4.5 s without a bus: %lld ms\n", static_cast<long long>(cpuUsed.count()));
  EXPECT_TRUE(plugin->running());
  EXPECT_EQ(lossLines(), 1u);

  // Back, with a player: the keys show it without a press.
  bus.restart();
  ASSERT_TRUE(bus.ready());
  MprisTestPlayer again(bus.address(), "again");
  ASSERT_TRUE(again.ready());
  again.edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  ASSERT_FALSE(waitFor(state("p", 1), 10s).is_null());
  press("next", "n");
  EXPECT_TRUE(again.waitForCall("Next", 5s));

  // A second loss is logged again, once.
  bus.stop();
  ASSERT_FALSE(waitFor(state("p", 0), 5s).is_null());
  auto until = Clock::now() + 5s;
  while (lossLines() < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(2500ms);  // past a retry
  EXPECT_EQ(lossLines(), 2u) << plugin->stderrText();
  EXPECT_TRUE(plugin->running());
}

// Volume keys against a real sound server: mpv playing to it, and the
// tests' player whose stream comes from a child process. Each press moves
// the chosen player's own stream, not its MPRIS Volume, and nothing of the
// sound server's library is mapped before the first press.
TEST_F(MprisEndToEndTest, VolumeKeysMoveTheChosenPlayersOwnStream) {
  PrivateSoundServer sound;
  ASSERT_TRUE(sound.ready());
  testimg::writeFile(folder.folder() + "/player.json", R"({"mode": "mpris", "players": ["mpv"]})");
  StreamPlayer other("other", {"other-audio"});
  ASSERT_TRUE(other.started());
  start();
  appearAll();
  MpvPlayer mpv(1, "pulse");
  ASSERT_TRUE(mpv.started());
  ASSERT_TRUE(mpv.waitForBus());
  ASSERT_TRUE(plugin->waitForStderr("MPRIS player: org.mpris.MediaPlayer2.mpv", 15s));
  ASSERT_FALSE(waitFor(state("p", 0), 15s).is_null());
  press("play", "p");
  ASSERT_FALSE(waitFor(state("p", 1), 5s).is_null());
  long mpvPid = mpv.process()->pid();
  auto mpvVolume = [&]() -> long {
    for (const SinkInput& in : sound.sinkInputs()) {
      if (in.pid == mpvPid) return in.maxVolume();
    }
    return -1;
  };
  auto until = Clock::now() + 10s;
  while (mpvVolume() < 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mpvVolume(), 65536);
  EXPECT_FALSE(maps(plugin->pid(), "libpulse")) << "before the first volume press";

  auto reaches = [&](long volume) {
    auto until = Clock::now() + 5s;
    while (mpvVolume() != volume && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return mpvVolume() == volume;
  };
  auto start = Clock::now();
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  EXPECT_TRUE(reaches(65536 - 6554));
  std::printf("first volume press -> the stream's new volume: %.1f ms\n", ms(Clock::now() - start));
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  EXPECT_TRUE(reaches(65536 - 2 * 6554));
  press("volume", "vu", {{"settings", {{"currentSelectedID", "up"}}}});
  EXPECT_TRUE(reaches(65536 - 6554));
  EXPECT_TRUE(maps(plugin->pid(), "libpulse"));
  EXPECT_EQ(output("playerctl -p mpv volume"), "1.000000") << "mpv's own volume stays";
  EXPECT_EQ(sound.stream("other-audio")->maxVolume(), 65536);
  EXPECT_DOUBLE_EQ(other.mprisVolume(), 0.5);
  EXPECT_TRUE(plugin->waitForStderr("Volume of org.mpris.MediaPlayer2.mpv", 2s));
  EXPECT_NE(plugin->stderrText().find("1 stream of process " + std::to_string(mpvPid)),
            std::string::npos);
}

// With the sound server gone, the volume keys write MPRIS Volume, and one
// line says why.
TEST_F(MprisEndToEndTest, VolumeKeysWithoutSoundServerWriteMprisVolume) {
  PrivateSoundServer sound;
  sound.stop();  // PULSE_SERVER names a server that is not there
  start();
  appearAll();
  MpvPlayer mpv;
  ASSERT_TRUE(mpv.started());
  ASSERT_TRUE(mpv.waitForBus());
  // The first drawing is the keys' own, before mpv is seen; the plugin knows
  // mpv's volume once it shows mpv playing.
  ASSERT_EQ(std::system("playerctl -p mpv play"), 0);
  ASSERT_FALSE(waitFor(state("p", 1), 15s).is_null());
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  EXPECT_EQ(outputOnceItIs("playerctl -p mpv volume", "0.900000"), "0.900000");
  press("volume", "vd", {{"settings", {{"currentSelectedID", "down"}}}});
  EXPECT_EQ(outputOnceItIs("playerctl -p mpv volume", "0.800000"), "0.800000");
  size_t lines = 0;
  for (const std::string& line : plugin->stderrLines()) lines += line.find("No sound server") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(plugin->running());
}

}  // namespace
