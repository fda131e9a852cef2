/*
 * Takes the figure, already in bytes, from one libproc call.
 */
#include "system/resident_set.h"

#include <libproc.h>
#include <sys/proc_info.h>

namespace platform {

std::optional<uint64_t> residentSetBytes(pid_t pid) {
  struct proc_taskinfo info;
  int got = ::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info);
  // Anything but a full structure is a failure, so `info` is not read unfilled.
  if (got != static_cast<int>(sizeof info)) return std::nullopt;
  return info.pti_resident_size;
}

}  // namespace platform
