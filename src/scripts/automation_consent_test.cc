#include "scripts/automation_consent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "descriptor_text.h"
#include "plugin_folder_fixture.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"

namespace {

using std::chrono::milliseconds;

std::string outcomeText(const std::optional<ScriptRunResult>& run) {
  if (!run) return "not loaded";
  if (run->error) return "error " + std::to_string(run->error->errorNumber().value_or(0));
  return run->result ? "result " + descriptorText(*run->result) : "nothing";
}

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

}  // namespace
