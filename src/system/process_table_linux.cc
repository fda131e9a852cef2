/*
 * Answers each question by reading one file under /proc afresh, keeping nothing between calls. The
 * name comes from "comm", while the parent and the start time are cut out of "stat" by a shared
 * field splitter and parsed as decimal numbers. A failed open or read, or a field that is not
 * there, becomes an absent value. The descendant check sees processes through the table it is
 * handed, so it works the same on a fake one.
 */
#include "system/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

// Bounds the walk up the parents, which would not end on a table whose links form a loop.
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
    // The kernel ends "comm" with a newline, which would spoil comparisons with a plain name.
    if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
  }
  std::optional<pid_t> parentOf(pid_t pid) const override {
    std::optional<std::string> field = statField(pid, 4);
    if (!field) return std::nullopt;
    return static_cast<pid_t>(std::strtol(field->c_str(), nullptr, 10));
  }
  std::optional<uint64_t> startTimeOf(pid_t pid) const override {
    std::optional<std::string> field = statField(pid, 22);
    if (!field) return std::nullopt;
    return std::strtoull(field->c_str(), nullptr, 10);
  }

 private:
  // Field `n` (from 1) of "PID (COMM) STATE PPID ...", n >= 3: the name may
  // hold spaces and ')', so the fields are counted from the last ')'.
  static std::optional<std::string> statField(pid_t pid, int n) {
    std::optional<std::string> stat = readProcFile(pid, "stat");
    if (!stat) return std::nullopt;
    size_t at = stat->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    // Each turn moves `at` to the space before the next field. In "7 (a) b) S 1 ..." with n = 4,
    // the search starts at the last ')', stops before "S" (field 3), then before "1" (field 4).
    for (int field = 2; field < n; ++field) {
      at = stat->find(' ', at + 1);
      if (at == std::string::npos) return std::nullopt;
    }
    size_t end = stat->find_first_of(" \n", at + 1);
    if (end == std::string::npos) end = stat->size();
    if (end == at + 1) return std::nullopt;
    return stat->substr(at + 1, end - at - 1);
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
    // A parent of 0 passes this test and ends the loop through its condition instead.
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace platform
