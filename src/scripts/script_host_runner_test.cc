// The script host runner against the real host file (plugin/macos/
// script_host.js) run by Node with a stand-in bridge in place of the Mac's
// (tests/script_host_stand_in.js), which also stands in for osascript's
// one run per process. The stand-in's scripts are a table: each script file
// of the folder holds its entry as JSON. Every process it starts is written
// to a log, so the tests count them.
#include "scripts/script_host_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_text.h"
#include "plugin_harness.h"
#include "scripts/compiled_script_stamp.h"
#include "scripts/mac_script_runner.h"
#include "scripts/music_scripts.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks PATH in order and takes the first entry that holds an executable `node`. An unset PATH is
// read as /usr/bin; an empty one has no entries, so the loop does not run and the last line's path
// is returned without being checked.
std::string findNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/node";
}

// Wraps a path for /bin/sh. Inside single quotes the shell expands nothing, so spaces and dollar
// signs pass through, but `s` must hold no single quote itself, as that would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Whether `pid` runs (a process that ended but was not reaped yet counts
// as ended).
bool processExists(pid_t pid) {
  std::string stat = testimg::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name's closing parenthesis. The name may hold parentheses
  // of its own, hence the search from the end: "812 (node) Z 1" yields ") Z" and counts as ended,
  // "812 (node) S 1" as running.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
}

