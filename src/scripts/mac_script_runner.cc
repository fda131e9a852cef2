#include "scripts/mac_script_runner.h"

#include <unistd.h>

#include "system/path_component.h"

MacScriptRunner chooseMacScriptRunner(const std::optional<std::string>& pluginFolder,
                                      MacScriptRunnerOptions options,
                                      std::function<void(const std::string&)> log) {
  MacScriptRunner chosen;
  chosen.processes = std::make_unique<ProcessScriptRunner>(pluginFolder, options.limits,
                                                           options.consent, log, options.tools);
  chosen.runner = chosen.processes.get();
  if (!options.useHost || !pluginFolder) return chosen;
  const std::string hostScript = platform::appendingPathComponent(*pluginFolder, kScriptHostFile);
  if (::access(hostScript.c_str(), R_OK) != 0) return chosen;
  // Without osascript the host cannot start, and each run fails as a
  // process run does when its program is missing.
  if (::access(options.tools.osascript.c_str(), X_OK) != 0) return chosen;
  options.host.hostScript = hostScript;
  options.host.tools = options.tools;
  options.host.runLimit = options.limits.timeLimit;
  // One consent for both: an answer seen on either path settles it for
  // the other.
  chosen.host = std::make_unique<ScriptHostRunner>(pluginFolder, std::move(options.host),
                                                   *chosen.processes,
                                                   chosen.processes->consent(), std::move(log));
  chosen.runner = chosen.host.get();
  return chosen;
}
