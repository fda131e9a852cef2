// The built-in MPRIS scripts against a test player on a private bus.
#include "mpris/mpris_runner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "mpris_test_player.h"
#include "http_test_server.h"
#include "io/http_fetcher.h"
#include "mpris_fixture.h"
#include "temp_dir.h"
#include "scripts/music_scripts.h"

namespace {

using namespace std::chrono_literals;

// A record's labels and texts.
std::map<std::string, std::string> fields(const AppleEventDescriptor& record) {
  std::map<std::string, std::string> out;
  // A null list, from a record without the user fields, leaves the map empty and the checks that
  // follow simply fail.
  const AppleEventDescriptor* list = record.descriptorForKeyword(kKeywordUserFields);
  // The list alternates label and value, counted from 1: with 14 items, i runs 1, 3 ... 13 and
  // gives seven pairs. The bound on i + 1 keeps a trailing label without a value from being read
  // past the end.
  for (int64_t i = 1; list && i + 1 <= list->numberOfItems(); i += 2) {
    // A value that has no text shows up as "?", so it still counts as a field and fails a
    // comparison visibly. A repeated label keeps its last value.
    out[list->descriptorAtIndex(i)->stringValue().value_or("")] =
        list->descriptorAtIndex(i + 1)->stringValue().value_or("?");
  }
  return out;
}

// Gives the tests real players on the private bus and reads state through the same script the
// plugin runs, so a check covers the whole way from D-Bus property to record. Options have to be
// set before startRunner(), because the runner takes its own copy when it is built.
class MprisRunnerTest : public MprisFixture {
 protected:
  void SetUp() override {
    MprisFixture::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function; without this check
    // the setup would carry on without a working bus.
    if (HasFatalFailure()) return;
    // Shorter than the 2000 ms default, so the case of a player that never answers gets its error
    // soon.
    options.replyTimeout = 300ms;
  }
  // The caller holds the player and so decides how long it stays on the bus. EXPECT is used
  // because a fatal ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<MprisTestPlayer> startPlayer(const std::string& name = "test") {
    auto player = std::make_unique<MprisTestPlayer>(bus.address(), name);
    EXPECT_TRUE(player->ready());
    return player;
  }
  // Runs the state script once and gives an empty map when it fails, so a lookup then yields ""
  // instead of crashing. Each call is also a poll: for a player that never signals, it makes the
  // runner read the properties again.
  std::map<std::string, std::string> state() {
    std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptGetState);
    if (!run || !run->result) return {};
    return fields(*run->result);
  }
};

