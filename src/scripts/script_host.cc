/*
 * Starts the script host with a pipe each way, and a watchdog shell in its process group. A caller
 * sends a request and then awaits the reply by its number; bytes read but not yet used stay in
 * buffered_ between calls. retire() lets the host finish, while the destructor kills the group at
 * once.
 */
#include "scripts/script_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/child_spawn.h"

namespace {

// A pipe whose ends are closed in every child that is not handed one.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// Setting the descriptor to -1 makes a second close do nothing, so the destructor can follow
// retire().
void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  // The fraction is padded to three digits: 1050 ms gives "1.050", where "1.50" would be a longer
  // time.
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(d.count() / 1000),
                static_cast<long long>(d.count() % 1000));
  return text;
}

}  // namespace

std::unique_ptr<ScriptHost> ScriptHost::start(const Options& options, int* error) {
  *error = 0;
  int toHost[2], fromHost[2], toWatchdog[2];
  if (!makePipe(toHost)) {
    *error = errno;
    return nullptr;
  }
  if (!makePipe(fromHost)) {
    *error = errno;
    ::close(toHost[0]);
    ::close(toHost[1]);
    return nullptr;
  }
  // From here the object owns this side's pipe ends, so a failed spawn closes them through the
  // destructor.
  std::unique_ptr<ScriptHost> host(new ScriptHost);
  host->input_ = toHost[1];
  host->output_ = fromHost[0];

  platform::ChildSpawn spawn;
  spawn.argv = options.argv;
  spawn.workingDirectory = options.workingDirectory;
  spawn.standardInput = toHost[0];
  spawn.standardOutput = fromHost[1];
  spawn.standardError = STDERR_FILENO;
  spawn.ownGroupDefaultSignals = true;
  // The child's ends are closed here after the spawn; with the writing end still open in this
  // process, await would never see the host's output end.
  platform::SpawnedChild child = platform::spawnChild(spawn);
  ::close(toHost[0]);
  ::close(fromHost[1]);
  if (child.pid < 0) {
    *error = child.error;
    return nullptr;
  }
  host->pid_ = child.pid;

  if (makePipe(toWatchdog)) {
    platform::ChildSpawn watchdog;
    // The read returns when the pipe's other end closes, even with no line sent. Signal target 0
    // means the shell's own group, so the kill takes the host and the shell itself.
    watchdog.argv = {"/bin/sh", "-c",
                     "read _; sleep " + seconds(options.watchdogDelay) + "; kill -9 0"};
    watchdog.standardInput = toWatchdog[0];
    watchdog.ownGroupDefaultSignals = true;
    // Joining the host's group is what makes that kill reach the host.
    watchdog.group = child.pid;
    platform::SpawnedChild started = platform::spawnChild(watchdog);
    ::close(toWatchdog[0]);
    host->watchdogPipe_ = toWatchdog[1];
    host->watchdog_ = started.pid;
  }
  return host;
}

ScriptHost::~ScriptHost() { killGroup(); }

void ScriptHost::killGroup() {
  closeFd(&input_);
  closeFd(&output_);
  closeFd(&watchdogPipe_);
  platform::killGroupAndReap(pid_, {pid_, watchdog_});
  pid_ = watchdog_ = -1;
}

// A pipe may take only part of the request, so the rest is written in further turns. After false,
// the host may already have read a part.
bool ScriptHost::send(const std::string& request) {
  size_t written = 0;
  while (written < request.size()) {
    if (input_ < 0) return false;
    ssize_t n = ::write(input_, request.data() + written, request.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

ScriptHost::Reply ScriptHost::await(uint64_t seq, std::chrono::steady_clock::time_point deadline,
                                    size_t maxBodyBytes) {
  Reply reply;
  char chunk[65536];
  for (;;) {
    // The buffer is tried before any wait, so a reply that has already been read is returned even
    // when the deadline has passed.
    ScriptHostFrame frame = readScriptHostFrame(buffered_, seq, maxBodyBytes);
    if (frame.status == ScriptHostFrame::Status::kComplete) {
      // Only this frame is removed; bytes after it wait for the next call.
      buffered_.erase(0, frame.size);
      reply.status = Reply::Status::kReply;
      reply.body = std::move(frame.body);
      return reply;
    }
    if (frame.status == ScriptHostFrame::Status::kBad) {
      reply.why = frame.why;
      return reply;
    }
    if (output_ < 0) {
      reply.why = "the host is gone";
      return reply;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit, so a passed deadline becomes 0, a single look.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    struct pollfd p = {output_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      reply.status = Reply::Status::kTimedOut;
      return reply;
    }
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the host closed its output; anything still buffered is then a reply cut
    // short.
    if (n <= 0) {
      reply.why = buffered_.empty() ? "the host ended" : "the host ended in the middle of a reply";
      return reply;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

// The output stays open, so the reply of the run in progress can still be awaited, while send now
// returns false.
void ScriptHost::retire() {
  closeFd(&input_);
  closeFd(&watchdogPipe_);
}
