#include "scripts/folder_first_script_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

struct NamedRunner : ScriptRunner {
  explicit NamedRunner(std::string n) : name(std::move(n)) {}
  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override {
    ran.push_back(relativePath);
    ScriptRunResult run;
    run.result = AppleEventDescriptor::text(name);
    return run;
  }
  std::string name;
  std::vector<std::string> ran;
};

TEST(FolderFirstScriptRunnerTest, AFileInTheFolderReplacesOnlyItsBuiltIn) {
  testimg::TempDir dir;
  std::filesystem::create_directories(dir.file("Scripts"));
  testimg::writeFile(dir.file("Scripts/NextTrack.scpt"), "#!/bin/sh\n");
  // An AppleScript source is no file of this runner's: only a Mac compiles
  // it, and here it must not take the place of a built-in.
  testimg::writeFile(dir.file("Scripts/Play.applescript"), "play\n");
  NamedRunner folder("folder"), builtIn("built-in");
  FolderFirstScriptRunner runner(dir.path(), folder, builtIn);
  struct Case {
    const char* script;
    const char* by;
  };
  const Case cases[] = {
      {"Scripts/NextTrack.scpt", "folder"},
      {"Scripts/Play.scpt", "built-in"},
      {"Scripts/GetState.scpt", "built-in"},
      {"Scripts/PlayPause.scpt", "built-in"},
  };
  for (const Case& c : cases) {
    std::optional<ScriptRunResult> run = runner.runPluginScript(c.script);
    ASSERT_TRUE(run && run->result) << c.script;
    EXPECT_EQ(run->result->stringValue(), c.by) << c.script;
  }
  // Taken away, the built-in is back at the next run.
  std::filesystem::remove(dir.file("Scripts/NextTrack.scpt"));
  EXPECT_EQ(runner.runPluginScript("Scripts/NextTrack.scpt")->result->stringValue(), "built-in");
  // Without a folder, only the built-ins.
  FolderFirstScriptRunner noFolder(std::nullopt, folder, builtIn);
  EXPECT_EQ(noFolder.runPluginScript("Scripts/GetState.scpt")->result->stringValue(), "built-in");
}

}  // namespace
