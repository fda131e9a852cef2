// ScriptSourceCompiler: a folder's compiled script made from its source at
// the script's first run.
//
// A plugin folder built without a Mac cannot hold compiled scripts: it ships
// each one as its AppleScript source, Scripts/NAME.applescript, and the
// Mac's own compiler makes Scripts/NAME.scpt from it. When a run needs
// NAME.scpt and finds nothing at that path, prepare() gives the script to
// run instead:
//
// - Compiled: `osacompile -o TEMP SOURCE` writes a hidden name of its own in
//   the same directory (".NAME.compiling-PID.scpt"), which is flushed to
//   disk and renamed into NAME.scpt once the compile has ended well. A
//   compile killed part way (the time limit, a signal, the plugin itself
//   killed) so never leaves a NAME.scpt that looks loadable; what it left
//   under the temporary name is removed, by this compile or by the next.
//   Later runs find NAME.scpt and never come here: a script is compiled
//   once.
// - One compile at a time: the compile holds an exclusive lock on the
//   source file (flock, released by the system when its holder dies), so a
//   second run of the same script in another process (another runner, a
//   plugin started again) waits for it and then runs its result. The wait
//   ends at the compile time limit and a few seconds more (-1712).
// - A directory that cannot be written (the temporary file cannot be
//   created there): the source itself, run as `osascript -ss SOURCE`, which
//   compiles it at every run, so each run of it is slower. This is checked
//   at every run, so a directory that becomes writable gets its scripts
//   compiled; kScriptsNotWritableLogLine goes to the log the first time.
// - A compile that failed gives its error as the run's outcome, in the error
//   numbers of a script run (apple_script.h: the number that ends
//   osacompile's last line of standard error, such as a syntax error's
//   -2741; its exit status; -1712 when it ran out of time; 127 when
//   osacompile is missing), or -43 when it ended well but left no file. It
//   is logged, and it is not tried again before `retryDelay` has passed:
//   until then every run of that script gives the same error at once, with
//   no process started, so that a compile that hangs cannot hold up every
//   poll. The first run after the delay compiles again.
//
// Nothing is compiled before a script's first run (start-up and the
// registration with the host never wait for a compile). Like a script run,
// a compile is a child process (system/process.h) run to its end on the
// calling thread, bounded by its time limit; while it runs the thread
// handles nothing else. Main thread only (one object per thread); never
// throws.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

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

  // For the script at `relativePath` inside `folder` (the compile's working
  // directory). REQUIRES: no file at that path.
  Prepared prepare(const std::string& folder, const std::string& relativePath);

 private:
  std::chrono::steady_clock::time_point now() const;
  Prepared compile(const std::string& folder, const std::string& relativePath,
                   const std::string& compiledPath, const std::string& sourcePath);
  Prepared fail(const std::string& relativePath, ScriptErrorInfo error);

  struct Failure {
    std::chrono::steady_clock::time_point at;
    ScriptErrorInfo error;
  };

  ScriptTools tools_;
  ScriptCompileSettings settings_;
  Log log_;
  bool notWritableLogged_ = false;
  std::map<std::string, Failure> failures_;  // by relative path
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_SOURCE_COMPILER_H_
