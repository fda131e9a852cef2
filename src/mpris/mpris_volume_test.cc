// Volume presses on the players' own streams, against a real sound server
// (pulseaudio with a null sink) and real players on a private bus: mpv
// playing to the server, the tests' player whose stream comes from a child
// process and never follows its MPRIS Volume (the browser case), a player
// with no stream, a stream matched by name. Volumes are read back through
// the server (pactl), never from the runner.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "mpris_fixture.h"
#include "mpris_test_player.h"
#include "mpv_player.h"
#include "private_sound_server.h"
#include "scripts/music_scripts.h"
#include "stream_player.h"

namespace {

using namespace std::chrono_literals;

constexpr long kNorm = 65536;
constexpr long kStep = 6554;

// A slow way to the server: a socket that takes one connection, starts
// passing bytes to the real server only after `delay`, and passes the
// server's bytes back `latency` late. Bytes only: clients using it must not
// use shared memory, whose descriptors would go along the socket.
class SlowSoundServerPath {
 public:
  SlowSoundServerPath(const std::string& path, const std::string& serverSocket,
                      std::chrono::milliseconds delay, std::chrono::milliseconds latency = {})
      : path_(path) {
    listener_ = unixSocket(path, true);
    thread_ = std::thread([this, serverSocket, delay, latency] {
      pollfd p{listener_, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 20) == 0) {
      }
      if (stop_) return;
      int client = ::accept(listener_, nullptr, nullptr);
      auto until = std::chrono::steady_clock::now() + delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      int server = unixSocket(serverSocket, false);
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> late;
      char buffer[65536];
      while (!stop_) {
        while (!late.empty() && late.front().first <= std::chrono::steady_clock::now()) {
          const std::string& bytes = late.front().second;
          if (::write(client, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            stop_ = true;
          late.pop_front();
        }
        if (::poll(fds, 2, 1) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          if (n <= 0) {
            stop_ = true;
          } else if (i == 1) {
            late.emplace_back(std::chrono::steady_clock::now() + latency, std::string(buffer, n));
          } else if (::write(server, buffer, static_cast<size_t>(n)) != n) {
            stop_ = true;
          }
        }
      }
      ::close(client);
      ::close(server);
    });
  }
  ~SlowSoundServerPath() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  static int unixSocket(const std::string& path, bool listen) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if (listen) {
      ::bind(fd, a, sizeof addr);
      ::listen(fd, 4);
    } else {
      ::connect(fd, a, sizeof addr);
    }
    return fd;
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MprisVolumeTest : public MprisFixture {
 protected:
  void SetUp() override {
    MprisFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sound.ready());
    options.streamVolume = true;
    options.soundServer = sound.address();
    options.reconnectInterval = 300ms;
    options.log = [this](const std::string& line) { logged.push_back(line); };
    // No shared memory with the server, so a SlowSoundServerPath can
    // stand between (this process's connections, and its children's).
    testimg::writeFile(sound.directory() + "/client.conf", "enable-shm = no\n");
    ::setenv("PULSE_CLIENTCONFIG", (sound.directory() + "/client.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("PULSE_CLIENTCONFIG"); }
  void press(bool up) {
    std::optional<ScriptRunResult> run =
        runner->runPluginScript(up ? kScriptVolumeUp : kScriptVolumeDown);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->error);
  }
  // Pumps the loop until the stream named `name` stands at `volume` on
  // every channel (false if it never does).
  bool streamReaches(const std::string& name, long volume) {
    return pumpUntil([&] {
      std::optional<SinkInput> in = sound.stream(name);
      if (!in || in->volumes.empty()) return false;
      for (long v : in->volumes) {
        if (v != volume) return false;
      }
      return true;
    });
  }
  long volumeOf(const std::string& name) {
    std::optional<SinkInput> in = sound.stream(name);
    return in ? in->maxVolume() : -1;
  }
  bool loggedWith(const std::string& part) const {
    for (const std::string& line : logged) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until the chosen player has been seen, and its streams are there.
  void startWith(const std::vector<std::string>& streams) {
    startRunner();
    ASSERT_TRUE(launched());
    for (const std::string& name : streams) ASSERT_TRUE(sound.waitForStream(name)) << name;
  }

  PrivateSoundServer sound;
  std::vector<std::string> logged;
};

// The browser case, its sound from a child process: the stream moves, the
// player's MPRIS Volume (which it would take and report) stays; ten quick
// presses, the first of them connecting, give ten steps, though the
// server's answers come 30 ms late, so its reports of earlier steps come
// between later presses.
TEST_F(MprisVolumeTest, ChildStreamMovesByEveryPressAndMprisVolumeStays) {
  SlowSoundServerPath slow(sound.directory() + "/slow", sound.directory() + "/native", 0ms, 30ms);
  options.soundServer = "unix:" + sound.directory() + "/slow";
  StreamPlayer player("browser", {"browser-audio"});
  ASSERT_TRUE(player.started());
  startWith({"browser-audio"});
  // 7 down and 3 up, one every 10 ms: a lost or doubled press shows.
  for (int i = 0; i < 10; ++i) {
    press(i >= 7);
    pumpFor(10ms);
  }
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - 4 * kStep)) << volumeOf("browser-audio");
  pumpFor(300ms);  // nothing more arrives
  EXPECT_EQ(volumeOf("browser-audio"), kNorm - 4 * kStep);
  // Connected now: 4 down, 3 up, 3 down, each press before the server's
  // report of the one before.
  for (int i = 0; i < 10; ++i) {
    press(i >= 4 && i < 7);
    pumpFor(10ms);
  }
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - 8 * kStep)) << volumeOf("browser-audio");
  pumpFor(300ms);
  EXPECT_EQ(volumeOf("browser-audio"), kNorm - 8 * kStep);
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.5);
  EXPECT_TRUE(loggedWith("Volume of org.mpris.MediaPlayer2.browser: 1 stream of process " +
                         std::to_string(player.pid())));
  EXPECT_TRUE(events.failures.empty());
}

