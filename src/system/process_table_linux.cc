#include "system/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr int kMaxGenerations = 64;

std::optional<std::string> readProcFile(pid_t pid, const char* name) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  // /proc's files tell no size: read until the end, at most a page.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

class SystemProcessTable : public ProcessTable {
 public:
  std::optional<std::string> nameOf(pid_t pid) const override {
    std::optional<std::string> comm = readProcFile(pid, "comm");
    if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
  }
  std::optional<pid_t> parentOf(pid_t pid) const override {
    // "PID (COMM) STATE PPID ...": the name may hold spaces and ')', so
    // the fields are counted from the last ')'.
    std::optional<std::string> stat = readProcFile(pid, "stat");
    if (!stat) return std::nullopt;
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
    const char* fields = stat->c_str() + close + 2;  // the state's letter
    if (*fields == '\0' || fields[1] != ' ') return std::nullopt;
    return static_cast<pid_t>(std::strtol(fields + 2, nullptr, 10));
  }
};

}  // namespace

const ProcessTable& systemProcessTable() {
  static const SystemProcessTable table;
  return table;
}

bool isSelfOrDescendant(const ProcessTable& table, pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  for (int i = 0; i < kMaxGenerations && pid > 0; ++i) {
    if (pid == ancestor) return true;
    std::optional<pid_t> parent = table.parentOf(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace platform
