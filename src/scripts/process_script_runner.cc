#include "scripts/process_script_runner.h"

#include "platform/path_component.h"

ProcessScriptRunner::ProcessScriptRunner(std::optional<std::string> pluginFolder,
                                         platform::ProcessLimits limits,
                                         std::optional<AutomationConsent> consent, Log log)
    : pluginFolder_(std::move(pluginFolder)),
      usualTimeLimit_(limits.timeLimit),
      consent_(consent),
      log_(std::move(log)) {
  settings_.workingDirectory = pluginFolder_.value_or(std::string());
  settings_.limits = limits;
}

std::optional<ScriptRunResult> ProcessScriptRunner::runPluginScript(const char* relativePath) {
  if (!pluginFolder_ || relativePath == nullptr || *relativePath == '\0') return std::nullopt;
  std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(
      platform::appendingPathComponent(*pluginFolder_, relativePath));
  if (!script) return std::nullopt;
  if (!consent_) return script->executeAndReturnError(settings_);
  settings_.limits.timeLimit = consent_->timeLimit(usualTimeLimit_);
  ScriptRunResult run = script->executeAndReturnError(settings_);
  std::optional<std::string> line = consent_->noteRun(relativePath, run);
  if (line && log_) log_(*line);
  return run;
}
