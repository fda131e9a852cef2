// The running executable's absolute path, from the operating system.
#ifndef APPLEMUSIC_PLATFORM_EXECUTABLE_PATH_H_
#define APPLEMUSIC_PLATFORM_EXECUTABLE_PATH_H_

#include <optional>
#include <string>

namespace platform {

// Absent when the system cannot tell (on Linux: /proc/self/exe unreadable).
std::optional<std::string> executablePath();

}  // namespace platform

#endif  // APPLEMUSIC_PLATFORM_EXECUTABLE_PATH_H_
