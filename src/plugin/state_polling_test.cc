#include "plugin/state_polling.h"

#include <gtest/gtest.h>

#include "plugin_folder_fixture.h"
#include "plugin_harness.h"

namespace {

using platform::Json;
using Desc = AppleEventDescriptor;
using Dict = std::map<std::string, std::string>;

TEST(StateDictionaryTest, PairsLabelsWithValues) {
  struct Case {
    const char* name;
    Desc result;
    Dict dict;
  } cases[] = {
      {"pairs", Desc::record({Desc::text("state"), Desc::text("kPSP"), Desc::text("trackID"), Desc::text("42")}),
       {{"state", "kPSP"}, {"trackID", "42"}}},
      {"odd count drops the last label",
       Desc::record({Desc::text("a"), Desc::text("1"), Desc::text("b"), Desc::text("2"), Desc::text("c")}),
       {{"a", "1"}, {"b", "2"}}},
      {"empty first label shifts the pairing",
       Desc::record({Desc::text(""), Desc::text("a"), Desc::text("b"), Desc::text("c")}), {{"a", "b"}}},
      {"value without text drops its pair",
       Desc::record({Desc::text("a"), Desc::list({}), Desc::text("b"), Desc::text("2")}), {{"b", "2"}}},
      {"missing value drops its pair",
       Desc::record({Desc::text("a"), Desc::missingValue(), Desc::text("b"), Desc::text("")}), {{"b", ""}}},
      {"textless label is passed over",
       Desc::record({Desc::list({}), Desc::text("a"), Desc::text("1")}), {{"a", "1"}}},
      {"numbers and booleans have text",
       Desc::record({Desc::text("n"), Desc::integer(7), Desc::text("t"), Desc::boolean(true)}),
       {{"n", "7"}, {"t", "true"}}},
      {"repeated label keeps the later value",
       Desc::record({Desc::text("a"), Desc::text("1"), Desc::text("a"), Desc::text("2")}), {{"a", "2"}}},
      {"not a record", Desc::text("hello"), {}},
      {"list is not a record", Desc::list({Desc::text("a"), Desc::text("b")}), {}},
      {"empty record", Desc::record({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stateDictionaryFromResult(c.result), c.dict) << c.name;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.plugin.setKnownContextInfos(MyKeyloomPlugin::ContextInfos{
        {"play", {{"type", kActionPlay}}}, {"shuffle", {{"type", kActionShuffle}}}});
    h.plugin.setIsAppleMusicRunning(true);
  }
  void stateScriptPrints(const std::string& record) {
    folder.writeScript(kScriptGetState, "cat <<'EOF'\n" + record + "\nEOF");
  }
  void stateScriptFails(int number) {
    folder.writeScript(kScriptGetState, "echo 'GetState.scpt: execution error: Music got an error (" +
                                            std::to_string(number) + ")' >&2; exit 1");
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const Json& c : h.takeCommands()) {
      if (c["event"] == "logMessage") lines.push_back(c["payload"]["message"]);
    }
    return lines;
  }
  PluginFolderFixture folder;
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
  EXPECT_EQ(folder.takeRuns(), (std::vector<std::string>{"GetState.scpt", "GetArtwork.scpt"}));
  EXPECT_EQ(h.takeCommands(), (std::vector<Json>{PluginHarness::setState("play", 1),
                                                 PluginHarness::setImage("play", std::nullopt, 1),
                                                 PluginHarness::setState("shuffle", 1)}));
}

TEST_F(RefreshTest, StateCodes) {
  struct Case {
    const char* record;
    int64_t state;
  } cases[] = {{R"({state:"kPSP"})", AppleMusicStatePlaying}, {R"({state:"kPSp"})", AppleMusicStatePaused},
               {R"({state:"kPSS"})", AppleMusicStateStopped}, {R"({state:"kpsp"})", AppleMusicStateStopped},
               {R"({other:"kPSP"})", AppleMusicStateStopped}, {R"("just text")", AppleMusicStateStopped}};
  for (const Case& c : cases) {
    h.plugin.setAppleMusicState(AppleMusicStatePlaying);
    stateScriptPrints(c.record);
    h.plugin.refresh();
    EXPECT_EQ(h.plugin.appleMusicState(), c.state) << c.record;
    EXPECT_EQ(h.takeCommands().size(), 3u) << c.record;  // redrawn every time
  }
}

TEST_F(RefreshTest, ArtworkIsFetchedOnlyWhenTheTrackChanges) {
  auto poll = [&](const std::string& record) {
    stateScriptPrints(record);
    h.plugin.refresh();
    std::vector<std::string> runs = folder.takeRuns();
    return std::count(runs.begin(), runs.end(), "GetArtwork.scpt");
  };
  EXPECT_EQ(poll(R"({trackID:"1"})"), 1);  // the first track of the process
  EXPECT_EQ(poll(R"({trackID:"1"})"), 0);
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
  EXPECT_EQ(poll(R"({state:"kPSP"})"), 0);  // no track: the next one counts as new
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
  stateScriptFails(-1728);
  h.plugin.refresh();
  EXPECT_EQ(h.plugin.trackID(), "");
  EXPECT_EQ(poll(R"({trackID:"2"})"), 1);
}

TEST_F(RefreshTest, ANewErrorNumberIsLoggedOnce) {
  const int sequence[] = {-1728, -1728, -600, -1728};
  std::vector<std::string> lines;
  for (int number : sequence) {
    stateScriptFails(number);
    h.plugin.refresh();
    for (auto& l : logLines()) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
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

TEST_F(RefreshTest, ErrorZeroFirstIsNotLoggedButResetsAndRedraws) {
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  folder.writeScript(kScriptGetState, "echo 'went wrong (0)' >&2; exit 3");
  h.plugin.refresh();
  std::vector<Json> commands = h.takeCommands();
  EXPECT_EQ(commands.size(), 3u);
  for (const Json& c : commands) EXPECT_NE(c["event"], "logMessage");
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(h.plugin.previousErrorNumber(), 0);
  // Without "(N)" the exit status is the number.
  folder.writeScript(kScriptGetState, "echo 'no number here' >&2; exit 3");
  h.plugin.refresh();
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to retrieve state due to 3 (", 0), 0u) << lines[0];
}

TEST_F(RefreshTest, NothingHappensWithoutALoadableScriptOrWithoutAResult) {
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  folder.remove(kScriptGetState);
  h.plugin.refresh();
  folder.writeFile(kScriptGetState, "#!/bin/sh\necho '{state:\"kPSS\"}'\n", 0644);  // not executable
  h.plugin.refresh();
  folder.writeScript(kScriptGetState, "");  // runs, prints nothing, no error
  h.plugin.refresh();
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  EXPECT_TRUE(h.takeCommands().empty());
}

TEST_F(RefreshTest, MusicNotRunningRunsNoScriptButResetsAndRedraws) {
  h.plugin.setIsAppleMusicRunning(false);
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.plugin.setCurrentArtworkBase64("data:image/png;base64,QUJD");
  for (int i = 0; i < 3; ++i) {
    h.plugin.refresh();
    EXPECT_EQ(h.takeCommands().size(), 3u);
  }
  EXPECT_TRUE(folder.takeRuns().empty());
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(h.plugin.currentArtworkBase64(), "data:image/png;base64,QUJD");
}

TEST_F(RefreshTest, TheErrorNumberIsKeptWhenTheManagerIsGone) {
  FakeTimerScheduler timers;
  MyKeyloomPlugin plugin(&timers);  // never given a manager
  plugin.setIsAppleMusicRunning(true);
  stateScriptFails(-600);
  plugin.refresh();
  EXPECT_EQ(plugin.previousErrorNumber(), -600);
}

}  // namespace
