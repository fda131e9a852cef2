/*
 * Checks the plugin's mirror of the player's state and the drawing commands made from it, with
 * fakes in place of timers, scripts, files and the socket. The plain tests build a bare plugin and
 * read its getters after each operation. The fixture tests go through PluginHarness: they register
 * keys, set the mirrored state, call updateActions and compare what takeCommands returns.
 * takeCommands also empties the recording, so each comparison sees just the commands sent since
 * the one before.
 */
#include "plugin/my_keyloom_plugin.h"

#include <gtest/gtest.h>

#include "plugin_harness.h"

namespace {

using platform::Json;

TEST(MyKeyloomPluginTest, NewPluginHasZeroValuesAndNoTrackStrings) {
  FakeTimerScheduler timers;
  RecordingScriptRunner scripts;
  FakePluginFiles files;
  MyKeyloomPlugin plugin(timers, scripts, files);
  EXPECT_FALSE(plugin.isAppleMusicRunning());
  EXPECT_EQ(plugin.appleMusicState(), AppleMusicStateStopped);
  EXPECT_EQ(plugin.trackID(), std::nullopt);  // not "": the first track counts as a change
  EXPECT_EQ(plugin.trackName(), std::nullopt);
  EXPECT_FALSE(plugin.knownContextInfos());
  EXPECT_EQ(plugin.refreshTimer(), nullptr);
  EXPECT_EQ(plugin.previousErrorNumber(), 0);
  EXPECT_EQ(plugin.connectionManager(), nullptr);
}

TEST(MyKeyloomPluginTest, ResetStateClearsTheMirrorOnly) {
  FakeTimerScheduler timers;
  RecordingScriptRunner scripts;
  FakePluginFiles files;
  MyKeyloomPlugin plugin(timers, scripts, files);
  plugin.setIsAppleMusicRunning(true);
  plugin.setAppleMusicState(AppleMusicStatePlaying);
  plugin.setIsAppleMusicShuffling(true);
  plugin.setIsAppleMusicRepeating(true);
  plugin.setIsCurrentTrackLove(true);
  plugin.setTrackID("42");
  plugin.setTrackArtist("a");
  plugin.setTrackName("n");
  plugin.setCurrentArtworkBase64("data:image/png;base64,AAAA");
  plugin.setPreviousErrorNumber(-600);
  // The second pass resets a plugin that is already reset, so a repeated reset must change nothing
  // more. The running flag, the artwork and the error number have to survive both passes.
  for (int i = 0; i < 2; ++i) {
    plugin.resetState();
    EXPECT_EQ(plugin.appleMusicState(), AppleMusicStateStopped);
    EXPECT_FALSE(plugin.isAppleMusicShuffling());
    EXPECT_FALSE(plugin.isAppleMusicRepeating());
    EXPECT_FALSE(plugin.isCurrentTrackLove());
    // A reset leaves empty strings, while a new plugin has nullopt. Either one differs from a real
    // track ID, so the next track still counts as a change.
    EXPECT_EQ(plugin.trackID(), "");
    EXPECT_EQ(plugin.trackArtist(), "");
    EXPECT_EQ(plugin.trackName(), "");
    EXPECT_TRUE(plugin.isAppleMusicRunning());
    EXPECT_EQ(plugin.currentArtworkBase64(), "data:image/png;base64,AAAA");
    EXPECT_EQ(plugin.previousErrorNumber(), -600);
  }
}

// The direction is the value at settings.currentSelectedID, and "up" stands in whenever that path
// cannot be followed: no settings, settings that is a string, or a payload that is no object. A
// value that is found comes back untouched, so "DOWN" keeps its case, "" does not turn into "up"
// and 7 stays a number.
TEST(MyKeyloomPluginTest, VolumeDirectionFromPayload) {
  struct Case {
    Json payload;
    Json direction;
  } cases[] = {
      {Json::object(), "up"},
      {{{"settings", Json::object()}}, "up"},
      {{{"settings", "down"}}, "up"},
      {{{"settings", {{"currentSelectedID", "down"}}}}, "down"},
      {{{"settings", {{"currentSelectedID", "DOWN"}}}}, "DOWN"},
      {{{"settings", {{"currentSelectedID", ""}}}}, ""},
      {{{"settings", {{"currentSelectedID", 7}}}}, 7},
      {Json("not an object"), "up"},
      {Json(), "up"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(volumeDirectionFromPayload(c.payload), c.direction) << c.payload;
}

TEST(MyKeyloomPluginTest, ManagerGoneReadsAsAbsent) {
  FakeTimerScheduler timers;
  RecordingScriptRunner scripts;
  FakePluginFiles files;
  MyKeyloomPlugin plugin(timers, scripts, files);
  {
    auto ws = std::make_shared<FakeWebSocketClient::Shared>();
    KLXConnectionManager manager(1, std::string("u"), std::string("r"), std::nullopt, &plugin,
                                 FakeWebSocketClient::factory(ws), [](int) {},
                                 [](const std::string&) {});
    EXPECT_EQ(plugin.connectionManager(), &manager);
  }
  EXPECT_EQ(plugin.connectionManager(), nullptr);
  // An empty registry would send nothing anyway, so a play key is registered to give updateActions
  // something to draw.
  plugin.setKnownContextInfos(MyKeyloomPlugin::ContextInfos{{"c", {{"type", kActionPlay}}}});
  plugin.updateActions();  // commands through a gone manager do nothing
}

// Drawing the keys: the commands per registered key, in order.
class UpdateActionsTest : public ::testing::Test {
 protected:
  // Replaces the whole registry; a context listed twice keeps its later type. The type is taken as
  // Json rather than a string so that a test can register a malformed one such as 42.
  void registerKeys(std::initializer_list<std::pair<std::string, Json>> keys) {
    MyKeyloomPlugin::ContextInfos infos;
    for (auto& [context, type] : keys) infos[context] = {{"type", type}};
    h.plugin.setKnownContextInfos(infos);
  }
  PluginHarness h;
};

TEST_F(UpdateActionsTest, NoRegistryOrEmptyRegistrySendsNothing) {
  h.plugin.updateActions();
  h.plugin.setKnownContextInfos(MyKeyloomPlugin::ContextInfos{});
  h.plugin.updateActions();
  EXPECT_TRUE(h.takeCommands().empty());
}

// Only the playing state gives key state 1 and passes the artwork on. Paused, stopped and an
// unknown state such as 7 give state 0 and an absent image even though artwork is stored. While
// playing without artwork the image command is still sent, with no picture.
TEST_F(UpdateActionsTest, PlayKeyByPlayerState) {
  registerKeys({{"p", kActionPlay}});
  const std::string art = "data:image/png;base64,QUJD";
  struct Case {
    int64_t state;
    std::optional<std::string> artwork;
    std::vector<Json> commands;
  } cases[] = {
      {AppleMusicStatePlaying,
       art,
       {PluginHarness::setState("p", 1), PluginHarness::setImage("p", art, 1)}},
      {AppleMusicStatePlaying,
       std::nullopt,
       {PluginHarness::setState("p", 1), PluginHarness::setImage("p", std::nullopt, 1)}},
      {AppleMusicStatePaused,
       art,
       {PluginHarness::setState("p", 0), PluginHarness::setImage("p", std::nullopt, -1)}},
      {AppleMusicStateStopped,
       art,
       {PluginHarness::setState("p", 0), PluginHarness::setImage("p", std::nullopt, -1)}},
      {7, art, {PluginHarness::setState("p", 0), PluginHarness::setImage("p", std::nullopt, -1)}},
  };
  // The rows share one plugin, so each sets both inputs and drains the commands before the next.
  for (const Case& c : cases) {
    h.plugin.setAppleMusicState(c.state);
    h.plugin.setCurrentArtworkBase64(c.artwork);
    h.plugin.updateActions();
    EXPECT_EQ(h.takeCommands(), c.commands) << "state " << c.state;
  }
}

TEST_F(UpdateActionsTest, EachKeyGetsItsCommandsAndOthersNone) {
  // Two play keys show that every key of a type is drawn, not just the first. Next, previous and
  // volume keys get no commands, nor do x, whose type matches no action, and y, whose type is no
  // string. Commands follow the order of the contexts, so l comes before s although s is listed
  // first.
  registerKeys({{"a", kActionPlay},
                {"b", kActionPlay},
                {"s", kActionShuffle},
                {"l", kActionLove},
                {"n", kActionNext},
                {"r", kActionPrevious},
                {"v", kActionVolume},
                {"x", "com.tarvix.applemusic.PLAY"},
                {"y", 42}});
  h.plugin.setAppleMusicState(AppleMusicStatePlaying);
  h.plugin.setIsAppleMusicShuffling(true);
  h.plugin.setIsCurrentTrackLove(false);
  for (int round = 0; round < 2; ++round) {  // no change detection: the same again
    // In the first round this shows that the setters alone send nothing; drawing waits for
    // updateActions.
    EXPECT_EQ(h.takeCommands(), std::vector<Json>{}) << round;
    h.plugin.updateActions();
    std::vector<Json> expected = {
        PluginHarness::setState("a", 1), PluginHarness::setImage("a", std::nullopt, 1),
        PluginHarness::setState("b", 1), PluginHarness::setImage("b", std::nullopt, 1),
        PluginHarness::setState("l", 0), PluginHarness::setState("s", 1)};
    EXPECT_EQ(h.takeCommands(), expected);
  }
}

}  // namespace
