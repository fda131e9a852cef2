#include "scripts/script_source_compiler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "scripts/compiled_script_stamp.h"
#include "system/process.h"
#include "system/path_component.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompiledSuffix = ".scpt";
constexpr std::string_view kSourceSuffix = ".applescript";
// What the hidden temporary name holds between the script's name and its
// suffix; the process id follows.
constexpr std::string_view kCompilingMark = ".compiling-";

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

// Takes the exclusive lock on `fd` if no one holds it. A descriptor that
// cannot be locked at all (a file system without locks) counts as locked:
// two compiles then race, and the later rename wins with a whole script.
bool lockIfFree(int fd) {
  if (fd < 0) return true;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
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

// A compile under way: its process, the lock on its source, and what its
// end needs.
struct ScriptSourceCompiler::Compile {
  std::string relativePath;
  std::string compiledPath;
  std::string sourceName;
  std::string temporary;
  std::optional<std::string> stamp;
  platform::ProcessLimits limits;
  std::unique_ptr<Descriptor> lock;
  std::unique_ptr<platform::RunningProcess> process;
};

ScriptSourceCompiler::ScriptSourceCompiler(ScriptTools tools, ScriptCompileSettings settings,
                                           Log log)
    : tools_(std::move(tools)), settings_(std::move(settings)), log_(std::move(log)) {}

ScriptSourceCompiler::~ScriptSourceCompiler() {
  if (!running_) return;
  running_->process.reset();  // killed with its group, and reaped
  ::unlink(running_->temporary.c_str());
}

std::chrono::steady_clock::time_point ScriptSourceCompiler::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

ScriptSourceCompiler::Prepared ScriptSourceCompiler::prepare(const std::string& folder,
                                                             const std::string& relativePath) {
  std::optional<std::string> sourceRelative = scriptSourcePath(relativePath);
  if (!sourceRelative) return {};
  const std::string sourcePath = platform::appendingPathComponent(folder, *sourceRelative);
  std::optional<AppleScript> source = AppleScript::initWithSourceURL(sourcePath);
  if (!source) return {};

  if (auto failed = failures_.find(relativePath); failed != failures_.end()) {
    if (now() - failed->second.at < settings_.retryDelay)
      return {std::nullopt, failed->second.error};
    failures_.erase(failed);
  }
  enqueue(folder, relativePath, true);
  advance();
  return {std::move(source), std::nullopt};
}

void ScriptSourceCompiler::compileAhead(const std::string& folder,
                                        const std::vector<std::string>& relativePaths) {
  for (const std::string& relativePath : relativePaths) enqueue(folder, relativePath, false);
  advance();
}

void ScriptSourceCompiler::enqueue(const std::string& folder, const std::string& relativePath,
                                   bool first) {
  if (running_ && running_->relativePath == relativePath) return;
  const std::pair<std::string, std::string> entry{folder, relativePath};
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it != entry) continue;
    if (!first) return;
    queue_.erase(it);
    break;
  }
  if (first) {
    queue_.push_front(entry);
  } else {
    queue_.push_back(entry);
  }
}

bool ScriptSourceCompiler::advance() {
  for (;;) {
    if (running_) {
      if (!running_->process->continueUntil(std::chrono::steady_clock::now())) return true;
      std::unique_ptr<Compile> ended = std::move(running_);
      complete(*ended);
    }
    if (queue_.empty()) return false;
    auto [folder, relativePath] = queue_.front();
    queue_.pop_front();
    start(folder, relativePath);
  }
}

bool ScriptSourceCompiler::start(const std::string& folder, const std::string& relativePath) {
  std::optional<std::string> sourceRelative = scriptSourcePath(relativePath);
  if (!sourceRelative) return false;
  const std::string compiledPath = platform::appendingPathComponent(folder, relativePath);
  const std::string sourcePath = platform::appendingPathComponent(folder, *sourceRelative);
  if (!AppleScript::initWithSourceURL(sourcePath)) return false;
  const CompiledScriptStanding standing = checkCompiledScript(compiledPath);
  if (standing == CompiledScriptStanding::kStale && log_)
    log_(staleCompiledScriptLogLine(relativePath));
  if (standing == CompiledScriptStanding::kUsersOwn || standing == CompiledScriptStanding::kCurrent)
    return false;
  if (auto failed = failures_.find(relativePath);
      failed != failures_.end() && now() - failed->second.at < settings_.retryDelay) {
    return false;
  }

  auto compile = std::make_unique<Compile>();
  compile->lock = std::make_unique<Descriptor>(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  // Another process compiles it: its runs use the source until that is done.
  if (!lockIfFree(compile->lock->get())) return false;
  // Another process may have compiled it since it was queued.
  if (exists(compiledPath)) return false;

  const fs::path compiled(compiledPath);
  const std::string name = compiled.stem().string();
  compile->temporary =
      (compiled.parent_path() /
       ("." + name + std::string(kCompilingMark) + std::to_string(::getpid()) + ".scpt"))
          .string();
  removeLeftovers(compiled.parent_path(), name);
  // Whether the directory can be written, found by writing it: a file the
  // compiler then makes again under the same name.
  int probe = ::open(compile->temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (probe < 0) {
    if (!notWritableLogged_ && log_) log_(kScriptsNotWritableLogLine);
    notWritableLogged_ = true;
    return false;
  }
  ::close(probe);
  ::unlink(compile->temporary.c_str());

  compile->relativePath = relativePath;
  compile->compiledPath = compiledPath;
  compile->sourceName = fs::path(sourcePath).filename().string();
  // The source's hash before the compile reads it: a source changed during
  // the compile leaves a stamp that no longer matches, and so a stale script.
  compile->stamp = sourceStampOf(sourcePath);
  compile->limits.timeLimit = settings_.timeLimit;
  compile->process = std::make_unique<platform::RunningProcess>(
      std::vector<std::string>{tools_.osacompile, "-o", compile->temporary, sourcePath}, folder,
      compile->limits);
  running_ = std::move(compile);
  return true;
}

void ScriptSourceCompiler::complete(Compile& compile) {
  const std::string compiler = fs::path(tools_.osacompile).filename().string();
  ScriptRunResult run = scriptRunOutcome(compile.process->finish(), compiler, compile.limits);
  const char* temporary = compile.temporary.c_str();
  if (run.error) {
    ::unlink(temporary);
    fail(compile.relativePath, *run.error);
    return;
  }
  const bool flushed = flushWholeFile(compile.temporary);
  // The stamp goes first: a script is never in place without it. One that
  // cannot be written leaves the script unstamped, to run as it is.
  if (flushed && compile.stamp && !writeSourceStamp(compile.compiledPath, *compile.stamp) && log_)
    log_(compile.relativePath + ": its source's stamp could not be written");
  if (!flushed || ::rename(temporary, compile.compiledPath.c_str()) != 0) {
    const std::string why = flushed ? std::string(": ") + std::strerror(errno) : std::string();
    ::unlink(temporary);
    fail(compile.relativePath,
         ScriptErrorInfo::withNumber(
             kCompileLeftNoScriptErrorNumber,
             compiler + " left no script for " + compile.sourceName + why));
    return;
  }
  if (log_) log_(compile.relativePath + " compiled from " + compile.sourceName);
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