TEST_F(MprisRunnerTest, StateRecordHasTheSimulatedPlayersLabelsAndCodes) {
  auto player = startPlayer();
  startRunner();
  ASSERT_TRUE(launched());
  struct Case {
    const char* what;
    std::function<void(TestPlayerState&)> edit;
    std::map<std::string, std::string> expected;
  };
  // The edits add up, as each one works on the state the earlier cases left. Each must therefore
  // really change something, or no push follows and the wait below fails. A case lists just the
  // fields it is about; only the first one lists more.
  const Case cases[] = {
      {"playing", [](TestPlayerState& s) { s.playbackStatus = "Playing"; },
       {{"state", "kPSP"}, {"isShuffling", "false"}, {"isRepeating", "false"},
        {"isLoved", "false"}, {"trackName", "Song 1"}, {"trackArtist", "Artist 1"}}},
      {"paused", [](TestPlayerState& s) { s.playbackStatus = "Paused"; }, {{"state", "kPSp"}}},
      {"stopped", [](TestPlayerState& s) { s.playbackStatus = "Stopped"; }, {{"state", "kPSS"}}},
      {"shuffle", [](TestPlayerState& s) { s.shuffle = true; }, {{"isShuffling", "true"}}},
      {"repeat track", [](TestPlayerState& s) { s.loopStatus = "Track"; },
       {{"isRepeating", "true"}}},
      {"repeat playlist", [](TestPlayerState& s) { s.loopStatus = "Playlist"; },
       {{"isRepeating", "true"}}},
      {"five stars", [](TestPlayerState& s) { s.tracks[0].userRating = 1.0; },
       {{"isLoved", "true"}}},
      {"four stars", [](TestPlayerState& s) { s.tracks[0].userRating = 0.8; },
       {{"isLoved", "false"}}},
      {"next track", [](TestPlayerState& s) { s.current = 1; },
       {{"trackName", "Song 2"}, {"trackArtist", "Artist 2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the edit, so a push caused by the edit cannot be counted as an old one.
    int before = events.changes;
    player->edit(c.edit);
    // The signal alone brings it: no poll has run in between.
    ASSERT_TRUE(pumpUntil([&] { return events.changes > before; }));
    std::map<std::string, std::string> got = state();
    for (const auto& [key, value] : c.expected) EXPECT_EQ(got[key], value) << key;
    // The six labels of the first case plus trackID. An extra label, or one that went missing
    // without being looked up above, changes the count.
    EXPECT_EQ(got.size(), 7u);
  }
}

TEST_F(MprisRunnerTest, KeyScriptsCallThePlayer) {
  auto player = startPlayer();
  player->edit([](TestPlayerState& s) {
    s.volume = 0.5;
    s.tracks[0].userRating = 0.0;
  });
  startRunner();
  ASSERT_TRUE(launched());
  struct Case {
    const char* script;
    const char* call;
  };
  // The order matters, since the toggles and volume steps start from what the previous press left.
  // Shuffle is off after the second shuffle press, so the toggle sets true; volume goes from 0.5
  // up to 0.6 and back to 0.5; the rating is 0 after the love-off press, so the toggle sets 1.
  const Case cases[] = {
      {kScriptPlay, "Play"},
      {kScriptPause, "Pause"},
      {kScriptPlayPause, "PlayPause"},
      {kScriptNextTrack, "Next"},
      {kScriptPreviousTrack, "Previous"},
      {kScriptShufflingOn, "Set Shuffle true"},
      {kScriptShufflingOff, "Set Shuffle false"},
      {kScriptShufflingToggle, "Set Shuffle true"},
      {kScriptVolumeUp, "Set Volume 0.6"},
      {kScriptVolumeDown, "Set Volume 0.5"},
      {kScriptLoveOn, "SetRating /org/mpris/MediaPlayer2/Track/1 1"},
      {kScriptLoveOff, "SetRating /org/mpris/MediaPlayer2/Track/1 0"},
      {kScriptLoveToggle, "SetRating /org/mpris/MediaPlayer2/Track/1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    size_t before = player->calls().size();
    std::optional<ScriptRunResult> run = runner->runPluginScript(c.script);
    ASSERT_TRUE(run);
    // A run without an error only means that the call was sent. A refusal by the player would come
    // later as an event, which is why the failures are checked after the loop.
    EXPECT_FALSE(run->error);
    ASSERT_TRUE(pumpUntil([&] { return player->calls().size() > before; }));
    EXPECT_EQ(player->calls().back(), c.call);
    // The next press is worked out from the runner's cache. Without this pause a toggle or a
    // volume step could start from the value before this press.
    pumpFor(30ms);  // the player's answer and signal
  }
  EXPECT_TRUE(events.failures.empty());
}

TEST_F(MprisRunnerTest, VolumeStepsStopAtTheEnds) {
  auto player = startPlayer();
  // A step is 0.1, so going up from 0.95 would give 1.05, and going down from 0.05 would give
  // -0.05. The expected calls show both cut to the range 0 to 1.
  player->edit([](TestPlayerState& s) { s.volume = 0.95; });
  startRunner();
  ASSERT_TRUE(launched());
  runner->runPluginScript(kScriptVolumeUp);
  ASSERT_TRUE(player->waitForCall("Set Volume 1", 2s));
  player->edit([](TestPlayerState& s) { s.volume = 0.05; });
  // Lets the new volume reach the cache; otherwise the step down would start from the old, high
  // value and not reach 0.
  pumpFor(50ms);
  runner->runPluginScript(kScriptVolumeDown);
  ASSERT_TRUE(player->waitForCall("Set Volume 0", 2s));
}

TEST_F(MprisRunnerTest, RefusalsAndFailedRepliesGiveErrorNumbers) {
  auto player = startPlayer();
  startRunner();
  ASSERT_TRUE(launched());
  struct Case {
    const char* what;
    std::function<void(TestPlayerState&)> edit;
    const char* script;
    int64_t number;
  };
  const Case cases[] = {
      {"no next", [](TestPlayerState& s) { s.canGoNext = false; }, kScriptNextTrack, -1708},
      {"no previous", [](TestPlayerState& s) { s.canGoPrevious = false; }, kScriptPreviousTrack,
       -1708},
      {"no ratings", [](TestPlayerState& s) { s.hasRatingsExtension = false; }, kScriptLoveOn,
       -1708},
      {"no control", [](TestPlayerState& s) { s.canControl = false; }, kScriptPlay, -1708},
      {"read-only volume", [](TestPlayerState& s) { s.volumeReadOnly = true; }, kScriptVolumeUp,
       -1708},
      {"never answers", [](TestPlayerState& s) { s.answerCalls = false; }, kScriptPlayPause,
       kScriptTimedOutErrorNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    player->edit([&](TestPlayerState& s) {
      // Starts each case from the default state and keeps only the tracks, so the refusal set by
      // one case cannot cause the error of the next.
      s = TestPlayerState{.tracks = s.tracks};
      c.edit(s);
    });
    // The edited properties must be in the cache before the press, and failures that arrive
    // meanwhile are thrown away so that front() belongs to this case.
    pumpFor(50ms);
    events.failures.clear();
    runner->runPluginScript(c.script);
    // Failures are posted to the run loop, so none can be seen until it is pumped. The silent
    // player's error needs the whole 300 ms reply timeout as well.
    ASSERT_TRUE(pumpUntil([&] { return !events.failures.empty(); }));
    EXPECT_EQ(events.failures.front(), c.number);
  }
}

TEST_F(MprisRunnerTest, NoPlayerGivesNotRunning) {
  startRunner();
  // Gives the loop time to handle the bus's answer about its names, so that zero launches means no
  // player was found and not that nobody looked yet.
  pumpFor(50ms);
  EXPECT_EQ(events.launches, 0);
  EXPECT_EQ(errorOf(kScriptGetState), -600);
  EXPECT_EQ(errorOf(kScriptPlayPause), -600);
  EXPECT_EQ(errorOf(kScriptGetArtwork), -600);
  // No way to start a player was given.
  EXPECT_EQ(errorOf(kScriptLaunch), kErrorLaunchFailed);
}

TEST_F(MprisRunnerTest, PlayersAppearingAndLeavingLaunchAndTerminate) {
  startRunner();
  pumpFor(30ms);
  auto first = startPlayer("first");
  ASSERT_TRUE(launched());
  EXPECT_EQ(runner->chosenPlayer(), "org.mpris.MediaPlayer2.first");
  // With no preferred names and neither player playing, the one that changed last wins, so the
  // newcomer takes over from the first.
  auto second = startPlayer("second.instance42");
  // Chosen, and its properties read ("Paused", where the runner assumes
  // "Stopped" until then): a player counts as running only once it has
  // answered, so the first one's exit before that would end the session.
  ASSERT_TRUE(pumpUntil([&] {
    auto properties = runner->chosenProperties();
    return runner->chosenPlayer() == second->busName() && properties &&
           properties->playbackStatus == "Paused";
  }));
  first->quit();
  pumpFor(50ms);
  // Termination is told when no loaded player is left, not when the chosen or the first one goes.
  // The second is still there, so the session goes on.
  EXPECT_EQ(events.terminations, 0);
  second->quit();
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 1; }));
  // The second player's arrival did not change whether any player runs, so it caused no launch
  // event of its own.
  EXPECT_EQ(events.launches, 1);
  EXPECT_EQ(runner->chosenPlayer(), "");
}

TEST_F(MprisRunnerTest, ChoosesTheNamedThenThePlayingThenTheLatest) {
  options.preferredPlayers = {"spotify", "mpv"};
  auto a = startPlayer("aaa");
  auto b = startPlayer("bbb");
  startRunner();
  ASSERT_TRUE(launched());
  // Lets both players' first properties come in, so that the edit below is surely the latest
  // change.
  pumpFor(50ms);
  // Neither plays: the one that changed last.
  a->edit([](TestPlayerState& s) { s.volume = 0.3; });
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenPlayer() == a->busName(); }));
  b->edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenPlayer() == b->busName(); }));
  a->edit([](TestPlayerState& s) { s.volume = 0.4; });  // a change, but not playing
  pumpFor(50ms);
  EXPECT_EQ(runner->chosenPlayer(), b->busName());
  // Matches the preferred name "mpv" through its ".instance7" form. It wins although it is not
  // playing and bbb is, and although "spotify", which is first in the list, does not run.
  auto mpv = startPlayer("mpv.instance7");
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenPlayer() == mpv->busName(); }));
  // Presses go to the chosen player.
  runner->runPluginScript(kScriptNextTrack);
  EXPECT_TRUE(mpv->waitForCall("Next", 2s));
  EXPECT_TRUE(b->calls().empty());
}

