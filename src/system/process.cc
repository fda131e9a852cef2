#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
// The spawn and the exit watch: vfork and a process descriptor on Linux;
// posix_spawn and, where the system has kqueue, its process filter
// everywhere else, and on Linux too when built with
// APPLEMUSIC_PORTABLE_PROCESS (the tests then run the code a Mac runs).
#if defined(__linux__) && !defined(APPLEMUSIC_PORTABLE_PROCESS)
#define APPLEMUSIC_LINUX_PROCESS 1
#include <sys/syscall.h>
#endif
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#define APPLEMUSIC_KQUEUE_EXIT_WATCH 1
#include <sys/event.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Where no process descriptor reports the child's exit, it is checked this
// often while its output is being read.
constexpr std::chrono::milliseconds kExitCheckInterval{5};

// Bytes read from a pipe at a time: the default pipe capacity.
constexpr size_t kReadChunk = 64 * 1024;

// Outputs up to this size grow as strings do.
constexpr size_t kGrowToCapAfter = 1 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    // close is not retried on EINTR: on Linux the descriptor is gone anyway.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Moves `fd` above standard error. The child's dup2 onto 1 and 2 must make
// a new descriptor: dup2 of a descriptor onto itself keeps close-on-exec.
int aboveStandardError(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A pipe with close-on-exec on both ends, so that no other child started
// meanwhile, by any thread, inherits it. Both ends block: the read end is
// read only when poll says it is readable.
bool makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int fds[2];
#if defined(APPLEMUSIC_LINUX_PROCESS)
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(aboveStandardError(fds[0]));
  writeEnd.reset(aboveStandardError(fds[1]));
  return readEnd.valid() && writeEnd.valid();
}

bool hasExited(pid_t pid);

// A descriptor that becomes readable when `pid` exits, or -1 where the
// system has none: a process descriptor on Linux, a kqueue watching the
// process where there is kqueue. It is opened after the spawn; the child
// cannot be reaped in between, so the pid still names it.
int openProcessDescriptor(pid_t pid, bool wanted) {
  if (!wanted) return -1;
#if defined(APPLEMUSIC_LINUX_PROCESS) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#elif defined(APPLEMUSIC_KQUEUE_EXIT_WATCH)
  // A kqueue is not inherited by a child; close-on-exec is set all the same.
  int queue = ::kqueue();
  if (queue < 0) return -1;
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  int rc;
  do {
    rc = ::kevent(queue, &change, 1, nullptr, 0, nullptr);
  } while (rc < 0 && errno == EINTR);
  // A child that exited before it was watched may be refused (ESRCH) or
  // never reported: either way it is a zombie already, which the periodic
  // check sees at once.
  if (rc != 0 || hasExited(pid)) {
    ::close(queue);
    return -1;
  }
  return queue;
#else
  (void)pid;
  (void)wanted;
  return -1;
#endif
}

#if defined(APPLEMUSIC_LINUX_PROCESS)

// Starts the child with vfork: no copy of this process's page tables and no
// stack to map for the child, which runs on ours until its exec while this
// thread waits. The child therefore makes only raw system calls, on memory
// prepared here, with every signal blocked, so that no handler of ours runs
// in it. Returns 0 or the errno of the failed start (a failed exec too; a
// file without "#!" is never retried through /bin/sh).
int spawnChild(const std::vector<std::string>& argv, const std::string& workingDirectory, int outFd,
               int errFd, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const char* path = argv[0].c_str();
  const char* directory = workingDirectory.c_str();

  // The kernel's own sigaction record: glibc's wrapper refuses the two
  // signals it keeps for itself, which must be reset too (an ignored signal
  // stays ignored across exec).
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  };
  const KernelSigaction defaultAction{SIG_DFL, 0, nullptr, 0};
  const uint64_t allSignals = ~uint64_t{0};
  const uint64_t noSignals = 0;
  uint64_t previousMask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &allSignals, &previousMask, sizeof(uint64_t));

  volatile int childError = 0;
  const pid_t child = ::vfork();
  if (child == 0) {
    auto fail = [&childError]() {
      childError = errno;
      ::_exit(127);
    };
    for (int sig = 1; sig <= 64; ++sig) {
      ::syscall(SYS_rt_sigaction, sig, &defaultAction, nullptr, sizeof(uint64_t));
    }
    if (::setpgid(0, 0) != 0) fail();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || (null != 0 && ::dup2(null, 0) != 0)) fail();
    if (::dup2(outFd, 1) != 1 || ::dup2(errFd, 2) != 2) fail();
    if (::chdir(directory) != 0) fail();
    // Descriptors opened without close-on-exec (Asio's sockets among them)
    // must not reach the script or anything it leaves behind.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof(uint64_t));
    ::execve(path, args.data(), environ);
    fail();
  }
  const int vforkError = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previousMask, nullptr, sizeof(uint64_t));
  if (child < 0) return vforkError;
  if (childError != 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return childError;
  }
  *pid = child;
  return 0;
}

