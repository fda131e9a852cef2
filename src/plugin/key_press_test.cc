/*
 * Tests the choice of script for a key press on two levels. The table test calls scriptForKeyPress
 * directly, without a plugin object. The fixture tests send presses through keyDownForAction of a
 * plugin in a harness, then read back which scripts ran and which commands went out. One play key
 * is registered there, so a redraw shows as two commands, a state and an image, and an empty list
 * means that no redraw happened. takeRuns and takeCommands empty their lists, so each check sees
 * only what came since the last take.
 */
#include "plugin/key_press.h"

#include <gtest/gtest.h>

#include "plugin_harness.h"
#include "scripts/process_script_runner.h"

namespace {

using platform::Json;

// A null `desired` leaves the entry out instead of storing a null, so multi(Json()) stands for a
// multi-action whose payload has no desired state.
Json multi(Json desired) {
  Json p = {{"isInMultiAction", true}};
  if (!desired.is_null()) p["userDesiredState"] = desired;
  return p;
}

TEST(KeyPressTest, ScriptSelectionTable) {
  const Json down = {{"settings", {{"currentSelectedID", "down"}}}};
  struct Case {
    // Kept as Json rather than text so that rows can hold null or 42, which the type check must
    // turn down without reading them as strings.
    Json action;
    Json payload;
    // Tested before the action is looked at, which is why even the row with a null action expects
    // the launch script when this is false.
    bool running;
    const char* script;  // nullptr: none
  } cases[] = {
      // Music not running: every key launches it.
      {kActionNext, Json::object(), false, kScriptLaunch},
      {"com.example.other", Json::object(), false, kScriptLaunch},
      {Json(), Json::object(), false, kScriptLaunch},
      // Not in a multi-action: toggles and single steps.
      {kActionPlay, Json::object(), true, kScriptPlayPause},
      {kActionShuffle,
       {{"isInMultiAction", false}, {"userDesiredState", 1}},
       true,
       kScriptShufflingToggle},
      {kActionLove, Json::object(), true, kScriptLoveToggle},
      {kActionNext, multi(1), true, kScriptNextTrack},
      {kActionPrevious, multi(0), true, kScriptPreviousTrack},
      // In a multi-action: desired state 1 turns off, anything else on.
      {kActionPlay, multi(1), true, kScriptPause},
      {kActionPlay, multi(0), true, kScriptPlay},
      {kActionPlay, multi(2), true, kScriptPlay},
      {kActionPlay, multi(Json()), true, kScriptPlay},
      {kActionPlay, multi("1"), true, kScriptPlay},    // text is not a number
      {kActionPlay, multi(true), true, kScriptPause},  // the platform reads true as 1
      {kActionPlay, multi(false), true, kScriptPlay},
      {kActionPlay, multi(1.0), true, kScriptPause},
      {kActionPlay, multi(4294967297LL), true, kScriptPause},  // wraps to 1 in 32 bits
      {kActionPlay, {{"isInMultiAction", 1}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", true}, {"userDesiredState", true}}, true, kScriptPause},
      {kActionShuffle,
       {{"isInMultiAction", true}, {"userDesiredState", true}},
       true,
       kScriptShufflingOff},
      {kActionLove, {{"isInMultiAction", true}, {"userDesiredState", false}}, true, kScriptLoveOn},
      {kActionShuffle, multi(1), true, kScriptShufflingOff},
      {kActionShuffle, multi(0), true, kScriptShufflingOn},
      {kActionLove, multi(1), true, kScriptLoveOff},
      {kActionLove, multi(5), true, kScriptLoveOn},
      // "isInMultiAction" as text, read as the platform reads a boolean.
      {kActionPlay, {{"isInMultiAction", "yes"}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", "true"}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", "YES"}, {"userDesiredState", 0}}, true, kScriptPlay},
      {kActionPlay, {{"isInMultiAction", "T"}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", " \t-007"}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", "+2.5"}, {"userDesiredState", 1}}, true, kScriptPause},
      {kActionPlay, {{"isInMultiAction", "no"}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      {kActionPlay,
       {{"isInMultiAction", "false"}, {"userDesiredState", 1}},
       true,
       kScriptPlayPause},
      {kActionPlay, {{"isInMultiAction", "0"}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      {kActionPlay, {{"isInMultiAction", "0.5"}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      {kActionPlay, {{"isInMultiAction", "--1"}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      {kActionPlay, {{"isInMultiAction", "\n1"}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      {kActionPlay, {{"isInMultiAction", ""}, {"userDesiredState", 1}}, true, kScriptPlayPause},
      // Volume: by direction only.
      {kActionVolume, down, true, kScriptVolumeDown},
      {kActionVolume, Json::object(), true, kScriptVolumeUp},
      {kActionVolume, {{"settings", {{"currentSelectedID", "DOWN"}}}}, true, kScriptVolumeUp},
      {kActionVolume, {{"isInMultiAction", true}, {"userDesiredState", 1}}, true, kScriptVolumeUp},
      // Unknown kinds run nothing while Music runs.
      {"com.example.other", Json::object(), true, nullptr},
      {"com.tarvix.applemusic.PLAY", Json::object(), true, nullptr},
      {42, Json::object(), true, nullptr},
      {kActionPlay, Json("payload as text"), true, kScriptPlayPause},
  };
  for (const Case& c : cases) {
    // The result points into the fixed table or is null, so nothing has to be freed or copied
    // here.
    const char* got = scriptForKeyPress(c.action, c.payload, c.running);
    // Compares the characters, not the pointers. A null on either side becomes "none", so a row
    // that expects no script still fails with readable text when one comes out. Rows have no
    // names, so the message prints the inputs to identify them.
    EXPECT_STREQ(got ? got : "none", c.script ? c.script : "none")
        << c.action << " " << c.payload << " running=" << c.running;
  }
}

class KeyPressRunTest : public ::testing::Test {
 protected:
  // Puts the key into the registry directly. Going through willAppearForAction would also start
  // the timer and refresh, leaving commands behind that the tests would have to discard first.
  void SetUp() override {
    // The context here is "play", while press() sends "ctx". The redraw walks the registry and not
    // the pressed key, so the expected commands name "play".
    MyKeyloomPlugin::ContextInfos infos{{"play", {{"type", kActionPlay}}}};
    h.plugin.setKnownContextInfos(infos);
  }
  void press(const Json& action, Json payload = Json::object()) {
    h.plugin.keyDownForAction(action, "ctx", payload, "dev");
  }
  PluginHarness h;
};

// In a multi-action, desired state 1 selects the "off" script, hence Pause and not PlayPause.
TEST_F(KeyPressRunTest, RunsTheScriptThenRedraws) {
  h.plugin.setIsAppleMusicRunning(true);
  press(kActionPlay, multi(1));
  EXPECT_EQ(h.scripts.takeRuns(), std::vector<std::string>{"Pause.scpt"});
  // The press does not poll the player, so the redraw shows the mirror as it stands: still
  // stopped, giving state 0 and no image.
  EXPECT_EQ(h.takeCommands(),
            (std::vector<Json>{PluginHarness::setState("play", 0),
                               PluginHarness::setImage("play", std::nullopt, -1)}));
}

// The running flag starts false and is left so; an action outside the table then launches the
// player too.
TEST_F(KeyPressRunTest, LaunchesMusicWhenNotRunning) {
  press("com.example.other");
  EXPECT_EQ(h.scripts.takeRuns(), std::vector<std::string>{"Launch.scpt"});
  // The redraw follows the launch script as well, without waiting for the player to report that it
  // has started.
  EXPECT_EQ(h.takeCommands().size(), 2u);
}

// A script error still counts as an outcome. keyDownForAction stops only when the runner returns
// none, so the play key's two commands are expected here as after a success.
TEST_F(KeyPressRunTest, AFailingScriptIsStillFollowedByARedraw) {
  h.plugin.setIsAppleMusicRunning(true);
  h.scripts.setError(kScriptNextTrack, -1728, "NextTrack.scpt: execution error: nope (-1728)");
  press(kActionNext);
  EXPECT_EQ(h.scripts.takeRuns(), std::vector<std::string>{"NextTrack.scpt"});
  EXPECT_EQ(h.takeCommands().size(), 2u);
}

TEST_F(KeyPressRunTest, AScriptThatCannotBeLoadedRunsNothingAndDrawsNothing) {
  h.plugin.setIsAppleMusicRunning(true);
  // An absent outcome stands for a script that could not be loaded, unlike setError above, which
  // stands for one that ran and failed.
  h.scripts.setOutcome(kScriptPlayPause, std::nullopt);
  press(kActionPlay);
  h.scripts.setOutcome(kScriptLoveToggle, std::nullopt);
  press(kActionLove);
  // Stops one step earlier than the two presses before it: with the player running, an unknown
  // action yields a null script and the runner is not called.
  press("com.example.other");  // no script at all
  EXPECT_TRUE(h.scripts.takeRuns().empty());
  EXPECT_TRUE(h.takeCommands().empty());
}

TEST(KeyPressNoFolderTest, NoPluginFolderMeansNothingHappens) {
  // The real runner without a folder: every script counts as not loadable.
  ProcessScriptRunner runner(std::nullopt, platform::ProcessLimits{});
  // The plugin keeps a reference to the runner, so the runner is declared first and destroyed
  // last.
  PluginHarness h(&runner, nullptr);
  // Without a registered key a redraw would send nothing either, and the empty list below would
  // prove nothing.
  h.plugin.setKnownContextInfos(MyKeyloomPlugin::ContextInfos{{"play", {{"type", kActionPlay}}}});
  h.plugin.keyDownForAction(kActionPlay, "ctx", Json::object(), "dev");
  EXPECT_TRUE(h.takeCommands().empty());
}

// The player is not running, so a key down with these arguments would run the launch script; the
// release must not.
TEST_F(KeyPressRunTest, KeyUpDoesNothing) {
  h.plugin.keyUpForAction(kActionPlay, "ctx", Json::object(), "dev");
  EXPECT_TRUE(h.scripts.takeRuns().empty());
  EXPECT_TRUE(h.takeCommands().empty());
}

}  // namespace
