#include "system/executable_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>
#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace platform {
namespace {

// The first argument the process was started with, as the system keeps it.
std::optional<std::string> firstArgument() {
#if defined(__linux__)
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The first argument ends at its NUL; a path longer than PATH_MAX cannot
  // name a file anyway.
  std::string first;
  char buf[4096];
  bool ended = false;
  while (!ended && first.size() < 8 * sizeof buf) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') {
        ended = true;
        break;
      }
      first += buf[i];
    }
  }
  ::close(fd);
  if (!ended) return std::nullopt;
  return first;
#elif defined(__APPLE__)
  char** argv = *_NSGetArgv();
  if (argv == nullptr || argv[0] == nullptr) return std::nullopt;
  return std::string(argv[0]);
#else
  return std::nullopt;
#endif
}

}  // namespace

#if defined(__linux__)

std::optional<std::string> executablePath() {
  // readlink does not say whether it truncated, so grow until it fits.
  for (size_t size = 256; size <= (1u << 20); size *= 4) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      if (path.empty() || path[0] != '/') return std::nullopt;
      return path;
    }
  }
  return std::nullopt;
}

#elif defined(__APPLE__)

std::optional<std::string> executablePath() {
  // The path the executable was started by, which may hold symbolic links
  // and "..": realpath makes it the file's own, as /proc/self/exe is.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // sets the size the path needs
  std::vector<char> buf(size + 1);
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr || resolved[0] != '/') return std::nullopt;
  return std::string(resolved);
}

#else

std::optional<std::string> executablePath() { return std::nullopt; }

#endif

std::optional<std::string> launchPathFrom(std::string_view argument,
                                          std::string_view workingDirectory) {
  if (argument.empty() || argument.find('/') == std::string_view::npos) return std::nullopt;
  std::string joined;
  if (argument.front() != '/') {
    if (workingDirectory.empty() || workingDirectory.front() != '/') return std::nullopt;
    joined = workingDirectory;
    joined += '/';
  }
  joined += argument;
  // Empty and "." components go; nothing else is touched.
  std::string path;
  for (size_t begin = 0; begin < joined.size();) {
    size_t end = joined.find('/', begin);
    if (end == std::string::npos) end = joined.size();
    std::string_view part = std::string_view(joined).substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      path += '/';
      path += part;
    }
    begin = end + 1;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> launchPath(std::string_view firstArgument) {
  if (!firstArgument.empty() && firstArgument.front() == '/') return launchPathFrom(firstArgument, "");
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return std::nullopt;
    cwd.resize(cwd.size() * 4);
  }
  return launchPathFrom(firstArgument, cwd.data());
}

std::optional<std::string> launchPath() {
  std::optional<std::string> first = firstArgument();
  if (!first) return std::nullopt;
  return launchPath(*first);
}

}  // namespace platform