#else

// Starts the child. Returns 0 or the errno of the failed start, which
// posix_spawn reports for a failed exec too.
int spawnChild(const std::vector<std::string>& argv, const std::string& workingDirectory, int outFd,
               int errFd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Descriptors opened without close-on-exec (Asio's sockets among them)
  // must not reach the script or anything it leaves behind.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // Every signal the child can have a disposition for back to its default:
  // an ignored one would stay ignored across the exec.
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  sigdelset(&allSignals, SIGKILL);
  sigdelset(&allSignals, SIGSTOP);
#if defined(__GLIBC__)
  // glibc keeps two signals (32 and 33) for itself: sigfillset leaves them
  // out, and its posix_spawn then sets them to be ignored in the child. In
  // the set as it stands they are reset like the rest (bits 31 and 32 of the
  // first words; sigaddset refuses them).
  static_assert(sizeof(allSignals.__val[0]) == 8 || sizeof(allSignals.__val[0]) == 4);
  if constexpr (sizeof(allSignals.__val[0]) == 8) {
    allSignals.__val[0] |= uint64_t{3} << 31;
  } else {
    allSignals.__val[0] |= uint32_t{1} << 31;
    allSignals.__val[1] |= 1;
  }
#endif
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &allSignals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    rc = posix_spawn(pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

#endif

// Whether the child has exited, without reaping it: while it is a zombie
// its pid, and so its process group id, cannot be reused, which keeps
// killing the group safe.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped by the system (SIGCHLD ignored)
  }
}

void killGroup(pid_t pgid) { ::kill(-pgid, SIGKILL); }

int millisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// One output pipe and the bytes kept of it.
struct OutputPipe {
  FileDescriptor fd;
  std::string* bytes;
  size_t cap;
  bool tooLarge = false;

  // A large output gets its whole cap at once. Doubling would at some point
  // copy a buffer of nearly the cap into one of twice that, holding both;
  // reserved memory that is not yet written is not resident. Without the
  // memory for it, the output grows as usual.
  void growToCap() {
    try {
      bytes->reserve(cap);
    } catch (const std::bad_alloc&) {
    }
  }

  // Reads what is there, once: poll said the pipe is readable, so the read
  // does not block. Returns false once the output passed its cap.
  bool readAvailable(char* buffer) {
    ssize_t n;
    do {
      n = ::read(fd.get(), buffer, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {  // end of output, or an error that ends it
      fd.reset();
      return true;
    }
    if (static_cast<size_t>(n) > cap - bytes->size()) {
      tooLarge = true;
      return false;
    }
    if (bytes->size() + static_cast<size_t>(n) > kGrowToCapAfter && bytes->capacity() < cap) {
      growToCap();
    }
    bytes->append(buffer, static_cast<size_t>(n));
    return true;
  }
};

}  // namespace

// The run's state between steps; runProcess keeps one on its stack.
struct RunningProcess::State {
  State(const std::vector<std::string>& argv, const std::string& workingDirectory,
        const ProcessLimits& runLimits);
  bool continueUntil(Clock::time_point until);
  ProcessRun finish();

  ProcessLimits limits;
  ProcessRun run;
  OutputPipe out{FileDescriptor(), &run.standardOutput, limits.maxStandardOutput};
  OutputPipe err{FileDescriptor(), &run.standardError, limits.maxStandardError};
  pid_t pid = -1;
  FileDescriptor exitWatch;
  Clock::time_point deadline;
  bool exited = false;
  Clock::time_point drainUntil;
  std::optional<ProcessRun::Ending> forcedEnding;
  bool over = false;
  bool finished = false;
};

RunningProcess::State::State(const std::vector<std::string>& argv,
                             const std::string& workingDirectory, const ProcessLimits& runLimits)
    : limits(runLimits) {
  const Clock::time_point start = Clock::now();
  deadline = start + limits.timeLimit;
  FileDescriptor outWrite;
  FileDescriptor errWrite;
  if (!makePipe(out.fd, outWrite) || !makePipe(err.fd, errWrite)) {
    run.spawnError = errno;
    over = true;
    return;
  }
  int rc = spawnChild(argv, workingDirectory, outWrite.get(), errWrite.get(), &pid);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    run.spawnError = rc;
    pid = -1;
    over = true;
    return;
  }
  exitWatch.reset(openProcessDescriptor(pid, limits.watchExitThroughDescriptor));
}

bool RunningProcess::State::continueUntil(Clock::time_point until) {
  char buffer[kReadChunk];  // on the stack: a run costs no allocation for it
  // A step whose time has come still reads what is there: it stops once a
  // look finds nothing more.
  bool lookAgain = true;
  while (!over) {
    const Clock::time_point now = Clock::now();
    if (!exited && now >= deadline) {
      forcedEnding = ProcessRun::Ending::kTimedOut;
      over = true;
      break;
    }
    if (exited && ((!out.fd.valid() && !err.fd.valid()) || now >= drainUntil)) {
      over = true;
      break;
    }
    if (now >= until && !lookAgain) break;

    pollfd fds[3];
    nfds_t count = 0;
    OutputPipe* pipes[2] = {nullptr, nullptr};
    for (OutputPipe* pipe : {&out, &err}) {
      if (!pipe->fd.valid()) continue;
      pipes[count] = pipe;
      fds[count++] = pollfd{pipe->fd.get(), POLLIN, 0};
    }
    const nfds_t watchIndex = count;
    if (!exited && exitWatch.valid()) fds[count++] = pollfd{exitWatch.get(), POLLIN, 0};
    int timeout = millisecondsUntil(std::min(exited ? drainUntil : deadline, until));
    if (!exited && !exitWatch.valid()) {
      timeout = std::min(timeout, static_cast<int>(kExitCheckInterval.count()));
    }
    int ready = ::poll(fds, count, timeout);
    lookAgain = ready > 0;
    if (ready < 0) {
      // EINTR: nothing was read, but the periodic check of the exit below
      // still runs: signals that come faster than its interval would
      // otherwise hide the exit until the time limit. Anything else
      // (ENOMEM) is waited out; the time limit still bounds the run.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    }
    for (nfds_t i = 0; i < watchIndex; ++i) {
      if (fds[i].revents == 0) continue;
      if (!pipes[i]->readAvailable(buffer))
        forcedEnding = ProcessRun::Ending::kOutputTooLarge;
    }
    if (forcedEnding) {
      over = true;
      break;
    }
    bool watchFired = watchIndex < count && fds[watchIndex].revents != 0;
    if (watchFired && (fds[watchIndex].revents & (POLLNVAL | POLLERR)) != 0) {
      // A watch the system cannot poll: the periodic check takes over.
      exitWatch.reset();
      watchFired = false;
    }
    if (!exited && (watchFired || !exitWatch.valid()) && hasExited(pid)) {
      exited = true;
      // Whatever the script left behind in its group dies with it; what it
      // wrote before is still in the pipes and is read below.
      killGroup(pid);
      drainUntil = Clock::now() + limits.drainAfterExit;
    }
  }
  return over;
}

ProcessRun RunningProcess::State::finish() {
  if (finished) return {};
  finished = true;
  if (pid < 0) return std::move(run);  // never started
  // A run given up before it was over ends as one out of time.
  if (!over && !exited) forcedEnding = ProcessRun::Ending::kTimedOut;
  // Once the child has exited, the group was killed above: nothing in it
  // can have started since, as a fork fails with SIGKILL pending.
  if (!exited) killGroup(pid);
  out.fd.reset();
  err.fd.reset();
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);

  run.standardOutputTooLarge = out.tooLarge;
  if (forcedEnding) {
    run.ending = *forcedEnding;
  } else if (reaped == pid && WIFSIGNALED(status)) {
    run.ending = ProcessRun::Ending::kSignaled;
    run.signal = WTERMSIG(status);
  } else {
    run.ending = ProcessRun::Ending::kExited;
    // A child the system reaped itself (SIGCHLD ignored) left no status.
    run.exitStatus = reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return std::move(run);
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv,
                               const std::string& workingDirectory, const ProcessLimits& limits)
    : state_(std::make_unique<State>(argv, workingDirectory, limits)) {}

RunningProcess::~RunningProcess() {
  if (state_) state_->finish();
}

bool RunningProcess::continueUntil(std::chrono::steady_clock::time_point until) {
  return state_->continueUntil(until);
}

bool RunningProcess::over() const { return state_->over; }

ProcessRun RunningProcess::finish() { return state_->finish(); }

ProcessRun runProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                      const ProcessLimits& limits) {
  RunningProcess::State running(argv, workingDirectory, limits);
  running.continueUntil(Clock::time_point::max());
  return running.finish();
}

namespace {

// Whether the file at `path` begins with "#!": an executable script that
// names its own interpreter.
[[maybe_unused]] bool hasInterpreterLine(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  char head[2];
  ssize_t n;
  do {
    n = ::read(fd.get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

std::vector<std::string> scriptCommandLine(const std::string& scriptPath,
                                           const std::string& osascript) {
#if defined(__APPLE__)
  // Compiled scripts run under the platform's own runner; -ss prints the
  // result in source form, the notation parseScriptResult reads. A file
  // with a "#!" line (the simulated player's scripts) runs as it says.
  if (!hasInterpreterLine(scriptPath)) return {osascript, "-ss", scriptPath};
#else
  (void)osascript;
#endif
  // Elsewhere a script is an executable file whose "#!" line names its
  // interpreter, printing its result in that same notation.
  return {scriptPath};
}

bool isRunnableScriptFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
#if defined(__APPLE__)
  // osascript reads a compiled script; it carries no execute bit.
  if (!hasInterpreterLine(path)) return ::access(path.c_str(), R_OK) == 0;
#endif
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace platform
