// Finding the plugin folder and the files inside it.
//
// The plugin folder is the nearest directory enclosing the running
// executable whose name ends in ".klPlugin". Main thread only.
#ifndef APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_
#define APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_

#include <optional>
#include <string>
#include <string_view>

class KLXUtilities {
 public:
  // The plugin folder's absolute path without a trailing "/", or absent when
  // no enclosing "*.klPlugin" directory exists. Found once and cached for the
  // process; while not found, every call searches again.
  static std::optional<std::string> pluginPath();

  // The walk itself, from an executable's absolute path: the nearest
  // enclosing directory (the executable's own directory first, the root
  // never) whose name's text after the last "." is exactly "klPlugin".
  static std::optional<std::string> findPluginFolder(std::string_view executablePath);

  // Tests set (or clear) the cached folder path.
  static void setPluginPathForTesting(std::optional<std::string> path);
};

// `relativePath` joined to the plugin folder with exactly one "/" between the
// two; absent when `relativePath` is absent or empty or the folder is not
// found. Does not check that the file exists.
std::optional<std::string> pluginResourcePath(const std::optional<std::string>& relativePath);

#endif  // APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_
