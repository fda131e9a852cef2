#include "system/os_product_version.h"

namespace platform {

// Linux is no macOS: there is no version of it to read.
std::optional<int> macosMajorVersion() { return std::nullopt; }

}  // namespace platform
