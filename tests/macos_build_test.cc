// The build files a Mac reads, configured here by this build's CMake as for
// macOS (cmake/macos-configure-check.cmake: the platform is Darwin, Apple
// clang is assumed and never run). Nothing is built; what is checked is what
// CMake makes of the project there: the AppleScripts compiled by osacompile
// and installed as Scripts/*.scpt, the Mac's link options, no Linux-only
// part, no simulated player.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "json/json.h"
#include "scripts/music_scripts.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text with every occurrence of the given directories replaced by a
// placeholder, so that what is looked for is never found in the name of the
// checkout or of the build directory itself.
std::string withoutDirs(std::string text, std::initializer_list<std::string> dirs) {
  for (const std::string& dir : dirs) {
    for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 5)) {
      text.replace(at, dir.size(), "<dir>");
    }
  }
  return text;
}

TEST(MacosBuildTest, ConfiguresWithTheAppleScriptsAndNoLinuxOnlyPart) {
  testimg::TempDir dir;
  const std::string source = TEST_SOURCE_DIR;
  const std::string build = dir.file("build");
  const std::string log = dir.file("configure.log");
  const std::string command = std::string("'") + CMAKE_COMMAND_PATH + "' -S '" + source +
                              "' -B '" + build + "' -G Ninja --toolchain '" + source +
                              "/cmake/macos-configure-check.cmake' > '" + log + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testimg::readFile(log);

  const std::string ninja = testimg::readFile(build + "/build.ninja");
  const std::string pluginInstall = testimg::readFile(build + "/plugin/cmake_install.cmake");
  const std::string topInstall = testimg::readFile(build + "/cmake_install.cmake");
  for (const char* script : kAllScripts) {
    const std::string name = fs::path(script).stem().string();
    const std::string compiled = build + "/plugin/Scripts/" + name + ".scpt";
    EXPECT_TRUE(contains(ninja, "/usr/bin/osacompile -o " + compiled + " " + source +
                                    "/plugin/macos/" + name + ".applescript"))
        << name;
    EXPECT_TRUE(contains(pluginInstall, "\"" + compiled + "\"")) << name;
  }
  EXPECT_TRUE(contains(pluginInstall, "com.tarvix.applemusic.klPlugin/Scripts\" TYPE FILE FILES"));
  EXPECT_TRUE(contains(pluginInstall, "com.tarvix.applemusic.klPlugin/Images\""));
  EXPECT_TRUE(contains(pluginInstall, "/plugin/manifest.json\""));
  EXPECT_TRUE(contains(topInstall, "com.tarvix.applemusic.klPlugin/bin\" TYPE EXECUTABLE"));
  // The simulated player and its scripts stay out of a Mac's folder.
  EXPECT_FALSE(contains(withoutDirs(pluginInstall, {source, build}), "Player")) << pluginInstall;
  EXPECT_FALSE(contains(pluginInstall, source + "/plugin/Scripts/")) << pluginInstall;

  // The Mac's linker options; no Linux-only target or source (src/mpris/
  // builds there too, all but its *_linux.cc files).
  EXPECT_TRUE(contains(ninja, "-Wl,-dead_strip"));
  const std::string ninjaOwnText = withoutDirs(ninja, {source, build});
  for (const char* linuxOnly : {"--gc-sections", "-static-libstdc++", "-ffunction-sections",
                                "virtual_deck", "applemusic_tests", "plugin_benchmark",
                                "Player/Artwork", "mpris-test-player", "mpris_runner", "_linux.c",
                                "APPLEMUSIC_PORTABLE_PROCESS"}) {
    EXPECT_FALSE(contains(ninjaOwnText, linuxOnly)) << linuxOnly;
  }

  // The manifest: the same identifiers and actions, the Mac's own name and
  // description, without the simulated player's entry. The build machine is
  // Linux here: what counts is the platform the folder is configured for.
  std::optional<platform::Json> mac =
      platform::parseJson(testimg::readFile(build + "/plugin/manifest.json"));
  std::optional<platform::Json> here =
      platform::parseJson(testimg::readFile(TEST_BINARY_DIR "/plugin/manifest.json"));
  ASSERT_TRUE(mac && mac->is_object());
  ASSERT_TRUE(here && here->is_object());
  EXPECT_EQ((*mac)["name"], "Apple Music");
  EXPECT_EQ((*mac)["description"],
            "Play, pause, skip, shuffle, love and change the volume in Apple's Music app.");
  EXPECT_EQ((*here)["name"], "Music keys");
  EXPECT_FALSE(mac->contains("simulatedPlayer"));
  EXPECT_TRUE(here->contains("simulatedPlayer"));
  for (const char* own : {"name", "description"}) {
    mac->erase(own);
    here->erase(own);
  }
  here->erase("simulatedPlayer");
  EXPECT_EQ(*mac, *here);
}

}  // namespace
