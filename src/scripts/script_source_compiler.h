// ScriptSourceCompiler: a folder's compiled scripts made from their sources
// ahead of need, in the background.
//
// A plugin folder built without a Mac cannot hold compiled scripts: it ships
// each one as its AppleScript source, Scripts/NAME.applescript, and the
// Mac's own compiler makes Scripts/NAME.scpt from it. No run waits for that:
//
// - compileAhead() queues every script of a list that has a source but no
//   compiled file (or a stale one, compiled_script_stamp.h, which it
//   removes), and the compiles run one at a time, each a child process that
//   nobody waits for: advance(), called at each run, takes the outcome of
//   the one that ended and starts the next.
// - A run that needs NAME.scpt and finds nothing at that path gets from
//   prepare() the source itself, run at once as `osascript -ss SOURCE`
//   (which compiles it at every run, so such a run is slower), and its
//   compile goes to the front of the queue.
// - A compile: `osacompile -o TEMP SOURCE` writes a hidden name of its own
//   in the same directory (".NAME.compiling-PID.scpt"), which is flushed to
//   disk, stamped with the hash of the source it read, and renamed into
//   NAME.scpt once the compile has ended well. A compile killed part way
//   (the time limit, a signal, the plugin itself killed) so never leaves a
//   NAME.scpt that looks loadable; what it left under the temporary name is
//   removed, by this compiler when it goes or by the next compile. Later
//   runs find NAME.scpt and never come here: a script is compiled once.
// - One compile of a script at a time: the compile holds an exclusive lock
//   on the source file (flock, released by the system when its holder
//   dies). Another process (another runner, a plugin started again) that
//   finds the lock held leaves that script to it, and its runs use the
//   source until the compiled file is there.
// - A directory that cannot be written (the temporary file cannot be
//   created there): no compile; the runs use the source. This is checked
//   at every compile, so a directory that becomes writable gets its scripts
//   compiled; kScriptsNotWritableLogLine goes to the log the first time.
// - A compile that failed gives its error as the outcome of that script's
//   runs, in the error numbers of a script run (apple_script.h: the number
//   that ends osacompile's last line of standard error, such as a syntax
//   error's -2741; its exit status; -1712 when it ran out of time; 127 when
//   osacompile is missing), or -43 when it ended well but left no file. It
//   is logged, and it is not tried again before `retryDelay` has passed:
//   until then every run of that script gives the same error at once, with
//   no process started. The first run after the delay runs the source and
//   queues the compile again.
//
// A compile's time limit is seen at the first advance() after it has passed.
// Main thread only (one object per thread); never throws.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scripts/apple_script.h"
#include "scripts/script_run_settings.h"

// The longest a compile may run before it is killed.
inline constexpr std::chrono::milliseconds kScriptCompileTimeLimit{30000};
// How long a failed compile's error stands before the script is compiled
// again.
inline constexpr std::chrono::milliseconds kScriptCompileRetryDelay{30000};

// The error number of a compile that ended well but left no script: the
// platform's number for a file that is not found.
inline constexpr int kCompileLeftNoScriptErrorNumber = -43;

// The line logged the first time a script runs from its source.
inline constexpr const char* kScriptsNotWritableLogLine =
    "The plugin folder's Scripts cannot be written, so its scripts are not compiled there: "
    "each runs from its source (Scripts/NAME.applescript) through osascript, which compiles it "
    "at every run.";

// "Scripts/NAME.scpt" → "Scripts/NAME.applescript"; std::nullopt for a path
// that does not end in ".scpt".
std::optional<std::string> scriptSourcePath(const std::string& compiledPath);

struct ScriptCompileSettings {
  std::chrono::milliseconds timeLimit = kScriptCompileTimeLimit;
  std::chrono::milliseconds retryDelay = kScriptCompileRetryDelay;
  // The clock of the retry delay; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ScriptSourceCompiler {
 public:
  using Log = std::function<void(const std::string& line)>;

  ScriptSourceCompiler(ScriptTools tools, ScriptCompileSettings settings, Log log = {});

  // What a run of a script with no file at its path runs.
  struct Prepared {
    // The compiled script, or (a directory that cannot be written) its
    // source; absent with `error` when the compile failed, absent without
    // it when there is no source (or what was compiled cannot be loaded).
    std::optional<AppleScript> script;
    std::optional<ScriptErrorInfo> error;
  };

  // A compile still running is killed, and its temporary file removed.
  ~ScriptSourceCompiler();
  ScriptSourceCompiler(const ScriptSourceCompiler&) = delete;
  ScriptSourceCompiler& operator=(const ScriptSourceCompiler&) = delete;

  // For a run of the script at `relativePath` inside `folder` (the
  // compile's working directory): its source to run now, or the error of
  // its failed compile. Never waits for a compile. REQUIRES: no file at
  // that path.
  Prepared prepare(const std::string& folder, const std::string& relativePath);

  // Queues the compiles of the scripts at `relativePaths` inside `folder`
  // that have a source and no compiled file; returns at once.
  void compileAhead(const std::string& folder, const std::vector<std::string>& relativePaths);

  // Takes the outcome of a compile that ended and starts the next; never
  // waits. Returns whether compiles are still running or queued.
  bool advance();

 private:
  struct Compile;
  struct Failure {
    std::chrono::steady_clock::time_point at;
    ScriptErrorInfo error;
  };

  std::chrono::steady_clock::time_point now() const;
  void enqueue(const std::string& folder, const std::string& relativePath, bool first);
  // Starts the compile of one queued script; false when it needs none or
  // cannot have one now.
  bool start(const std::string& folder, const std::string& relativePath);
  void complete(Compile& compile);
  Prepared fail(const std::string& relativePath, ScriptErrorInfo error);

  ScriptTools tools_;
  ScriptCompileSettings settings_;
  Log log_;
  bool notWritableLogged_ = false;
  std::map<std::string, Failure> failures_;  // by relative path
  std::deque<std::pair<std::string, std::string>> queue_;  // folder, relative path
  std::unique_ptr<Compile> running_;
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_