// A plugin folder with the host file, a stand-in osascript and the table's
// scripts, and a runner of processes for the fallback.
class ScriptHostRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests kill hosts and let them crash, and a write to a pipe whose reader has gone would
    // otherwise end the whole test program by signal instead of failing with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(folder() + "/Scripts");
    fs::create_directories(folder() + "/bin");
    fs::copy_file(fs::path(TEST_SOURCE_DIR) / "plugin/macos/script_host.js",
                  folder() + "/" + kScriptHostFile);
    setCheck("ok");
    // Short, so that a hanging script costs a test under half a second; tests whose runs need
    // longer raise it before makeRunner.
    settings.runLimit = 400ms;
    settings.checkLimit = 5s;
    // The runner reads this clock, which stands still until a test moves it, so windows of minutes
    // pass without waiting. The lambda holds `this`: a runner must not outlive the fixture.
    settings.now = [this] { return clock; };
    // Every script starts out answering "ok"; a test then replaces or removes just the ones it is
    // about.
    for (const char* script : kAllScripts) setScript(script, R"({"result": "ok"})");
  }

  std::string folder() const { return dir.path() + "/Plugin"; }
  std::string logPath() const { return dir.file("processes.log"); }
  std::string osascript() const { return dir.file("osascript"); }

  // The self-check's way: ok, mismatch, crash, hang.
  void setCheck(const std::string& mode) {
    testimg::writeFile(osascript(), "#!/bin/sh\nexec " + quoted(node) + " " + quoted(standIn) +
                                        " --log " + quoted(logPath()) + " --check " + mode +
                                        " \"$@\"\n");
    ::chmod(osascript().c_str(), 0755);
  }

  // A compiled script (one the fallback runs as a program of its own here),
  // written under a new name and renamed, as a new file.
  void setScript(const std::string& relativePath, const std::string& entry) {
    const std::string path = folder() + "/" + relativePath;
    const std::string text = "#!/bin/sh\nexec " + quoted(node) + " " + quoted(standIn) + " --log " +
                             quoted(logPath()) + " --osascript \"$0\"\n" + entry + "\n";
    testimg::writeFile(path + ".new", text);
    ::chmod((path + ".new").c_str(), 0755);
    // The rename comes after the mode is set and replaces the old file in one step, so a runner
    // sees either the old script or the complete, executable new one.
    fs::rename(path + ".new", path);
  }

  // Builds a runner from a copy of `settings`, so a change to them counts from the next call on.
  // The fixture keeps the fallback that the runner is given, and each call replaces it: a runner
  // from an earlier call must run no more scripts.
  std::unique_ptr<ScriptHostRunner> makeRunner(AutomationConsent* consent = nullptr) {
    ScriptTools tools;
    tools.osascript = osascript();
    platform::ProcessLimits limits;
    limits.timeLimit = 2s;
    fallback = std::make_unique<ProcessScriptRunner>(folder(), limits, std::nullopt, log(), tools);
    ScriptHostSettings s = settings;
    s.hostScript = folder() + "/" + kScriptHostFile;
    s.tools = tools;
    return std::make_unique<ScriptHostRunner>(folder(), s, *fallback, consent, log());
  }

  // The fallback and the host runner write to the same list, so a test that expects `logged` to be
  // empty vouches for both.
  ScriptHostRunner::Log log() {
    return [this](const std::string& line) { logged.push_back(line); };
  }

  // Waits (a bounded while) for the host's self-check to pass.
  static bool awaitReady(ScriptHostRunner& runner) {
    // At most 1000 rounds of 5 ms, about five seconds. A runner that has given up on hosts ends
    // the wait early, since its host can no longer become ready.
    for (int i = 0; i < 1000; ++i) {
      if (runner.hostIsReady()) return true;
      if (runner.usesFallbackForLife()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Lines of the stand-in's log that start with `prefix` (and end with
  // `suffix`): "start PID host" and "start PID run" for the processes it
  // started, "load PATH" for what the host loaded.
  int logLines(const std::string& prefix, const std::string& suffix = "") const {
    std::stringstream lines(testimg::readFile(logPath()));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += line.starts_with(prefix) && line.ends_with(suffix);
    }
    return n;
  }
  // Processes started for a single script. A count that stays the same across a run shows that the
  // host served it.
  int runStarts() const { return logLines("start ", " run"); }
  int hostStarts() const { return logLines("start ", " host"); }

  // Turns an outcome into one comparable string: "not loaded" for no run at all, "nothing" for a
  // run with neither result nor error. If a run has both, the error follows the result directly.
  static std::string outcomeText(const std::optional<ScriptRunResult>& run) {
    if (!run) return "not loaded";
    std::string s;
    if (run->result) s += descriptorText(*run->result);
    if (run->error) {
      // An error without a number shows as 0.
      s += "error " + std::to_string(run->error->errorNumber().value_or(0)) + " " +
           platform::member(run->error->info, ScriptErrorInfo::kErrorMessageKey).get<std::string>();
    }
    return s.empty() ? "nothing" : s;
  }

  testimg::TempDir dir;
  const std::string node = findNode();
  const std::string standIn = std::string(TEST_SOURCE_DIR) + "/tests/script_host_stand_in.js";
  ScriptHostSettings settings;
  std::chrono::steady_clock::time_point clock{};
  // Held here because the runners in the tests are locals: they are destroyed before the fixture's
  // members, so the fallback outlasts them.
  std::unique_ptr<ProcessScriptRunner> fallback;
  std::vector<std::string> logged;
};

TEST_F(ScriptHostRunnerTest, ResultsOfEveryShapeComeThroughOneHost) {
  // A null `expected` asks just for a result without an error, for values too large to spell out.
  // The limits come in pairs, one at the edge and one past it: nesting of 511 and 512, 262144 and
  // 262145 items. In the utf16 case 55296 is 0xD800, a surrogate without its partner, which comes
  // out as U+FFFD (EF BF BD).
  struct Case {
    const char* entry;
    const char* expected;
  } cases[] = {
      {R"({"result": {"reco": ["state", "kPSP", "volume", 42, "loved", true, "gone", null]}})",
       R"(reco["state", "kPSP", "volume", long 42, "loved", true, "gone", missing value])"},
      {R"({"result": [1, "two", [{"doub": 2.5}, false], []]})",
       R"([long 1, "two", [doub 2.5, false], []])"},
      {R"({"result": "caf\u00e9 \"quoted\" back\\slash"})", R"("café \"quoted\" back\\slash")"},
      {R"({"result": {"utf16": [65, 55296, 66]}})", "\"A\xEF\xBF\xBD" "B\""},
      {R"({"result": {"doub": -0.125}})", "doub -0.125"},
      {R"({"result": -2147483648})", "long -2147483648"},
      {R"({"result": {"data": "JPEG", "hex": "FFD8FFE000"}})", "\xC2\xAB" "JPEG FFD8FFE000\xC2\xBB"},
      {R"({"result": {"other": "enum", "text": "playing"}})", R"("playing")"},
      {R"({"result": {"other": "enum"}})", "\xC2\xAB" "enum 726177\xC2\xBB"},
      {R"({"result": {"none": true}})", "nothing"},
      {R"({"error": {"number": -1728, "message": "Can't get current track."}})",
       "error -1728 Can't get current track."},
      {R"({"unloadable": true})", "not loaded"},
      {R"({"result": {"nest": 511}})", nullptr},
      {R"({"result": {"nest": 512}})", "error -108 the result is nested deeper than 511"},
      {R"({"result": {"items": 262144}})", nullptr},
      {R"({"result": {"items": 262145}})", "error -108 the result holds more than 262144 items"},
      {R"({"result": {"bytes": 5000000}})", "error -108 output exceeds 4194304 bytes"},
  };
  // 4 << 20 is 4194304 bytes, which the 5000000-byte case must exceed while the 262144 items still
  // fit.
  settings.maxReplyBytes = 4 << 20;
  settings.runLimit = 5s;  // the largest results take a while under load
  // The distance from the array's start is the case's index, giving Scripts/Case0.scpt, Case1.scpt
  // and so on. The loop variable must stay a reference, since a copy's address would give no
  // index.
  for (const Case& c : cases) setScript(std::string("Scripts/Case") + std::to_string(&c - cases) + ".scpt", c.entry);
  // A source the host compiles, one that fails to, and a script with neither.
  fs::remove(folder() + "/" + kScriptPlay);
  testimg::writeFile(folder() + "/Scripts/Play.applescript", R"({"result": "from source"})");
  fs::remove(folder() + "/" + kScriptPause);
  testimg::writeFile(folder() + "/Scripts/Pause.applescript", "tell application");
  fs::remove(folder() + "/" + kScriptLaunch);

  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner)) << ::testing::PrintToString(logged);
  // Taken once the check has passed and compared after the last case: script errors, oversized
  // results and scripts that cannot be loaded must leave the host running.
  const pid_t host = *runner->hostPid();
  for (const Case& c : cases) {
    std::string path = std::string("Scripts/Case") + std::to_string(&c - cases) + ".scpt";
    std::optional<ScriptRunResult> run = runner->runPluginScript(path.c_str());
    if (c.expected) {
      EXPECT_EQ(outcomeText(run), c.expected) << c.entry;
    } else {
      // The outcome is cut to 80 characters because these results run to many thousands.
      EXPECT_TRUE(run && run->result && !run->error) << c.entry << ": " << outcomeText(run).substr(0, 80);
    }
  }
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptPlay)), R"("from source")");
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptPause)), "error -2741 Expected expression.");
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptLaunch)), "not loaded");
  EXPECT_EQ(runner->hostPid(), host);
  // No run fell back to a process, and the single host start below rules out a restart in between.
  EXPECT_EQ(runStarts(), 0);
  EXPECT_EQ(hostStarts(), 1);
  EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
}

