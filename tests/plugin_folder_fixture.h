// A real plugin folder in a fresh temporary directory, with fixture scripts
// that record their runs, and the real script runner and file reader on it.
#ifndef APPLEMUSIC_TESTS_PLUGIN_FOLDER_FIXTURE_H_
#define APPLEMUSIC_TESTS_PLUGIN_FOLDER_FIXTURE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "resources/plugin_files.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"

class PluginFolderFixture {
 public:
  // Every script of the folder appends its own name to "ran.log" in the
  // folder (the scripts' working directory) and prints nothing.
  PluginFolderFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "amplugin-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    folder_ = root_ + "/x.klPlugin";
    std::filesystem::create_directories(folder_ + "/Scripts");
    std::filesystem::create_directories(folder_ + "/Images");
    for (const char* script : kAllScripts) writeScript(script, "");
    platform::ProcessLimits limits;
    limits.timeLimit = kScriptTimeLimit;
    runner_.emplace(folder_, limits);
    files_.emplace(folder_, platform::kMaxImageFileBytes);
  }
  ~PluginFolderFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PluginFolderFixture(const PluginFolderFixture&) = delete;
  PluginFolderFixture& operator=(const PluginFolderFixture&) = delete;

  const std::string& folder() const { return folder_; }
  ProcessScriptRunner* runner() { return &*runner_; }
  FolderFiles* files() { return &*files_; }

  // Writes `relative` as a sh script that records its run, then runs `body`.
  void writeScript(const std::string& relative, const std::string& body) {
    std::string name = relative.substr(relative.rfind('/') + 1);
    writeFile(relative, "#!/bin/sh\necho " + name + " >> ran.log\n" + body + "\n", 0755);
  }
  void writeFile(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    std::string path = folder_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  void remove(const std::string& relative) { std::filesystem::remove(folder_ + "/" + relative); }

  // The names of the scripts run so far, in order; clears the record.
  std::vector<std::string> takeRuns() {
    std::vector<std::string> runs;
    std::ifstream in(folder_ + "/ran.log");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    std::filesystem::remove(folder_ + "/ran.log");
    return runs;
  }

 private:
  std::string root_;
  std::string folder_;
  std::optional<ProcessScriptRunner> runner_;
  std::optional<FolderFiles> files_;
};

#endif  // APPLEMUSIC_TESTS_PLUGIN_FOLDER_FIXTURE_H_
