// The real binary in a real plugin folder with fixture scripts, against a
// real loopback WebSocket server playing the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "image_files.h"
#include "plugin_e2e_harness.h"
#include "script_data.h"
#include "scripts/music_scripts.h"

namespace {

using platform::Json;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& content, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

class PluginEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    const std::string f = folder.folder();
    for (const char* path : kAllScripts) script(std::filesystem::path(path).stem().string(), "");
    writeFile(f + "/Images/btn_music_volume_up.png", testimg::solidPng(8, 0, 180, 0));
    writeFile(f + "/Images/btn_music_volume_down.png", testimg::solidPng(8, 180, 0, 0));
  }
  // Scripts/NAME.scpt records its run with a time stamp in runs.log.
  void script(const std::string& name, const std::string& body) {
    writeFile(folder.folder() + "/Scripts/" + name + ".scpt",
              "#!/bin/sh\necho \"" + name + " $(date +%s.%N)\" >> runs.log\n" + body + "\n", 0755);
  }
  std::vector<std::pair<std::string, double>> runs() {
    std::vector<std::pair<std::string, double>> out;
    std::istringstream in(testimg::readFile(folder.folder() + "/runs.log"));
    std::string name;
    double at;
    while (in >> name >> at) out.emplace_back(name, at);
    return out;
  }
  void music(const char* event) {
    send({{"event", event}, {"payload", {{"application", "com.apple.Music"}}}});
  }
};

TEST_F(PluginEndToEndTest, VolumeKeyGetsItsSettingThenItsIconThenTheRefresh) {
  start();
  appear("play", "p");
  EXPECT_EQ(next(), (Json{{"event", "setState"}, {"context", "p"}, {"payload", {{"state", 0}}}}));
  EXPECT_EQ(
      next(),
      (Json{{"event", "setImage"}, {"context", "p"}, {"payload", {{"target", 0}, {"state", -1}}}}));
  appear("volume", "v", {{"settings", Json::object()}});
  Json settings = next();
  EXPECT_EQ(settings, (Json{{"event", "setSettings"},
                            {"context", "v"},
                            {"payload", {{"currentSelectedID", "up"}}}}));
  EXPECT_EQ(server.frames()[seen - 1].payload.find('\n'), std::string::npos)
      << "setSettings is compact";
  Json icon = next();
  EXPECT_EQ(icon["event"], "setImage");
  EXPECT_EQ(icon["payload"]["target"], 0);
  EXPECT_EQ(icon["payload"]["state"], -1);
  std::string url = icon["payload"]["image"];
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(testimg::pngSize(testimg::base64Decode(url.substr(22)).value_or("")),
            std::make_pair(144u, 144u));
  // The refresh: Music is not running, so the registered play key is reset.
  EXPECT_EQ(next()["event"], "setState");
  EXPECT_EQ(next()["event"], "setImage");
}

