// AutomationConsent: the wait for the user's permission to control Music.
//
// On macOS the first script that sends Music an Apple event makes the system
// ask the user whether the host may control Music (Privacy & Security ›
// Automation), and that script waits for the answer, up to the platform's
// own 120 s. The usual run limit of 10 s would kill it there, answered or
// not, and the prompt with it. So until the question is settled, a run gets
// kConsentWaitLimit: settled by a run of a script other than Launch that gave
// no error (it reached Music, so permission was given or never needed), or
// by a refusal (-1743, after which every script fails at once). Every
// refused run's error message gets the hint of where to allow it, and the
// first refusal gives a line for the diagnostic log with it.
// Only macOS asks; elsewhere the runner goes without. Main thread only;
// never throws.
#ifndef APPLEMUSIC_SCRIPTS_AUTOMATION_CONSENT_H_
#define APPLEMUSIC_SCRIPTS_AUTOMATION_CONSENT_H_

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "scripts/apple_script.h"

// A little longer than the platform's own wait, so that its answer, -1712
// from osascript, comes before the runner's.
inline constexpr std::chrono::milliseconds kConsentWaitLimit{125000};

// The platform's number for Apple events the user has not allowed.
inline constexpr int kNotAuthorizedErrorNumber = -1743;

// Where the user allows it, by macOS's major version: System Preferences on
// 12 and earlier, System Settings from 13 on, and both when the version is
// not known (macosMajorVersion() gave nothing).
std::string automationSettingsPath(std::optional<int> macosMajorVersion);

// What a refused run's error message gets added: "Allow it in PATH: Music
// under Keyloom." The host's log line of a failed poll carries the message,
// so the user reads there why nothing works.
std::string automationConsentHint(std::optional<int> macosMajorVersion);

// The line logged on the first refusal, with the hint.
std::string consentRefusedLogLine(std::optional<int> macosMajorVersion);

class AutomationConsent {
 public:
  // `macosMajorVersion`: the running system's, which names the settings
  // (platform::macosMajorVersion(); tests pass their own).
  explicit AutomationConsent(std::chrono::milliseconds waitLimit = kConsentWaitLimit,
                             std::optional<int> macosMajorVersion = std::nullopt)
      : waitLimit_(waitLimit), macosMajorVersion_(macosMajorVersion) {}

  // The limit for the next run, given the usual one.
  std::chrono::milliseconds timeLimit(std::chrono::milliseconds usual) const {
    return settled_ ? usual : std::max(usual, waitLimit_);
  }

  // Takes the outcome of a run of the script at `relativePath`, adding the
  // hint to a refusal's message. Returns the line to log, on the first
  // refusal only.
  std::optional<std::string> noteRun(const char* relativePath, ScriptRunResult& run);

  bool settled() const { return settled_; }

 private:
  std::chrono::milliseconds waitLimit_;
  std::optional<int> macosMajorVersion_;
  bool settled_ = false;
  bool refusalLogged_ = false;
};

#endif  // APPLEMUSIC_SCRIPTS_AUTOMATION_CONSENT_H_
