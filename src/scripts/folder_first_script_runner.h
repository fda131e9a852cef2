// FolderFirstScriptRunner: a script file in the plugin folder wins over the
// built-in script of the same name.
//
// Each run looks for the file at the script's path inside the folder (so a
// file added or removed takes effect at the next run): when there is one,
// `folderScripts` runs it; otherwise `builtIns` gives the outcome. A user can
// so replace one action with a program of their own and keep the built-ins
// for the rest. Neither runner is owned; both must outlive this one. Main
// thread only; never throws.
#ifndef APPLEMUSIC_SCRIPTS_FOLDER_FIRST_SCRIPT_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_FOLDER_FIRST_SCRIPT_RUNNER_H_

#include <optional>
#include <string>

#include "scripts/script_runner.h"

class FolderFirstScriptRunner : public ScriptRunner {
 public:
  FolderFirstScriptRunner(std::optional<std::string> pluginFolder, ScriptRunner& folderScripts,
                          ScriptRunner& builtIns);

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override;
  // Passed on to both.
  void playerRunningDidChange(bool running) override;

 private:
  std::optional<std::string> pluginFolder_;
  ScriptRunner& folderScripts_;
  ScriptRunner& builtIns_;
};

#endif  // APPLEMUSIC_SCRIPTS_FOLDER_FIRST_SCRIPT_RUNNER_H_
