/*
 * Checks playerDetails from two sides: against a state file that the player's own script has just
 * written, and against short texts that lack parts or hold unusable values. The first test runs
 * the script through a shell with its state variable pointed into a temporary directory, so the
 * script's file format and the parser have to agree.
 */
#include "player_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "image_files.h"

namespace deck {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// The page's view of the player, read from the file the real player writes.
TEST(PlayerDetailsTest, ReadsWhatThePlayerWrote) {
  testimg::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path state = temp.file("state");
  const std::string player = std::string(TEST_SOURCE_DIR) + "/plugin/Player/player.sh";
  for (const char* command : {"launch", "play", "next", "love-on", "volume-up", "shuffle-on"}) {
    const std::string line =
        "APPLEMUSIC_SIM_STATE='" + state.string() + "' " + player + " " + command + " >/dev/null";
    ASSERT_EQ(system(line.c_str()), 0) << command;
  }
  EXPECT_EQ(
      playerDetails(testimg::readFile(state)),
      (Json{{"state", "playing"},
            {"volume", 60},
            {"shuffle", true},
            {"repeat", false},
            {"track", {{"name", "Copper Sky"}, {"artist", "Nadia Quell"}, {"loved", true}}}}));
}

TEST(PlayerDetailsTest, TakesWhatTheTextHolds) {
  struct Case {
    const char* text;
    Json details;
  };
  // Null and an empty object are different answers: text without a player state gives null, while
  // "running false" is recognised as one and merely has no members to show.
  const Case cases[] = {
      {"", nullptr},
      {"not a state file\n", nullptr},
      {"running false\n", Json::object()},
      // No playlist line for the current track; a volume that is no number.
      {"running true\nstate paused\nvolume loud\ncurrent 3\n", {{"state", "paused"}}},
      {"running true\nvolume 7\ncurrent 2\ntrack.2.name A name with spaces\n",
       {{"volume", 7}, {"track", {{"name", "A name with spaces"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(playerDetails(c.text), c.details);
  }
}

}  // namespace
}  // namespace deck