TEST_F(ScriptHostRunnerTest, AnythingButTheReplyEndsTheRunAndTheHost) {
  // `number` is what the caller gets, `why` the text looked for in the log.
  struct Case {
    const char* entry;
    int number;
    const char* why;
  } cases[] = {
      {R"({"hang": true})", kScriptTimedOutErrorNumber, "timed out after 400 ms"},
      {R"({"exit": 4})", kScriptHostFailedErrorNumber, "the host ended"},
      {R"({"reply": "crashMidReply", "result": "abcdefghijklmnop"})", kScriptHostFailedErrorNumber,
       "the host ended in the middle of a reply"},
      {R"({"reply": "garbage", "result": "x"})", kScriptHostFailedErrorNumber,
       "the reply does not begin with its header"},
      {R"({"reply": "wrongSeq", "result": "x"})", kScriptHostFailedErrorNumber, "is numbered"},
      {R"({"reply": "noMarker", "result": "x"})", kScriptHostFailedErrorNumber,
       "the reply's closing marker is missing"},
      {R"({"reply": "overCap", "result": "x"})", kScriptHostFailedErrorNumber,
       "is over the cap of 67108864 bytes"},
  };
  // All seven failures fall at the same moment, as `clock` never moves here. A limit of 100 keeps
  // them from switching the runner to processes partway through.
  settings.failuresForFallback = 100;
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  for (const Case& c : cases) {
    ASSERT_TRUE(awaitReady(*runner)) << c.entry << ::testing::PrintToString(logged);
    const pid_t host = *runner->hostPid();
    // The entry is put in place after the host is ready, and the new file is picked up at the next
    // run without a restart.
    setScript(kScriptGetState, c.entry);
    std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptGetState);
    ASSERT_TRUE(run && run->error) << c.entry;
    EXPECT_EQ(run->error->errorNumber(), c.number) << c.entry;
    // A timeout is named to the caller in full. The other failures give the caller one general
    // text, and the detail goes to the log alone.
    EXPECT_NE(run->error->description().find(c.number == kScriptTimedOutErrorNumber ? c.why : "the script host failed"),
              std::string::npos) << run->error->description();
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find(c.why), std::string::npos) << logged.back();
    // The host was killed and a new one started at once.
    EXPECT_FALSE(processExists(host)) << c.entry;
    // No wait comes before this: the replacement already has a pid when the failed run returns,
    // though it has yet to pass its self-check.
    ASSERT_TRUE(runner->hostPid()) << c.entry;
    EXPECT_NE(*runner->hostPid(), host);
  }
  // The new host serves.
  setScript(kScriptGetState, R"({"result": "fine"})");
  ASSERT_TRUE(awaitReady(*runner));
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("fine")");
  // One line for each failure; neither the new hosts' checks nor the last good run adds any.
  EXPECT_EQ(logged.size(), std::size(cases));
}

