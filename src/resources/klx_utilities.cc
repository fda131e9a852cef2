/*
 * Finds the plugin folder by walking up a path as text, and joins resource paths to it. pluginPath
 * feeds findPluginFolder the launch path first and the executable's path second, and keeps a hit
 * in one static that later calls return at once.
 */
#include "resources/klx_utilities.h"

#include "system/executable_path.h"
#include "system/path_component.h"

namespace {

// The process-wide cached folder path: set once found, never cleared.
std::optional<std::string>& cachedPluginPath() {
  static std::optional<std::string> path;
  return path;
}

// The parent of an absolute path without a trailing "/" ("/a/b" -> "/a",
// "/a" -> "/").
std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // "/" is also what ends the walk in findPluginFolder, so the walk terminates for any input.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> KLXUtilities::findPluginFolder(std::string_view executablePath) {
  if (executablePath.empty() || executablePath[0] != '/') return std::nullopt;
  // Trailing slashes would make the last component empty.
  while (executablePath.size() > 1 && executablePath.back() == '/') executablePath.remove_suffix(1);
  // Starts at the parent, so the executable's own name is not tested: "/p/x.klPlugin/bin/exe"
  // tries "bin", then matches "x.klPlugin".
  for (std::string_view dir = parentOf(executablePath); dir != "/"; dir = parentOf(dir)) {
    std::string_view name = dir.substr(dir.rfind('/') + 1);
    // The text before ".." names a directory the path has left again, so going on could match a
    // folder that does not enclose the executable.
    if (name == "..") break;
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && name.substr(dot + 1) == "klPlugin") {
      return std::string(dir);
    }
  }
  return std::nullopt;
}

std::optional<std::string> KLXUtilities::pluginPath() {
  std::optional<std::string>& cached = cachedPluginPath();
  if (cached) return cached;
  if (std::optional<std::string> launched = platform::launchPath()) {
    cached = findPluginFolder(*launched);
    if (cached) return cached;
  }
  std::optional<std::string> exe = platform::executablePath();
  if (!exe) return std::nullopt;
  // A miss stores an absent value, which leaves the cache empty for the next call to search again.
  cached = findPluginFolder(*exe);
  return cached;
}

std::optional<std::string> pluginResourcePath(const std::optional<std::string>& relativePath) {
  return pluginResourcePath(KLXUtilities::pluginPath(), relativePath);
}

std::optional<std::string> pluginResourcePath(const std::optional<std::string>& pluginFolder,
                                              const std::optional<std::string>& relativePath) {
  if (!relativePath || relativePath->empty() || !pluginFolder) return std::nullopt;
  return platform::appendingPathComponent(*pluginFolder, *relativePath);
}
