/*
 * Starts child processes with their output on two pipes, hands that output on line by line and
 * reports the exit once. Two independent events have to meet: the reaper delivers the wait status,
 * and both pipes reach their end. Whichever comes last leads to finish(), with a timer standing in
 * for pipes that stay open. Callbacks hold a weak pointer to the object's alive flag, because a
 * handler may destroy the object while reads or timers are still pending. The last functions work
 * from /proc and kill whatever children remain at shutdown.
 */
#include "plugin_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "system/child_spawn.h"

extern char** environ;

namespace deck {
namespace asio = boost::asio;

std::string describeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = strsignal(sig);
    return "killed by signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
  }
  return "ended with wait status " + std::to_string(waitStatus);
}

ChildReaper::ChildReaper(asio::io_context& io) : signals_(io, SIGCHLD) { arm(); }

// One async_wait covers one delivery, so the handler arms the next wait itself. cancel() completes
// the wait with an error, which ends the chain.
void ChildReaper::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    reapNow();
    arm();
  });
}

void ChildReaper::watch(pid_t pid, std::function<void(int)> onExit) {
  watched_[pid] = std::move(onExit);
  // The child may have ended before anyone watched it.
  reapNow();
}

// Several exits may arrive as a single SIGCHLD, so this loops until waitpid has nothing more to
// give (0) or no child exists (-1). The entry leaves the map before its callback runs, because the
// callback may call watch(), which changes the map and enters this function again.
void ChildReaper::reapNow() {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto it = watched_.find(pid);
    if (it == watched_.end()) continue;
    auto onExit = std::move(it->second);
    watched_.erase(it);
    if (onExit) onExit(status);
  }
}

void ChildReaper::cancel() { signals_.cancel(); }

// One of the child's output pipes, read line by line.
struct ChildProcess::Pipe {
  Pipe(asio::io_context& io, int fd) : stream(io, fd) {}
  asio::posix::stream_descriptor stream;
  std::array<char, 4096> buffer;
  std::string partial;
  bool done = false;  // end of file seen
};

namespace {

// Longest line passed on; a longer run of bytes is cut into lines this long.
constexpr size_t kMaxLine = 8192;

// The comparison includes the "=", so an override named PATH drops "PATH=/bin" but keeps
// "PATH_INFO=x".
std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(asio::io_context& io, ChildReaper& reaper,
                                                  const SpawnOptions& options, LineHandler onLine,
                                                  ExitHandler onExit, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program given";
    return nullptr;
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }

  platform::ChildSpawn spawn;
  spawn.argv = options.argv;
  spawn.environment = mergedEnvironment(options.environment);
  spawn.workingDirectory = options.workingDirectory;
  spawn.searchPath = options.searchPath;
  spawn.standardOutput = out[1];
  spawn.standardError = err[1];
  spawn.ownGroupDefaultSignals = true;
  platform::SpawnedChild spawned = platform::spawnChild(spawn);
  const pid_t pid = spawned.pid;
  // The deck must give up its own copies of the write ends; while it held them, the reads would
  // never see end of file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    *error = "cannot start " + options.argv[0] + ": " + strerror(spawned.error);
    close(out[0]);
    close(err[0]);
    return nullptr;
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess(io, pid, out[0], err[0]));
  child->onLine_ = std::move(onLine);
  child->onExit_ = std::move(onExit);
  child->startReading(*child->out_, false);
  child->startReading(*child->err_, true);
  std::weak_ptr<bool> alive = child->alive_;
  ChildProcess* raw = child.get();
  // If the child has already ended, exited() runs inside this call. The reads complete only from
  // the io_context, so neither pipe is done yet and the drain timer is armed; the exit handler
  // therefore cannot run before spawn returns.
  reaper.watch(pid, [alive, raw](int status) {
    if (alive.lock()) raw->exited(status);
  });
  return child;
}

ChildProcess::ChildProcess(asio::io_context& io, pid_t pid, int outFd, int errFd)
    : pid_(pid),
      out_(std::make_unique<Pipe>(io, outFd)),
      err_(std::make_unique<Pipe>(io, errFd)),
      killTimer_(io),
      drainTimer_(io) {}

ChildProcess::~ChildProcess() {
  *alive_ = false;
  // Dropping the flag comes before closing the streams: the aborted reads and timer waits still
  // call their handlers later, and those must find the pointer expired before they touch this
  // object.
  alive_.reset();
  killTimer_.cancel();
  drainTimer_.cancel();
  boost::system::error_code ignored;
  out_->stream.close(ignored);
  err_->stream.close(ignored);
  // Never leave a process behind: a child still running when its owner
  // goes away is ended with its group (the reaper collects it).
  if (running_) kill(-pid_, SIGKILL);
}