TEST_F(ScriptHostRunnerTest, AFailedSelfCheckSendsEveryRunToProcessesForGood) {
  struct Case {
    const char* mode;
    // An hour cannot pass on the test's clock, which moves at most 2000 times 5 ms, or 10 s, in
    // the loop below. The first two cases must therefore fail by what the host does, and the third
    // by its limit, which 60 steps of 5 ms reach.
    std::chrono::milliseconds checkLimit;
    const char* why;
  } cases[] = {
      {"mismatch", 1h, "the self-check failed: the record differs from the one expected"},
      {"crash", 1h, "the self-check failed: the host ended"},
      {"hang", 300ms, "the self-check had no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    logged.clear();
    // Must come before the runner is made and Music launched, as the mode is written into the
    // program that the host is started from.
    setCheck(c.mode);
    settings.checkLimit = c.checkLimit;
    auto runner = makeRunner();
    runner->playerRunningDidChange(true);
    // Runs before the check has passed go to processes.
    EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("ok")");
    for (int i = 0; i < 2000 && !runner->usesFallbackForLife(); ++i) {
      std::this_thread::sleep_for(5ms);
      clock += 5ms;
      // Called for its effect, with the result ignored: asking is what lets the runner look at the
      // check's answer and its time limit. The sleep gives the real process time, while the clock
      // is moved by hand.
      runner->hostIsReady();
    }
    EXPECT_TRUE(runner->usesFallbackForLife()) << c.mode;
    EXPECT_FALSE(runner->hostPid());
    ASSERT_EQ(logged.size(), 1u) << c.mode;
    EXPECT_NE(logged[0].find(c.why), std::string::npos) << logged[0];
    // Counted afresh because the run before the check's end has already started a process.
    const int before = runStarts();
    EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("ok")");
    EXPECT_EQ(runStarts(), before + 1);
    // Music quits and comes back: still no host.
    runner->playerRunningDidChange(false);
    runner->playerRunningDidChange(true);
    EXPECT_FALSE(runner->hostPid());
    EXPECT_EQ(logged.size(), 1u);
  }
}

TEST_F(ScriptHostRunnerTest, TheMacsChoiceTakesTheHostWhereItCanServe) {
  MacScriptRunnerOptions options;
  // With no osascript to start a host with, the choice leaves `host` null and points `runner` at
  // the process runner it owns.
  options.tools.osascript = dir.file("no-such-osascript");
  MacScriptRunner chosen = chooseMacScriptRunner(folder(), options, log());
  EXPECT_EQ(chosen.host, nullptr);
  EXPECT_EQ(chosen.runner, chosen.processes.get());

  options.tools.osascript = osascript();
  MacScriptRunner withHost = chooseMacScriptRunner(folder(), options, log());
  ASSERT_NE(withHost.host, nullptr);
  EXPECT_EQ(withHost.runner, withHost.host.get());
  // Both paths follow one consent: a run through the host settles it.
  options.consent.emplace();
  // The choice gets `options` alone, so the fixture's `settings`, its clock included, play no part
  // in this test.
  MacScriptRunner asking = chooseMacScriptRunner(folder(), options, log());
  asking.runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*asking.host));
  ASSERT_NE(asking.processes->consent(), nullptr);
  // The self-check has passed by now and consent is still open, so it is the script run that
  // settles it.
  EXPECT_FALSE(asking.processes->consent()->settled());
  EXPECT_EQ(outcomeText(asking.runner->runPluginScript(kScriptGetState)), R"("ok")");
  EXPECT_TRUE(asking.processes->consent()->settled());
  // Shows that the run which settled the process runner's consent went through the host: no script
  // process was ever started.
  EXPECT_EQ(runStarts(), 0);

  fs::remove(folder() + "/" + kScriptHostFile);
  EXPECT_EQ(chooseMacScriptRunner(folder(), options, log()).host, nullptr);
}