TEST_F(MprisRunnerTest, TrackQuirks) {
  auto player = startPlayer();
  startRunner();
  ASSERT_TRUE(launched());
  // A string identifier is read as one.
  player->edit([](TestPlayerState& s) {
    s.trackIdAsString = true;
    s.tracks[0].trackId = "spotify:track:1";
  });
  // Only the start is compared, because the identifier in the record carries more than the
  // player's own: the title and the artwork also have a part in it, as the next steps show.
  ASSERT_TRUE(pumpUntil([&] { return state()["trackID"].rfind("spotify:track:1", 0) == 0; }));
  // The same identifier for every track: the title tells them apart.
  std::string first = state()["trackID"];
  // The track identifier stays "spotify:track:1"; just the title differs, so the change of trackID
  // can only come from the title.
  player->edit([](TestPlayerState& s) { s.tracks[0].title = "Another song"; });
  ASSERT_TRUE(pumpUntil([&] { return state()["trackName"] == "Another song"; }));
  EXPECT_NE(state()["trackID"], first);
  // Artwork that comes a moment later changes the identifier too, so the
  // plugin asks for it again.
  std::string withoutArt = state()["trackID"];
  // The file need not exist, since the artwork script is not run here and the URL alone has to
  // change the identifier.
  player->edit([](TestPlayerState& s) { s.tracks[0].artUrl = "file:///nonexistent.jpg"; });
  ASSERT_TRUE(pumpUntil([&] { return state()["trackID"] != withoutArt; }));
}

