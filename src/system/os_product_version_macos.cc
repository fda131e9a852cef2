/*
 * Asks sysctl for the version string and keeps the number before its first dot.
 */
#include "system/os_product_version.h"

#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstdlib>

namespace platform {

std::optional<int> macosMajorVersion() {
  char version[64] = {};
  // The last byte stays zero, so strtol finds a terminator.
  size_t size = sizeof version - 1;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) return std::nullopt;
  char* end = nullptr;
  long major = std::strtol(version, &end, 10);
  if (end == version || major <= 0 || major > 1000) return std::nullopt;
  return static_cast<int>(major);
}

}  // namespace platform