TEST_F(ScriptHostRunnerTest, TheHostRestartsAfterItsRunsOrPastItsResidentSet) {
  // Two runs must leave the host in place. The third still returns its own result, and the restart
  // follows it.
  settings.restartAfterRuns = 3;
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  const pid_t first = *runner->hostPid();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("ok")");
  EXPECT_EQ(runner->hostPid(), first);
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("ok")");
  EXPECT_EQ(logged, std::vector<std::string>{"Script host restarted: after 3 runs."});
  ASSERT_TRUE(awaitReady(*runner));
  EXPECT_NE(*runner->hostPid(), first);
  EXPECT_FALSE(processExists(first));

  // The resident set, read after each run.
  logged.clear();
  settings.restartAfterRuns = 1800;
  // Any running process holds more than 4096 bytes, so the first run is enough. The limit is below
  // one MiB, hence the "0 MiB" in the message, and the count of 1800 keeps the other rule out of
  // the way.
  settings.restartAboveResidentBytes = 4096;
  // A new runner is needed for the changed settings, since the first one works from its own copy.
  runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  const pid_t big = *runner->hostPid();
  runner->runPluginScript(kScriptGetState);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Script host restarted: its resident set of "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("MiB passed 0 MiB"), std::string::npos) << logged[0];
  EXPECT_NE(runner->hostPid(), big);
}

TEST_F(ScriptHostRunnerTest, ThreeFailuresWithinAMinuteSendRunsToProcessesForTenMinutes) {
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  setScript(kScriptGetState, R"({"exit": 5})");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(awaitReady(*runner)) << i << ::testing::PrintToString(logged);
    // Failures fall at 20, 40 and 60 s, so the first and third are 40 s apart, inside the minute.
    // The clock moves after the host is ready because a jump of 20 s would overrun the 5 s allowed
    // for a pending self-check.
    clock += 20s;
    EXPECT_EQ(runner->runPluginScript(kScriptGetState)->error->errorNumber(), kScriptHostFailedErrorNumber);
  }
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2],
            "Script host: 3 failures within 1 min (the last: the host ended); each script runs as a "
            "process of its own for 10 min.");
  // Unlike the first two failures, the third leaves no host behind.
  EXPECT_FALSE(runner->hostPid());
  setScript(kScriptGetState, R"({"result": "by process"})");
  int before = runStarts();
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("by process")");
  EXPECT_EQ(runStarts(), before + 1);

  // Ten minutes on, a new host is started and checked; until it has
  // passed, runs still go to processes.
  clock += 10min;
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("by process")");
  ASSERT_TRUE(awaitReady(*runner));
  // Taken again, as the run made while the new host was being checked started a process of its
  // own.
  before = runStarts();
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("by process")");
  EXPECT_EQ(runStarts(), before);

  // Failures spread wider than the window never add up to three.
  logged.clear();
  setScript(kScriptGetState, R"({"exit": 5})");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(awaitReady(*runner)) << i;
    // Any three failures in a row now span 62 s, just over the minute, so no more than two count
    // together and the host is replaced each time.
    clock += 31s;
    runner->runPluginScript(kScriptGetState);
  }
  EXPECT_TRUE(runner->hostPid());
  EXPECT_EQ(logged.size(), 4u);
}

