// The running system's product version, as macOS reports it.
#ifndef APPLEMUSIC_SYSTEM_OS_PRODUCT_VERSION_H_
#define APPLEMUSIC_SYSTEM_OS_PRODUCT_VERSION_H_

#include <optional>

namespace platform {

// The major number of macOS's product version ("14" of "14.6.1"), read from
// sysctl's "kern.osproductversion"; absent when it cannot be read, and on
// every other system. Thread-safe; never throws.
std::optional<int> macosMajorVersion();

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_OS_PRODUCT_VERSION_H_
