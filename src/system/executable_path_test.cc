/*
 * Checks how a launch path is built, first with both inputs fixed, then against the real working
 * directory, and last with the argument this process was started by. The expected paths need not
 * exist, since the joining works on text alone.
 */
#include "system/executable_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// In the third row the joined text is "/p/x.klPlugin//./bin/exe", whose empty and "." parts drop
// out. A lone "/" has only empty parts, so no path is left.
TEST(ExecutablePathTest, LaunchPathFromTheFirstArgument) {
  struct Case {
    const char* argument;
    const char* workingDirectory;
    std::optional<std::string> path;
  } cases[] = {
      {"/p/link.klPlugin/bin/exe", "/anywhere", "/p/link.klPlugin/bin/exe"},
      {"bin/exe", "/p/x.klPlugin", "/p/x.klPlugin/bin/exe"},
      {"./bin/exe", "/p/x.klPlugin/", "/p/x.klPlugin/bin/exe"},
      {"../x.klPlugin//bin/./exe", "/p/y", "/p/y/../x.klPlugin/bin/exe"},  // ".." kept
      {"exe", "/p", std::nullopt},  // a bare name was found through PATH
      {"", "/p", std::nullopt},
      {"bin/exe", "", std::nullopt},
      {"/", "/p", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::launchPathFrom(c.argument, c.workingDirectory), c.path) << c.argument;
  }
}

TEST(ExecutablePathTest, LaunchPathFromAGivenFirstArgument) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // At the root the prefix must be empty, or the expected text would start with "//".
  const std::string here = std::string(cwd) == "/" ? "" : cwd;
  EXPECT_EQ(platform::launchPath("/a/./b//plugin"), "/a/b/plugin");
  EXPECT_EQ(platform::launchPath("bin/./plugin"), here + "/bin/plugin");
  EXPECT_EQ(platform::launchPath("plugin"), std::nullopt);
  EXPECT_EQ(platform::launchPath(""), std::nullopt);
  std::optional<std::string> launched = platform::launchPath();
  if (launched) {
    // A launch path is already absolute and cleaned, so a second pass must leave it unchanged.
    EXPECT_EQ(platform::launchPath(*launched), launched);
  }
}

TEST(ExecutablePathTest, TheTestBinaryWasStartedByPath) {
  // ctest and the run scripts start the binary by a path, not by PATH.
  std::optional<std::string> launched = platform::launchPath();
  if (!launched) GTEST_SKIP() << "started by a bare name";
  EXPECT_EQ((*launched)[0], '/');
  EXPECT_NE(launched->find("applemusic_tests"), std::string::npos) << *launched;
}

}  // namespace
