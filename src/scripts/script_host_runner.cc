/*
 * Sends script runs to a long-lived host process and decides from each reply whether that host
 * lives on. A run first settles one left open, starts a host if needed and looks at the
 * self-check; while the host is not ready, the fallback runner takes the run. seq_ is never reset,
 * so numbers do not repeat from one host to the next. Failures and restarts go through stopHost,
 * which clears the state tied to one host, while a quit of Music retires the host so that it can
 * finish.
 */
#include "scripts/script_host_runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "scripts/compiled_script_stamp.h"
#include "scripts/music_scripts.h"
#include "scripts/script_source_compiler.h"
#include "system/path_component.h"
#include "system/resident_set.h"

namespace {

std::string formatDuration(std::chrono::milliseconds d) {
  // Picks the largest unit that divides evenly: 600000 gives "10 min", 90000 gives "90 s" and 1500
  // gives "1500 ms".
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " min";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// "Scripts/GetState.scpt" → "GetState.scpt", as the messages of a process
// run name their script.
std::string scriptName(const char* relativePath) {
  std::string path(relativePath);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ScriptRunResult failed(int number, const std::string& message) {
  return ScriptRunResult{std::nullopt, ScriptErrorInfo::withNumber(number, message)};
}

}  // namespace

// Names and values alternate, and the host's script must give them in this order, with "2.5" as
// the real's text. A change on one side only fails the check and rules the host out for good.
AppleEventDescriptor scriptHostSelfCheckRecord() {
  using D = AppleEventDescriptor;
  return D::record({
      D::text("text"), D::text("say \"hi\" \\ caf\xC3\xA9 \xC3\xBC\xC3\x9F \xE2\x82\xAC"),
      D::text("flag"), D::boolean(true),
      D::text("integer"), D::integer(42),
      D::text("real"), D::real(2.5, "2.5"),
      D::text("missing"), D::missingValue(),
      D::text("list"), D::list({D::integer(1), D::text("two"), D::list({D::integer(3)})}),
      D::text("data"), D::data(kTypeJPEG, std::string("\xFF\xD8\xFF\xE0", 4)),
  });
}

ScriptHostRunner::ScriptHostRunner(std::optional<std::string> pluginFolder,
                                   ScriptHostSettings settings, ScriptRunner& fallback,
                                   AutomationConsent* consent, Log log)
    : pluginFolder_(std::move(pluginFolder)),
      settings_(std::move(settings)),
      fallback_(fallback),
      consent_(consent),
      log_(std::move(log)) {
  // runPluginScript calls residentSet without testing it, so it must be filled here; an empty
  // settings_.now is handled in now().
  if (!settings_.residentSet) settings_.residentSet = platform::residentSetBytes;
}

ScriptHostRunner::~ScriptHostRunner() = default;

// Deadlines kept in members are set and compared with this clock, which the settings may replace.
// The waits handed to ScriptHost::await use the real steady clock instead.
ScriptHostRunner::Clock::time_point ScriptHostRunner::now() const {
  return settings_.now ? settings_.now() : Clock::now();
}

std::optional<pid_t> ScriptHostRunner::hostPid() const {
  if (!host_) return std::nullopt;
  return host_->pid();
}

void ScriptHostRunner::playerRunningDidChange(bool running) {
  fallback_.playerRunningDidChange(running);
  if (running == musicRunning_) return;
  musicRunning_ = running;
  if (running) {
    // A host can still be here, because one with an open run outlives a quit of Music.
    if (!host_) startHost();
    return;
  }
  // Quit: the host finishes what it runs (nothing, between runs) and
  // exits; its watchdog ends the group should it not.
  if (host_ && !openRun_) {
    host_->retire();
    // The object is kept in retired_ so that the process can finish by itself. A host with an open
    // run does not come here; settleOpenRun retires it once that run ends.
    retired_ = std::move(host_);
    checkSeq_.reset();
    checked_ = false;
  }
}

void ScriptHostRunner::startHost() {
  if (forLife_ || !pluginFolder_) return;
  // No timer marks the end of the period. Runs call startHost while there is no host, and the
  // first one past the end clears the old failures and starts anew.
  if (fallbackUntil_) {
    if (now() < *fallbackUntil_) return;
    fallbackUntil_.reset();
    failures_.clear();
  }
  stopHost();
  retired_.reset();
  ScriptHost::Options options;
  options.argv = {settings_.tools.osascript, "-l", "JavaScript", settings_.hostScript,
                  std::to_string(settings_.maxReplyBytes)};
  options.workingDirectory = *pluginFolder_;
  options.watchdogDelay = settings_.runLimit;
  int error = 0;
  host_ = ScriptHost::start(options, &error);
  if (!host_) {
    failForLife(std::string("the host cannot be started: ") + std::strerror(error));
    return;
  }
  runs_ = 0;
  checked_ = false;
  // The self-check, and every script loaded ahead behind it.
  std::vector<std::string> files;
  for (const char* script : kAllScripts) {
    if (std::optional<std::string> file = scriptFile(script)) files.push_back(*file);
  }
  std::optional<std::string> request = scriptHostCheckRequest(++seq_, files);
  // One path with a tab or line break spoils the whole line, so the check then goes out with
  // nothing to load ahead. The first request was never sent, so its number is used again.
  if (!request) request = scriptHostCheckRequest(seq_, {});
  checkSeq_ = seq_;
  checkDeadline_ = now() + settings_.checkLimit;
  if (!host_->send(*request)) failForLife("the host ended before its self-check");
}

void ScriptHostRunner::stopHost() {
  // Consent still counts the run as open, so it is told of the end before openRun_ is cleared.
  // restart calls this again after noteHostFailure has, and then finds nothing left to close.
  if (openRun_ && consent_) {
    // The run left open ends with its host.
    ScriptRunResult ended = failed(kScriptTimedOutErrorNumber,
                                   openRun_->relativePath + ": ended with the script host");
    consent_->closeOpenRun(ended);
  }
  host_.reset();
  checkSeq_.reset();
  checked_ = false;
  openRun_.reset();
}

void ScriptHostRunner::failForLife(const std::string& why) {
  stopHost();
  // From here on startHost returns at once, so host_ stays null and hostReady turns each run over
  // to the fallback.
  forLife_ = true;
  if (log_) {
    log_("Script host: " + why +
         "; each script runs as a process of its own for the rest of the plugin's life.");
  }
}

bool ScriptHostRunner::hostReady() {
  if (!host_) return false;
  if (checked_) return true;
  if (!checkSeq_) return false;
  // What has come of the reply by now, without waiting.
  ScriptHost::Reply reply = host_->await(*checkSeq_, std::chrono::steady_clock::now(),
                                         settings_.maxReplyBytes);
  if (reply.status == ScriptHost::Reply::Status::kTimedOut) {
    // The check stays pending and the next call polls again, until checkDeadline_ has passed.
    if (now() < checkDeadline_) return false;
    failForLife("the self-check had no answer within " + formatDuration(settings_.checkLimit));
    return false;
  }
  if (reply.status == ScriptHost::Reply::Status::kFailed) {
    failForLife("the self-check failed: " + reply.why);
    return false;
  }
  checkSeq_.reset();
  auto outcomes = decodeScriptHostBody(reply.body);
  const AppleEventDescriptor expected = scriptHostSelfCheckRecord();
  std::string mismatch;
  // The check gives two outcomes, the record and then the error; files loaded ahead add none.
  if (!outcomes || outcomes->size() != 2) {
    mismatch = "its reply cannot be read";
  } else if (!(*outcomes)[0] || !(*outcomes)[0]->result ||
             !sameDescriptor(*(*outcomes)[0]->result, expected)) {
    mismatch = "the record differs from the one expected";
  } else if (!(*outcomes)[1] || !(*outcomes)[1]->error ||
             (*outcomes)[1]->error->errorNumber() != -1728 ||
             platform::member((*outcomes)[1]->error->info, ScriptErrorInfo::kErrorMessageKey) !=
                 platform::Json("x")) {
    mismatch = "the error differs from the one expected";
  }
  if (!mismatch.empty()) {
    failForLife("the self-check failed: " + mismatch);
    return false;
  }
  checked_ = true;
  return true;
}

void ScriptHostRunner::noteHostFailure(const std::string& why) {
  stopHost();
  const Clock::time_point at = now();
  failures_.push_back(at);
  // With the default window of 60 s and limit of 3, failures at 0, 30 and 59 s leave three in the
  // queue, and the fallback takes over until 659 s. At 0, 30 and 60 s the first has just aged out,
  // so two remain and the host is restarted.
  while (!failures_.empty() && at - failures_.front() >= settings_.failureWindow) {
    failures_.pop_front();
  }
  if (static_cast<int>(failures_.size()) >= settings_.failuresForFallback) {
    fallbackUntil_ = at + settings_.fallbackPeriod;
    if (log_) {
      log_("Script host: " + std::to_string(failures_.size()) + " failures within " +
           formatDuration(settings_.failureWindow) + " (the last: " + why +
           "); each script runs as a process of its own for " +
           formatDuration(settings_.fallbackPeriod) + ".");
    }
    return;
  }
  restart(why);
}

void ScriptHostRunner::restart(const std::string& cause) {
  if (log_) log_("Script host restarted: " + cause + ".");
  stopHost();
  // After a quit no host is started until Music runs again. A new host must pass its own check, so
  // runs go to the fallback meanwhile.
  if (musicRunning_) startHost();
}

std::optional<std::string> ScriptHostRunner::scriptFile(const char* relativePath) {
  // Callers have made sure that pluginFolder_ is set. A stale compiled script is logged and passed
  // over for its source; std::nullopt means that neither file can be used.
  const std::string compiled = platform::appendingPathComponent(*pluginFolder_, relativePath);
  switch (checkCompiledScript(compiled)) {
    case CompiledScriptStanding::kUsersOwn:
    case CompiledScriptStanding::kCurrent:
      return compiled;
    case CompiledScriptStanding::kStale:
      if (log_) log_(staleCompiledScriptLogLine(relativePath));
      break;
    case CompiledScriptStanding::kAbsent:
      break;
  }
  std::optional<std::string> source = scriptSourcePath(compiled);
  if (!source || !exists(*source)) return std::nullopt;
  return source;
}

void ScriptHostRunner::noteConsent(const char* relativePath, std::optional<ScriptRunResult>& run) {
  if (!consent_ || !run) return;
  std::optional<std::string> line = consent_->noteRun(relativePath, *run);
  if (line && log_) log_(*line);
}

bool ScriptHostRunner::settleOpenRun() {
  // Needs openRun_ and host_. consent_ is set as well, since runPluginScript leaves a run open
  // only while consent is unsettled. A deadline of the present moment polls without waiting.
  ScriptHost::Reply reply =
      host_->await(openRun_->seq, std::chrono::steady_clock::now(), settings_.maxReplyBytes);
  if (reply.status == ScriptHost::Reply::Status::kTimedOut && now() < openRun_->deadline) {
    return false;
  }
  const std::string script = openRun_->relativePath;
  // This comes before restart and noteHostFailure below, whose stopHost would otherwise close the
  // same run with consent a second time.
  openRun_.reset();
  std::optional<ScriptRunResult> late;
  std::string failure;
  if (reply.status == ScriptHost::Reply::Status::kReply) {
    auto outcomes = decodeScriptHostBody(reply.body);
    if (outcomes && outcomes->size() == 1) late = std::move((*outcomes)[0]);
    else failure = "its reply cannot be read";
  } else if (reply.status == ScriptHost::Reply::Status::kFailed) {
    failure = reply.why;
  }
  // The late outcome goes to consent only, as its caller already has an answer. A script not
  // loaded, an unreadable reply, a failed host and a passed deadline are all reported as a
  // time-out.
  ScriptRunResult ended = late.value_or(
      failed(kScriptTimedOutErrorNumber, script + ": no answer to the request to control Music"));
  std::optional<std::string> line = consent_->closeOpenRun(ended);
  if (line && log_) log_(*line);
  if (reply.status == ScriptHost::Reply::Status::kTimedOut) {
    restart("a run waited for the answer to the request to control Music past its limit");
  } else if (!failure.empty()) {
    noteHostFailure(failure);
  } else if (!musicRunning_) {
    // Music quit while the run was open, so the host is retired now instead of in
    // playerRunningDidChange.
    host_->retire();
    retired_ = std::move(host_);
  }
  return true;
}

std::optional<ScriptRunResult> ScriptHostRunner::runPluginScript(const char* relativePath) {
  if (!pluginFolder_ || relativePath == nullptr || *relativePath == '\0') return std::nullopt;
  const std::string name = scriptName(relativePath);
  if (openRun_ && host_ && !settleOpenRun()) return consent_->heldBack(name);
  if (!host_ && musicRunning_) startHost();
  if (!hostReady()) return fallback_.runPluginScript(relativePath);

  std::optional<std::string> file = scriptFile(relativePath);
  if (!file) return std::nullopt;
  std::optional<std::string> request = scriptHostRunRequest(++seq_, *file);
  // A path that cannot go on a request line sends just this run to the fallback; the host stays
  // up.
  if (!request) return fallback_.runPluginScript(relativePath);
  const uint64_t seq = seq_;
  const auto started = std::chrono::steady_clock::now();
  if (!host_->send(*request)) {
    noteHostFailure("the host stopped reading");
    return failed(kScriptHostFailedErrorNumber,
                  std::string(relativePath) + ": the script host stopped reading");
  }
  const bool unsettled = consent_ && !consent_->settled();
  // While consent is unsettled the caller is held for holdLimit only; the run itself may go on
  // until sent + timeLimit, which settleOpenRun checks.
  const auto hold = unsettled ? consent_->holdLimit(settings_.runLimit) : settings_.runLimit;
  const Clock::time_point sent = now();
  ScriptHost::Reply reply = host_->await(seq, started + hold, settings_.maxReplyBytes);
  if (reply.status == ScriptHost::Reply::Status::kTimedOut) {
    if (unsettled) {
      // Perhaps the Automation prompt is open: the host stays, so that it
      // can still be answered.
      openRun_ = OpenRun{seq, relativePath, sent + consent_->timeLimit(settings_.runLimit)};
      return consent_->leaveOpen(relativePath, name);
    }
    // This restart bypasses noteHostFailure, so a time-out adds nothing to failures_.
    restart("a run timed out after " + formatDuration(settings_.runLimit));
    return failed(kScriptTimedOutErrorNumber,
                  name + ": timed out after " + formatDuration(settings_.runLimit));
  }
  std::optional<std::vector<std::optional<ScriptRunResult>>> outcomes;
  if (reply.status == ScriptHost::Reply::Status::kReply) {
    outcomes = decodeScriptHostBody(reply.body);
    if (!outcomes || outcomes->size() != 1) {
      outcomes.reset();
      reply.why = "its reply cannot be read";
    }
  }
  if (!outcomes) {
    noteHostFailure(reply.why);
    return failed(kScriptHostFailedErrorNumber,
                  std::string(relativePath) + ": the script host failed: " + reply.why);
  }
  // An empty outcome means the script was not loaded. The host did its part, so the outcome is
  // returned and no failure is noted.
  std::optional<ScriptRunResult> run = std::move((*outcomes)[0]);
  noteConsent(relativePath, run);

  // The outcome is already held in run, so a restart below does not lose it. Runs that timed out
  // or failed have returned earlier and are not counted.
  ++runs_;
  if (runs_ >= settings_.restartAfterRuns) {
    restart("after " + std::to_string(runs_) + " runs");
  } else if (std::optional<uint64_t> resident = settings_.residentSet(host_->pid());
             resident && *resident > settings_.restartAboveResidentBytes) {
    restart("its resident set of " + std::to_string(*resident >> 20) + " MiB passed " +
            std::to_string(settings_.restartAboveResidentBytes >> 20) + " MiB");
  }
  return run;
}
