/*
 * Runs a plugin script as a child process and turns its end into a ScriptRunResult. A call first
 * settles a run left open earlier, then loads the script, from its file or else its source, and
 * starts it. With a consent, a run that outlasts the hold limit moves into openRun_, and further
 * runs are held back until it has ended. The background compiles have no thread here: they move on
 * around each run or through advanceCompiles.
 */
#include "scripts/process_script_runner.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "scripts/compiled_script_stamp.h"
#include "scripts/music_scripts.h"
#include "system/path_component.h"

// The compiler takes the member log_, as the parameter has been moved from by then, and copies of
// tools, which the body moves into settings_ afterwards.
ProcessScriptRunner::ProcessScriptRunner(std::optional<std::string> pluginFolder,
                                         platform::ProcessLimits limits,
                                         std::optional<AutomationConsent> consent, Log log,
                                         ScriptTools tools, ScriptCompileSettings compile)
    : pluginFolder_(std::move(pluginFolder)),
      usualTimeLimit_(limits.timeLimit),
      consent_(consent),
      log_(std::move(log)),
      compiler_(tools, std::move(compile), log_) {
  settings_.workingDirectory = pluginFolder_.value_or(std::string());
  settings_.limits = limits;
  settings_.tools = std::move(tools);
}

std::optional<AppleScript> ProcessScriptRunner::load(const std::string& relativePath,
                                                     std::optional<ScriptErrorInfo>* compileError) {
  // The folder is there: runPluginScript returns before this when it is absent.
  const std::string path = platform::appendingPathComponent(*pluginFolder_, relativePath);
  // A script compiled from an earlier source is removed here and made anew
  // from the source below.
  if (checkCompiledScript(path) == CompiledScriptStanding::kStale && log_)
    log_(staleCompiledScriptLogLine(relativePath));
  if (std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(path)) return script;
  // A file that is there but cannot be run stays what it is: only a script
  // with nothing at its path is made from its source.
  struct stat st;
  // lstat does not follow links, so a dangling symlink also counts as a file that is there.
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  ScriptSourceCompiler::Prepared prepared = compiler_.prepare(*pluginFolder_, relativePath);
  *compileError = std::move(prepared.error);
  return std::move(prepared.script);
}

void ProcessScriptRunner::lookAtOpenRun() {
  // A deadline of now makes this a look without a wait; a run still going stays open.
  if (!openRun_ || !openRun_->process->continueUntil(std::chrono::steady_clock::now())) return;
  ScriptRunResult late =
      scriptRunOutcome(openRun_->process->finish(), openRun_->name, openRun_->limits);
  // The outcome is built first because it reads the name and limits held in openRun_.
  openRun_.reset();
  // A run is left open only where a consent exists, so consent_ is set here.
  std::optional<std::string> line = consent_->closeOpenRun(late);
  if (line && log_) log_(*line);
}

bool ProcessScriptRunner::advanceCompiles() { return compiler_.advance(); }

std::optional<ScriptRunResult> ProcessScriptRunner::runPluginScript(const char* relativePath) {
  if (!pluginFolder_ || relativePath == nullptr || *relativePath == '\0') return std::nullopt;
  // Any script but Launch runs only while Music runs: the first one is when
  // the folder's sources start being compiled.
  if (!compilesStarted_ && std::strcmp(relativePath, kScriptLaunch) != 0) {
    // Set once and never cleared: the sources are queued a single time per runner.
    compilesStarted_ = true;
    compiler_.compileAhead(*pluginFolder_,
                           std::vector<std::string>(std::begin(kAllScripts), std::end(kAllScripts)));
  }
  compiler_.advance();
  std::optional<ScriptRunResult> outcome = run(relativePath);
  compiler_.advance();
  return outcome;
}

std::optional<ScriptRunResult> ProcessScriptRunner::run(const char* relativePath) {
  // This must come before the test below, or a run that has already ended would still hold this
  // one back.
  lookAtOpenRun();
  if (openRun_) {
    return consent_->heldBack(
        std::filesystem::path(relativePath).filename().string());
  }
  std::optional<ScriptErrorInfo> compileError;
  std::optional<AppleScript> script = load(relativePath, &compileError);
  if (compileError) return ScriptRunResult{std::nullopt, std::move(compileError)};
  if (!script) return std::nullopt;
  if (!consent_) return script->executeAndReturnError(settings_);
  // settings_ is reused between runs, so the limit is worked out each time from the usual one, not
  // from the last run's.
  settings_.limits.timeLimit = consent_->timeLimit(usualTimeLimit_);
  // Taken before the process starts, so that starting it counts towards the hold limit.
  const auto start = std::chrono::steady_clock::now();
  auto process = std::make_unique<platform::RunningProcess>(
      script->commandLine(settings_), script->workingDirectory(settings_), settings_.limits);
  // The hold limit bounds only the caller's wait; the process keeps the time limit set above.
  if (!process->continueUntil(start + consent_->holdLimit(usualTimeLimit_))) {
    // No answer yet: the prompt stays open with its process.
    openRun_ = OpenRun{script->name(), settings_.limits, std::move(process)};
    return consent_->leaveOpen(relativePath, script->name());
  }
  ScriptRunResult run = scriptRunOutcome(process->finish(), script->name(), settings_.limits);
  std::optional<std::string> line = consent_->noteRun(relativePath, run);
  if (line && log_) log_(*line);
  return run;
}
