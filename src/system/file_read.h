// Reading a small file whole.
#ifndef APPLEMUSIC_SYSTEM_FILE_READ_H_
#define APPLEMUSIC_SYSTEM_FILE_READ_H_

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The bytes of the regular file at `path` (symbolic links followed); absent
// when it cannot be opened or read, is no regular file, or holds more than
// `maxBytes` bytes (checked before anything is allocated).
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_FILE_READ_H_
