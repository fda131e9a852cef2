// ProcessScriptRunner: runs the plugin folder's script files as child
// processes.
//
// Each run loads the script anew from its file in the folder (so a script
// replaced on disk takes effect at its next run) and runs it with the folder
// as working directory. A script with no file at its path but its source
// beside it (Scripts/NAME.applescript for Scripts/NAME.scpt, as a folder
// built without a Mac ships them) runs from its source at once while it is
// compiled in the background (script_source_compiler.h); a failed compile
// is the error of that script's runs. The compiles of all the folder's
// sources start, one at a time, at the first run of a script other than
// Launch (the plugin runs those only while Music runs). A compiled script
// stamped from an earlier source is removed first (compiled_script_stamp.h).
// A runner without a folder, or a script that cannot be loaded, gives
// std::nullopt.
//
// With `consent` (macOS), a run before the user has answered the request to
// control Music holds its caller at most the consent's answer limit; one
// that has no answer by then is left running for it, past its return, as
// automation_consent.h says, and killed with its group at the consent's
// wait limit (seen at the next run) or when the runner goes. That is the
// one run whose group outlives its call. Main thread only; never throws.
#ifndef APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scripts/automation_consent.h"
#include "scripts/script_run_settings.h"
#include "scripts/script_runner.h"
#include "scripts/script_source_compiler.h"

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
  // settled (automation_consent.h); `log` gets its one line on a refusal,
  // and the compiler's lines. `tools`: the platform's osascript and
  // osacompile (macOS's own by default). `compile`: the compiles' limits.
  ProcessScriptRunner(std::optional<std::string> pluginFolder, platform::ProcessLimits limits,
                      std::optional<AutomationConsent> consent = std::nullopt, Log log = {},
                      ScriptTools tools = {}, ScriptCompileSettings compile = {});

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override;

  // Moves the compiles of the folder's sources on without waiting (each run
  // does it too); returns whether any is still running or queued. For a
  // caller with a timer of its own, and for tests.
  bool advanceCompiles();

  const std::optional<std::string>& pluginFolder() const { return pluginFolder_; }
  // The consent this runner keeps, for another runner of the same scripts
  // to share (null without one). Lives as long as the runner.
  AutomationConsent* consent() { return consent_ ? &*consent_ : nullptr; }

 private:
  std::optional<AppleScript> load(const std::string& relativePath,
                                  std::optional<ScriptErrorInfo>* compileError);
  std::optional<ScriptRunResult> run(const char* relativePath);
  // Takes the open run's outcome if it has ended.
  void lookAtOpenRun();

  // A run left running for the user's answer (automation_consent.h).
  struct OpenRun {
    std::string name;
    platform::ProcessLimits limits;
    std::unique_ptr<platform::RunningProcess> process;
  };

  std::optional<std::string> pluginFolder_;
  ScriptRunSettings settings_;
  std::chrono::milliseconds usualTimeLimit_;
  std::optional<AutomationConsent> consent_;
  Log log_;
  ScriptSourceCompiler compiler_;
  std::optional<OpenRun> openRun_;
  bool compilesStarted_ = false;
};

#endif  // APPLEMUSIC_SCRIPTS_PROCESS_SCRIPT_RUNNER_H_