TEST_F(PluginEndToEndTest, PlayingPlayerLightsThePlayKeyUntilMusicTerminates) {
  writeFile(folder.folder() + "/art.txt",
            scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(320, 240, 20), 320, 240)));
  script(
      "GetState",
      R"(echo '{isShuffling:"false", isLoved:"true", state:"kPSP", trackID:"9", trackName:"Nine"}')");
  script("GetArtwork", "cat art.txt");
  start();
  appear("play", "p");
  next();
  next();
  music("applicationDidLaunch");
  EXPECT_EQ(next(), (Json{{"event", "setState"}, {"context", "p"}, {"payload", {{"state", 1}}}}));
  Json image = next();
  EXPECT_EQ(image["payload"]["state"], 1);
  std::string url = image["payload"].value("image", "");
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(testimg::pngSize(testimg::base64Decode(url.substr(22)).value_or("")),
            std::make_pair(144u, 144u));

  // Polls every 2.0 s while Music runs: wait for three more.
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(next(4s)["payload"]["state"], 1) << "tick " << tick;
    EXPECT_EQ(next()["payload"].value("image", ""), url);
  }
  std::vector<double> polls;
  for (auto& [name, at] : runs())
    if (name == "GetState") polls.push_back(at);
  ASSERT_GE(polls.size(), 4u);
  for (size_t i = 2; i < polls.size(); ++i) {
    // The first poll came from the launch; the timer's come on a 2.0 s grid.
    EXPECT_NEAR(polls[i] - polls[i - 1], 2.0, 0.5) << "between polls " << i - 1 << " and " << i;
  }

  music("applicationDidTerminate");
  EXPECT_EQ(next(), (Json{{"event", "setState"}, {"context", "p"}, {"payload", {{"state", 0}}}}));
  EXPECT_EQ(
      next(),
      (Json{{"event", "setImage"}, {"context", "p"}, {"payload", {{"target", 0}, {"state", -1}}}}));
  size_t pollsBefore = runs().size();
  EXPECT_TRUE(next(4500ms).is_null()) << "a tick after termination";
  EXPECT_EQ(runs().size(), pollsBefore);
}

// A host may start its plugins with SIGCHLD ignored, which the plugin would
// keep across the exec: the system would then reap every script itself, and
// each run would lose its outcome. Started so, the polls still work and the
// artwork shows.
TEST_F(PluginEndToEndTest, StartedWithSigchldIgnoredItStillPollsAndShowsTheArtwork) {
  if (const char* wrapper = std::getenv("PLUGIN_WRAPPER"); wrapper && *wrapper)
    GTEST_SKIP() << "the launcher execs the plugin itself, not under PLUGIN_WRAPPER";
  writeFile(folder.folder() + "/art.txt",
            scriptData("JPEG", testimg::rgbJpeg(testimg::photoRgb(320, 240, 20), 320, 240)));
  script("GetState",
         R"(echo '{isShuffling:"false", isLoved:"true", state:"kPSP", trackID:"9"}')");
  script("GetArtwork", "cat art.txt");
  start(SIGCHLD_IGNORING_LAUNCHER);
  appear("play", "p");
  next();
  next();
  music("applicationDidLaunch");
  Json state = next();
  EXPECT_EQ(state, (Json{{"event", "setState"}, {"context", "p"}, {"payload", {{"state", 1}}}}));
  Json image = next();
  EXPECT_EQ(image["event"], "setImage") << image;
  std::string url = image["payload"].value("image", "");
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u) << image;
  EXPECT_EQ(testimg::pngSize(testimg::base64Decode(url.substr(22)).value_or("")),
            std::make_pair(144u, 144u));
  // A poll of the timer too.
  EXPECT_EQ(next(4s), state);
}

