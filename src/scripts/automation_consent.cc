#include "scripts/automation_consent.h"

#include <cstring>

#include "scripts/music_scripts.h"

std::optional<std::string> AutomationConsent::noteRun(const char* relativePath,
                                                      const ScriptRunResult& run) {
  std::optional<int64_t> number = run.error ? run.error->errorNumber() : std::nullopt;
  if (number == kNotAuthorizedErrorNumber) {
    settled_ = true;
    if (refusalLogged_) return std::nullopt;
    refusalLogged_ = true;
    return std::string(kConsentRefusedLogLine);
  }
  // Launch may start Music without sending it an event, so its success
  // says nothing of the permission.
  if (!run.error && std::strcmp(relativePath, kScriptLaunch) != 0) settled_ = true;
  return std::nullopt;
}
