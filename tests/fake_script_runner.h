// A script runner that runs nothing: it records which scripts the plugin
// asks for and gives each the outcome the test set for it. Until told
// otherwise every script of the folder "runs" and gives neither a result
// nor error information, as a script that prints nothing does.
#ifndef APPLEMUSIC_TESTS_FAKE_SCRIPT_RUNNER_H_
#define APPLEMUSIC_TESTS_FAKE_SCRIPT_RUNNER_H_

#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "resources/plugin_files.h"
#include "scripts/apple_event_descriptor.h"
#include "scripts/music_scripts.h"
#include "scripts/script_runner.h"

class RecordingScriptRunner : public ScriptRunner {
 public:
  RecordingScriptRunner() {
    for (const char* script : kAllScripts) outcomes_[script] = ScriptRunResult{};
  }

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override {
    auto it = outcomes_.find(relativePath);
    if (it == outcomes_.end() || !it->second) return std::nullopt;
    std::string name = relativePath;
    runs_.push_back(name.substr(name.rfind('/') + 1));
    return it->second;
  }

  // The outcome of `script` from now on; std::nullopt: it cannot be loaded.
  void setOutcome(const char* script, std::optional<ScriptRunResult> outcome) {
    outcomes_[script] = std::move(outcome);
  }
  // A result written in the scripts' result notation, as a script prints it.
  void setResult(const char* script, const std::string& notation) {
    ScriptRunResult run;
    run.result = parseScriptResult(notation);
    setOutcome(script, run);
  }
  // Error information with `number` (when given) and `message`.
  void setError(const char* script, std::optional<int64_t> number, const std::string& message) {
    ScriptRunResult run;
    run.error.emplace();
    if (number) run.error->info[ScriptErrorInfo::kErrorNumberKey] = *number;
    run.error->info[ScriptErrorInfo::kErrorMessageKey] = message;
    setOutcome(script, run);
  }

  // The file names of the scripts run so far, in order; clears the record.
  std::vector<std::string> takeRuns() { return std::exchange(runs_, {}); }

 private:
  std::map<std::string, std::optional<ScriptRunResult>> outcomes_;
  std::vector<std::string> runs_;
};

// Plugin files handed in as bytes.
class FakePluginFiles : public PluginFiles {
 public:
  std::optional<std::string> readPluginFile(const char* relativePath) override {
    auto it = files.find(relativePath ? relativePath : "");
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> files;  // relative path -> bytes
};

#endif  // APPLEMUSIC_TESTS_FAKE_SCRIPT_RUNNER_H_