// Tracks whose covers cannot be drawn, each after one that can: the play
// key shows no artwork for them, never the cover of the track before.
TEST_F(PluginEndToEndTest, ANewTrackWhoseCoverCannotBeDecodedShowsNoCover) {
  const std::string good = testimg::rgbJpeg(testimg::photoRgb(320, 240, 20), 320, 240);
  struct Track {
    const char* name;
    std::string artwork;  // as GetArtwork prints it
  };
  const std::vector<Track> tracks = {
      {"a cover", scriptData("JPEG", good)},
      {"a PNG claiming 20,000 x 20,000", scriptData("PNGf", testimg::pngClaiming(20000))},
      {"a cover", scriptData("JPEG", good)},
      {"a progressive JPEG claiming 20,000 x 20,000",
       scriptData("JPEG", testimg::progressiveJpegClaiming(20000))},
      {"a cover", scriptData("JPEG", good)},
      {"junk bytes", scriptData("JPEG", "these bytes are no picture")},
  };
  const std::string f = folder.folder();
  for (size_t i = 0; i < tracks.size(); ++i)
    writeFile(f + "/art-" + std::to_string(i) + ".txt", tracks[i].artwork);
  // Whole, so that no poll reads a half-written file.
  auto playTrack = [&](size_t i) {
    writeFile(f + "/track.new", std::to_string(i));
    std::filesystem::rename(f + "/track.new", f + "/track.txt");
  };
  playTrack(0);
  // The artwork script reads the track the state script last reported.
  script("GetState",
         R"(t=$(cat track.txt); echo "$t" > shown.txt; )"
         R"(echo "{state:\"kPSP\", trackID:\"$t\", trackName:\"T$t\"}")");
  script("GetArtwork", R"(cat "art-$(cat shown.txt).txt")");
  start();
  appear("play", "p");
  next();
  next();
  music("applicationDidLaunch");
  auto playImage = [](bool withArtwork) {
    return [=](const Json& c) {
      return c["event"] == "setImage" && c["context"] == "p" && c["payload"]["state"] == 1 &&
             c["payload"].contains("image") == withArtwork;
    };
  };
  for (size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + tracks[i].name);
    if (i > 0) playTrack(i);
    const bool drawable = i % 2 == 0;
    EXPECT_FALSE(waitFor(playImage(drawable), 6s).is_null());
  }
}

TEST_F(PluginEndToEndTest, ARunOfFailingPollsLogsTheErrorOnce) {
  script("GetState",
         "echo \"GetState.scpt: execution error: Music got an error: Can't get current track. "
         "(-1728)\" >&2; exit 1");
  start();
  music("applicationDidLaunch");  // polls at once and then every 2.0 s
  int logs = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    Json command = next(500ms);
    if (command["event"] == "logMessage") {
      ++logs;
      std::string message = command["payload"]["message"];
      EXPECT_EQ(message.rfind("Failed to retrieve state due to -1728 (", 0), 0u) << message;
    }
  }
  EXPECT_EQ(logs, 1);
  size_t polls = 0;
  for (auto& r : runs()) polls += r.first == "GetState";
  EXPECT_GE(polls, 3u);
}

TEST_F(PluginEndToEndTest, ScriptSourcesAreCompiledOnceMusicRunsNotAtStartUp) {
  // The folder as a build without a Mac lays it out: the sources only. This
  // machine has neither /usr/bin/osascript nor /usr/bin/osacompile, so the
  // first poll, which runs its source at once, fails (127), and so do the
  // compiles that start with it.
  std::set<std::string> sources;
  for (const char* path : kAllScripts) {
    std::filesystem::path script = folder.folder() + "/" + path;
    std::filesystem::remove(script);
    writeFile(script.replace_extension(".applescript").string(), "return \"x\"\n");
    sources.insert(script.filename().string());
  }
  auto scriptFiles = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.folder() + "/Scripts"))
      names.insert(entry.path().filename().string());
    return names;
  };
  start();
  appear("play", "p");
  EXPECT_EQ(next()["event"], "setState");
  EXPECT_EQ(next()["event"], "setImage");
  EXPECT_EQ(scriptFiles(), sources) << "nothing compiled before Music runs";
  EXPECT_EQ(plugin->stderrText().find("compiled"), std::string::npos);

  music("applicationDidLaunch");
  Json logged = waitFor([](const Json& c) { return c["event"] == "logMessage"; }, 5s);
  ASSERT_FALSE(logged.is_null());
  std::string message = logged["payload"]["message"];
  EXPECT_EQ(message.rfind("Failed to retrieve state due to 127 (", 0), 0u) << message;
  EXPECT_TRUE(plugin->waitForStderr("Scripts/GetState.applescript could not be compiled: ", 5s))
      << plugin->stderrText();
  EXPECT_EQ(scriptFiles(), sources);
}