// mpv playing to the server beside another player with a stream: only the
// chosen one's stream moves.
TEST_F(MprisVolumeTest, OnlyTheChosenPlayersStreamMoves) {
  MpvPlayer mpv(1, "pulse");
  ASSERT_TRUE(mpv.started());
  StreamPlayer other("other", {"other-audio"});
  ASSERT_TRUE(other.started());
  options.preferredPlayers = {"mpv"};
  startRunner();
  ASSERT_TRUE(
      pumpUntil([&] { return runner->chosenPlayer() == "org.mpris.MediaPlayer2.mpv"; }, 15s));
  ASSERT_FALSE(runner->runPluginScript(kScriptPlay)->error);
  long mpvPid = mpv.process()->pid();
  auto mpvStream = [&]() -> std::optional<SinkInput> {
    for (SinkInput& in : sound.sinkInputs()) {
      if (in.pid == mpvPid) return in;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil([&] { return mpvStream().has_value(); }, 15s));
  ASSERT_TRUE(sound.waitForStream("other-audio"));
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return mpvStream() && mpvStream()->maxVolume() == kNorm - kStep; }));
  press(true);
  ASSERT_TRUE(pumpUntil([&] { return mpvStream() && mpvStream()->maxVolume() == kNorm; }));
  pumpFor(200ms);
  EXPECT_EQ(volumeOf("other-audio"), kNorm);
  EXPECT_DOUBLE_EQ(other.mprisVolume(), 0.5);
}

// Each stream of a player moves and clamps on its own: never above 100 %
// on up, never the wrong way from a boost, the balance kept, up unmutes and
// down leaves muted.
TEST_F(MprisVolumeTest, EachStreamKeepsItsLimitsBalanceAndMute) {
  StreamPlayer player("two", {"boosted", "quiet"});
  ASSERT_TRUE(player.started());
  startWith({"boosted", "quiet"});
  ASSERT_TRUE(sound.setVolume(sound.stream("boosted")->index, "130% 65%"));
  ASSERT_TRUE(sound.setVolume(sound.stream("quiet")->index, "95%"));
  ASSERT_TRUE(sound.setMute(sound.stream("quiet")->index, true));
  long boosted = sound.stream("boosted")->volumes.at(0);

  press(true);  // boosted stays; quiet rises to 100 % (not 105 %), unmuted
  ASSERT_TRUE(pumpUntil([&] { return !sound.stream("quiet")->muted; }));
  ASSERT_TRUE(streamReaches("quiet", kNorm));
  EXPECT_EQ(sound.stream("boosted")->volumes.at(0), boosted);

  ASSERT_TRUE(sound.setMute(sound.stream("quiet")->index, true));
  press(false);  // boosted down one step, balance kept; quiet down, still muted
  ASSERT_TRUE(pumpUntil([&] { return sound.stream("boosted")->volumes.at(0) == boosted - kStep; }));
  std::vector<long> b = sound.stream("boosted")->volumes;
  EXPECT_NEAR(static_cast<double>(b.at(1)) / b.at(0), 0.5, 0.001);
  ASSERT_TRUE(streamReaches("quiet", kNorm - kStep));
  EXPECT_TRUE(sound.stream("quiet")->muted);
}