TEST_F(MprisRunnerTest, ArtworkFromFileAndDataUrls) {
  testimg::TempDir dir;
  testimg::writeFile(dir.file("cover.jpg"), "\xFF\xD8JPEG");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // script runs on the main thread, so it must fail with no artwork rather than wait.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto player = startPlayer();
  startRunner();
  ASSERT_TRUE(launched());
  struct Case {
    std::string artUrl;
    std::optional<std::string> bytes;  // absent: error -1728
  };
  // The first two cases give the same bytes, once from a file and once from base64. The others
  // have to fail: no URL, a FIFO, a device that never ends, a directory, an unknown scheme, and
  // http without a fetcher.
  const Case cases[] = {
      {"file://" + dir.file("cover.jpg"), "\xFF\xD8JPEG"},
      {"data:image/jpeg;base64,/9hKUEVH", "\xFF\xD8JPEG"},
      {"", std::nullopt},
      {"file://" + dir.file("fifo"), std::nullopt},
      {"file:///dev/zero", std::nullopt},
      {"file://" + dir.path(), std::nullopt},
      {"gopher://old/art", std::nullopt},
      {"http://127.0.0.1:1/art.jpg", std::nullopt},  // no fetcher given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artUrl);
    player->edit([&](TestPlayerState& s) { s.tracks[0].artUrl = c.artUrl; });
    // The script reads the URL from the cache, so the run has to wait until this case's URL is
    // there; otherwise it would answer for the previous one.
    ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->artUrl == c.artUrl; }));
    std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptGetArtwork);
    ASSERT_TRUE(run);
    if (c.bytes) {
      ASSERT_TRUE(run->result);
      EXPECT_EQ(run->result->descriptorType(), kTypeJPEG);
      EXPECT_EQ(run->result->data(), *c.bytes);
    } else {
      ASSERT_TRUE(run->error);
      EXPECT_EQ(run->error->errorNumber(), kErrorNoArtwork);
    }
  }
}

