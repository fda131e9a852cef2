#include "scripts/process_script_runner.h"

#include "platform/path_component.h"

ProcessScriptRunner::ProcessScriptRunner(std::optional<std::string> pluginFolder,
                                         platform::ProcessLimits limits)
    : pluginFolder_(std::move(pluginFolder)) {
  settings_.workingDirectory = pluginFolder_.value_or(std::string());
  settings_.limits = limits;
}

std::optional<ScriptRunResult> ProcessScriptRunner::runPluginScript(const char* relativePath) {
  if (!pluginFolder_ || relativePath == nullptr || *relativePath == '\0') return std::nullopt;
  std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(
      platform::appendingPathComponent(*pluginFolder_, relativePath));
  if (!script) return std::nullopt;
  return script->executeAndReturnError(settings_);
}
