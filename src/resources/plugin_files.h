// PluginFiles: the one way the plugin reads files of its folder (the volume
// icons). FolderFiles reads them from the folder on disk; tests hand in
// bytes. Main thread only; never throws.
#ifndef APPLEMUSIC_RESOURCES_PLUGIN_FILES_H_
#define APPLEMUSIC_RESOURCES_PLUGIN_FILES_H_

#include <cstddef>
#include <optional>
#include <string>

class PluginFiles {
 public:
  virtual ~PluginFiles() = default;

  // The bytes of the file at `relativePath` inside the plugin folder; absent
  // when there is no folder or the file cannot be read whole.
  virtual std::optional<std::string> readPluginFile(const char* relativePath) = 0;
};

class FolderFiles : public PluginFiles {
 public:
  // `pluginFolder`: the folder's absolute path, or absent when not found.
  // Files larger than `maxBytes` are not read.
  FolderFiles(std::optional<std::string> pluginFolder, size_t maxBytes);

  std::optional<std::string> readPluginFile(const char* relativePath) override;

 private:
  std::optional<std::string> pluginFolder_;
  size_t maxBytes_;
};

#endif  // APPLEMUSIC_RESOURCES_PLUGIN_FILES_H_
