#include "scripts/automation_consent.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_text.h"
#include "plugin/my_keyloom_plugin.h"
#include "plugin_folder_fixture.h"
#include "plugin_harness.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"

namespace {

using std::chrono::milliseconds;

// Real scripts through the real runner, with the usual limit at 300 ms and
// the wait for the user's answer at 5 s: a script that takes 1 s stands for
// one held up by the permission prompt.
TEST(AutomationConsentTest, RunsWaitForTheAnswerUntilMusicIsReachedOrRefuses) {
  const std::string slow = "sleep 1\necho '\"answered\"'";
  const std::string refused =
      "echo 'Scripts/X.scpt: execution error: Not authorized to send Apple events to Music. "
      "(-1743)' >&2\nexit 1";
  const std::string notRunning =
      "echo \"execution error: Music got an error: Application isn't running. (-600)\" >&2\nexit 1";
  struct Step {
    const char* script;
    std::string body;
    std::string outcome;
  };
  struct Case {
    const char* name;
    bool consent;  // whether the runner waits for consent at all
    std::vector<Step> steps;
    int refusalLines;
  } cases[] = {
      {"a slow first run is waited for, later ones are not", true,
       {{kScriptGetState, slow, "result \"answered\""}, {kScriptGetState, slow, "error -1712"}},
       0},
      {"any script that reaches Music settles it", true,
       {{kScriptPlayPause, "", "nothing"}, {kScriptGetState, slow, "error -1712"}}, 0},
      {"Launch settles nothing", true,
       {{kScriptLaunch, "", "nothing"}, {kScriptGetState, slow, "result \"answered\""}}, 0},
      {"Music not running settles nothing", true,
       {{kScriptPlayPause, notRunning, "error -600"},
        {kScriptGetState, slow, "result \"answered\""}},
       0},
      {"a refusal is logged once and settles it", true,
       {{kScriptGetState, refused, "error -1743"},
        {kScriptPlayPause, refused, "error -1743"},
        {kScriptGetState, slow, "error -1712"}},
       1},
      {"without the wait, the usual limit holds from the start", false,
       {{kScriptGetState, slow, "error -1712"}, {kScriptGetState, refused, "error -1743"}}, 0},
  };

  for (const Case& c : cases) {
    std::vector<std::string> logged;
    PluginFolderFixture folder;
    platform::ProcessLimits limits;
    limits.timeLimit = milliseconds(300);
    std::optional<AutomationConsent> consent;
    if (c.consent) consent.emplace(milliseconds(5000));
    ProcessScriptRunner runner(folder.folder(), limits, consent,
                               [&logged](const std::string& line) { logged.push_back(line); });
    for (const Step& step : c.steps) {
      folder.writeScript(step.script, step.body);
      EXPECT_EQ(outcomeText(runner.runPluginScript(step.script)), step.outcome)
          << c.name << ": " << step.script;
    }
    ASSERT_EQ(static_cast<int>(logged.size()), c.refusalLines) << c.name;
    for (const std::string& line : logged) {
      EXPECT_EQ(line, consentRefusedLogLine(std::nullopt)) << c.name;
    }
  }
}

// A refused run tells its caller where to allow it: the hint is in its
// error message, which the host's log line of a failed poll carries, and it
// names the settings of the running system.
TEST(AutomationConsentTest, EveryRefusalsMessageSaysWhereToAllowIt) {
  const std::string preferences =
      "System Preferences \xE2\x80\xBA Security & Privacy \xE2\x80\xBA Privacy \xE2\x80\xBA "
      "Automation";
  const std::string settings =
      "System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation";
  struct Case {
    std::optional<int> version;
    std::vector<std::string> named;
    std::vector<std::string> notNamed;
  } cases[] = {
      {11, {preferences}, {settings}}, {12, {preferences}, {settings}},
      {13, {settings}, {preferences}}, {15, {settings}, {preferences}},
      {26, {settings}, {preferences}}, {std::nullopt, {settings, preferences}, {}},
  };
  const std::string said = "Scripts/GetState.scpt: execution error: Not authorized to send Apple "
                           "events to Music. (-1743)";
  for (const Case& c : cases) {
    const std::string label = c.version ? std::to_string(*c.version) : "unknown";
    PluginFolderFixture folder;
    folder.writeScript(kScriptGetState, "echo '" + said + "' >&2\nexit 1");
    platform::ProcessLimits limits;
    limits.timeLimit = milliseconds(5000);
    std::vector<std::string> logged;
    ProcessScriptRunner runner(folder.folder(), limits,
                               AutomationConsent(milliseconds(5000), c.version),
                               [&logged](const std::string& line) { logged.push_back(line); });
    for (int run = 0; run < 2; ++run) {
      std::optional<ScriptRunResult> outcome = runner.runPluginScript(kScriptGetState);
      ASSERT_TRUE(outcome && outcome->error) << label;
      EXPECT_EQ(outcome->error->errorNumber(), kNotAuthorizedErrorNumber) << label;
      const std::string message =
          outcome->error->info[ScriptErrorInfo::kErrorMessageKey].get<std::string>();
      EXPECT_EQ(message, said + " " + automationConsentHint(c.version)) << label;
      EXPECT_EQ(message.find(" Allow it in "), said.size()) << label;
      for (const std::string& path : c.named)
        EXPECT_NE(message.find(path), std::string::npos) << label << ": " << path;
      for (const std::string& path : c.notNamed)
        EXPECT_EQ(message.find(path), std::string::npos) << label << ": " << path;
      // As the plugin's line of a failed poll shows it.
      EXPECT_NE(outcome->error->description().find("Allow it in "), std::string::npos);
    }
    ASSERT_EQ(logged.size(), 1u) << label;
    EXPECT_NE(logged[0].find(automationConsentHint(c.version)), std::string::npos) << label;
  }
}

// The limits of an unanswered prompt at 1/25 of their real length: 10 s
// that a run holds the thread (400 ms), 125 s that its process may wait for
// the answer (5 s), and a prompt answered after 30 s (1.2 s).
constexpr milliseconds kAnswerLimit{400};
constexpr milliseconds kWaitLimit{5000};
constexpr const char* kAnsweredLate = "sleep 1.2\necho '\"answered\"'";

using Clock = std::chrono::steady_clock;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The pid a script wrote to "pid" in the folder, once it has.
pid_t scriptPid(const PluginFolderFixture& folder) {
  for (int i = 0; i < 200; ++i) {
    pid_t pid = 0;
    std::ifstream(folder.folder() + "/pid") >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

// Whether the process `pid` is still running (not ended, nor a zombie
// waiting for its parent).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void waitUntilEnded(pid_t pid) {
  for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
}

struct ConsentRunner {
  explicit ConsentRunner(PluginFolderFixture& folder, milliseconds waitLimit = kWaitLimit) {
    platform::ProcessLimits limits;
    limits.timeLimit = milliseconds(300);
    AutomationConsentSettings consent;
    consent.waitLimit = waitLimit;
    consent.answerLimit = kAnswerLimit;
    consent.macosMajorVersion = 14;
    runner.emplace(folder.folder(), limits, AutomationConsent(consent),
                   [this](const std::string& line) { logged.push_back(line); });
  }
  std::string run(const char* script) { return outcomeText(runner->runPluginScript(script)); }

  std::vector<std::string> logged;
  std::optional<ProcessScriptRunner> runner;
};

// A prompt left unanswered holds the thread for the answer limit only; the
// run's process waits on for the answer, and nothing else runs meanwhile.
TEST(AutomationConsentTest, AnUnansweredPromptHoldsTheThreadForTheAnswerLimitOnly) {
  const std::string refusal =
      "echo 'execution error: Not authorized to send Apple events to Music. (-1743)' >&2\nexit 1";
  struct Case {
    const char* name;
    std::string late;        // the held run's script
    milliseconds waitLimit;  // of its process
    bool killed;             // whether its wait limit ends it
    std::string press;       // the script of a press once it has ended
    std::string afterwards;  // that press's outcome
    int refusalLines;
  } cases[] = {
      {"answered after 30 s", kAnsweredLate, kWaitLimit, false, "", "nothing", 0},
      {"refused after 30 s", "sleep 1.2\n" + refusal, kWaitLimit, false, refusal, "error -1743",
       1},
      // Unsettled still: the press is held for the answer limit again.
      {"never answered: killed at the wait limit", "exec sleep 30", milliseconds(1200), true,
       "exec sleep 30", "error -1712", 0},
  };
  for (const Case& c : cases) {
    PluginFolderFixture folder;
    ConsentRunner runner(folder, c.waitLimit);
    folder.writeScript(kScriptGetState, "echo $$ > pid\n" + c.late);
    folder.writeScript(kScriptPlayPause, c.press);

    Clock::time_point start = Clock::now();
    EXPECT_EQ(runner.run(kScriptGetState), "error -1712") << c.name;
    const milliseconds held = since(start);
    EXPECT_GE(held, kAnswerLimit) << c.name;
    EXPECT_LT(held, kAnswerLimit * 105 / 100) << c.name << ": held " << held.count() << " ms";
    const pid_t pid = scriptPid(folder);
    EXPECT_TRUE(running(pid)) << c.name << ": the prompt's process waits on";

    // Until it has ended, a run gives -1712 at once and starts nothing.
    folder.takeRuns();
    start = Clock::now();
    EXPECT_EQ(runner.run(kScriptPlayPause), "error -1712") << c.name;
    EXPECT_EQ(runner.run(kScriptGetState), "error -1712") << c.name;
    EXPECT_LT(since(start), milliseconds(50)) << c.name;
    EXPECT_TRUE(folder.takeRuns().empty()) << c.name;

    if (c.killed) {
      std::this_thread::sleep_for(c.waitLimit);
      EXPECT_TRUE(running(pid)) << c.name << ": ended at the first look after its limit";
    } else {
      waitUntilEnded(pid);
    }
    // The next run takes the late outcome first, then runs.
    start = Clock::now();
    EXPECT_EQ(runner.run(kScriptPlayPause), c.afterwards) << c.name;
    EXPECT_FALSE(running(pid)) << c.name;
    EXPECT_EQ(folder.takeRuns(), std::vector<std::string>{"PlayPause.scpt"}) << c.name;
    if (c.killed) {
      EXPECT_GE(since(start), kAnswerLimit) << c.name;
    } else {
      EXPECT_LT(since(start), kAnswerLimit) << c.name << ": settled by the late outcome";
    }
    ASSERT_EQ(static_cast<int>(runner.logged.size()), c.refusalLines) << c.name;
    if (c.refusalLines) {
      EXPECT_EQ(runner.logged[0], consentRefusedLogLine(14));
    }
  }
}

TEST(AutomationConsentTest, ARunLeftOpenEndsWithItsRunner) {
  PluginFolderFixture folder;
  folder.writeScript(kScriptGetState, "echo $$ > pid\nexec sleep 30");
  pid_t pid;
  {
    ConsentRunner runner(folder);
    EXPECT_EQ(runner.run(kScriptGetState), "error -1712");
    pid = scriptPid(folder);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(running(pid));
  }
  EXPECT_FALSE(running(pid)) << "killed and reaped when the runner went";
}

// Seen from the host: while a poll's run waits for the prompt, the plugin
// answers the host's next event within 10.5 s (here 420 ms), where it used
// to wait the whole 125 s.
TEST(AutomationConsentTest, ThePluginAnswersTheHostWhileThePromptIsOpen) {
  PluginFolderFixture folder;
  folder.writeScript(kScriptGetState, kAnsweredLate);
  ConsentRunner runner(folder);
  PluginHarness h(&*runner.runner, folder.files());
  h.appear(kActionPlay, "play");
  h.takeCommands();

  const Clock::time_point start = Clock::now();
  h.launchMusic();  // polls at once: GetState meets the prompt
  std::vector<platform::Json> polled = h.takeCommands();
  h.plugin.keyDownForAction(kActionPlay, "play", platform::Json::object(), "device");
  const milliseconds answered = since(start);
  // The limit and a margin for a loaded machine (5% failed there), well
  // short of the script's own answer at 1.2 s, which the press used to wait
  // for.
  EXPECT_LT(answered, kAnswerLimit + milliseconds{300}) << answered.count() << " ms";
  std::vector<platform::Json> pressed = h.takeCommands();
  ASSERT_FALSE(pressed.empty());
  EXPECT_EQ(pressed.back()["event"], "setImage") << "the press redrew the key";
  ASSERT_FALSE(polled.empty());
  EXPECT_EQ(polled[0]["event"], "logMessage");
  EXPECT_EQ(polled[0]["payload"]["message"].get<std::string>().rfind(
                "Failed to retrieve state due to -1712 (", 0),
            0u);
}

}  // namespace
