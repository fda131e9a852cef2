// Polling: the state script's outcomes, through a recording fake runner.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_harness.h"

namespace {

using platform::Json;

// Starts each test with a running player and two keys. One redraw of these makes three commands, a
// state and an image for the play key and a state for the shuffle key, which is why tests expect a
// count of 3.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.plugin.setKnownContextInfos(MyKeyloomPlugin::ContextInfos{
        {"play", {{"type", kActionPlay}}}, {"shuffle", {{"type", kActionShuffle}}}});
    h.plugin.setIsAppleMusicRunning(true);
  }
  void stateScriptPrints(const std::string& record) {
    h.scripts.setResult(kScriptGetState, record);
  }
  void stateScriptFails(int number) {
    h.scripts.setError(kScriptGetState, number,
                       "GetState.scpt: execution error: Music got an error (" +
                           std::to_string(number) + ")");
  }
  // Takes all pending commands and keeps only the log messages, so drawing commands sent before
  // the call are gone afterwards.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const Json& c : h.takeCommands()) {
      if (c["event"] == "logMessage") lines.push_back(c["payload"]["message"]);
    }
    return lines;
  }
  PluginHarness h;
};

TEST_F(RefreshTest, MirrorsTheRecordAndRedraws) {
  stateScriptPrints(
      R"({isShuffling:"true", isLoved:"True", isRepeating:"true", state:"kPSP", trackID:"42", trackArtist:"Ann \"A\"", trackName:"Song", other:"x"})");
  h.plugin.refresh();
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  EXPECT_TRUE(h.plugin.isAppleMusicShuffling());
  EXPECT_FALSE(h.plugin.isCurrentTrackLove());  // only "true" counts
  EXPECT_TRUE(h.plugin.isAppleMusicRepeating());
  EXPECT_EQ(h.plugin.trackID(), "42");
  EXPECT_EQ(h.plugin.trackArtist(), "Ann \"A\"");
  EXPECT_EQ(h.plugin.trackName(), "Song");
  // The artwork script follows the state script in the same refresh because "42" differs from the
  // absent ID of a new plugin.
  EXPECT_EQ(h.scripts.takeRuns(), (std::vector<std::string>{"GetState.scpt", "GetArtwork.scpt"}));
  EXPECT_EQ(h.takeCommands(), (std::vector<Json>{PluginHarness::setState("play", 1),
                                                 PluginHarness::setImage("play", std::nullopt, 1),
                                                 PluginHarness::setState("shuffle", 1)}));
}

// The codes are compared exactly: "kPSP" and "kPSp" differ only in the case of the last letter,
// and "kpsp" matches neither. An unknown code, a record without a state and a result that is plain
// text all end as stopped.
TEST_F(RefreshTest, StateCodes) {
  struct Case {
    const char* record;
    int64_t state;
  } cases[] = {
      {R"({state:"kPSP"})", AppleMusicStatePlaying}, {R"({state:"kPSp"})", AppleMusicStatePaused},
      {R"({state:"kPSS"})", AppleMusicStateStopped}, {R"({state:"kpsp"})", AppleMusicStateStopped},
      {R"({other:"kPSP"})", AppleMusicStateStopped}, {R"("just text")", AppleMusicStateStopped}};
  for (const Case& c : cases) {
    // Set to playing before each row, so that a stopped outcome proves the reset took place and is
    // not left over from the row before.
    h.plugin.setAppleMusicState(AppleMusicStatePlaying);
    stateScriptPrints(c.record);
    h.plugin.refresh();
    EXPECT_EQ(h.plugin.appleMusicState(), c.state) << c.record;
    EXPECT_EQ(h.takeCommands().size(), 3u) << c.record;  // redrawn every time
  }
}

TEST_F(RefreshTest, ArtworkIsFetchedOnlyWhenTheTrackChanges) {
  // Returns how many times the artwork script ran in this one poll; takeRuns empties the list of
  // runs, so earlier polls are not counted again.
  auto poll = [&](const std::string& record) {
    stateScriptPrints(record);
    h.plugin.refresh();
    std::vector<std::string> runs = h.scripts.takeRuns();
    return std::count(runs.begin(), runs.end(), "GetArtwork.scpt");
  };
  EXPECT_EQ(poll(R"({trackID:"1"})"), 1);  // the first track of the process
  EXPECT_EQ(poll(R"({trackID:"1"})"), 0);
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
  EXPECT_EQ(poll(R"({state:"kPSP"})"), 0);  // no track: the next one counts as new
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
  // A failed poll blanks the track ID, so the same track "2" is fetched again afterwards. The run
  // of this refresh stays in the list until the next poll takes it, but it is only the state
  // script and does not affect the count.
  stateScriptFails(-1728);
  h.plugin.refresh();
  EXPECT_EQ(h.plugin.trackID(), "");
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
}

