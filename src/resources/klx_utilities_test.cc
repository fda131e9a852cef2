/*
 * Tests the folder walk on literal paths, the joining of resource paths with a folder given, and
 * the cached lookup on the running test binary. The first two need no files on disk, since both
 * work on the path text alone.
 */
#include "resources/klx_utilities.h"

#include <gtest/gtest.h>

namespace {

// The cases pin down that the nearest match wins, that the name's last extension counts and that
// its case matters.
TEST(KLXUtilitiesTest, FindsTheNearestEnclosingPluginFolder) {
  struct Case {
    const char* executable;
    std::optional<std::string> folder;
  } cases[] = {
      {"/p/x.klPlugin/applemusic-plugin", "/p/x.klPlugin"},
      {"/p/x.klPlugin/Contents/MacOS/applemusic-plugin", "/p/x.klPlugin"},
      {"/p/y.klPlugin/x.klPlugin/bin/exe", "/p/y.klPlugin/x.klPlugin"},
      {"/p/x.tar.klPlugin/bin/exe", "/p/x.tar.klPlugin"},
      {"/p/x.KLPLUGIN/bin/exe", std::nullopt},
      {"/p/klPlugin/bin/exe", std::nullopt},
      {"/p/x.KLPLUGIN/y.klPlugin.bak/bin/exe", std::nullopt},
      {"/outer.klPlugin/x.KLPLUGIN/bin/exe", "/outer.klPlugin"},
      {"/x.klPlugin", std::nullopt},  // the root itself is never tested
      {"/usr/bin/exe", std::nullopt},
      {"/p/x.klPlugin/../bin/exe", std::nullopt},  // ".." stops the walk
      {"relative/x.klPlugin/exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KLXUtilities::findPluginFolder(c.executable), c.folder) << c.executable;
  }
}

TEST(KLXUtilitiesTest, ResourcePathsJoinWithOneSlash) {
  const std::optional<std::string> folder = "/p/x.klPlugin";
  EXPECT_EQ(pluginResourcePath(folder, "Scripts/GetState.scpt"),
            "/p/x.klPlugin/Scripts/GetState.scpt");
  // A leading slash does not make the resource path absolute; it still lands inside the folder.
  EXPECT_EQ(pluginResourcePath(folder, "/Images/a.png"), "/p/x.klPlugin/Images/a.png");
  EXPECT_EQ(pluginResourcePath(folder, ""), std::nullopt);
  EXPECT_EQ(pluginResourcePath(folder, std::nullopt), std::nullopt);
  EXPECT_EQ(pluginResourcePath(std::nullopt, "Scripts/GetState.scpt"), std::nullopt);
}

TEST(KLXUtilitiesTest, NoFolderAroundTheTestBinaryMeansNoResourcePaths) {
  // The test binary does not lie in a plugin folder; every call walks again.
  EXPECT_EQ(KLXUtilities::pluginPath(), std::nullopt);
  EXPECT_EQ(pluginResourcePath("Scripts/GetState.scpt"), std::nullopt);
  // Asked again after the resource lookup, to show that a miss does not turn into a cached folder.
  EXPECT_EQ(KLXUtilities::pluginPath(), std::nullopt);
}

}  // namespace
