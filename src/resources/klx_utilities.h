// Finding the plugin folder and the files inside it.
//
// The plugin folder is the nearest directory enclosing the running
// executable whose name ends in ".klPlugin". The entry looks it up once at
// start-up and hands it to what reads the folder (the script runner, the
// plugin's files). Main thread only.
#ifndef APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_
#define APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_

#include <optional>
#include <string>
#include <string_view>

class KLXUtilities {
 public:
  // The plugin folder's absolute path without a trailing "/", or absent when
  // no enclosing "*.klPlugin" directory exists. The walk starts from the
  // path the process was started with (platform::launchPath), so a folder
  // reached through a symbolic link keeps the linked name; only when that
  // finds no folder does it start from the executable's resolved path.
  // Found once and cached for the process; while not found, every call
  // searches again.
  static std::optional<std::string> pluginPath();

  // The walk itself, from an executable's absolute path: the nearest
  // enclosing directory (the executable's own directory first, the root
  // never) whose name's text after the last "." is exactly "klPlugin".
  static std::optional<std::string> findPluginFolder(std::string_view executablePath);
};

// `relativePath` joined to the plugin folder with exactly one "/" between the
// two; absent when `relativePath` is absent or empty or the folder is not
// found. Does not check that the file exists.
std::optional<std::string> pluginResourcePath(const std::optional<std::string>& relativePath);

// The same inside the given folder (absent: not found).
std::optional<std::string> pluginResourcePath(const std::optional<std::string>& pluginFolder,
                                              const std::optional<std::string>& relativePath);

#endif  // APPLEMUSIC_RESOURCES_KLX_UTILITIES_H_