TEST_F(MprisRunnerTest, HttpArtworkArrivesLaterAndIsCachedByUrl) {
  HttpTestServer server;
  server.serve("one", "PICTURE-ONE");
  auto fetcher = platform::HttpFetcher::create(io, {});
  options.fetcher = fetcher.get();
  auto player = startPlayer();
  player->edit([&](TestPlayerState& s) { s.tracks[0].artUrl = server.url("/ok/one"); });
  startRunner();
  ASSERT_TRUE(launched());
  // While it downloads the script has none, and no run waits for it.
  EXPECT_EQ(errorOf(kScriptGetArtwork), kErrorNoArtwork);
  // A second request for the same URL during the download must join it and not start another; the
  // request count at the end would show it.
  EXPECT_EQ(errorOf(kScriptGetArtwork), kErrorNoArtwork);
  ASSERT_TRUE(pumpUntil([&] { return events.artworks == 1; }));
  std::optional<ScriptRunResult> run = runner->runPluginScript(kScriptGetArtwork);
  ASSERT_TRUE(run && run->result);
  EXPECT_EQ(run->result->data(), "PICTURE-ONE");
  // Cached: asked again, nothing is downloaded; a failed download is kept too.
  runner->runPluginScript(kScriptGetArtwork);
  player->edit([&](TestPlayerState& s) { s.tracks[0].artUrl = server.url("/missing"); });
  ASSERT_TRUE(pumpUntil([&] { return runner->chosenProperties()->artUrl == server.url("/missing"); }));
  EXPECT_EQ(errorOf(kScriptGetArtwork), kErrorNoArtwork);
  pumpFor(100ms);
  EXPECT_EQ(errorOf(kScriptGetArtwork), kErrorNoArtwork);
  pumpFor(50ms);
  // Six runs of the script, four for the first URL and two for the missing one, make one request
  // per URL.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(events.artworks, 2);  // the failed one is told too: the key drops the old picture
}

TEST_F(MprisRunnerTest, PlayerThatNeverSignalsIsReadAfterEachPoll) {
  auto player = startPlayer();
  // Without PropertiesChanged the cache can only follow through GetAll, after a poll or after a
  // key press; the two halves of the test cover one each.
  player->edit([](TestPlayerState& s) { s.signals = false; });
  startRunner();
  ASSERT_TRUE(launched());
  player->edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  pumpFor(50ms);
  EXPECT_EQ(state()["state"], "kPSp");  // the poll itself reads the cache...
  // ...and asks for the next state, which comes as a push.
  ASSERT_TRUE(pumpUntil([&] { return state()["state"] == "kPSP"; }));
  // A key press is followed by a read as well.
  int before = events.changes;
  runner->runPluginScript(kScriptPause);
  ASSERT_TRUE(pumpUntil([&] { return events.changes > before; }));
  EXPECT_EQ(state()["state"], "kPSp");
}

TEST_F(MprisRunnerTest, PushesAreCoalesced) {
  auto player = startPlayer();
  startRunner();
  ASSERT_TRUE(launched());
  // Lets the pushes that belong to the start pass, so that they are not counted with the burst.
  pumpFor(50ms);
  int before = events.changes;
  for (int i = 0; i < 50; ++i) {
    // Gives volumes from 0.00 to 0.49, each different from the one before, so every edit within
    // the burst is a real change.
    player->edit([i](TestPlayerState& s) { s.volume = i / 100.0; });
  }
  // At one push per 20 ms, 100 ms has room for five, and one more at the edge gives the upper
  // limit of 6.
  pumpFor(100ms);
  int pushes = events.changes - before;
  EXPECT_GE(pushes, 1);
  EXPECT_LE(pushes, 6);  // one per 20 ms at most, whatever the burst
}

// The bus lost under a playing player, absent for a while, then back at the
// same address with a player on it, then lost again.
TEST_F(MprisRunnerTest, ALaunchPressBeforeTheFirstListingStartsNoSecondPlayer) {
  int launchesTried = 0;
  // The comma expression counts the attempt and returns 0, which means started. No player really
  // appears, so the test sees the attempts alone.
  options.launchPlayer = [&] { return ++launchesTried, 0; };
  auto player = startPlayer();
  startRunner();
  // Pressed before the loop has read the bus's answer to its listing.
  EXPECT_EQ(errorOf(kScriptLaunch), std::nullopt);
  // The player was on the bus before the runner, so starting another would give the user two, even
  // though the runner has not yet announced the first.
  EXPECT_EQ(launchesTried, 0);
  ASSERT_TRUE(launched());
  EXPECT_EQ(runner->chosenPlayer(), player->busName());

  // With no player on the bus, the same early press starts one.
  player->quit();
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 1; }));
  // A new runner is needed to be early again: the old one has already read the listing and knows
  // that no player is left.
  runner.reset();
  startRunner();
  EXPECT_EQ(errorOf(kScriptLaunch), std::nullopt);
  EXPECT_EQ(launchesTried, 1);
}

