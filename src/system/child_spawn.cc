/*
 * Translates a ChildSpawn into the file actions, attributes and null-ended arrays that posix_spawn
 * takes, and ends and collects such children later. File actions run in the child in the order
 * they were added, so that order matters here. A failed start comes back in SpawnedChild::error,
 * with pid left at -1.
 */
#include "system/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace platform {
namespace {

// The result points into `strings`, which must outlive it and stay unchanged. Two strings give
// three entries, the last being the null that ends the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void addOutput(posix_spawn_file_actions_t* actions, int fd, int target) {
  if (fd < 0) {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions, fd, target);
  }
}

}  // namespace

SpawnedChild spawnChild(const ChildSpawn& spawn) {
  SpawnedChild child;
  if (spawn.argv.empty()) {
    child.error = EINVAL;
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spawn.standardInput < 0) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, spawn.standardInput, 0);
  }
  addOutput(&actions, spawn.standardOutput, 1);
  addOutput(&actions, spawn.standardError, 2);
  // Asio opens sockets without close-on-exec; none may live on in the
  // child, or closing one here would not end its connection. (macOS has no
  // closefrom action, but a flag that closes all but the actions' own.)
  short flags = 0;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Has to follow the actions above: closing from 3 up any earlier would close the descriptors
  // they duplicate.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (!spawn.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spawn.workingDirectory.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spawn.ownGroupDefaultSignals) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so these are reset
    // explicitly.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // With 0 the child's own pid becomes the group's id, which killGroupAndReap can then take as
    // `group`.
    posix_spawnattr_setpgroup(&attr, spawn.group);
    flags |= POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv = spawn.argv;
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<std::string> env;
  std::vector<char*> envPtrs;
  if (spawn.environment) {
    env = *spawn.environment;
    envPtrs = pointers(env);
  }
  char** envp = spawn.environment ? envPtrs.data() : environ;
  pid_t pid = -1;
  // Both calls return the error number directly instead of setting errno.
  int rc = spawn.searchPath
               ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envp)
               : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvPtrs.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.error = rc;
    return child;
  }
  child.pid = pid;
  return child;
}

void killGroupAndReap(pid_t group, std::initializer_list<pid_t> children) {
  // The check matters because kill with 0 would signal the caller's own group. Killing comes
  // first, as the waits below block until each child has ended.
  if (group > 0) ::kill(-group, SIGKILL);
  for (pid_t child : children) {
    if (child <= 0) continue;
    // Only an interrupted wait is repeated; another failure, such as a child already collected,
    // ends the loop.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace platform
