// The AppleScript sources of plugin/macos/, which a Mac compiles into the
// plugin folder's Scripts/*.scpt. They cannot run here; what can be checked
// is that each is there, does what its name says, keeps to the rules the
// plugin relies on, and that GetState answers with the simulated player's
// labels and codes (that player's GetState runs here as a real script).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scripts/apple_script.h"
#include "scripts/music_scripts.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(TEST_SOURCE_DIR) / "plugin" / "macos";

// "Scripts/Play.scpt" → "Play".
std::string scriptName(const char* relativePath) { return fs::path(relativePath).stem().string(); }

struct Source {
  std::string text;
  std::vector<std::string> statements;  // trimmed lines, comments and blank lines left out
};

Source readSource(const std::string& name) {
  Source s;
  s.text = testimg::readFile((kSourceDir / (name + ".applescript")).string());
  std::istringstream lines(s.text);
  for (std::string line; std::getline(lines, line);) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line.compare(begin, 2, "--") == 0) continue;
    size_t end = line.find_last_not_of(" \t\r");
    s.statements.push_back(line.substr(begin, end - begin + 1));
  }
  return s;
}

bool hasStatement(const Source& s, const std::string& statement) {
  for (const std::string& line : s.statements) {
    if (line == statement) return true;
  }
  return false;
}

TEST(MacosScriptsTest, EverySourceIsThereAndNamesItsAction) {
  // The statements that do each script's work, as Music's dictionary names
  // them; the loved mark by its four-letter code.
  struct Case {
    const char* script;
    std::vector<std::string> statements;
  } cases[] = {
      {kScriptGetState,
       {"set currentState to player state", "if shuffle enabled then set shuffleText to \"true\"",
        "if song repeat is not off then set repeatText to \"true\"",
        "set trackIdText to my textOf(persistent ID of theTrack)",
        "set artistText to my textOf(artist of theTrack)",
        "set nameText to my textOf(name of theTrack)",
        "if \xC2\xAB" "class pLov\xC2\xBB of theTrack is true then set lovedText to \"true\""}},
      {kScriptGetArtwork, {"return raw data of artwork 1 of current track"}},
      {kScriptLaunch, {"tell application \"Music\" to launch"}},
      {kScriptPlay, {"play"}},
      {kScriptPause, {"pause"}},
      {kScriptPlayPause, {"playpause"}},
      {kScriptShufflingToggle, {"set shuffle enabled to not shuffle enabled"}},
      {kScriptShufflingOn, {"set shuffle enabled to true"}},
      {kScriptShufflingOff, {"set shuffle enabled to false"}},
      {kScriptLoveToggle,
       {"set \xC2\xAB" "class pLov\xC2\xBB of theTrack to not (\xC2\xAB" "class pLov\xC2\xBB of theTrack)"}},
      {kScriptLoveOn, {"set \xC2\xAB" "class pLov\xC2\xBB of current track to true"}},
      {kScriptLoveOff, {"set \xC2\xAB" "class pLov\xC2\xBB of current track to false"}},
      {kScriptNextTrack, {"next track"}},
      {kScriptPreviousTrack, {"previous track"}},
      {kScriptVolumeUp,
       {"set newVolume to (sound volume) + 10", "if newVolume > 100 then set newVolume to 100",
        "set sound volume to newVolume"}},
      {kScriptVolumeDown,
       {"set newVolume to (sound volume) - 10", "if newVolume < 0 then set newVolume to 0",
        "set sound volume to newVolume"}},
  };
  ASSERT_EQ(std::size(cases), std::size(kAllScripts));

  std::set<std::string> expected;
  for (const Case& c : cases) {
    const std::string name = scriptName(c.script);
    expected.insert(name + ".applescript");
    ASSERT_TRUE(fs::is_regular_file(kSourceDir / (name + ".applescript"))) << name;
    Source s = readSource(name);
    for (const std::string& statement : c.statements) {
      EXPECT_TRUE(hasStatement(s, statement)) << name << " lacks: " << statement;
    }
  }
  // Nothing else lies there that the install would leave out or compile in
  // (but the script host, which it installs beside the executable).
  expected.insert("script_host.js");
  std::set<std::string> present;
  for (const fs::directory_entry& e : fs::directory_iterator(kSourceDir)) {
    present.insert(e.path().filename().string());
  }
  EXPECT_EQ(present, expected);
}

