#include "scripts/compiled_script_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "scripts/script_source_compiler.h"
#include "system/file_read.h"
#include "text/sha256.h"

namespace {

// Far more than any script's source; a larger file is no source of ours.
constexpr size_t kMaxSourceBytes = size_t{4} << 20;
// A stamp is 65 bytes; anything much larger is not one.
constexpr size_t kMaxStampBytes = 256;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool writeWhole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string sourceStampPath(const std::string& compiledPath) {
  return compiledPath + kSourceStampSuffix;
}

std::optional<std::string> sourceStampOf(const std::string& sourcePath) {
  std::optional<std::string> source = platform::readRegularFile(sourcePath, kMaxSourceBytes);
  if (!source) return std::nullopt;
  return sha256Hex(*source) + "\n";
}

bool writeSourceStamp(const std::string& compiledPath, const std::string& stamp) {
  const std::string path = sourceStampPath(compiledPath);
  const std::string temporary = path + ".writing-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = writeWhole(fd, stamp);
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

CompiledScriptStanding checkCompiledScript(const std::string& compiledPath) {
  if (!exists(compiledPath)) return CompiledScriptStanding::kAbsent;
  const std::string stampPath = sourceStampPath(compiledPath);
  if (!exists(stampPath)) return CompiledScriptStanding::kUsersOwn;
  std::optional<std::string> source = scriptSourcePath(compiledPath);
  std::optional<std::string> current = source ? sourceStampOf(*source) : std::nullopt;
  // With no source left there is nothing to compile instead: the script
  // that is there is the best there is.
  if (!current) return CompiledScriptStanding::kCurrent;
  if (platform::readRegularFile(stampPath, kMaxStampBytes) == current)
    return CompiledScriptStanding::kCurrent;
  // The script first: a removal cut short by a crash leaves at most a stamp
  // with no script, which the next compile writes over.
  ::unlink(compiledPath.c_str());
  ::unlink(stampPath.c_str());
  return CompiledScriptStanding::kStale;
}

std::string staleCompiledScriptLogLine(const std::string& relativePath) {
  const std::string source =
      std::filesystem::path(scriptSourcePath(relativePath).value_or(relativePath))
          .filename()
          .string();
  return relativePath + " was compiled from an earlier " + source +
         ": it is removed and compiled again";
}
