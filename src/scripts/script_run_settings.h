// How a script file is run as a child process: kept apart from
// apple_script.h so that what only names scripts' outcomes (the plugin)
// never includes the process interface.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_

#include <string>

#include "platform/process.h"

struct ScriptRunSettings {
  // The working directory; empty means the script's own directory.
  std::string workingDirectory;
  // Time, output and exit-watch limits of the child process.
  platform::ProcessLimits limits;
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_RUN_SETTINGS_H_