TEST(MacosScriptsTest, EverySourceKeepsTheRulesThePluginReliesOn) {
  for (const char* script : kAllScripts) {
    const std::string name = scriptName(script);
    Source s = readSource(name);
    ASSERT_FALSE(s.statements.empty()) << name;
    // A tell block starts Music, so every script but Launch first checks
    // that it runs and fails as the simulated player does when it does not.
    if (std::string(script) != kScriptLaunch) {
      ASSERT_GE(s.statements.size(), 3u) << name;
      EXPECT_EQ(s.statements[0], "if application \"Music\" is not running then") << name;
      EXPECT_EQ(s.statements[1],
                "error \"Music got an error: Application isn't running.\" number -600")
          << name;
      EXPECT_EQ(s.statements[2], "end if") << name;
    }
    int open = 0;
    int talks = 0;
    for (const std::string& line : s.statements) {
      if (line == "tell application \"Music\"") ++open, ++talks;
      if (line.rfind("tell application \"Music\" to ", 0) == 0) ++talks;
      if (line == "end tell") --open;
      EXPECT_GE(open, 0) << name;
      // The loved mark's name changed between releases; only its code is
      // the same on both.
      EXPECT_EQ(std::regex_search(line, std::regex("\\b(loved|favorited)\\b")), false)
          << name << ": " << line;
    }
    EXPECT_EQ(open, 0) << name;
    EXPECT_EQ(talks, 1) << name;
  }
}

// The labels of the record in `text`, in order: the words before colons.
std::vector<std::string> recordLabels(const std::string& text) {
  std::vector<std::string> labels;
  std::regex label("[{,]\\s*([A-Za-z]+):");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), label); it != std::sregex_iterator();
       ++it) {
    labels.push_back((*it)[1]);
  }
  return labels;
}

TEST(MacosScriptsTest, GetStateAnswersWithTheSimulatedPlayersLabelsAndCodes) {
  Source s = readSource("GetState");
  // The record is built after the tell block, so that its labels are the
  // script's own, never Music's terms, and every value is a text set here.
  ASSERT_FALSE(s.statements.empty());
  auto returned = std::find_if(s.statements.begin(), s.statements.end(),
                               [](const std::string& l) { return l.rfind("return {", 0) == 0; });
  ASSERT_NE(returned, s.statements.end());
  EXPECT_NE(std::find(s.statements.begin(), returned, "end tell"), returned);
  std::vector<std::string> labels = recordLabels(*returned);

  // The simulated player's record, from its own script, once per state.
  testimg::TempDir dir;
  const std::string stateFile = dir.file("state");
  ::setenv("APPLEMUSIC_SIM_STATE", stateFile.c_str(), 1);
  std::set<std::string> simulatedCodes;
  for (const char* playback : {"playing", "paused", "stopped"}) {
    testimg::writeFile(stateFile, std::string("running true\nstate ") + playback + "\n");
    std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(
        (fs::path(TEST_SOURCE_DIR) / "plugin/Player" / kScriptGetState).string());
    ASSERT_TRUE(script);
    ScriptRunResult run = script->executeAndReturnError();
    ASSERT_TRUE(run.result) << playback;
    const AppleEventDescriptor* fields = run.result->descriptorForKeyword(kKeywordUserFields);
    ASSERT_NE(fields, nullptr) << playback;
    std::vector<std::string> simulatedLabels;
    for (int64_t i = 1; i <= fields->numberOfItems(); i += 2) {
      std::string label = fields->descriptorAtIndex(i)->stringValue().value_or("");
      simulatedLabels.push_back(label);
      if (label == "state") {
        simulatedCodes.insert(fields->descriptorAtIndex(i + 1)->stringValue().value_or(""));
      }
    }
    EXPECT_EQ(labels, simulatedLabels) << playback;
  }
  ::unsetenv("APPLEMUSIC_SIM_STATE");

  // Each code the simulated player gives is one the script sets, as text.
  EXPECT_EQ(simulatedCodes, (std::set<std::string>{"kPSP", "kPSp", "kPSS"}));
  for (const std::string& code : simulatedCodes) {
    EXPECT_TRUE(s.text.find("set stateCode to \"" + code + "\"") != std::string::npos) << code;
  }
  EXPECT_TRUE(hasStatement(s, "if currentState is playing then"));
  EXPECT_TRUE(hasStatement(s, "else if currentState is paused then"));
}

}  // namespace
