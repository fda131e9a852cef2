/*
 * Runs DemoPlayer with a real private bus and a real mpv on a generated WAV file in a temporary
 * directory. Nothing moves by itself: each wait turns the io_context by hand through runUntil()
 * until the phase, the bus or the end of a process shows the expected result. The player reports
 * back through handlers that store the address, the number of changes and the log in the fixture,
 * and the log is printed when some of the waits fail.
 */
#include "demo_player.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <filesystem>

#include "temp_dir.h"

namespace deck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second of silence as a WAV file (8 kHz, 8 bit, mono).
void writeSilence(const std::string& path) {
  // One byte per sample at 8000 samples a second: 8000 samples are one second, and the same number
  // is the byte length of the data chunk.
  const uint32_t samples = 8000;
  // WAV numbers are little-endian whatever the machine: 8000 is 0x1F40 and becomes the bytes 40 1F
  // 00 00.
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  // The RIFF size leaves out its own first 8 bytes, so it says 8036 for a file of 8044. The
  // explicit length 4 keeps the zero bytes inside the literals, where a plain C string would end.
  // Silence is 0x80 because 8-bit WAV samples are unsigned.
  std::string wav = "RIFF" + le32(36 + samples) + "WAVEfmt " + le32(16) +
                    std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(8000) +
                    std::string("\x01\x00\x08\x00", 4) + "data" + le32(samples) +
                    std::string(samples, '\x80');
  testimg::writeFile(path, wav);
}

// What `command` prints; empty when it fails.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    // pclose() gives the shell's exit status, so whatever a failing command printed first is
    // dropped.
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// The files are made out of order to show the sorting, the upper-case .OGG shows that the
// extension's case does not matter, and the picture and the text file must be left out.
TEST(DemoTracksTest, FindsTheAudioFilesInOrder) {
  testimg::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  for (const char* name : {"2/b.flac", "1/a.OGG", "1/cover.jpg", "notes.txt", "3/c.wav"}) {
    fs::create_directories(fs::path(temp.file(name)).parent_path());
    testimg::writeFile(temp.file(name), "x");
  }
  EXPECT_EQ(demoTracks(temp.path()),
            (std::vector<std::string>{temp.file("1/a.OGG"), temp.file("2/b.flac"),
                                      temp.file("3/c.wav")}));
  EXPECT_TRUE(demoTracks(temp.file("missing")).empty());
}

// `io` is declared before `reaper`, which is built on it. The handlers from make() hold `this`, so
// a player must not outlive the fixture; each test keeps its own in a local variable.
class DemoPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fs::create_directories(temp.file("music/1"));
    fs::create_directories(temp.file("run"));
  }
  std::unique_ptr<DemoPlayer> make(const std::string& music) {
    return std::make_unique<DemoPlayer>(
        io, reaper, music, temp.file("run"),
        DemoPlayer::Handlers{[this](const std::string& address) { readyAddress = address; },
                             [this] { ++changes; },
                             [this](const std::string& line) { log += line + "\n"; }});
  }
  template <typename F>
  bool runUntil(F done, std::chrono::milliseconds limit) {
    // The condition is checked between slices of at most 20 ms, and once more at the end, so that
    // one met in the last slice still counts.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
    return done();
  }
  // Whether mpv's MPRIS name is on the bus at `address` (asked with busctl).
  bool mpvOnBus(const std::string& address) {
    // The space after the name stops a longer one, such as org.mpris.MediaPlayer2.mpv.instance1,
    // from matching. A busctl that fails gives empty output, thus false, and the caller's
    // runUntil() asks again.
    return output("busctl --address='" + address + "' list --no-legend 2>/dev/null")
               .find("org.mpris.MediaPlayer2.mpv ") != std::string::npos;
  }

  testimg::TempDir temp;
  boost::asio::io_context io;
  ChildReaper reaper{io};
  std::string readyAddress;
  int changes = 0;
  std::string log;
};

TEST_F(DemoPlayerTest, PutsMpvOnAPrivateBusAndStopEndsBoth) {
  writeSilence(temp.file("music/1/track.wav"));
  auto player = make(temp.file("music"));
  player->start();
  EXPECT_EQ(player->phase(), DemoPlayer::Phase::kStarting);
  // start() returns while the phase is still kStarting; the rest happens in handlers that run only
  // while runUntil() turns the io_context.
  ASSERT_TRUE(runUntil([&] { return player->phase() == DemoPlayer::Phase::kRunning; }, 10s))
      << player->text() << "\n" << log;
  EXPECT_EQ(readyAddress, player->busAddress());
  // rfind() with position 0 tests for a prefix, so the address may go on after the socket path.
  EXPECT_EQ(readyAddress.rfind("unix:path=" + temp.file("run/bus"), 0), 0u) << readyAddress;
  ASSERT_TRUE(runUntil([&] { return mpvOnBus(readyAddress); }, 10s)) << log;
  // The pids are noted before stop(), since mpvPid() and busPid() give -1 once their child is not
  // running.
  pid_t mpv = player->mpvPid();
  pid_t bus = player->busPid();
  ASSERT_GT(mpv, 0);
  ASSERT_GT(bus, 0);
  // A second press while it runs starts nothing more.
  player->start();
  EXPECT_EQ(player->mpvPid(), mpv);

  player->stop();
  EXPECT_EQ(player->phase(), DemoPlayer::Phase::kOff);
  EXPECT_TRUE(player->busAddress().empty());
  // kOff is set before the processes have gone, so their end has to be waited for.
  EXPECT_TRUE(runUntil([&] { return processGone(mpv) && processGone(bus); }, 10s));
}

TEST_F(DemoPlayerTest, MpvEndingOnItsOwnEndsTheBusAndSaysWhy) {
  writeSilence(temp.file("music/1/track.wav"));
  auto player = make(temp.file("music"));
  player->start();
  ASSERT_TRUE(runUntil([&] { return player->phase() == DemoPlayer::Phase::kRunning; }, 10s))
      << log;
  pid_t bus = player->busPid();
  // The signal goes straight to the process, so to the player this is mpv ending on its own.
  kill(player->mpvPid(), SIGKILL);
  ASSERT_TRUE(runUntil([&] { return player->phase() == DemoPlayer::Phase::kFailed; }, 10s));
  EXPECT_EQ(player->text(), "No demo player: mpv was killed by signal 9 (Killed).");
  EXPECT_TRUE(runUntil([&] { return processGone(bus); }, 10s));

  // It can be started again.
  player->start();
  EXPECT_TRUE(runUntil([&] { return player->phase() == DemoPlayer::Phase::kRunning; }, 10s))
      << player->text();
}

TEST_F(DemoPlayerTest, StartsNothingWithoutTracks) {
  testimg::writeFile(temp.file("music/1/cover.jpg"), "not music");
  auto player = make(temp.file("music"));
  player->start();
  // The io_context has not run yet: the missing tracks are noticed within start() itself, before a
  // bus exists.
  EXPECT_EQ(player->phase(), DemoPlayer::Phase::kFailed);
  EXPECT_EQ(player->text(), "No demo player: there are no audio files in " + temp.file("music") + ".");
  EXPECT_EQ(player->busPid(), -1);
  EXPECT_TRUE(readyAddress.empty());
}

}  // namespace
}  // namespace deck
