// How a script file is run as a child process: kept apart from
// apple_script.h so that what only names scripts' outcomes (the plugin)
// never includes the process interface.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_

#include <string>
#include <vector>

#include "system/process.h"
#include "scripts/apple_script.h"

// The platform's script tools. macOS's own paths by default; they are
// settings on every platform so that tests elsewhere can put recording
// stand-ins in their place and run the code a Mac runs.
struct ScriptTools {
  // Runs a compiled script (macOS: every file without a "#!" line) and, where
  // the folder cannot be written, a script's source: `osascript -ss FILE`.
  std::string osascript = "/usr/bin/osascript";
  // Compiles a source into a script: `osacompile -o OUTPUT SOURCE`.
  std::string osacompile = "/usr/bin/osacompile";
};

struct ScriptRunSettings {
  // The working directory; empty means the script's own directory.
  std::string workingDirectory;
  // Time, output and exit-watch limits of the child process.
  platform::ProcessLimits limits;
  ScriptTools tools;
};

// Runs `argv` (argv[0] an absolute path) in `workingDirectory` within
// `limits` and reads the outcome as a script run's (apple_script.h: the
// result notation, the error numbers), `name` standing for the program in
// the messages it makes up. AppleScript::executeAndReturnError is this with
// the script's own command line.
ScriptRunResult runAsScript(const std::vector<std::string>& argv, const std::string& name,
                            const std::string& workingDirectory,
                            const platform::ProcessLimits& limits);

// The outcome of a script's process `run`, read as runAsScript reads it:
// for a run taken in steps (platform::RunningProcess). `limits` are the
// run's own, named in the messages.
ScriptRunResult scriptRunOutcome(const platform::ProcessRun& run, const std::string& name,
                                 const platform::ProcessLimits& limits);

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_
