/*
 * Starts the plugin binary as a child process, collects its standard error on a reader thread, and
 * reaps it, and also builds a throwaway plugin folder holding a copy of the binary. The collected
 * text and the closed flag are shared with the reader under the mutex, and the condition variable
 * announces changes to them. The process id and exit status are used without that lock, outside
 * the reader. Both classes clean up in their destructors.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "system/child_spawn.h"

std::string PluginProcess::defaultBinary() {
  // PLUGIN_BINARY names another build of the plugin (a packaged one) to test
  // in place of the one built beside the tests.
  const char* other = std::getenv("PLUGIN_BINARY");
  return other && *other ? other : PLUGIN_BINARY;
}

PluginProcess::PluginProcess(std::vector<std::string> args, std::string binary, Wrapper wrapper) {
  int fds[2];
  // Close-on-exec keeps other children from inheriting the pipe ends; an inherited write end would
  // delay end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return;

  // PLUGIN_WRAPPER (words split at spaces, e.g. "valgrind --error-exitcode=99")
  // runs the binary under a tool; the tool is looked up in PATH.
  std::vector<std::string> all;
  const char* tool = wrapper == Wrapper::kFromEnvironment ? std::getenv("PLUGIN_WRAPPER") : nullptr;
  if (tool && *tool) {
    wrapped_ = true;
    std::string words = tool;
    // Runs of spaces yield no empty words, and quotes are not interpreted: "a  b" gives "a" and
    // "b".
    for (size_t at = 0; at < words.size();) {
      size_t end = words.find(' ', at);
      if (end == std::string::npos) end = words.size();
      if (end > at) all.push_back(words.substr(at, end - at));
      at = end + 1;
    }
  }
  all.push_back(binary);
  all.insert(all.end(), args.begin(), args.end());
  platform::ChildSpawn spawn;
  spawn.argv = std::move(all);
  spawn.searchPath = true;  // a wrapper tool is found in PATH
  spawn.standardError = fds[1];
  platform::SpawnedChild child = platform::spawnChild(spawn);
  // The parent must drop its write end, or the reader would never see end of file after the child
  // exits.
  close(fds[1]);
  if (child.pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = child.pid;
  reader_ = std::thread([this, fd = fds[0]] { readStderr(fd); });
}

PluginProcess::~PluginProcess() {
  // A wrapper tool (Valgrind) writes its report only when the process ends
  // by a signal it can catch.
  if (pid_ > 0 && wrapped_ && running()) {
    kill(SIGTERM);
    waitForExit(Timeout(30'000));
  }
  if (pid_ > 0 && running()) {
    kill(SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  {
    // Set only after the child is reaped; the reader notices it at its next pass, even if a
    // surviving descendant still holds the pipe open.
    std::lock_guard<std::mutex> lock(mu_);
    stderrClosed_ = true;  // also tells the reader to stop
  }
  if (reader_.joinable()) reader_.join();
}

void PluginProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stderrClosed_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets a silent pipe's reader recheck the stop flag, so the destructor's join
    // cannot hang.
    int ready = poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      stderrClosed_ = true;
    } else {
      stderr_.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
}

std::optional<int> PluginProcess::waitForExit(Timeout timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as the shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock<std::mutex> lock(mu_);
  // The exit can be seen before the last output is read, so this waits for end of file, but at
  // most 2 s in case a descendant keeps the pipe open.
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stderrClosed_; });
  return status_;
}

bool PluginProcess::running() {
  if (pid_ <= 0 || status_) return false;
  // A zero timeout makes a single check, which also reaps an ended child and stores its status.
  return !waitForExit(Timeout(0));
}

void PluginProcess::kill(int signal) {
  // Once reaped, the process id may belong to another process, so no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::string PluginProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

std::vector<std::string> PluginProcess::stderrLines() const {
  std::string text = stderrText();
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, a final newline adds none, and an
  // unfinished last line counts.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool PluginProcess::waitForStderr(std::string_view needle, Timeout timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Searches everything collected so far, so text that arrived before the call matches at once.
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

TempPluginFolder::TempPluginFolder(std::string name, std::string binary) {
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/applemusic-test-XXXXXX";
  if (!mkdtemp(pattern.data())) return;
  // Set only once the directory exists, so the destructor removes nothing after a failed mkdtemp.
  root_ = pattern;
  folder_ = root_ + "/" + name;
  fs::create_directories(folder_ + "/bin");
  binary_ = folder_ + "/bin/" + fs::path(binary).filename().string();
  fs::copy_file(binary, binary_, fs::copy_options::overwrite_existing);
  fs::permissions(binary_, fs::perms::owner_all, fs::perm_options::add);
}

TempPluginFolder::~TempPluginFolder() {
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}
