/*
 * Checks DeckModel without any connection, by comparing the JSON it returns and the lines it logs.
 * The fixture builds a fresh model for each test from a small manifest and the default keys. Its
 * helpers address keys by id: apply() looks up the context as the plugin would send it, keyJson()
 * takes a new snapshot of what the page would draw, and lastLog() reads the newest line.
 */
#include "deck_model.h"

#include <gtest/gtest.h>

#include <set>

namespace deck {
namespace {

const std::string kPlay = "com.tarvix.applemusic.play";
const std::string kVolume = "com.tarvix.applemusic.volume";

// Play has two states and volume has one; the other actions are left out on purpose of the tests
// that need a key without a manifest entry. watchedApplication keeps its default.
PluginManifest testManifest() {
  PluginManifest m;
  m.executable = "bin/applemusic-plugin";
  m.actions[kPlay] = {kPlay, "Play", {"Images/play.png", "Images/pause.png"}};
  m.actions[kVolume] = {kVolume, "Volume", {"Images/volume.png"}};
  return m;
}

class DeckModelTest : public ::testing::Test {
 protected:
  DeckModel model{testManifest(), "dev-1", defaultKeys(), "salt"};

  // The id must exist, as the pointer is dereferenced without a test.
  const DeckKey& key(const std::string& id) { return *model.key(id); }
  Json keyJson(const std::string& id) {
    for (const Json& k : model.keysJson()) {
      if (k["id"] == id) return k;
    }
    // Becomes a JSON null, so an unknown id fails the comparison that follows.
    return nullptr;
  }
  bool apply(const std::string& event, const std::string& id, Json payload) {
    return model.apply({{"event", event}, {"context", key(id).context}, {"payload", payload}});
  }
  std::string lastLog() {
    // Sequence numbers start at 1, so 0 asks for the whole log.
    auto log = model.logSince(0);
    return log.empty() ? "" : log.back().kind + ": " + log.back().text;
  }
};

TEST_F(DeckModelTest, KeyEventsCarryWhatAHostSends) {
  std::vector<Json> greeting = model.greetPlugin();
  // One "deviceDidConnect" plus "willAppear" for seven visible keys.
  ASSERT_EQ(greeting.size(), 8u);
  EXPECT_EQ(greeting[0]["event"], "deviceDidConnect");
  EXPECT_EQ(greeting[0]["device"], "dev-1");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(greeting[0]["deviceInfo"]["size"], (Json{{"columns", 4}, {"rows", 2}}));
  std::vector<Json> appear(greeting.begin() + 1, greeting.end());
  EXPECT_EQ(appear, model.appearAll());
  // Events follow the order of defaultKeys(), where volumeDown has index 5.
  const Json& down = appear[5];  // volumeDown
  EXPECT_EQ(down["event"], "willAppear");
  EXPECT_EQ(down["action"], kVolume);
  EXPECT_EQ(down["device"], "dev-1");
  EXPECT_EQ(down["context"], key("volumeDown").context);
  EXPECT_EQ(down["payload"], (Json{{"settings", {{"currentSelectedID", "down"}}},
                                   {"coordinates", {{"column", 1}, {"row", 1}}},
                                   {"state", 0},
                                   {"isInMultiAction", false}}));
  // Every key has its own non-empty context.
  std::set<std::string> contexts;
  for (const DeckKey& k : model.keys()) contexts.insert(k.context);
  EXPECT_EQ(contexts.size(), 7u);
  EXPECT_EQ(contexts.count(""), 0u);

  std::vector<Json> plain = model.press("play", false, 1);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]["event"], "keyDown");
  EXPECT_EQ(plain[1]["event"], "keyUp");
  EXPECT_EQ(plain[0]["payload"]["isInMultiAction"], false);
  // The press above passed 1 as the desired state, which must not leak into a plain press.
  EXPECT_FALSE(plain[0]["payload"].contains("userDesiredState"));

  std::vector<Json> multi = model.press("play", true, 1);
  ASSERT_EQ(multi.size(), 2u);
  for (const Json& e : multi) {
    EXPECT_EQ(e["payload"]["isInMultiAction"], true);
    EXPECT_EQ(e["payload"]["userDesiredState"], 1);
    EXPECT_EQ(e["payload"]["coordinates"], (Json{{"column", 1}, {"row", 0}}));
  }
  EXPECT_TRUE(model.press("nosuchkey", false, 0).empty());
}

