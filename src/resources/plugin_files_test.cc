/*
 * Tests FolderFiles against a real temporary folder holding a small file, an oversized one, a
 * directory and a symbolic link.
 */
#include "resources/plugin_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

TEST(FolderFilesTest, ReadsRegularFilesOfTheFolderWithinTheLimit) {
  testimg::TempDir dir;
  std::filesystem::create_directories(dir.file("Images"));
  testimg::writeFile(dir.file("Images/a.png"), "12345");
  // One byte over the limit of 10 given to FolderFiles below.
  testimg::writeFile(dir.file("big"), std::string(11, 'x'));
  std::filesystem::create_symlink(dir.file("Images/a.png"), dir.file("link"));
  FolderFiles files(dir.path(), 10);
  struct Case {
    const char* path;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Images/a.png", "12345"},
      {"/Images/a.png", "12345"},
      {"link", "12345"},
      {"big", std::nullopt},  // over the limit
      {"Images", std::nullopt},  // a directory
      {"missing", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is not allowed, so the null case prints a word instead.
    EXPECT_EQ(files.readPluginFile(c.path), c.bytes) << (c.path ? c.path : "null");
  }
  FolderFiles noFolder(std::nullopt, 10);
  EXPECT_EQ(noFolder.readPluginFile("Images/a.png"), std::nullopt);
}

}  // namespace
