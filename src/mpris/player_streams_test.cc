// PlayerStreams where there is no sound server: run as a user who is not
// root (libpulse never spawns a server for root anyway), with a runtime
// directory where a server could start and the client configuration asking
// for one to be started (Debian's asks only on some systems), a press must
// start no process and fall back.
#include "mpris/player_streams.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

// The processes of `uid` now.
std::set<pid_t> processesOf(uid_t uid) {
  std::set<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    struct stat st;
    if (pid > 0 && ::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) == 0 &&
        st.st_uid == uid) {
      found.insert(pid);
    }
  }
  ::closedir(proc);
  return found;
}

TEST(PlayerStreamsTest, NoServerStartsNoProcessAndFallsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  testimg::TempDir home;
  testimg::writeFile(home.file("client.conf"), "autospawn = yes\n");
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  std::set<pid_t> before = processesOf(kNobody);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody, where a user's server would be looked for and started.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(3);
    }
    ::unsetenv("PULSE_SERVER");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", home.file("client.conf").c_str(), 1);
    boost::asio::io_context io;
    bool fellBack = false;
    {
      PlayerStreams streams(io, PlayerStreamsOptions{});
      streams.press(StreamOwner{"org.mpris.MediaPlayer2.x", ::getpid(), "x"}, true,
                    [&] { fellBack = true; });
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!fellBack && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
      }
    }
    ::_exit(fellBack ? 0 : 4);
  }
  // Watched while the child runs and a moment after: a server started on
  // the user's behalf may come and go.
  int status = 0;
  std::set<pid_t> appeared;
  auto watchUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  std::chrono::steady_clock::time_point endedAt;
  while (std::chrono::steady_clock::now() < watchUntil) {
    if (!ended && ::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      endedAt = std::chrono::steady_clock::now();
    }
    if (ended && std::chrono::steady_clock::now() - endedAt > std::chrono::milliseconds(300)) break;
    for (pid_t pid : processesOf(kNobody)) {
      if (pid != child && !before.count(pid)) appeared.insert(pid);
    }
    usleep(2000);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody; 4: no fallback";
  EXPECT_TRUE(appeared.empty()) << appeared.size() << " new processes of nobody, the first "
                                << (appeared.empty() ? 0 : *appeared.begin());
}

}  // namespace
