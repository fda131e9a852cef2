// Running a child process to its end and reading what it prints.
//
// The only place that spawns, signals and reaps processes. On Linux the
// child is started with vfork and its exit seen through a process
// descriptor; elsewhere (and on Linux when built with
// APPLEMUSIC_PORTABLE_PROCESS) with posix_spawn, its exit seen through
// kqueue where the system has it and by a check every few milliseconds where
// it has not. Either way nothing of this process is copied for the child, so
// a run costs the same however large the process is. The child runs in a process group of its own with standard
// input from /dev/null, default signal dispositions, an empty signal mask
// and no descriptor of this process but its standard output and standard
// error, which are pipes read here. A run is synchronous and bounded: by a
// time limit, by a cap on the bytes kept of each output, and, once the child
// has exited, by a short grace period for output that processes it left
// behind still hold open. Whatever ends the run, the child's whole process
// group is sent SIGKILL before this returns and the child itself is reaped;
// nothing it started keeps running unless it left the group (setsid,
// setpgid). Never throws; every system call interrupted by a signal is
// retried. REQUIRES: SIGCHLD is not ignored (the system would reap the child
// and its status be lost); the process entry sets it to its default.
#ifndef APPLEMUSIC_SYSTEM_PROCESS_H_
#define APPLEMUSIC_SYSTEM_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ProcessLimits {
  // Wall-clock time from the start until the child is killed.
  std::chrono::milliseconds timeLimit{10000};
  // Bytes kept of each output. One byte more ends the run at once.
  size_t maxStandardOutput = size_t{64} << 20;
  size_t maxStandardError = size_t{64} << 10;
  // After the child has exited, how long output still held open by others
  // is read before the pipes are closed.
  std::chrono::milliseconds drainAfterExit{100};
  // The child's exit is seen through a descriptor (a process descriptor on
  // Linux, a kqueue where there is kqueue); without one (off here, an older
  // kernel, the portable path on Linux) it is checked every few milliseconds.
  bool watchExitThroughDescriptor = true;
};

struct ProcessRun {
  enum class Ending {
    kExited,          // exitStatus holds the child's exit status
    kSignaled,        // signal holds the signal that ended the child
    kTimedOut,        // the time limit passed; the group was killed
    kOutputTooLarge,  // an output passed its cap; the group was killed
    kNotStarted,      // spawnError holds the errno of the failed start
  };
  Ending ending = Ending::kNotStarted;
  int exitStatus = 0;
  int signal = 0;
  int spawnError = 0;
  bool standardOutputTooLarge = false;  // kOutputTooLarge: standard output, else standard error
  std::string standardOutput;  // at most maxStandardOutput bytes
  std::string standardError;   // at most maxStandardError bytes
};

// Runs argv[0] (an absolute path; no PATH search) with `argv` and this
// process's environment, in `workingDirectory`. A file that cannot be
// executed (missing, no execute permission, no "#!" line and not a binary,
// an interpreter that does not exist) ends as kNotStarted: it is never
// handed to a shell instead. REQUIRES: argv is not empty.
ProcessRun runProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                      const ProcessLimits& limits);

// A run taken in steps, for a caller that will not wait for the whole of
// it: started at once, followed for as long as the caller chooses at each
// step, and its outcome taken when it is over. runProcess is one of these
// followed to its end. Everything above holds, with one difference: between
// steps nobody reads the child's output, so once it has filled a pipe
// (64 KiB) the child waits until the next step, and a time limit that
// passes between steps is seen at the next one. Its group is killed and the
// child reaped by finish() or, at the latest, when the object goes. One
// thread at a time.
class RunningProcess {
 public:
  // Starts argv as runProcess does. A start that failed is over at once.
  RunningProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                 const ProcessLimits& limits);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Reads what the child wrote and watches for its end until the run is
  // over (it exited and its output was read, or a limit ended it) or
  // `until` has come; a time in the past only takes what is there. Returns
  // whether the run is over.
  bool continueUntil(std::chrono::steady_clock::time_point until);
  bool over() const;

  // The run's outcome; one not over yet ends as kTimedOut. Its group is
  // killed and the child reaped. Call once.
  ProcessRun finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The command line that runs the compiled script at `scriptPath`: the file
// itself, or on macOS, unless it begins with "#!", `osascript` -ss with it.
std::vector<std::string> scriptCommandLine(const std::string& scriptPath,
                                           const std::string& osascript = "/usr/bin/osascript");

// Whether `path` names a script that scriptCommandLine can run: a regular
// file (after symbolic links) that this process may execute (on macOS: may
// read, unless it begins with "#!").
bool isRunnableScriptFile(const std::string& path);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_PROCESS_H_
