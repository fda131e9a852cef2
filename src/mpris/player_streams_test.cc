// PlayerStreams where there is no sound server: run as a user who is not
// root (libpulse never spawns a server for root anyway), with a runtime
// directory where a server could start and the client configuration asking
// for one to be started (Debian's asks only on some systems), a press must
// start no process and fall back. While connecting keeps failing, the
// attempts are spaced out, against a real server and where libpulse cannot
// use the runtime directory.
#include "mpris/player_streams.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "private_sound_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// Whether process `pid` was started on behalf of the child whose home is
// `home` (a server started for it inherits its environment): other
// processes of nobody on the machine (another test run's, say) are not.
bool startedFor(pid_t pid, const std::string& home) {
  std::string environ = testimg::readFile("/proc/" + std::to_string(pid) + "/environ");
  return environ.find("HOME=" + home + '\0') != std::string::npos;
}

class FakeClock {
 public:
  Clock::time_point now() const { return now_; }
  void advance(Clock::duration d) { now_ += d; }
  std::function<Clock::time_point()> function() const {
    return [this] { return now_; };
  }

 private:
  Clock::time_point now_ = Clock::now();
};

// Volume presses for `owner` at the fake clock's time, each followed until
// it falls back or the streams are known; counts the fallbacks and those of
// them that came at once, inside the press.
class Presses {
 public:
  Presses(boost::asio::io_context& io, PlayerStreams& streams, const FakeClock& clock,
          StreamOwner owner)
      : owner(std::move(owner)), io_(io), streams_(streams), clock_(clock) {}
  StreamOwner owner;
  int fellBack = 0;
  int atOnce = 0;
  void press() {
    int before = fellBack;
    streams_.press(owner, false, [this] { ++fellBack; }, clock_.now());
    if (fellBack > before) {
      ++atOnce;
      return;
    }
    pumpUntil([&] { return fellBack > before || streams_.ready(); });
  }
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      io_.restart();
      io_.run_for(2ms);
    }
    return true;
  }

 private:
  boost::asio::io_context& io_;
  PlayerStreams& streams_;
  const FakeClock& clock_;
};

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
      if (pid != child && !before.count(pid) && startedFor(pid, home.path())) appeared.insert(pid);
    }
    usleep(2000);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become nobody; 4: no fallback";
  EXPECT_TRUE(appeared.empty()) << appeared.size() << " new processes of nobody, the first "
                                << (appeared.empty() ? 0 : *appeared.begin());
}

// The rhythm of connect attempts while connecting fails, on a fake clock:
// at each press for the first minute, then at most one each 30 s, the
// presses between falling back at once; the first success brings back an
// attempt at each press. Against a real server stopped and started again.
TEST(PlayerStreamsTest, AttemptsSpacedOutAfterAMinuteOfFailing) {
  PrivateSoundServer sound;
  ASSERT_TRUE(sound.ready());
  sound.stop();
  boost::asio::io_context io;
  FakeClock clock;
  PlayerStreamsOptions options;
  options.server = sound.address();
  options.reconnectInterval = 1h;  // no retries of the timer's here
  options.now = clock.function();
  PlayerStreams streams(io, options);
  Presses presses(io, streams, clock, StreamOwner{"org.mpris.MediaPlayer2.x", ::getpid(), ""});

  // A minute of failing, a press every 10 s: each makes an attempt.
  for (int i = 0; i < 6; ++i) {
    presses.press();
    clock.advance(10s);
  }
  EXPECT_EQ(streams.attempts(), 6);
  EXPECT_EQ(presses.fellBack, 6);
  // Then at most one attempt in 30 s; the presses between fall back at once.
  for (int i = 0; i < 100; ++i) {
    presses.press();
    clock.advance(600ms);
  }
  EXPECT_EQ(presses.fellBack, 106);
  EXPECT_GE(presses.atOnce, 97);
  EXPECT_LE(streams.attempts(), 6 + 3);
  // The server back: it is found at the next attempt, not before.
  sound.restart();
  ASSERT_TRUE(sound.ready());
  SoundStream own("own-audio");
  ASSERT_TRUE(sound.waitForStream("own-audio"));
  presses.owner.pid = own.process().pid();
  int attempts = streams.attempts();
  presses.press();
  EXPECT_EQ(streams.attempts(), attempts);
  EXPECT_EQ(presses.fellBack, 107);
  clock.advance(30s);
  presses.press();
  EXPECT_EQ(streams.attempts(), attempts + 1);
  ASSERT_TRUE(presses.pumpUntil([&] { return streams.ready(); }));
  ASSERT_TRUE(presses.pumpUntil([&] { return sound.stream("own-audio")->maxVolume() < 65536; }))
      << "the press that connected did not move the stream";
  EXPECT_EQ(presses.fellBack, 107);
  // Gone again: each press makes an attempt once more.
  sound.stop();
  ASSERT_TRUE(presses.pumpUntil([&] { return !streams.ready(); }));
  attempts = streams.attempts();
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    presses.press();
  }
  EXPECT_EQ(streams.attempts(), attempts + 3);
}

