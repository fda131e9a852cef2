/*
 * Checks path resolution, manifest reading and percent-decoding, the first two on a small plugin
 * folder that SetUp builds anew for each test. The folder holds three pictures and two symbolic
 * links, one staying inside and one leading to a file beside the folder. The manifest is not part
 * of that set-up: the test that needs it writes it and overwrites it for each further case, so the
 * order of its steps matters.
 */
#include "deck_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "temp_dir.h"

namespace deck {
namespace {

namespace fs = std::filesystem;

class DeckFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    ASSERT_FALSE(root.empty());
    folder = root + "/x.klPlugin";
    fs::create_directories(folder + "/Images");
    write(folder + "/Images/play.png", "png");
    write(folder + "/Images/pause.png", "png");
    write(folder + "/Images/a..b.png", "png");
    write(root + "/secret.txt", "secret");
    // The link's name lies inside the folder and its target outside, so only resolving it can
    // tell.
    fs::create_symlink(root + "/secret.txt", folder + "/Images/link.png");
    // A relative target counts from the link's own directory, so this one leads to
    // Images/play.png.
    fs::create_symlink("play.png", folder + "/Images/inner.png");
  }
  static void write(const std::string& path, const std::string& text) {
    testimg::writeFile(path, text);
  }

  testimg::TempDir temp;  // removed with the fixture
  std::string root;
  std::string folder;
};

TEST_F(DeckFolderTest, ServesOnlyRegularFilesInsideTheFolder) {
  struct Case {
    std::string relative;
    bool served;
  };
  // The NUL case passes its length, 15 characters before the NUL plus 2, because a string built
  // from the literal alone would end at the NUL and name a file that is served.
  const Case cases[] = {
      {"Images/play.png", true},
      {"Images/a..b.png", true},   // dots inside a name are fine
      {"Images/inner.png", true},  // a link that stays inside
      {"Images/./play.png", true},
      {"", false},
      {"Images", false},  // a directory
      {"Images/missing.png", false},
      {"../secret.txt", false},
      {"Images/../../secret.txt", false},
      {"Images/../Images/play.png", false},  // ".." is refused outright
      {"..", false},
      {"/etc/passwd", false},
      {"Images\\play.png", false},
      {std::string("Images/play.png\0x", 17), false},
      {"Images/link.png", false},  // a link that leads outside
  };
  for (const Case& c : cases) {
    std::optional<std::string> path = resolveInFolder(folder, c.relative);
    EXPECT_EQ(path.has_value(), c.served) << c.relative;
    if (path) {
      // rfind from position 0 matches only at the start. The prefix is made canonical because
      // resolveInFolder returns a resolved path, which differs if the temporary directory is
      // reached through a link.
      EXPECT_EQ(path->rfind(fs::canonical(folder).string() + "/", 0), 0u) << *path;
    }
  }
}

TEST_F(DeckFolderTest, ReadsTheManifestAndFindsStatePictures) {
  write(folder + "/manifest.json", R"({
    "name": "Music", "executable": "bin/applemusic-plugin",
    "watchedApplications": ["com.example.Player"],
    "simulatedPlayer": {"control": "Player/ctl.sh", "stateVariable": "SIM_STATE"},
    "actions": [
      {"identifier": "com.tarvix.applemusic.play", "name": "Play",
       "states": [{"image": "Images/play"}, {"image": "Images/pause.png"}, {"image": "Images/gone"}]},
      {"identifier": "com.tarvix.applemusic.volume",
       "states": [{"image": "Images/play.png"}],
       "settings": {"currentSelectedID": {"default": "up"}}},
      {"identifier": "com.tarvix.applemusic.next", "icon": "Images/play.png"},
      {"name": "no identifier"}
    ]})");
  std::string error;
  std::optional<PluginManifest> m = readManifest(folder, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->name, "Music");
  EXPECT_EQ(m->executable, "bin/applemusic-plugin");
  EXPECT_EQ(m->watchedApplication, "com.example.Player");
  EXPECT_EQ(m->playerControl, "Player/ctl.sh");
  EXPECT_EQ(m->playerStateVariable, "SIM_STATE");
  // Four actions are listed, but the one without an identifier is dropped. The count is checked
  // first because operator[] below would add a missing key.
  ASSERT_EQ(m->actions.size(), 3u);
  // Pictures named without an extension are found with one.
  EXPECT_EQ(m->actions["com.tarvix.applemusic.play"].stateImages,
            (std::vector<std::string>{"Images/play.png", "Images/pause.png", ""}));
  EXPECT_EQ(m->actions["com.tarvix.applemusic.volume"].settings["currentSelectedID"]["default"],
            "up");
  EXPECT_EQ(m->actions["com.tarvix.applemusic.next"].stateImages,
            (std::vector<std::string>{"Images/play.png"}));
  // What the page may load from the folder: each picture found, once.
  EXPECT_EQ(manifestPictures(*m), (std::set<std::string>{"Images/pause.png", "Images/play.png"}));

  write(folder + "/manifest.json", R"({"name": "no executable"})");
  EXPECT_FALSE(readManifest(folder, &error));
  EXPECT_NE(error.find("executable"), std::string::npos);
  write(folder + "/manifest.json", R"({"executable": "bin/x"})");
  // This manifest names neither an application nor a player, so the defaults of PluginManifest
  // must remain.
  ASSERT_TRUE((m = readManifest(folder, &error)));
  EXPECT_EQ(m->watchedApplication, "com.apple.Music");
  EXPECT_EQ(m->playerStateVariable, "APPLEMUSIC_SIM_STATE");
  write(folder + "/manifest.json", "{not json");
  EXPECT_FALSE(readManifest(folder, &error));
  EXPECT_FALSE(readManifest(root + "/nowhere", &error));
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percentDecode("/folder/a%20b%2Fc"), "/folder/a b/c");
  // Hex digits count in either case: 2 * 16 + 14 = 46, a dot.
  EXPECT_EQ(percentDecode("%2e%2E"), "..");
  EXPECT_EQ(percentDecode("plain"), "plain");
  // The refused escapes lack both digits, lack the second, or hold letters that are not hex
  // digits.
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%zz"));
}

}  // namespace
}  // namespace deck
