// Running the compiled scripts of the plugin folder.
//
// AppleScript stands in for the platform's script object: loading checks
// that a file can be run, executing runs it as a child process and reads its
// output in the platform's result notation (apple_event_descriptor.h). A run has
// exactly one of three outcomes: the script cannot be loaded, it gives a
// result, or it gives error information. A script loaded from its source
// text instead runs through osascript, which compiles it at every run. Runs are synchronous and bounded in
// time and memory (see apple_script.cc). Nothing here throws.
//
// A script's run ends when its own process exits; whatever it left running
// in its process group is killed then. A script that means to leave a
// process behind (a player it launches) starts it in a session of its own
// (setsid) with its output redirected away from the script's.
//
// Error numbers of a failed run: the integer in the parentheses that end
// the last non-empty line of the script's standard error, as in "...
// (-1728)"; otherwise its exit status, or -1 when a signal ended it;
// kScriptTimedOutErrorNumber when it ran out of time; -108 when it printed
// more than a run keeps (64 MiB of output, 64 KiB of error output); 127
// when the file or its "#!" interpreter is missing at the start, 126 when it
// cannot be executed otherwise (no "#!" line and no binary, no permission).
#ifndef APPLEMUSIC_SCRIPTS_APPLE_SCRIPT_H_
#define APPLEMUSIC_SCRIPTS_APPLE_SCRIPT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "scripts/apple_event_descriptor.h"

// Error information of a failed run, as the platform's error dictionary.
struct ScriptErrorInfo {
  // Key of the error number in the platform's error dictionary.
  static constexpr const char* kErrorNumberKey = "NSAppleScriptErrorNumber";
  static constexpr const char* kErrorMessageKey = "NSAppleScriptErrorMessage";

  // The dictionary: kErrorNumberKey → number, kErrorMessageKey → text.
  platform::Json info = platform::Json::object();

  // The dictionary of `number` and `message` (made valid UTF-8).
  static ScriptErrorInfo withNumber(int64_t number, std::string_view message);

  std::optional<int64_t> errorNumber() const;
  // One line holding the number and the message, for log lines.
  std::string description() const;
};

struct ScriptRunResult {
  std::optional<AppleEventDescriptor> result;  // absent: no result
  std::optional<ScriptErrorInfo> error;        // absent: no error information
};

// Error number of a run that did not end within the time limit (the
// platform's number for an event that timed out).
constexpr int kScriptTimedOutErrorNumber = -1712;

// How one run is made (script_run_settings.h).
struct ScriptRunSettings;

class AppleScript {
 public:
  // Loads the script at `path` (absent counts as not loadable). Returns
  // std::nullopt unless `path` names a regular file this process may execute.
  static std::optional<AppleScript> initWithContentsOfURL(const std::optional<std::string>& path);
  // Loads the script's source text at `path` instead, to be run by the
  // settings' osascript, which compiles it at every run. Returns
  // std::nullopt unless `path` names a regular file this process may read.
  static std::optional<AppleScript> initWithSourceURL(const std::optional<std::string>& path);

  // Runs the script synchronously: no arguments, standard input from
  // /dev/null, in the settings' working directory and within their limits;
  // without settings, in the script's own directory with the usual limits.
  ScriptRunResult executeAndReturnError() const;
  ScriptRunResult executeAndReturnError(const ScriptRunSettings& settings) const;

  // What a run is made of (script_run_settings.h), for a caller that runs
  // it in steps: the command line, its working directory, and the name that
  // stands for the program in the messages.
  std::vector<std::string> commandLine(const ScriptRunSettings& settings) const;
  std::string workingDirectory(const ScriptRunSettings& settings) const;
  std::string name() const;

  const std::string& path() const { return path_; }
  bool isSource() const { return isSource_; }

 private:
  AppleScript(std::string path, bool isSource) : path_(std::move(path)), isSource_(isSource) {}
  std::string path_;
  bool isSource_;
};

#endif  // APPLEMUSIC_SCRIPTS_APPLE_SCRIPT_H_