TEST_F(DeckModelTest, HidingShowingAndSettings) {
  std::string context = key("play").context;
  std::vector<Json> hide = model.setVisible("play", false);
  ASSERT_EQ(hide.size(), 1u);
  EXPECT_EQ(hide[0]["event"], "willDisappear");
  EXPECT_TRUE(model.setVisible("play", false).empty());  // no change, no event
  EXPECT_TRUE(model.press("play", false, 0).empty());    // a hidden key cannot be pressed
  // Seven keys less the hidden one.
  EXPECT_EQ(model.appearAll().size(), 6u);
  std::vector<Json> show = model.setVisible("play", true);
  ASSERT_EQ(show.size(), 1u);
  EXPECT_EQ(show[0]["event"], "willAppear");
  EXPECT_EQ(show[0]["context"], context);  // the same key keeps its context

  std::vector<Json> changed = model.changeSettings("volumeDown", {{"currentSelectedID", "up"}});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["event"], "didReceiveSettings");
  EXPECT_EQ(changed[0]["payload"]["settings"], (Json{{"currentSelectedID", "up"}}));
  // The host keeps the settings: the next press carries them.
  EXPECT_EQ(model.press("volumeDown", false, 0)[0]["payload"]["settings"]["currentSelectedID"],
            "up");
  // A string is not a settings object, so it gives no event.
  EXPECT_TRUE(model.changeSettings("volumeDown", "not an object").empty());
}

TEST_F(DeckModelTest, CommandsChangeWhatTheKeyShows) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  EXPECT_EQ(keyJson("play")["picture"], "/folder/Images/play.png");
  EXPECT_EQ(keyJson("play")["pictureSource"], "manifest");

  // The plugin's playing picture is for state 1 only.
  EXPECT_TRUE(apply("setState", "play", {{"state", 1}}));
  // "target" is sent along, but the model does not read it. State 1 is the current state, so the
  // picture shows at once.
  EXPECT_TRUE(apply("setImage", "play", {{"image", png}, {"target", 0}, {"state", 1}}));
  EXPECT_EQ(keyJson("play")["picture"], png);
  EXPECT_EQ(keyJson("play")["state"], 1);
  // The image stays stored for state 1; going back to state 0 brings up the manifest's first
  // picture.
  EXPECT_TRUE(apply("setState", "play", {{"state", 0}}));
  EXPECT_EQ(keyJson("play")["picture"], "/folder/Images/play.png");

  // No image and state -1: every state back to the action's own picture.
  EXPECT_TRUE(apply("setImage", "play", {{"image", png}, {"target", 0}, {"state", -1}}));
  EXPECT_EQ(keyJson("play")["pictureSource"], "plugin");
  EXPECT_TRUE(apply("setImage", "play", {{"target", 0}, {"state", -1}}));
  EXPECT_EQ(keyJson("play")["picture"], "/folder/Images/play.png");
  // Shows that the removal reached state 1 too, where the first image had been set.
  EXPECT_TRUE(apply("setState", "play", {{"state", 1}}));
  EXPECT_EQ(keyJson("play")["picture"], "/folder/Images/pause.png");

  // Without "state" the title goes to both states, so it shows although the key is in state 1 by
  // now.
  EXPECT_TRUE(apply("setTitle", "play", {{"title", "Song"}, {"target", 0}}));
  EXPECT_EQ(keyJson("play")["title"], "Song");
  EXPECT_TRUE(apply("setSettings", "volumeUp", {{"currentSelectedID", "up"}}));
  EXPECT_EQ(key("volumeUp").settings, (Json{{"currentSelectedID", "up"}}));
  // These commands need no payload, so they are built here without the fixture's apply().
  EXPECT_TRUE(model.apply({{"event", "showAlert"}, {"context", key("love").context}}));
  EXPECT_TRUE(model.apply({{"event", "showOk"}, {"context", key("love").context}}));
  EXPECT_EQ(keyJson("love")["alerts"], 1);
  EXPECT_EQ(keyJson("love")["oks"], 1);
  // Keys whose action has no picture in the manifest show none.
  EXPECT_EQ(keyJson("next")["pictureSource"], "none");
}

TEST_F(DeckModelTest, APluginThatIsGoneLeavesNoDrawingButTheHostsSettings) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // State, image and title are all changed first, so that each reset below is seen to do
  // something.
  EXPECT_TRUE(apply("setState", "play", {{"state", 1}}));
  EXPECT_TRUE(apply("setImage", "play", {{"image", png}, {"target", 0}, {"state", -1}}));
  EXPECT_TRUE(apply("setTitle", "play", {{"title", "Song"}, {"target", 0}}));
  EXPECT_TRUE(apply("setSettings", "volumeUp", {{"currentSelectedID", "down"}}));
  model.setVisible("love", false);

  model.forgetPluginDrawing();
  EXPECT_EQ(keyJson("play")["state"], 0);
  EXPECT_EQ(keyJson("play")["picture"], "/folder/Images/play.png");
  EXPECT_EQ(keyJson("play")["pictureSource"], "manifest");
  EXPECT_EQ(keyJson("play")["title"], nullptr);
  // Settings belong to the host and survive, even though the plugin was the one to store this
  // value.
  EXPECT_EQ(key("volumeUp").settings, (Json{{"currentSelectedID", "down"}}));
  EXPECT_FALSE(key("love").visible);
}

