// The resident set of another process: how much of its memory is in RAM.
// From /proc/PID/statm on Linux, proc_pidinfo on macOS. Safe from any
// thread; never throws.
#ifndef APPLEMUSIC_SYSTEM_RESIDENT_SET_H_
#define APPLEMUSIC_SYSTEM_RESIDENT_SET_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

// Bytes of process `pid` that are resident; absent when it cannot be read
// (no such process, not ours to read).
std::optional<uint64_t> residentSetBytes(pid_t pid);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_RESIDENT_SET_H_
