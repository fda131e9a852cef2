// The built-in MPRIS scripts against a player that misbehaves: each row is
// one kind of misbehaviour and the bound the runner keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "http_test_server.h"
#include "mpris_test_player.h"
#include "io/http_fetcher.h"
#include "mpris_fixture.h"
#include "mpris/art_url.h"
#include "mpris/mpris_runner.h"
#include "scripts/music_scripts.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class MprisHostileTest : public MprisFixture {
 protected:
  void SetUp() override {
    MprisFixture::SetUp();
    if (HasFatalFailure()) return;
    player = std::make_unique<MprisTestPlayer>(bus.address(), "hostile");
    ASSERT_TRUE(player->ready());
  }
  void startRunner() {
    MprisFixture::startRunner();
    ASSERT_TRUE(pumpUntil([&] { return events.launches == 1; }));
  }
  std::optional<int64_t> artworkError() { return errorOf(kScriptGetArtwork); }
  void setArtUrl(const std::string& url) {
    player->edit([&](TestPlayerState& s) { s.tracks[0].artUrl = url; });
    ASSERT_TRUE(pumpUntil([&] {
      auto p = runner->chosenProperties();
      return p && (p->artUrl == url || p->artUrl == kArtUrlTooLong);
    }));
  }

  std::unique_ptr<MprisTestPlayer> player;
};

// Bound: the press returns at once; the failure comes after the reply
// timeout (2 s by default, well under the 10 s a script may run) as -1712.
TEST_F(MprisHostileTest, PlayerThatNeverAnswers) {
  startRunner();
  player->edit([](TestPlayerState& s) { s.answerCalls = false; });
  auto start = std::chrono::steady_clock::now();
  std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptNextTrack);
  auto pressTook = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->error);
  ASSERT_TRUE(pumpUntil([&] { return !events.failures.empty(); }));
  auto failureTook = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(events.failures, std::vector<int64_t>{kScriptTimedOutErrorNumber});
  std::printf("press returned in %.3f ms; no reply reported after %.0f ms\n",
              std::chrono::duration<double, std::milli>(pressTook).count(),
              std::chrono::duration<double, std::milli>(failureTook).count());
  // The state script still answers from the cache meanwhile.
  run = runner->runPluginScript(kScriptGetState);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->result);
}

// Bound: a flood of signals makes at most one push per 20 ms.
TEST_F(MprisHostileTest, PlayerThatFloodsSignals) {
  startRunner();
  int before = events.changes;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    player->edit([i](TestPlayerState& s) { s.volume = (i % 100) / 100.0; });
    if (i % 50 == 0) {
      io.restart();
      io.poll();
    }
  }
  pumpUntil([&] { return runner->chosenProperties()->volume == (999 % 100) / 100.0; });
  auto took = std::chrono::steady_clock::now() - start;
  io.restart();
  io.run_for(50ms);
  int pushes = events.changes - before;
  int allowed = int(took / 20ms) + 3;
  std::printf("1000 signals in %.0f ms gave %d pushes (at most %d)\n",
              std::chrono::duration<double, std::milli>(took).count(), pushes, allowed);
  EXPECT_LE(pushes, allowed);
  EXPECT_GE(pushes, 1);
}

// Bound: texts are kept to 4 KiB, art URLs to 16 MiB.
TEST_F(MprisHostileTest, HugeTitlesAndDataUrls) {
  startRunner();
  player->edit([](TestPlayerState& s) {
    s.tracks[0].title = std::string(10 << 20, 't');
    s.tracks[0].artist = std::string(10 << 20, 'a');
  });
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->title.size() > 100; }));
  EXPECT_LE(runner->chosenProperties()->title.size(), kMaxMprisText);
  EXPECT_LE(runner->chosenProperties()->artist.size(), kMaxMprisText);
  player->edit([](TestPlayerState& s) {
    s.tracks[0].title = "t";
    s.tracks[0].artist = "a";
  });
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->title == "t"; }));
  setArtUrl("data:image/jpeg;base64," + std::string(50 << 20, 'A'));
  EXPECT_EQ(runner->chosenProperties()->artUrl, kArtUrlTooLong);
  EXPECT_EQ(artworkError(), kErrorNoArtwork);
  std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptGetState);
  ASSERT_TRUE(run && run->result);
}

// Bound: only regular files up to 8 MiB are read; nothing blocks.
TEST_F(MprisHostileTest, ArtUrlsNamingWhatIsNoPicture) {
  testimg::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  {
    std::FILE* f = std::fopen(dir.file("huge.jpg").c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(fileno(f), off_t{4} << 30), 0);  // 4 GB, sparse
    std::fclose(f);
  }
  startRunner();
  for (const std::string& url : std::vector<std::string>{"file:///dev/zero", "file:///dev/urandom",
                                 "file://" + dir.file("fifo"), "file://" + dir.file("huge.jpg"),
                                 "file://" + dir.path(), "file:///proc/self/mem"}) {
    SCOPED_TRACE(url);
    setArtUrl(url);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(artworkError(), kErrorNoArtwork);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // generous: it is immediate
  }
}

// Bound: a download that stalls or never ends stops at the fetch's time and
// byte limits; runs meanwhile do not wait for it.
TEST_F(MprisHostileTest, ArtworkServersThatStallOrSendForever) {
  HttpTestServer server;
  platform::HttpFetchLimits limits;
  limits.timeLimit = 500ms;
  auto fetcher = platform::HttpFetcher::create(io, limits);
  options.fetcher = fetcher.get();
  startRunner();
  for (const char* path : {"/stall", "/forever", "/huge"}) {
    SCOPED_TRACE(path);
    int before = events.artworks;
    setArtUrl(server.url(path));
    EXPECT_EQ(artworkError(), kErrorNoArtwork);
    ASSERT_TRUE(pumpUntil([&] { return events.artworks > before; }));
    EXPECT_EQ(artworkError(), kErrorNoArtwork);
    EXPECT_EQ(fetcher->inFlight(), 0u);
  }
}

// A player that leaves while a call to it is pending: the call fails, the
// player is gone, nothing waits.
TEST_F(MprisHostileTest, PlayerThatVanishesMidCall) {
  startRunner();
  player->edit([](TestPlayerState& s) { s.answerCalls = false; });
  runner->runPluginScript(kScriptPlay);
  ASSERT_TRUE(player->waitForCall("Play", 5s));
  player->quit();
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 1 && !events.failures.empty(); }));
  EXPECT_TRUE(events.failures[0] == kErrorNoPlayer ||
              events.failures[0] == kScriptTimedOutErrorNumber);
  EXPECT_EQ(runner->chosenPlayer(), "");
}

}  // namespace
