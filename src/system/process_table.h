// ProcessTable: what the plugin may learn of other processes in its PID
// namespace: whether a process id names one, its name, its parent and its
// start time.
//
// The system's table reads /proc (a process's "comm" and "stat"); tests use
// a fake. A process that ends between two reads simply reads as absent. A
// process id may name another process once its own has ended; with the
// start time it names one process for good.
// Thread-safe (no state).
#ifndef APPLEMUSIC_SYSTEM_PROCESS_TABLE_H_
#define APPLEMUSIC_SYSTEM_PROCESS_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The process's short name (its "comm", at most 15 bytes); absent when
  // `pid` names no process in our namespace.
  virtual std::optional<std::string> nameOf(pid_t pid) const = 0;
  // Its parent's id; absent when `pid` names no process (0 for a process
  // whose parent lies outside our namespace).
  virtual std::optional<pid_t> parentOf(pid_t pid) const = 0;
  // When it started, in clock ticks after boot (field 22 of /proc/PID/stat);
  // absent when `pid` names no process.
  virtual std::optional<uint64_t> startTimeOf(pid_t pid) const = 0;
};

// The table of the system, through /proc. Static storage; never null.
const ProcessTable& systemProcessTable();

// Whether `pid` is `ancestor` or one of its descendants (at most 64
// generations apart).
bool isSelfOrDescendant(const ProcessTable& table, pid_t pid, pid_t ancestor);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_PROCESS_TABLE_H_