TEST_F(PluginEndToEndTest, KeyPressRunsTheChosenScriptAndRedraws) {
  start();
  appear("shuffle", "s");
  next();
  music("applicationDidLaunch");  // GetState prints nothing: no result, no redraw
  press("shuffle", "s", {{"isInMultiAction", true}, {"userDesiredState", 1}});
  Json redraw = next();
  EXPECT_EQ(redraw, (Json{{"event", "setState"}, {"context", "s"}, {"payload", {{"state", 0}}}}));
  bool ranOff = false;
  for (auto& r : runs()) ranOff |= r.first == "ShufflingOff";
  EXPECT_TRUE(ranOff);
}

// Processes anywhere on the machine whose command line holds `marker`, its
// last argument whole.
int processesWith(const std::string& marker) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testimg::readFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Every argument ends in a space here, so a marker matches whole.
    n += cmdline.find(marker + " ") != std::string::npos;
  }
  return n;
}

// Scripts that hang, flood or leave processes behind, run by the real
// binary as its poll: each ends as the runner promises, the plugin goes on
// answering, and nothing the script started outlives the run.
TEST_F(PluginEndToEndTest, HostileScriptsNeitherStopNorOutliveThePlugin) {
  struct Row {
    const char* name;
    std::string body;
    Json expected;  // the command that shows the row's outcome
    std::chrono::milliseconds bound;
    std::string marker;  // in the command line of what the script starts; "": none
  };
  auto failed = [](int number) {
    return "Failed to retrieve state due to " + std::to_string(number) + " (";
  };
  // The markers carry this test process's number, so that the same test
  // run at the same time elsewhere on the machine is not counted.
  const std::string own = "." + std::to_string(::getpid());
  const std::vector<Row> rows = {
      {"ignores SIGTERM and sleeps", "trap '' TERM; sleep 3131" + own + "; sleep 3131" + own,
       failed(-1712), 15s, "sleep 3131" + own},
      {"floods standard output", "yes flood-3132" + own, failed(-108), 6s, "yes flood-3132" + own},
      {"killed by a signal", "kill -KILL $$", failed(-1), 6s, ""},
      {"leaves a daemon holding its output",
       "sleep 3133" + own + " & echo '{state:\"kPSP\", trackID:\"7\"}'",
       Json{{"event", "setState"}, {"context", "p"}, {"payload", {{"state", 1}}}}, 6s,
       "sleep 3133" + own},
  };
  script("GetState", "exit 0");
  start();
  appear("play", "p");
  next();
  next();
  music("applicationDidLaunch");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Hostile once: the polls after it find the trigger gone and print
    // nothing, so each row's outcome is its own.
    script("GetState", "rm armed 2>/dev/null || exit 0\n" + row.body);
    writeFile(folder.folder() + "/armed", "");
    const auto started = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - started < row.bound) {
      Json command = next(1s);
      if (row.expected.is_string()) {
        seen = command["event"] == "logMessage" &&
               command["payload"].value("message", "").rfind(row.expected, 0) == 0;
      } else {
        seen = command == row.expected;
      }
    }
    EXPECT_TRUE(seen) << "no " << row.expected.dump() << " within " << row.bound.count() << " ms";
    std::printf("%-36s %-8s %6lld ms after the script was set\n", row.name,
                seen ? "as due" : "MISSING",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    if (!row.marker.empty()) {
      // The run sends SIGKILL to the script's whole group before it ends;
      // a loaded machine may take a moment to let the killed ones exit.
      const auto killed = std::chrono::steady_clock::now();
      while (processesWith(row.marker) > 0 && std::chrono::steady_clock::now() - killed < 3s) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(processesWith(row.marker), 0) << row.marker << " outlived its script";
    }
    EXPECT_TRUE(plugin->running());
  }
  // Still answering: a key press runs its script and redraws.
  script("GetState", "exit 0");
  press("play", "p");
  bool redrawn = false;
  for (int i = 0; i < 10 && !redrawn; ++i) redrawn = next(1s)["event"] == "setState";
  EXPECT_TRUE(redrawn);
}

}  // namespace
