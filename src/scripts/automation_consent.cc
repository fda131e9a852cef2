/*
 * Turns the outcomes of script runs into a verdict on the permission question, and words the
 * messages that go with it. A finished run goes to noteRun. One that outlasts its hold goes to
 * leaveOpen, which records its script in openRun_; closeOpenRun later clears that and hands the
 * late outcome to the same noteRun. Nothing here clears settled_ once it is set, so timeLimit and
 * holdLimit return the usual limit from then on.
 */
#include "scripts/automation_consent.h"

#include <cstring>

#include "scripts/music_scripts.h"

namespace {

// The two names of the same pane: macOS 13 renamed System Preferences to
// System Settings and rearranged it.
constexpr const char* kSystemPreferencesPath =
    "System Preferences \xE2\x80\xBA Security & Privacy \xE2\x80\xBA Privacy \xE2\x80\xBA Automation";
constexpr const char* kSystemSettingsPath =
    "System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation";
constexpr int kFirstSystemSettingsVersion = 13;

}  // namespace

std::string automationSettingsPath(std::optional<int> macosMajorVersion) {
  if (!macosMajorVersion) {
    return std::string(kSystemSettingsPath) + " (macOS 13 and later) or " +
           kSystemPreferencesPath + " (macOS 11 and 12)";
  }
  // Version 13 itself gets the System Settings path, 12 the System Preferences one.
  return *macosMajorVersion >= kFirstSystemSettingsVersion ? kSystemSettingsPath
                                                           : kSystemPreferencesPath;
}

std::string automationConsentHint(std::optional<int> macosMajorVersion) {
  return "Allow it in " + automationSettingsPath(macosMajorVersion) + ": Music under Keyloom.";
}

std::string consentRefusedLogLine(std::optional<int> macosMajorVersion) {
  return "Music cannot be controlled: the request to send it Apple events was refused (-1743). " +
         automationConsentHint(macosMajorVersion);
}

std::optional<std::string> AutomationConsent::noteRun(const char* relativePath,
                                                      ScriptRunResult& run) {
  std::optional<int64_t> number = run.error ? run.error->errorNumber() : std::nullopt;
  // An absent number equals no int, so inside this branch run.error is known to be present.
  if (number == kNotAuthorizedErrorNumber) {
    settled_ = true;
    platform::Json& message = run.error->info[ScriptErrorInfo::kErrorMessageKey];
    const std::string said = message.is_string() ? message.get<std::string>() : std::string();
    // Written through the reference into the run's own error. An empty or non-string message
    // becomes the hint alone, with no leading space.
    message = (said.empty() ? said : said + " ") + automationConsentHint(settings_.macosMajorVersion);
    // Comes after the hint is added, so repeated refusals still carry it.
    if (refusalLogged_) return std::nullopt;
    refusalLogged_ = true;
    return consentRefusedLogLine(settings_.macosMajorVersion);
  }
  // Launch may start Music without sending it an event, so its success
  // says nothing of the permission.
  if (!run.error && std::strcmp(relativePath, kScriptLaunch) != 0) settled_ = true;
  // Errors other than -1743, such as -600, leave settled_ as it was.
  return std::nullopt;
}

namespace {

std::string seconds(std::chrono::milliseconds d) {
  // 10000 ms reads "10 s", 1200 ms reads "1200 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

ScriptRunResult AutomationConsent::leaveOpen(const char* relativePath, const std::string& name) {
  openRun_ = relativePath;
  return {std::nullopt,
          ScriptErrorInfo::withNumber(
              kScriptTimedOutErrorNumber,
              name + ": no answer within " + seconds(settings_.answerLimit) +
                  "; it waits up to " + seconds(settings_.waitLimit) +
                  " for the answer to the request to control Music")};
}

ScriptRunResult AutomationConsent::heldBack(const std::string& name) const {
  return {std::nullopt,
          ScriptErrorInfo::withNumber(
              kScriptTimedOutErrorNumber,
              name + ": not run while " + openRun_.value_or(std::string()) +
                  " waits for the answer to the request to control Music")};
}

std::optional<std::string> AutomationConsent::closeOpenRun(ScriptRunResult& late) {
  // Copied before the reset, because noteRun needs the script's path to tell Launch from the rest.
  const std::string script = openRun_.value_or(std::string());
  openRun_.reset();
  return noteRun(script.c_str(), late);
}
