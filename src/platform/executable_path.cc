#include "platform/executable_path.h"

#include <unistd.h>

#include <vector>

namespace platform {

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

}  // namespace platform
