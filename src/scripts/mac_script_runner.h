// The Mac's choice of script runner: the script host where it can serve,
// one osascript per run where it cannot.
//
// chooseMacScriptRunner builds both: the runner of processes (today's,
// ProcessScriptRunner) and, when the folder holds the host file
// (kScriptHostFile) and the system has osascript, the host runner
// (script_host_runner.h) with the runner of processes as its fallback.
// With `consent`, both follow the one AutomationConsent that the runner
// of processes holds, so an answer seen on either path counts for both. With no osascript at all, runs go to the runner of
// processes, which fails them as it always has (127). Built on every
// platform: main.cc calls it on macOS, tests elsewhere with stand-ins for
// osascript (`tools`). Never throws.
#ifndef APPLEMUSIC_SCRIPTS_MAC_SCRIPT_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_MAC_SCRIPT_RUNNER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scripts/automation_consent.h"
#include "scripts/process_script_runner.h"
#include "scripts/script_host_runner.h"

// The host file's place in the plugin folder.
inline constexpr const char* kScriptHostFile = "bin/script_host.js";

struct MacScriptRunnerOptions {
  platform::ProcessLimits limits;  // of each process run
  std::optional<AutomationConsent> consent;
  ScriptTools tools;
  // The host's limits and clock; its hostScript and tools are filled in.
  ScriptHostSettings host;
  bool useHost = true;
};

// The runners chosen, owned; `runner` is the one to run scripts through.
struct MacScriptRunner {
  std::unique_ptr<ProcessScriptRunner> processes;
  std::unique_ptr<ScriptHostRunner> host;
  ScriptRunner* runner = nullptr;
};

MacScriptRunner chooseMacScriptRunner(const std::optional<std::string>& pluginFolder,
                                      MacScriptRunnerOptions options,
                                      std::function<void(const std::string&)> log);

#endif  // APPLEMUSIC_SCRIPTS_MAC_SCRIPT_RUNNER_H_
