/*
 * Drives the plugin through keys coming and going, settings changes and the player starting and
 * stopping, and compares the commands it sends. Events change the registry, the running flag or
 * the timer, and the refresh that follows turns them into drawing commands. Files, scripts and
 * time come from the harness: image bytes are set in a map, and timers fire only when a test
 * advances them. Tests discard commands and runs between steps so that each check covers one
 * event.
 */
#include <gtest/gtest.h>

#include "image_files.h"
#include "plugin_harness.h"
#include "resources/key_image.h"

namespace {

using platform::Json;
using H = PluginHarness;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two images differ in colour so that their encoded texts differ as well.
    h.fakeFiles.files["Images/btn_music_volume_up.png"] = testimg::solidPng(16, 0, 200, 0);
    h.fakeFiles.files["Images/btn_music_volume_down.png"] = testimg::solidPng(16, 200, 0, 0);
    up = encodedImageFromData(h.fakeFiles.files["Images/btn_music_volume_up.png"]);
    down = encodedImageFromData(h.fakeFiles.files["Images/btn_music_volume_down.png"]);
    // Equal or absent texts would let a test pass with the wrong icon, so the fixture stops here
    // if either one failed to encode.
    ASSERT_TRUE(up && down && *up != *down);
  }
  H h;
  // Made with the same encoder the plugin uses, so the tests check which icon is chosen and not
  // how it is encoded.
  std::optional<std::string> up, down;
};

TEST_F(LifecycleTest, FirstKeySetsUpEverythingAndRefreshes) {
  h.appear(kActionPlay, "p");
  // A fatal check, because the next line reads through the optional.
  ASSERT_TRUE(h.plugin.knownContextInfos());
  EXPECT_EQ(h.plugin.knownContextInfos()->at("p"), (Json{{"type", kActionPlay}}));
  EXPECT_NE(h.plugin.refreshTimer(), nullptr);
  EXPECT_EQ(h.plugin.base64VolumeUpIconString(), up);
  EXPECT_EQ(h.plugin.base64VolumeDownIconString(), down);
  // The ID starts absent, so an empty text can be told apart from a state that was never reset.
  EXPECT_EQ(h.plugin.trackID(), "");  // the refresh reset the state
  EXPECT_EQ(h.takeCommands(),
            (std::vector<Json>{H::setState("p", 0), H::setImage("p", std::nullopt, -1)}));
  // A second key runs setupIfNeeded again, which must keep the existing timer; two timers would
  // double the polling.
  h.appear(kActionShuffle, "s");
  EXPECT_EQ(h.timers.timersCreated(), 1);
}

TEST_F(LifecycleTest, VolumeKeyAppearing) {
  struct Case {
    const char* name;
    Json payload;
    // Absent when the key already has a currentSelectedID. Even "sideways" or 3 is left as it is:
    // it draws the up icon but is not overwritten.
    std::optional<Json> settingsSent;
    bool downIcon;
  } cases[] = {
      {"no settings", Json::object(), Json{{"currentSelectedID", "up"}}, false},
      {"down", {{"settings", {{"currentSelectedID", "down"}}}}, std::nullopt, true},
      {"other keys kept",
       {{"settings", {{"a", 1}, {"b", {1, 2}}}}},
       Json{{"a", 1}, {"b", {1, 2}}, {"currentSelectedID", "up"}},
       false},
      {"unknown direction",
       {{"settings", {{"currentSelectedID", "sideways"}}}},
       std::nullopt,
       false},
      {"numeric direction", {{"settings", {{"currentSelectedID", 3}}}}, std::nullopt, false},
      {"settings not an object", {{"settings", "down"}}, Json{{"currentSelectedID", "up"}}, false},
  };
  for (const Case& c : cases) {
    h.appear(kActionVolume, "v", c.payload);
    std::vector<Json> expected;
    // The settings must go out before the image. For "other keys kept", a and b are sent back
    // together with the added "up", since the stored settings are replaced as a whole object.
    if (c.settingsSent) expected.push_back(H::setSettings("v", *c.settingsSent));
    expected.push_back(H::setImage("v", c.downIcon ? down : up, -1));
    // The refresh that follows draws nothing for a volume key.
    EXPECT_EQ(h.takeCommands(), expected) << c.name;
  }
}

TEST_F(LifecycleTest, EmptyContextIsNotRegisteredButStillHandled) {
  h.appear(kActionVolume, "");
  // The registry exists but is empty: setup ran, and only the entry was refused.
  EXPECT_TRUE(h.plugin.knownContextInfos()->empty());
  EXPECT_EQ(h.takeCommands(), (std::vector<Json>{H::setSettings("", {{"currentSelectedID", "up"}}),
                                                 H::setImage("", up, -1)}));
  h.plugin.willAppearForAction(kActionPlay, Json(), Json::object(), "d");
  EXPECT_TRUE(h.plugin.knownContextInfos()->empty());
}

TEST_F(LifecycleTest, RegistryEntriesComeAndGo) {
  h.appear(kActionPlay, "k");
  h.appear(kActionShuffle, "k");  // the same context again replaces the entry
  EXPECT_EQ(h.plugin.knownContextInfos()->at("k"), (Json{{"type", kActionShuffle}}));
  h.takeCommands();
  // Removing a context that was never registered must leave the others alone and not fail.
  h.plugin.willDisappearForAction(kActionShuffle, "unknown", Json::object(), "d");
  h.plugin.willDisappearForAction(kActionShuffle, "k", Json::object(), "d");
  EXPECT_TRUE(h.plugin.knownContextInfos()->empty());
  // A disappearing key triggers no refresh, so nothing is sent.
  EXPECT_TRUE(h.takeCommands().empty());
}

