// Where the running executable lies, from the operating system.
#ifndef APPLEMUSIC_SYSTEM_EXECUTABLE_PATH_H_
#define APPLEMUSIC_SYSTEM_EXECUTABLE_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The absolute path with every symbolic link resolved: /proc/self/exe on
// Linux, _NSGetExecutablePath and realpath on macOS. Absent when the system
// cannot tell.
std::optional<std::string> executablePath();

// The path the process was started with: its first argument when that names
// a path (holds a "/"), made absolute against the working directory, with
// symbolic links left as they are, so a linked folder keeps the name it was
// reached by. Absent when the first argument is a bare name (found through
// PATH), empty, or cannot be read (on Linux it is read from
// /proc/self/cmdline, on macOS from _NSGetArgv; elsewhere it is always
// absent).
std::optional<std::string> launchPath();

// The same from a first argument the caller holds (main's argv[0]), which
// spares the system read; the working directory is read only when the
// argument is relative.
std::optional<std::string> launchPath(std::string_view firstArgument);

// The same for a given first argument and working directory; "." components
// are dropped, ".." ones kept. Absent for a bare name or an empty argument.
std::optional<std::string> launchPathFrom(std::string_view argument, std::string_view workingDirectory);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_EXECUTABLE_PATH_H_
