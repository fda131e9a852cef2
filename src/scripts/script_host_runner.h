// ScriptHostRunner: the folder's scripts run by one long-lived script host
// (script_host.h) instead of one process per run, with a runner of
// processes (`fallback`) for whatever the host cannot take.
//
// Life. The host starts when the plugin learns that Music runs
// (playerRunningDidChange), and its self-check goes out at once; runs that
// come before the check has passed go to the fallback. When Music
// terminates the host's input is closed (it exits after its current run);
// destroying the runner kills its group. Both news go on to `fallback`.
//
// The self-check sends no Apple event: one script gives a record of text
// (quotes, a backslash, letters outside ASCII), true, an integer, a real,
// missing value, a list and a short «data JPEG…», another raises error "x"
// number -1728, and the reply must match kScriptHostSelfCheckRecord. A
// mismatch, a host that ends or cannot be started, or no answer within
// `checkLimit` sends every run to the fallback for the rest of the
// runner's life, with one log line saying why.
//
// A run. The script's file is its .scpt when there is one (a stale one,
// compiled_script_stamp.h, is removed and logged) and its .applescript
// source otherwise; the host keeps what it compiled in memory and loads a
// changed file anew. Outcomes are a process run's (script_runner.h).
// - Over `runLimit`: -1712 (kScriptTimedOutErrorNumber), the host's group
//   killed and a new host started. While automation consent is unsettled a
//   run holds its caller `consent`'s answer limit and gives -1712, and the
//   host is left running, up to the consent's wait limit, so that the
//   prompt can still be answered; until its reply comes every run gives
//   -1712 at once and sends nothing, and the late reply settles consent
//   (automation_consent.h).
// - A host that dies or writes anything but the reply (a wrong number, a
//   length over `maxReplyBytes`, no closing marker, a body that cannot be
//   read) is a host failure: that run's error (kScriptHostFailedErrorNumber),
//   the host killed and a new one started. After `failuresForFallback`
//   failures within `failureWindow`, runs go to the fallback for
//   `fallbackPeriod`, then a new host is started and checked. A time-out is
//   not a failure: the new host's self-check tells a hung host from a hung
//   Music.
// - Leaks: after `restartAfterRuns` runs, or when the host's resident set,
//   read after each run, passes `restartAboveResidentBytes`, the host is
//   restarted. Each restart is logged once with its cause.
// Every limit and the clock are settings, so tests use short ones. Main
// thread only; never throws. REQUIRES: SIGPIPE is ignored.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_HOST_RUNNER_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_HOST_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scripts/automation_consent.h"
#include "scripts/script_host.h"
#include "scripts/script_run_settings.h"
#include "scripts/script_runner.h"

// The error number of a run whose host failed (died, or wrote no reply that
// can be read).
inline constexpr int kScriptHostFailedErrorNumber = -1;

// The descriptor the self-check's first script must give.
AppleEventDescriptor scriptHostSelfCheckRecord();

struct ScriptHostSettings {
  using Clock = std::chrono::steady_clock;
  // The host file (the folder's bin/script_host.js), absolute.
  std::string hostScript;
  // `tools.osascript` runs it as `osascript -l JavaScript FILE MAX_REPLY`.
  ScriptTools tools;
  std::chrono::milliseconds runLimit{10000};
  std::chrono::milliseconds checkLimit{5000};
  int failuresForFallback = 3;
  std::chrono::milliseconds failureWindow{60000};
  std::chrono::milliseconds fallbackPeriod{600000};
  // Unmeasured guesses: about an hour of polls, and a few times what a
  // host should need.
  int64_t restartAfterRuns = 1800;
  uint64_t restartAboveResidentBytes = uint64_t{200} << 20;
  size_t maxReplyBytes = kMaxScriptHostReplyBytes;
  // Empty: the steady clock, platform::residentSetBytes.
  std::function<Clock::time_point()> now;
  std::function<std::optional<uint64_t>(pid_t)> residentSet;
};

class ScriptHostRunner : public ScriptRunner {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `fallback` and `consent` (may be null) are not owned and must outlive
  // this runner.
  ScriptHostRunner(std::optional<std::string> pluginFolder, ScriptHostSettings settings,
                   ScriptRunner& fallback, AutomationConsent* consent, Log log);
  ~ScriptHostRunner() override;

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override;
  void playerRunningDidChange(bool running) override;

  // The host's process, when one runs; for tests and diagnostics.
  std::optional<pid_t> hostPid() const;
  // Whether the host takes runs now, finishing its self-check when the
  // reply is there (never waits); for tests and diagnostics.
  bool hostIsReady() { return hostReady(); }
  // Whether runs go to the fallback for good.
  bool usesFallbackForLife() const { return forLife_; }

 private:
  using Clock = ScriptHostSettings::Clock;
  Clock::time_point now() const;
  void startHost();
  void stopHost();
  // Finishes the pending self-check if its reply is there (or its time is
  // up); true when the host may take runs.
  bool hostReady();
  void failForLife(const std::string& why);
  void noteHostFailure(const std::string& why);
  void restart(const std::string& cause);
  std::optional<std::string> scriptFile(const char* relativePath);
  // Takes the open run's late reply, or ends it past its wait; false while
  // it still waits.
  bool settleOpenRun();
  void noteConsent(const char* relativePath, std::optional<ScriptRunResult>& run);

  std::optional<std::string> pluginFolder_;
  ScriptHostSettings settings_;
  ScriptRunner& fallback_;
  AutomationConsent* consent_;
  Log log_;

  bool musicRunning_ = false;
  bool forLife_ = false;
  std::optional<Clock::time_point> fallbackUntil_;
  std::deque<Clock::time_point> failures_;
  std::unique_ptr<ScriptHost> host_;
  std::unique_ptr<ScriptHost> retired_;
  uint64_t seq_ = 0;
  // The self-check in flight: its number and deadline.
  std::optional<uint64_t> checkSeq_;
  Clock::time_point checkDeadline_;
  bool checked_ = false;
  int64_t runs_ = 0;
  // A run left running for the answer to the consent prompt: its number,
  // script and the end of its wait.
  struct OpenRun {
    uint64_t seq;
    std::string relativePath;
    Clock::time_point deadline;
  };
  std::optional<OpenRun> openRun_;
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_HOST_RUNNER_H_