TEST_F(LifecycleTest, SettingsSwapTheVolumeIconOnly) {
  // Loads the icons without making a key appear, so no commands need discarding.
  h.plugin.setupIfNeeded();
  h.plugin.didReceiveSettingsForAction(kActionVolume, "v",
                                       {{"settings", {{"currentSelectedID", "down"}}}}, "d");
  h.plugin.didReceiveSettingsForAction(kActionVolume, "v", {{"settings", Json::object()}}, "d");
  h.plugin.didReceiveSettingsForAction(kActionPlay, "p",
                                       {{"settings", {{"currentSelectedID", "down"}}}}, "d");
  // An empty context is ignored here, while willAppearForAction still answers one. Of the four
  // calls only the first two send an image, though "v" was never registered.
  h.plugin.didReceiveSettingsForAction(kActionVolume, "", Json::object(), "d");
  EXPECT_EQ(h.takeCommands(),
            (std::vector<Json>{H::setImage("v", down, -1), H::setImage("v", up, -1)}));
}

TEST_F(LifecycleTest, MissingIconsAreRetriedAtTheNextSetup) {
  h.fakeFiles.files.erase("Images/btn_music_volume_down.png");
  h.plugin.setupIfNeeded();
  EXPECT_EQ(h.plugin.base64VolumeDownIconString(), std::nullopt);
  // The missing down icon is sent as no image; the up icon does not take its place.
  h.plugin.didReceiveSettingsForAction(kActionVolume, "v",
                                       {{"settings", {{"currentSelectedID", "down"}}}}, "d");
  EXPECT_EQ(h.takeCommands(), (std::vector<Json>{H::setImage("v", std::nullopt, -1)}));
  h.fakeFiles.files["Images/btn_music_volume_down.png"] = testimg::solidPng(16, 200, 0, 0);
  // Only the icon still absent is read again; the one already loaded is kept.
  h.plugin.setupIfNeeded();
  EXPECT_EQ(h.plugin.base64VolumeDownIconString(), down);
}

TEST_F(LifecycleTest, MusicLaunchAndTerminationDriveTheTimer) {
  // The poll reads this record: "kPSP" becomes the playing state checked below.
  h.scripts.setResult(kScriptGetState, R"({state:"kPSP", isShuffling:"true", trackID:"7"})");
  h.appear(kActionPlay, "p");
  h.appear(kActionShuffle, "s");
  h.takeCommands();
  h.plugin.applicationDidLaunch({{"application", "com.apple.music"}});  // case differs: ignored
  EXPECT_FALSE(h.plugin.isAppleMusicRunning());
  h.launchMusic();
  EXPECT_TRUE(h.plugin.isAppleMusicRunning());
  EXPECT_EQ(h.timers.timersCreated(), 1);  // the running timer is kept
  EXPECT_EQ(h.plugin.appleMusicState(), AppleMusicStatePlaying);
  // The launch already polled once; that run is dropped so that the next checks count timer ticks
  // only.
  h.scripts.takeRuns();
  h.takeCommands();

  // No time has passed since the first key created the timer, so the first tick falls at exactly
  // 2000 ms: nothing at 1999, one poll a millisecond later.
  h.timers.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(h.scripts.takeRuns().empty());
  h.timers.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(h.scripts.takeRuns(), std::vector<std::string>{"GetState.scpt"});
  // From 2 s to 6 s the ticks at 4 s and 6 s fall due, hence two runs.
  h.timers.advance(std::chrono::seconds(4));
  EXPECT_EQ(h.scripts.takeRuns().size(), 2u);
  h.takeCommands();

  h.terminateMusic();
  EXPECT_FALSE(h.plugin.isAppleMusicRunning());
  EXPECT_EQ(h.plugin.refreshTimer(), nullptr);
  // The registry is a sorted map, so "p" is drawn before "s".
  EXPECT_EQ(h.takeCommands(),
            (std::vector<Json>{H::setState("p", 0), H::setImage("p", std::nullopt, -1),
                               H::setState("s", 0)}));
  // Long enough for five ticks had the timer survived.
  h.timers.advance(std::chrono::seconds(10));
  EXPECT_TRUE(h.takeCommands().empty());  // no tick after termination
  EXPECT_TRUE(h.scripts.takeRuns().empty());
  EXPECT_EQ(h.timers.liveTimers(), 0);

  h.terminateMusic();  // without a timer: flag cleared, keys redrawn
  EXPECT_EQ(h.takeCommands().size(), 3u);
  // Launching goes through setupIfNeeded, which finds no timer and makes a second one.
  h.launchMusic();
  EXPECT_EQ(h.timers.timersCreated(), 2);
}

TEST_F(LifecycleTest, DeviceEventsAndOtherApplicationsDoNothing) {
  h.plugin.deviceDidConnect("d", Json::object());
  h.plugin.deviceDidDisconnect(Json());
  h.plugin.applicationDidLaunch({{"application", "com.example.Other"}});
  h.plugin.applicationDidLaunch(Json::object());
  h.plugin.applicationDidTerminate(Json("text"));
  // Absent rather than empty, which shows that setup never ran.
  EXPECT_FALSE(h.plugin.knownContextInfos());
  EXPECT_EQ(h.timers.timersCreated(), 0);
  EXPECT_TRUE(h.takeCommands().empty());
}

}  // namespace