TEST_F(DeckModelTest, CommandsAHostRefusesAreLoggedAndChangeNothing) {
  // One message to refuse, and a part of the log line that has to name the reason.
  struct Case {
    Json message;
    std::string log;
  };
  const std::string ctx = key("play").context;
  // Play has two states, so 2 is the first index out of range, and "1" fails for being a string.
  // The other cases cover an unknown context, an image that is no data URL, settings that are no
  // object, a misspelt command and a missing event.
  const Case cases[] = {
      {{{"event", "setState"}, {"context", ctx}, {"payload", {{"state", 2}}}}, "invalid state"},
      {{{"event", "setState"}, {"context", ctx}, {"payload", {{"state", "1"}}}}, "invalid state"},
      {{{"event", "setState"}, {"context", "nope"}, {"payload", {{"state", 1}}}},
       "unknown context"},
      {{{"event", "setImage"}, {"context", ctx}, {"payload", {{"image", "http://x/y.png"}}}},
       "not a data URL"},
      {{{"event", "setSettings"}, {"context", ctx}, {"payload", "x"}}, "without a settings"},
      {{{"event", "setImag"}, {"context", ctx}}, "unknown command"},
      {{{"payload", {}}}, "without an \"event\""},
  };
  for (const Case& c : cases) {
    // The snapshot covers all keys, so a refused command that changed some other key would be
    // caught as well.
    Json before = model.keysJson();
    EXPECT_FALSE(model.apply(c.message)) << c.message;
    EXPECT_EQ(model.keysJson(), before) << c.message;
    EXPECT_NE(lastLog().find(c.log), std::string::npos) << c.message << " -> " << lastLog();
  }

  // Works without a context, since log messages are handled before the key is looked up. The
  // result is false because no key changed.
  EXPECT_FALSE(model.apply({{"event", "logMessage"}, {"payload", {{"message", "hello"}}}}));
  EXPECT_EQ(lastLog(), "plugin: hello");
  // The key is found and the payload logged, but there is no inspector to pass it to, so this too
  // returns false.
  EXPECT_FALSE(model.apply(
      {{"event", "sendToPropertyInspector"}, {"context", ctx}, {"payload", {{"a", 1}}}}));
  EXPECT_EQ(lastLog(), "deck: to the property inspector of play: {\"a\":1}");
}

TEST(DeckModelLog, KeepsTheNewestLinesAndShortensImages) {
  DeckModel model{testManifest(), "dev-1", defaultKeys(), "salt"};
  // Adds 610 lines with the texts "0" to "609". The 600 kept are "10" to "609", with the sequence
  // numbers 11 to 610.
  for (size_t i = 0; i < DeckModel::kMaxLog + 10; ++i) model.addLog("deck", std::to_string(i));
  auto log = model.logSince(0);
  ASSERT_EQ(log.size(), DeckModel::kMaxLog);
  EXPECT_EQ(log.back().text, std::to_string(DeckModel::kMaxLog + 9));
  // The last number is 610, so asking for lines after 609 gives one.
  EXPECT_EQ(model.logSince(model.lastLogSeq() - 1).size(), 1u);

  std::string summary =
      wireSummary({{"event", "setImage"},
                   {"payload", {{"image", "data:image/png;base64," + std::string(5000, 'A')}}}});
  EXPECT_LT(summary.size(), 200u);
  // The prefix "data:image/png;base64," has 22 characters, which with 5000 more makes 5022. The
  // summary states the full size, not the shortened one.
  EXPECT_NE(summary.find("5022 bytes"), std::string::npos) << summary;
}

TEST(DeckModelInfo, ApplicationEventsNameTheWatchedApplication) {
  DeckModel model{testManifest(), "dev-1", defaultKeys(), "salt"};
  EXPECT_EQ(
      model.applicationEvent(true),
      (Json{{"event", "applicationDidLaunch"}, {"payload", {{"application", "com.apple.Music"}}}}));
  EXPECT_EQ(model.applicationEvent(false)["event"], "applicationDidTerminate");
}

TEST(DeckModelInfo, DescribesTheDeviceTheKeysAreOn) {
  DeckModel model{testManifest(), "dev-1", defaultKeys(), "salt"};
  Json info = model.infoDocument();
  EXPECT_EQ(info["application"]["platform"], "linux");
  ASSERT_EQ(info["devices"].size(), 1u);
  EXPECT_EQ(info["devices"][0]["id"], "dev-1");
  int columns = info["devices"][0]["size"]["columns"];
  int rows = info["devices"][0]["size"]["rows"];
  for (const DeckKey& k : model.keys()) {
    // Positions count from 0, so the largest column in use, 3, has to be below the 4 columns
    // reported.
    EXPECT_LT(k.spec.column, columns);
    EXPECT_LT(k.spec.row, rows);
  }
}

}  // namespace
}  // namespace deck