// Of the four failures the second repeats the number before it and stays silent. The last one is
// logged although -1728 was seen earlier, because -600 has replaced it as the remembered number.
// That leaves three lines.
TEST_F(RefreshTest, ANewErrorNumberIsLoggedOnce) {
  const int sequence[] = {-1728, -1728, -600, -1728};
  std::vector<std::string> lines;
  for (int number : sequence) {
    stateScriptFails(number);
    h.plugin.refresh();
    for (auto& l : logLines()) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the line begins
  // with this text.
  EXPECT_EQ(lines[0].rfind("Failed to retrieve state due to -1728 (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Music got an error (-1728)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), ')');
  EXPECT_EQ(lines[1].rfind("Failed to retrieve state due to -600 (", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Failed to retrieve state due to -1728 (", 0), 0u);
  EXPECT_EQ(h.plugin.previousErrorNumber(), -1728);
  // A success in between does not clear the number.
  stateScriptPrints(R"({state:"kPSP"})");
  h.plugin.refresh();
  stateScriptFails(-1728);
  h.plugin.refresh();
  EXPECT_TRUE(logLines().empty());
}

// Error 0 equals the initial value of the remembered number, so it looks like a repeat and is not
// logged. The reset and the redraw do not depend on logging and still happen.
TEST_F(RefreshTest, ErrorZeroFirstIsNotLoggedButResetsAndRedraws) {
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.scripts.setError(kScriptGetState, 0, "went wrong (0)");
  h.plugin.refresh();
  std::vector<Json> commands = h.takeCommands();
  EXPECT_EQ(commands.size(), 3u);
  for (const Json& c : commands) EXPECT_NE(c["event"], "logMessage");
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(h.plugin.previousErrorNumber(), 0);
  // The 3 in the log line must come from the error's number, since the text holds none.
  h.scripts.setError(kScriptGetState, 3, "no number here");
  h.plugin.refresh();
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to retrieve state due to 3 (", 0), 0u) << lines[0];
}

// Covers the two early returns of refresh: no run at all, and a run with neither result nor error.
// Both must leave the mirror as it was and send no commands, unlike a failed run, which resets it.
TEST_F(RefreshTest, NothingHappensWithoutALoadableScriptOrWithoutAResult) {
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.scripts.setOutcome(kScriptGetState, std::nullopt);  // cannot be loaded
  h.plugin.refresh();
  h.scripts.setOutcome(kScriptGetState, ScriptRunResult{});  // runs, prints nothing, no error
  h.plugin.refresh();
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  EXPECT_TRUE(h.takeCommands().empty());
}

TEST_F(RefreshTest, MusicNotRunningRunsNoScriptButResetsAndRedraws) {
  h.plugin.setIsAppleMusicRunning(false);
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.plugin.setCurrentArtworkBase64("data:image/png;base64,QUJD");
  // Each refresh redraws, even when the one before has already reset everything.
  for (int i = 0; i < 3; ++i) {
    h.plugin.refresh();
    EXPECT_EQ(h.takeCommands().size(), 3u);
  }
  EXPECT_TRUE(h.scripts.takeRuns().empty());
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(h.plugin.currentArtworkBase64(), "data:image/png;base64,QUJD");
}

// Without a number logErrorIfNew returns before it stores anything, so -600 stays remembered.
// Three commands are exactly one redraw; a log message would make a fourth.
TEST_F(RefreshTest, AnErrorWithoutANumberIsNotLoggedButResetsAndRedraws) {
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.plugin.setPreviousErrorNumber(-600);
  h.scripts.setError(kScriptGetState, std::nullopt, "no number at all");
  h.plugin.refresh();
  EXPECT_EQ(h.takeCommands().size(), 3u);
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(h.plugin.previousErrorNumber(), -600);
}

// Uses its own plugin instead of the harness's one, to have no manager. The message is lost but
// the number is still stored, so the same error would count as a repeat if a manager came later.
TEST_F(RefreshTest, TheErrorNumberIsKeptWhenTheManagerIsGone) {
  FakeTimerScheduler timers;
  RecordingScriptRunner scripts;
  FakePluginFiles files;
  MyKeyloomPlugin plugin(timers, scripts, files);  // never given a manager
  plugin.setIsAppleMusicRunning(true);
  scripts.setError(kScriptGetState, -600, "Application isn't running. (-600)");
  plugin.refresh();
  EXPECT_EQ(plugin.previousErrorNumber(), -600);
}

}  // namespace