TEST_F(ScriptHostRunnerTest, PollsAndPressesStartNoProcessWhileMusicRuns) {
  setScript(kScriptGetState,
            R"({"result": {"reco": ["state", "kPSP", "trackID", "A1", "isShuffling", "false"]}})");
  setScript(kScriptGetArtwork, R"({"result": {"data": "JPEG", "hex": "FFD8FFD9"}})");
  auto runner = makeRunner();
  // Drives the whole plugin on this runner, so polls and key presses reach the scripts the way
  // they do in use.
  PluginHarness h(runner.get(), nullptr);
  h.appear(kActionPlay, "p");
  h.appear(kActionNext, "n");
  // Music's launch starts the host; its first poll, before the self-check
  // has passed, runs as a process of its own.
  h.launchMusic();
  ASSERT_TRUE(runner->hostPid());
  ASSERT_TRUE(awaitReady(*runner));
  const pid_t host = *runner->hostPid();
  // Counted after the launch's own first poll. The prefix covers hosts and runs alike, so an equal
  // count later means that no process of either kind was started.
  const int processes = logLines("start");
  // A hundred refresh intervals with a press at every fifth: 20 presses, ten of each key, Play at
  // 0, 10, 20 and Next at 5, 15, 25.
  for (int i = 0; i < 100; ++i) {
    h.timers.advance(kRefreshInterval);
    if (i % 5 == 0) {
      h.plugin.keyDownForAction(i % 10 == 0 ? kActionPlay : kActionNext, i % 10 == 0 ? "p" : "n",
                                platform::Json::object(), "device");
    }
  }
  EXPECT_EQ(logLines("start"), processes);
  EXPECT_EQ(runner->hostPid(), host);
  EXPECT_TRUE(processExists(host));
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  // Each script was loaded once, ahead of its first run.
  EXPECT_EQ(logLines("load " + folder() + "/" + kScriptGetState), 1);
  // One load despite ten Play presses: the host keeps a script it has loaded while the file stays
  // the same.
  EXPECT_EQ(logLines("load " + folder() + "/" + kScriptPlayPause), 1);
  EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);

  // Music quits: the host goes.
  h.terminateMusic();
  EXPECT_FALSE(runner->hostPid());
}

TEST_F(ScriptHostRunnerTest, AScriptChangedOnDiskTakesEffectAtItsNextRun) {
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("ok")");
  setScript(kScriptGetState, R"({"result": "changed"})");
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("changed")");
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("changed")");
  // Two loads for three runs: one for the first file and one for its replacement. The third run
  // used what was already loaded.
  EXPECT_EQ(logLines("load " + folder() + "/" + kScriptGetState), 2);
  // Gone: not loaded.
  fs::remove(folder() + "/" + kScriptGetState);
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), "not loaded");
}

TEST_F(ScriptHostRunnerTest, AStaleCompiledScriptGivesWayToItsNewSource) {
  const std::string compiled = folder() + "/" + kScriptGetState;
  const std::string source = folder() + "/Scripts/GetState.applescript";
  testimg::writeFile(source, R"({"result": "old source"})");
  // The order matters. The stamp is taken from the old source, and the source is rewritten
  // afterwards, so that at the run the stamp no longer fits the source beside it.
  ASSERT_TRUE(writeSourceStamp(compiled, *sourceStampOf(source)));
  setScript(kScriptGetState, R"({"result": "compiled from the old source"})");
  testimg::writeFile(source, R"({"result": "new source"})");
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("new source")");
  // The stale file is removed as well as passed over, so later runs find just the source.
  EXPECT_FALSE(fs::exists(compiled));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], staleCompiledScriptLogLine(kScriptGetState));
  // A compiled script with no stamp is the user's own.
  setScript(kScriptGetState, R"({"result": "users own"})");
  // The new source is still in the folder, so this also shows that a compiled script without a
  // stamp goes before a source.
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptGetState)), R"("users own")");
}