// A player whose own process has no stream falls back to MPRIS Volume
// (though another process's stream is there), and says so once.
TEST_F(MprisVolumeTest, PlayerWithoutStreamGetsMprisVolume) {
  SoundStream elsewhere("elsewhere");
  StreamPlayer player("quietplayer", {});
  ASSERT_TRUE(player.started());
  startWith({"elsewhere"});
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.3; }));
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.3);
  EXPECT_EQ(volumeOf("elsewhere"), kNorm);
  int lines = 0;
  for (const std::string& line : logged)
    lines += line.find("no stream of process") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// A stream whose process id names no process here (a sandboxed player's)
// is matched by DesktopEntry; a second instance's stream, whose process is
// here, is not.
TEST_F(MprisVolumeTest, ForeignProcessStreamMatchesByName) {
  const std::string entry = "org.example.Sandboxed";
  StreamPlayer player("sandboxed", {"sandboxed-audio"}, entry,
                      "application.process.id=4194999 application.flatpak.id=" + entry);
  SoundStream second("second-instance", "application.flatpak.id=" + entry);
  ASSERT_TRUE(player.started());
  startWith({"sandboxed-audio", "second-instance"});
  press(false);
  EXPECT_TRUE(streamReaches("sandboxed-audio", kNorm - kStep));
  pumpFor(200ms);
  EXPECT_EQ(volumeOf("second-instance"), kNorm);
  EXPECT_TRUE(
      loggedWith("Volume of org.mpris.MediaPlayer2.sandboxed: 1 stream by name (" + entry + ")"));
}

// Streams not known within 1 s of the first press: that press writes MPRIS
// Volume, and is not applied to the stream once the server answers; the
// next press moves the stream.
TEST_F(MprisVolumeTest, AFirstPressNotAnsweredWithinASecondFallsBackOnce) {
  SlowSoundServerPath slow(sound.directory() + "/slow", sound.directory() + "/native", 1500ms);
  options.soundServer = "unix:" + sound.directory() + "/slow";
  StreamPlayer player("browser", {"browser-audio"});
  ASSERT_TRUE(player.started());
  startWith({"browser-audio"});
  auto pressed = std::chrono::steady_clock::now();
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 900ms);
  pumpFor(1500ms);  // the server answers meanwhile
  EXPECT_EQ(volumeOf("browser-audio"), kNorm);
  press(false);
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - kStep));
  pumpFor(200ms);
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.4);
}

// The server killed: presses fall back to MPRIS Volume; started again, the
// streams move again (the player's stream comes back on its own).
TEST_F(MprisVolumeTest, ServerKilledAndRestarted) {
  StreamPlayer player("browser", {"browser-audio"});
  ASSERT_TRUE(player.started());
  startWith({"browser-audio"});
  press(false);
  ASSERT_TRUE(streamReaches("browser-audio", kNorm - kStep));
  sound.stop();
  pumpFor(100ms);
  press(false);
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  EXPECT_TRUE(loggedWith("The sound server went away"));
  sound.restart();
  ASSERT_TRUE(sound.ready());
  ASSERT_TRUE(sound.waitForStream("browser-audio"));
  pumpFor(500ms);  // the runner's reconnect
  press(false);
  EXPECT_TRUE(streamReaches("browser-audio", kNorm - kStep));
  EXPECT_DOUBLE_EQ(player.mprisVolume(), 0.4);
}

// No server at all: the press writes MPRIS Volume, and one line says why.
TEST_F(MprisVolumeTest, NoServerMeansMprisVolume) {
  sound.stop();
  MprisTestPlayer player(bus.address(), "lonely");
  ASSERT_TRUE(player.ready());
  startRunner();
  ASSERT_TRUE(launched());
  auto called = [&](const std::string& call) {
    return pumpUntil([&] {
      std::vector<std::string> calls = player.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  };
  press(false);
  EXPECT_TRUE(called("Set Volume 0.4"));
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->volume == 0.4; }));
  press(true);
  EXPECT_TRUE(called("Set Volume 0.5"));
  int lines = 0;
  for (const std::string& line : logged) lines += line.rfind("No sound server", 0) == 0;
  EXPECT_EQ(lines, 1);
}

}  // namespace