// Each read appends to `partial` and passes on the complete lines: "ab\ncd" yields "ab" and keeps
// "cd" for the next read. `alive` is checked again after every onLine_ call, since that handler
// may destroy this object and `pipe` with it.
void ChildProcess::startReading(Pipe& pipe, bool isError) {
  std::weak_ptr<bool> alive = alive_;
  pipe.stream.async_read_some(
      asio::buffer(pipe.buffer),
      [this, alive, &pipe, isError](const boost::system::error_code& ec, size_t n) {
        if (!alive.lock()) return;
        pipe.partial.append(pipe.buffer.data(), n);
        size_t start = 0;
        for (;;) {
          size_t nl = pipe.partial.find('\n', start);
          if (nl == std::string::npos) break;
          std::string line = pipe.partial.substr(start, nl - start);
          start = nl + 1;
          if (onLine_) onLine_(line, isError);
          if (!alive.lock()) return;
        }
        pipe.partial.erase(0, start);
        // With full 4096-byte reads and no newline the rest grows to 4096, 8192, then 12288. Only
        // the last exceeds the limit, so 8192 bytes go out and 4096 stay.
        while (pipe.partial.size() > kMaxLine) {
          if (onLine_) onLine_(pipe.partial.substr(0, kMaxLine), isError);
          if (!alive.lock()) return;
          pipe.partial.erase(0, kMaxLine);
        }
        if (ec) {  // end of file or error: pass on what is left
          if (!pipe.partial.empty() && onLine_) onLine_(pipe.partial, isError);
          if (!alive.lock()) return;
          pipe.partial.clear();
          pipe.done = true;
          // While the child still runs, the end of both pipes is only noted here, and exited()
          // finishes later.
          if (!running_ && out_->done && err_->done) finish();
          return;
        }
        startReading(pipe, isError);
      });
}

void ChildProcess::exited(int waitStatus) {
  running_ = false;
  waitStatus_ = waitStatus;
  killTimer_.cancel();
  if (out_->done && err_->done) return finish();
  // A descendant may still hold the pipes open; do not wait for it long.
  drainTimer_.expires_after(std::chrono::milliseconds(500));
  std::weak_ptr<bool> alive = alive_;
  drainTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (!ec && alive.lock()) finish();
  });
}

void ChildProcess::finish() {
  // Reached a second time when the drain timer has already finished the child and a descendant
  // closes the pipes afterwards.
  if (finished_) return;
  finished_ = true;
  drainTimer_.cancel();
  // Moved into a local so that the function object outlives this ChildProcess if the handler
  // destroys it.
  ExitHandler onExit = std::move(onExit_);
  if (onExit) onExit(*waitStatus_);  // may destroy this
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (!running_) {
    kill(-pid_, SIGKILL);  // stragglers left in the group
    return;
  }
  kill(-pid_, SIGTERM);
  killTimer_.expires_after(grace);
  std::weak_ptr<bool> alive = alive_;
  killTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || !alive.lock()) return;
    // exited() cancels the timer, but an expiry already queued still arrives without an error,
    // hence the second look at running_.
    if (running_) kill(-pid_, SIGKILL);
  });
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // One line; getline, unlike a stream iterator, does not throw when the
  // process is gone before the read.
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return true;
  // The command name may itself contain ")", so the last one is taken. In "42 (my app) Z 7" the
  // state letter stands two characters after it.
  size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<pid_t> childPids() {
  std::vector<pid_t> out;
  pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Entries that are not wholly a positive number, such as "self", are not processes.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    // One line; getline, unlike a stream iterator, does not throw when the
    // process is gone before the read.
    std::string text;
    std::getline(stat, text);
    // Fields after the command name, which is in parentheses and may hold
    // spaces: state, ppid, ...
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // Zombies still name their parent, so they are listed too; endAllDescendants tells them apart
    // with processGone.
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

int endAllDescendants() {
  int ended = 0;
  pid_t ownGroup = getpgrp();
  // Each round may hand the deck the orphans of the children it ended.
  for (int round = 0; round < 10; ++round) {
    std::vector<pid_t> children = childPids();
    if (children.empty()) break;
    std::vector<bool> wasRunning;
    // Recorded before any signal is sent, because a killed child would look like one that had
    // ended by itself.
    for (pid_t pid : children) wasRunning.push_back(!processGone(pid));
    for (pid_t pid : children) {
      pid_t group = getpgid(pid);
      // A child that shares the deck's own group is killed by pid alone; signalling that group
      // would end the deck too.
      if (group > 0 && group != ownGroup) kill(-group, SIGKILL);
      kill(pid, SIGKILL);
    }
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      // This wait takes the status itself, so handlers registered with ChildReaper do not hear of
      // these exits.
      if (waitpid(children[i], &status, 0) == children[i] && wasRunning[i]) ++ended;
    }
  }
  return ended;
}

}  // namespace deck
