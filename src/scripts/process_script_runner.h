// ProcessScriptRunner: runs the plugin folder's script files as child
// processes.
//
// Each run loads the script anew from its file in the folder (so a script
// replaced on disk takes effect at its next run) and runs it with the folder
// as working directory. A runner without a folder, or a script that cannot
// be loaded, gives std::nullopt. Main thread only; never throws.
#ifndef APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "scripts/automation_consent.h"
#include "scripts/script_run_settings.h"
#include "scripts/script_runner.h"

// The longest a script may run before it is killed.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{10000};

class ProcessScriptRunner : public ScriptRunner {
 public:
  // Where a line for the diagnostic log goes.
  using Log = std::function<void(const std::string& line)>;

  // `pluginFolder`: the folder's absolute path, or absent when it was not
  // found. `limits`: the child's time and output limits. `consent`: where
  // the platform asks the user before a script may control Music (macOS),
  // the wait for that answer, which lengthens the time limit until it is
  // settled (automation_consent.h); `log` gets its one line on a refusal.
  ProcessScriptRunner(std::optional<std::string> pluginFolder, platform::ProcessLimits limits,
                      std::optional<AutomationConsent> consent = std::nullopt, Log log = {});

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override;

  const std::optional<std::string>& pluginFolder() const { return pluginFolder_; }

 private:
  std::optional<std::string> pluginFolder_;
  ScriptRunSettings settings_;
  std::chrono::milliseconds usualTimeLimit_;
  std::optional<AutomationConsent> consent_;
  Log log_;
};

#endif  // APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_
