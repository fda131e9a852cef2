/*
 * Checks how the settings text is parsed and that a launched player outlives the call that started
 * it. Parsing runs over a table of texts, while the launch test starts real shell processes. Those
 * write their process id to a file, which serves both as the sign that they ran and as the means
 * to reap them.
 */
#include "mpris/player_settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mpris/mpris_runner.h"
#include "temp_dir.h"

namespace {

using Mode = PlayerSettings::Mode;

// The launched program left its parent behind; where this process is a
// subreaper (other tests make it one) it became this process's child, and
// is reaped here. The program wrote its process id to `pidFile`.
void reapIfOurs(const std::string& pidFile) {
  pid_t pid = 0;
  // Tries for about a second, 100 times 10 ms. The file can exist before the id is in it, and atoi
  // gives 0 for empty text, so 0 means try again.
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    pid = std::atoi(testimg::readFile(pidFile).c_str());
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);  // ECHILD when it is not ours
}

TEST(PlayerSettingsTest, Parsing) {
  struct Case {
    std::optional<std::string> text;
    Mode mode;
    std::vector<std::string> players;
    std::vector<std::string> launch;
    // Rows that leave this out expect no folder.
    std::string folder = {};
  };
  const Case cases[] = {
      {std::nullopt, Mode::kScripts, {}, {}},
      {"", Mode::kScripts, {}, {}},
      {"not json", Mode::kScripts, {}, {}},
      {"[\"mpris\"]", Mode::kScripts, {}, {}},
      {R"({"mode": "scripts"})", Mode::kScripts, {}, {}},
      {R"({"mode": "MPRIS"})", Mode::kScripts, {}, {}},
      {R"({"mode": "mpris"})", Mode::kMpris, {}, {}},
      {R"({"mode": "mpris", "players": ["spotify", 7, "", "mpv"], "launch": ["mpv", "--idle"]})",
       Mode::kMpris, {"spotify", "mpv"}, {"mpv", "--idle"}},
      {R"({"mode": "mpris", "players": "mpv", "launch": {}})", Mode::kMpris, {}, {}},
      {R"({"mode": "scripts", "folder": "Player"})", Mode::kScripts, {}, {}, "Player"},
      {R"({"folder": "Player/"})", Mode::kScripts, {}, {}, "Player/"},
      {R"({"folder": "a/b"})", Mode::kScripts, {}, {}, "a/b"},
      {R"({"mode": "mpris", "folder": "Player"})", Mode::kMpris, {}, {}},
      {R"({"folder": "/etc"})", Mode::kScripts, {}, {}},
      {R"({"folder": "../Player"})", Mode::kScripts, {}, {}},
      {R"({"folder": "Player/../.."})", Mode::kScripts, {}, {}},
      {R"({"folder": "a//b"})", Mode::kScripts, {}, {}},
      {R"({"folder": "."})", Mode::kScripts, {}, {}},
      {R"({"folder": ""})", Mode::kScripts, {}, {}},
      {R"({"folder": 7})", Mode::kScripts, {}, {}},
  };
  for (const Case& c : cases) {
    // The first row has no text at all, so it needs a label of its own.
    SCOPED_TRACE(c.text.value_or("(no file)"));
    PlayerSettings s = parsePlayerSettings(c.text);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.players, c.players);
    EXPECT_EQ(s.launch, c.launch);
    EXPECT_EQ(s.folder, c.folder);
  }
}

TEST(PlayerSettingsTest, LaunchStartsTheNamedProgramDetached) {
  testimg::TempDir dir;
  std::string mark = dir.file("started");
  // The 0.2 second sleep leaves time for the check below to run before the file appears; $$ is the
  // id of the launched shell.
  EXPECT_EQ(launchPlayerDetached({"sh", "-c", "sleep 0.2; echo $$ > " + mark}), 0);
  // The launch returned before the program ended: it outlives the run.
  EXPECT_FALSE(std::filesystem::exists(mark));
  // Waits up to about 4 seconds, 200 times 20 ms, but stops as soon as the file is there.
  for (int i = 0; i < 200 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
  reapIfOurs(mark);
  // The launching shell looks the name up first and exits with 127, which is reported as a failed
  // launch.
  EXPECT_EQ(launchPlayerDetached({"no-such-player-anywhere"}), kErrorLaunchFailed);
}

}  // namespace
