#include "scripts/script_source_compiler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "scripts/compiled_script_stamp.h"
#include "system/path_component.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompiledSuffix = ".scpt";
constexpr std::string_view kSourceSuffix = ".applescript";
// What the hidden temporary name holds between the script's name and its
// suffix; the process id follows.
constexpr std::string_view kCompilingMark = ".compiling-";

// How often a run waiting for another process's compile looks again, and
// how much longer than a compile it waits.
constexpr std::chrono::milliseconds kLockPollInterval{10};
constexpr std::chrono::milliseconds kLockWaitMargin{5000};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An open descriptor, closed (and so unlocked) when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the exclusive lock on `fd`, waiting up to `wait`. A descriptor that
// cannot be locked at all (a file system without locks) counts as locked:
// two compiles then race, and the later rename wins with a whole script.
bool lockWithin(int fd, std::chrono::milliseconds wait) {
  if (fd < 0) return true;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

// Removes what compiles of `name` killed before they ended left behind. Only
// called with the source's lock held, so no other compile is writing one.
void removeLeftovers(const fs::path& directory, const std::string& name) {
  const std::string prefix = "." + name + std::string(kCompilingMark);
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > prefix.size() + kCompiledSuffix.size() && file.rfind(prefix, 0) == 0 &&
        file.compare(file.size() - kCompiledSuffix.size(), kCompiledSuffix.size(),
                     kCompiledSuffix) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Flushes the file at `path` to disk; false when it is missing or empty.
bool flushWholeFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return false;
  }
  ::fsync(fd.get());
  return true;
}

}  // namespace

std::optional<std::string> scriptSourcePath(const std::string& compiledPath) {
  if (compiledPath.size() <= kCompiledSuffix.size() ||
      compiledPath.compare(compiledPath.size() - kCompiledSuffix.size(), kCompiledSuffix.size(),
                           kCompiledSuffix) != 0) {
    return std::nullopt;
  }
  return compiledPath.substr(0, compiledPath.size() - kCompiledSuffix.size()) +
         std::string(kSourceSuffix);
}

ScriptSourceCompiler::ScriptSourceCompiler(ScriptTools tools, ScriptCompileSettings settings,
                                           Log log)
    : tools_(std::move(tools)), settings_(std::move(settings)), log_(std::move(log)) {}

std::chrono::steady_clock::time_point ScriptSourceCompiler::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

ScriptSourceCompiler::Prepared ScriptSourceCompiler::prepare(const std::string& folder,
                                                             const std::string& relativePath) {
  std::optional<std::string> sourceRelative = scriptSourcePath(relativePath);
  if (!sourceRelative) return {};
  const std::string compiledPath = platform::appendingPathComponent(folder, relativePath);
  const std::string sourcePath = platform::appendingPathComponent(folder, *sourceRelative);
  if (!AppleScript::initWithSourceURL(sourcePath)) return {};

  if (auto failed = failures_.find(relativePath); failed != failures_.end()) {
    if (now() - failed->second.at < settings_.retryDelay)
      return {std::nullopt, failed->second.error};
    failures_.erase(failed);
  }
  return compile(folder, relativePath, compiledPath, sourcePath);
}

ScriptSourceCompiler::Prepared ScriptSourceCompiler::compile(const std::string& folder,
                                                             const std::string& relativePath,
                                                             const std::string& compiledPath,
                                                             const std::string& sourcePath) {
  const fs::path compiled(compiledPath);
  const std::string name = compiled.stem().string();
  const std::string sourceName = fs::path(sourcePath).filename().string();

  Descriptor lock(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!lockWithin(lock.get(), settings_.timeLimit + kLockWaitMargin)) {
    return fail(relativePath,
                ScriptErrorInfo::withNumber(
                    kScriptTimedOutErrorNumber,
                    sourceName + ": another process's compile of it did not end in time"));
  }
  // Another process may have compiled it while this one waited.
  if (exists(compiledPath)) return {AppleScript::initWithContentsOfURL(compiledPath), std::nullopt};

  const std::string temporary =
      (compiled.parent_path() /
       ("." + name + std::string(kCompilingMark) + std::to_string(::getpid()) + ".scpt"))
          .string();
  removeLeftovers(compiled.parent_path(), name);
  // Whether the directory can be written, found by writing it: a file the
  // compiler then makes again under the same name.
  int probe = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (probe < 0) {
    if (!notWritableLogged_ && log_) log_(kScriptsNotWritableLogLine);
    notWritableLogged_ = true;
    return {AppleScript::initWithSourceURL(sourcePath), std::nullopt};
  }
  ::close(probe);
  ::unlink(temporary.c_str());

  // The source's hash before the compile reads it: a source changed during
  // the compile leaves a stamp that no longer matches, and so a stale script.
  const std::optional<std::string> stamp = sourceStampOf(sourcePath);
  platform::ProcessLimits limits;
  limits.timeLimit = settings_.timeLimit;
  const std::string compiler = fs::path(tools_.osacompile).filename().string();
  ScriptRunResult run =
      runAsScript({tools_.osacompile, "-o", temporary, sourcePath}, compiler, folder, limits);
  if (run.error) {
    ::unlink(temporary.c_str());
    return fail(relativePath, *run.error);
  }
  const bool flushed = flushWholeFile(temporary);
  // The stamp goes first: a script is never in place without it. One that
  // cannot be written leaves the script unstamped, to run as it is.
  if (flushed && stamp && !writeSourceStamp(compiledPath, *stamp) && log_)
    log_(relativePath + ": its source's stamp could not be written");
  if (!flushed || ::rename(temporary.c_str(), compiledPath.c_str()) != 0) {
    const std::string why = flushed ? std::string(": ") + std::strerror(errno) : std::string();
    ::unlink(temporary.c_str());
    return fail(relativePath,
                ScriptErrorInfo::withNumber(kCompileLeftNoScriptErrorNumber,
                                            compiler + " left no script for " + sourceName + why));
  }
  if (log_) log_(relativePath + " compiled from " + sourceName);
  return {AppleScript::initWithContentsOfURL(compiledPath), std::nullopt};
}

ScriptSourceCompiler::Prepared ScriptSourceCompiler::fail(const std::string& relativePath,
                                                          ScriptErrorInfo error) {
  if (log_) {
    std::optional<std::string> source = scriptSourcePath(relativePath);
    log_(source.value_or(relativePath) + " could not be compiled: " + error.description());
  }
  failures_[relativePath] = Failure{now(), error};
  return {std::nullopt, std::move(error)};
}
