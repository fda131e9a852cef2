/*
 * Reads plugin files by joining the relative path to the stored folder and reading the result
 * under the size limit.
 */
#include "resources/plugin_files.h"

#include "system/file_read.h"
#include "resources/klx_utilities.h"

FolderFiles::FolderFiles(std::optional<std::string> pluginFolder, size_t maxBytes)
    : pluginFolder_(std::move(pluginFolder)), maxBytes_(maxBytes) {}

std::optional<std::string> FolderFiles::readPluginFile(const char* relativePath) {
  // Must come before the std::string below, which may not be built from null.
  if (relativePath == nullptr) return std::nullopt;
  std::optional<std::string> path = pluginResourcePath(pluginFolder_, std::string(relativePath));
  if (!path) return std::nullopt;
  return platform::readRegularFile(*path, maxBytes_);
}
