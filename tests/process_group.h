// The processes of one process group, read from /proc, for tests that kill
// a group and check that nothing of it is left.
#ifndef APPLEMUSIC_TESTS_PROCESS_GROUP_H_
#define APPLEMUSIC_TESTS_PROCESS_GROUP_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProcessEntry {
  pid_t pid;
  char state;  // 'Z' for a zombie: ended, not yet reaped
  pid_t parent;
};

// Every process, zombies included, whose process group is `group`.
inline std::vector<ProcessEntry> processesInGroup(pid_t group) {
  std::vector<ProcessEntry> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    // One line; getline, unlike a stream iterator, does not throw when the
    // process is gone before the read.
    std::string stat;
    std::getline(in, stat);
    // "PID (COMMAND) STATE PPID PGRP ...": the command may hold anything.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long parent = 0;
    long pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group)
      found.push_back({static_cast<pid_t>(pid), state, static_cast<pid_t>(parent)});
  }
  ::closedir(proc);
  return found;
}

#endif  // APPLEMUSIC_TESTS_PROCESS_GROUP_H_