TEST_F(ScriptHostRunnerTest, WhileConsentIsUnsettledATimedOutRunKeepsTheHostForItsAnswer) {
  AutomationConsentSettings limits;
  limits.waitLimit = 1500ms;
  limits.answerLimit = 400ms;
  // Declared before the runner, which is handed its address, so that it is destroyed after it.
  AutomationConsent consent(limits);
  auto runner = makeRunner(&consent);
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  const pid_t host = *runner->hostPid();
  // 900 ms lies between the two limits: past the 400 ms a caller waits, within the 1500 ms for
  // which the host is kept.
  setScript(kScriptGetState, R"({"sleepMs": 900, "result": "answered"})");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->runPluginScript(kScriptGetState)->error->errorNumber(), kScriptTimedOutErrorNumber);
  // Measured in real time, not on the test's clock. Returning in under 800 ms shows that the
  // caller did not wait for the script's 900 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  // With consent settled, or none to follow, a timeout costs the host its life; here the same pid
  // must remain.
  EXPECT_EQ(runner->hostPid(), host);
  EXPECT_TRUE(consent.holdingOpen());
  // Until it answers, every run gives -1712 at once and sends nothing.
  started = std::chrono::steady_clock::now();
  std::optional<ScriptRunResult> waiting = runner->runPluginScript(kScriptPlayPause);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(waiting->error->errorNumber(), kScriptTimedOutErrorNumber);
  EXPECT_FALSE(consent.settled());
  // Its late answer settles consent; the next run goes to the same host.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(outcomeText(runner->runPluginScript(kScriptPlayPause)), R"("ok")");
  EXPECT_TRUE(consent.settled());
  EXPECT_FALSE(consent.holdingOpen());
  EXPECT_EQ(runner->hostPid(), host);
  EXPECT_EQ(runStarts(), 0);
}

TEST_F(ScriptHostRunnerTest, MusicQuittingEndsTheHostAndItsLaunchStartsANewOne) {
  auto runner = makeRunner();
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  const pid_t first = *runner->hostPid();
  runner->playerRunningDidChange(false);
  // The runner lets go of the host at once, even though the process itself may take a moment
  // longer to exit.
  EXPECT_FALSE(runner->hostPid());
  // Its input closed, the host exits by itself (it is reaped when the
  // runner next starts one).
  for (int i = 0; i < 400 && processExists(first); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(processExists(first));
  runner->playerRunningDidChange(true);
  ASSERT_TRUE(awaitReady(*runner));
  EXPECT_NE(*runner->hostPid(), first);
  EXPECT_FALSE(processExists(first));
}

TEST_F(ScriptHostRunnerTest, NoHostOutlivesAPluginKilledMidRun) {
  setScript(kScriptGetState, R"({"hang": true})");
  // Carries the host's pid out of the forked plugin, since what the child stores in its memory
  // never reaches the parent.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The runner has to live in a process that can be killed outright. SIGKILL runs no destructors,
  // so nothing in the plugin gets to end the host.
  pid_t plugin = ::fork();
  ASSERT_GE(plugin, 0);
  if (plugin == 0) {
    ::close(report[0]);
    auto runner = makeRunner();
    runner->playerRunningDidChange(true);
    // `_exit` leaves without destructors or exit handlers. The child holds a copy of the fixture,
    // and a normal end could remove the temporary folder the parent still uses.
    if (!awaitReady(*runner)) ::_exit(1);
    pid_t host = *runner->hostPid();
    if (::write(report[1], &host, sizeof host) != sizeof host) ::_exit(1);
    runner->runPluginScript(kScriptGetState);  // killed in here
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t host = -1;
  // The parent has closed its own write end by now. If the child ends without reporting, the read
  // meets end of file and this check fails instead of blocking.
  ASSERT_EQ(::read(report[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
  ::close(report[0]);
  // Gives the child time to get into its hanging run, so that the kill lands in the middle of it.
  std::this_thread::sleep_for(100ms);
  ::kill(plugin, SIGKILL);
  ::waitpid(plugin, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(processExists(host));
  // The watchdog gives it the run's limit, then ends its group.
  while (processExists(host) && std::chrono::steady_clock::now() - killed < 3s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(processExists(host));
  // The run's limit is 400 ms, of which about 100 ms passed before the kill, leaving some 300 ms.
  // The bound of 250 ms allows for slack and still shows that the host was not ended at once.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 250ms);
}

}  // namespace
