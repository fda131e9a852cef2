// AutomationConsent: the wait for the user's permission to control Music.
//
// On macOS the first script that sends Music an Apple event makes the system
// ask the user whether the host may control Music, and that script waits for
// the answer, up to the platform's own 120 s. The usual run limit of 10 s
// would kill it there, answered or not, and the prompt with it; waiting the
// whole 120 s would hold the plugin's one thread, and every event of the
// host behind it, for as long. So while the question is unsettled:
//
// - a run holds its caller at most `answerLimit` (10 s). With no answer by
//   then its caller gets -1712, but its process is left running, up to
//   `waitLimit` (125 s) from its start, so that the prompt can still be
//   answered (leaveOpen);
// - until that run has ended, every further run gives -1712 at once and
//   starts or sends nothing (heldBack);
// - its late outcome, once seen (the runner looks at each later run), counts
//   as any run's (closeOpenRun).
//
// It is settled by a run of a script other than Launch that gave no error
// (it reached Music, so permission was given or never needed), or by a
// refusal (-1743, after which every script fails at once). Every refused
// run's error message gets the hint of where to allow it, and the first
// refusal gives a line for the diagnostic log with it. This object holds the
// rule and its texts; each runner keeps its own run open (a process, a
// request to the script host). Only macOS asks; elsewhere the runner goes
// without. Main thread only; never throws.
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

// The longest a run holds its caller while the question is unsettled.
inline constexpr std::chrono::milliseconds kConsentAnswerLimit{10000};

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

struct AutomationConsentSettings {
  std::chrono::milliseconds waitLimit = kConsentWaitLimit;
  std::chrono::milliseconds answerLimit = kConsentAnswerLimit;
  // The running system's, which names the settings
  // (platform::macosMajorVersion(); tests pass their own).
  std::optional<int> macosMajorVersion;
};

class AutomationConsent {
 public:
  explicit AutomationConsent(AutomationConsentSettings settings = {}) : settings_(settings) {}
  explicit AutomationConsent(std::chrono::milliseconds waitLimit,
                             std::optional<int> macosMajorVersion = std::nullopt)
      : AutomationConsent(AutomationConsentSettings{waitLimit, kConsentAnswerLimit,
                                                    macosMajorVersion}) {}

  // The limit for the next run's process, given the usual one.
  std::chrono::milliseconds timeLimit(std::chrono::milliseconds usual) const {
    return settled_ ? usual : std::max(usual, settings_.waitLimit);
  }
  // How long the next run may hold its caller, given its limit: all of it
  // once settled, answerLimit before.
  std::chrono::milliseconds holdLimit(std::chrono::milliseconds usual) const {
    return settled_ ? usual : std::min(timeLimit(usual), settings_.answerLimit);
  }

  // Takes the outcome of a run of the script at `relativePath`, adding the
  // hint to a refusal's message. Returns the line to log, on the first
  // refusal only.
  std::optional<std::string> noteRun(const char* relativePath, ScriptRunResult& run);

  // The run of the script at `relativePath`, `name` in messages, held its
  // caller for holdLimit with no answer and is left running: returns its
  // caller's outcome, -1712. REQUIRES: !settled() and !holdingOpen().
  ScriptRunResult leaveOpen(const char* relativePath, const std::string& name);
  // Whether a run left open has not ended: every run then gives heldBack()
  // at once and starts nothing.
  bool holdingOpen() const { return openRun_.has_value(); }
  ScriptRunResult heldBack(const std::string& name) const;
  // The open run ended with `late` (its process killed at waitLimit gives
  // -1712): counts as noteRun of its script. Returns the line to log.
  std::optional<std::string> closeOpenRun(ScriptRunResult& late);

  bool settled() const { return settled_; }

 private:
  AutomationConsentSettings settings_;
  std::optional<std::string> openRun_;  // the open run's script
  bool settled_ = false;
  bool refusalLogged_ = false;
};

#endif  // APPLEMUSIC_SCRIPTS_AUTOMATION_CONSENT_H_