TEST_F(MprisRunnerTest, BusLostAndBackTerminatesLaunchesAndLogsOncePerLoss) {
  std::vector<std::string> lines;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  // Short enough that the 500 ms wait below spans about five connect attempts.
  options.reconnectInterval = 100ms;
  int launchesTried = 0;
  options.launchPlayer = [&] { return ++launchesTried, 0; };
  auto lossLines = [&] {
    return std::count(lines.begin(), lines.end(),
                      "The session bus went away; no player can be reached.");
  };
  auto player = startPlayer();
  player->edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  startRunner();
  ASSERT_TRUE(launched());
  runner->runPluginScript(kScriptNextTrack);  // pending when the bus goes
  // Killed outright, so the bus cannot answer the pending Next and the runner has to notice the
  // loss from its connection.
  bus.stop(SIGKILL);
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 1; }));
  // Also longer than the 300 ms reply timeout, so a pending call that was still tracked would have
  // reported its failure by the check below.
  pumpFor(500ms);  // several retry intervals
  EXPECT_FALSE(runner->busConnected());
  EXPECT_EQ(lossLines(), 1);
  EXPECT_TRUE(events.failures.empty()) << "the pending call is not reported";
  EXPECT_EQ(errorOf(kScriptGetState), -600);
  EXPECT_EQ(errorOf(kScriptPlay), -600);
  // A launch press finds no bus: no player is started, -600 now and later.
  EXPECT_EQ(errorOf(kScriptLaunch), -600);
  ASSERT_TRUE(pumpUntil([&] { return !events.failures.empty(); }));
  EXPECT_EQ(events.failures, std::vector<int64_t>{-600});
  EXPECT_EQ(launchesTried, 0);

  bus.restart();
  ASSERT_TRUE(bus.ready());
  // The first player's connection went down with the old bus process, so a new player has to join
  // the restarted one.
  auto again = startPlayer("again");
  again->edit([](TestPlayerState& s) { s.playbackStatus = "Playing"; });
  ASSERT_TRUE(pumpUntil([&] { return events.launches == 2; })) << "no press needed";
  EXPECT_EQ(runner->chosenPlayer(), again->busName());
  EXPECT_EQ(state()["state"], "kPSP");

  bus.stop();
  ASSERT_TRUE(pumpUntil([&] { return events.terminations == 2; }));
  pumpFor(300ms);
  // One line for each loss, and none for the failed attempts between them.
  EXPECT_EQ(lossLines(), 2);
  EXPECT_EQ(events.launches, 2);
}

// A socket that takes each connection and closes it: every attempt
// "connects" and is lost at once. One attempt per interval, one line.
TEST_F(MprisRunnerTest, ABusThatDropsEachConnectionIsTriedOncePerInterval) {
  bus.stop();
  std::string path = bus.directory() + "/bus";
  // Must be non-blocking: the listener and the runner share this thread, and a blocking accept()
  // with nobody waiting would stop both.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind() fails while something exists at the path, so the real bus has to be gone first. The
  // runner then finds this listener at the address it was given.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  int accepted = 0;
  auto drop = [&] {
    // Takes every connection waiting in the queue, closes it at once and counts it, until accept()
    // returns -1 because the queue is empty.
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++accepted) ::close(fd);
  };
  std::vector<std::string> lines;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  options.reconnectInterval = 100ms;
  runner = std::make_unique<MprisRunner>(io, options);
  runner->setEvents(&events);
  runner->start();
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    drop();
    // run_for() leaves the context stopped when it runs out of work, and later calls would then
    // return at once without running the runner's timers.
    io.restart();
    io.run_for(2ms);
  }
  // Counts a connection made during the last 2 ms turn.
  drop();
  ::close(listener);
  // About ten; a storm would be hundreds.
  EXPECT_GE(accepted, 3);
  // One attempt at the start and one every 100 ms for a second make about eleven; twelve leaves
  // room for one more. Trying again right after each drop would go far past that.
  EXPECT_LE(accepted, 12);
  EXPECT_LE(lines.size(), 1u);
  EXPECT_EQ(events.launches, 0);
}

}  // namespace