// The presses of UnusableRuntimeDirectoryWritesFewLines, in the process it
// starts: 7 in the first minute of failing, 100 in the next, on a fake
// clock, with a line of its own on standard error between; exits 0 when
// every press fell back.
[[noreturn]] void pressThroughTwoMinutes() {
  boost::asio::io_context io;
  FakeClock clock;
  PlayerStreamsOptions options;
  options.now = clock.function();
  int fellBack = 0;
  {
    PlayerStreams streams(io, options);
    Presses presses(io, streams, clock, StreamOwner{"org.mpris.MediaPlayer2.x", ::getpid(), "x"});
    for (int i = 0; i <= 6; ++i) {
      presses.press();
      clock.advance(10s);
    }
    std::fputs("--- failing for a minute\n", stderr);
    std::fflush(stderr);
    for (int i = 0; i < 100; ++i) {
      presses.press();
      clock.advance(600ms);
    }
    fellBack = presses.fellBack;
  }
  std::fputs("--- the next minute ends\n", stderr);
  std::fflush(stderr);
  ::_exit(fellBack == 107 ? 0 : 4);
}

constexpr const char* kPressesChild = "APPLEMUSIC_PLAYER_STREAMS_CHILD";

// Where libpulse cannot use the runtime directory it writes a line to
// standard error at each attempt ("Failed to create secure directory"):
// over 100 presses in the minute after a minute of failing, at most 3. The
// presses run in a fresh process of this test binary (libpulse refuses to
// work in a forked copy of a process that used it), as a user the
// directory shuts out, its standard error kept in a file.
TEST(PlayerStreamsTest, UnusableRuntimeDirectoryWritesFewLines) {
  if (std::getenv(kPressesChild)) pressThroughTwoMinutes();
  testimg::TempDir home;
  const std::string runtime = home.file("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  }
  const std::string errors = home.file("stderr");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // nobody may not reach the test binary where it was built (a checkout in
  // root's home): it runs a link, or a copy, inside the folder made for it.
  std::string exe = self;
  if (root) {
    exe = home.file("tests");
    std::error_code ec;
    std::filesystem::create_hard_link(self, exe, ec);
    if (ec) std::filesystem::copy_file(self, exe, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err < 0 || out < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(3);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(3);
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv(kPressesChild, "1", 1);
    std::string filter = "--gtest_filter=PlayerStreamsTest.UnusableRuntimeDirectoryWritesFewLines";
    char* const argv[] = {exe.data(), filter.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string text = testimg::readFile(errors);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: could not become nobody; 4: a press did not fall back; 5: no exec\n"
      << text;
  const std::string mark = "--- failing for a minute\n";
  size_t at = text.find(mark);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.substr(0, at).find("Failed to create secure directory"), std::string::npos)
      << "the directory did not shut libpulse out:\n"
      << text;
  std::string minute = text.substr(at + mark.size());
  minute = minute.substr(0, minute.find("--- the next minute ends"));
  EXPECT_LE(std::count(minute.begin(), minute.end(), '\n'), 3) << minute;
}

}  // namespace
