// ScriptHost: one running script host process and the pipes to it.
//
// The host (plugin/macos/script_host.js under osascript) runs in a process
// group of its own, reads requests on its standard input and writes replies
// on its standard output (script_host_protocol.h); its standard error is
// this process's. Beside it, in its group, a watchdog (/bin/sh) waits on a
// pipe that only this process holds open: when this process dies, or
// closes the host's input (retire()), the watchdog gives the host
// `watchdogDelay` to finish the run in progress and then kills the whole
// group. So no host outlives the plugin by more than that, whatever ends
// the plugin. Destroying the object kills the group at once and reaps both
// processes. Main thread only; never throws.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_HOST_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_HOST_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "scripts/script_host_protocol.h"

class ScriptHost {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] an absolute path
    std::string workingDirectory;
    std::chrono::milliseconds watchdogDelay{10000};
  };

  // Starts the host; nullptr with `*error` set to the errno of the failed
  // start (ENOENT: no such program).
  static std::unique_ptr<ScriptHost> start(const Options& options, int* error);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  pid_t pid() const { return pid_; }

  // Writes a whole request; false when the host no longer reads.
  bool send(const std::string& request);

  struct Reply {
    enum class Status {
      kReply,     // `body` is the reply's body
      kTimedOut,  // no whole reply by the deadline (what came is kept)
      kFailed,    // the host ended or wrote something else: `why`
    };
    Status status = Status::kFailed;
    std::string body;
    std::string why;
  };
  // Waits until `deadline` for the reply numbered `seq`.
  Reply await(uint64_t seq, std::chrono::steady_clock::time_point deadline,
              size_t maxBodyBytes = kMaxScriptHostReplyBytes);

  // Closes the host's input (it exits after its current run) and starts the
  // watchdog's delay.
  void retire();

 private:
  ScriptHost() = default;
  void killGroup();

  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int input_ = -1;     // the host's standard input
  int output_ = -1;    // its standard output
  int watchdogPipe_ = -1;
  std::string buffered_;
};

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_HOST_H_
