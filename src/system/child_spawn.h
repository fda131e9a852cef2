// Starting a long-lived child process whose output the caller reads: the
// one spawner of the tools and the tests (the virtual deck's plugin, the
// tests' plugin processes). Script runs have their own, faster path in
// process.h.
//
// The child gets standard input, output and error as given (/dev/null by
// default), and no other descriptor of this process (sockets opened
// without close-on-exec included). Thread-safe; never throws.
#ifndef APPLEMUSIC_SYSTEM_CHILD_SPAWN_H_
#define APPLEMUSIC_SYSTEM_CHILD_SPAWN_H_

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildSpawn {
  // argv[0] is the program: a path, or with searchPath a name looked up in
  // PATH. REQUIRES: not empty.
  std::vector<std::string> argv;
  bool searchPath = false;
  // The whole environment as NAME=VALUE; absent: this process's.
  std::optional<std::vector<std::string>> environment;
  // Empty: this process's working directory.
  std::string workingDirectory;
  // Descriptors that become the child's standard input, output and error;
  // -1 is /dev/null. They stay open here.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // A process group of its own, so the whole group can be ended at once,
  // with no signal blocked and the usual ones at their default action,
  // whatever this process does with them.
  bool ownGroupDefaultSignals = false;
  // With ownGroupDefaultSignals: the group to join instead (a process
  // group of this process's children); 0 makes a new one.
  pid_t group = 0;
};

struct SpawnedChild {
  pid_t pid = -1;  // -1 when it could not be started
  int error = 0;   // the errno of a failed start
};

SpawnedChild spawnChild(const ChildSpawn& spawn);

// Sends SIGKILL to process group `group` (when > 0) and then waits for
// each of `children` (this process's, those that are > 0) to end.
void killGroupAndReap(pid_t group, std::initializer_list<pid_t> children);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_CHILD_SPAWN_H_
