// AutomationConsent: the wait for the user's permission to control Music.
//
// On macOS the first script that sends Music an Apple event makes the system
// ask the user whether the host may control Music (Privacy & Security ›
// Automation), and that script waits for the answer, up to the platform's
// own 120 s. The usual run limit of 10 s would kill it there, answered or
// not, and the prompt with it. So until the question is settled, a run gets
// kConsentWaitLimit: settled by a run of a script other than Launch that gave
// no error (it reached Music, so permission was given or never needed), or
// by a refusal (-1743, after which every script fails at once). The first
// refusal gives one line for the diagnostic log that says where to allow it.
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

// The line logged on the first refusal.
inline constexpr const char* kConsentRefusedLogLine =
    "Music cannot be controlled: the request to send it Apple events was refused (-1743). "
    "Allow it in System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation: "
    "Music under Keyloom.";

class AutomationConsent {
 public:
  explicit AutomationConsent(std::chrono::milliseconds waitLimit = kConsentWaitLimit)
      : waitLimit_(waitLimit) {}

  // The limit for the next run, given the usual one.
  std::chrono::milliseconds timeLimit(std::chrono::milliseconds usual) const {
    return settled_ ? usual : std::max(usual, waitLimit_);
  }

  // Takes the outcome of a run of the script at `relativePath`. Returns the
  // line to log, on the first refusal only.
  std::optional<std::string> noteRun(const char* relativePath, const ScriptRunResult& run);

  bool settled() const { return settled_; }

 private:
  std::chrono::milliseconds waitLimit_;
  bool settled_ = false;
  bool refusalLogged_ = false;
};

#endif  // APPLEMUSIC_SCRIPTS_AUTOMATION_CONSENT_H_
