/*
 * Reads a plugin's manifest into a PluginManifest and decides which files of the folder a relative
 * path may reach. readManifest looks up each picture with findPicture, which relies on
 * resolveInFolder, so a picture it stores was a regular file inside the folder at that time.
 * resolveInFolder checks the text of a path first, then the place it resolves to. The functions
 * share no state and report failure as std::nullopt or an empty string.
 */
#include "deck_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "json/json.h"

namespace deck {
namespace {

using platform::Json;

// Member `key` of `object` if it is a string, or "".
std::string stringMember(const Json& object, std::string_view key) {
  const Json& v = platform::member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Returns the relative name that matched, not the resolved path: "Images/play" gives
// "Images/play.png" when only that file exists.
std::string findPicture(const std::string& folder, const std::string& named) {
  if (named.empty()) return "";
  for (const char* suffix : {"", ".png"}) {
    std::string candidate = named + suffix;
    if (resolveInFolder(folder, candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::optional<std::string> canonicalDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::nullopt;
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(resolved);
}

std::optional<PluginManifest> readManifest(const std::string& folder, std::string* error) {
  std::ifstream in(folder + "/manifest.json", std::ios::binary);
  if (!in) {
    *error = "no manifest.json in " + folder;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::optional<Json> doc = platform::parseJson(text.str());
  if (!doc || !doc->is_object()) {
    *error = folder + "/manifest.json is not a JSON object";
    return std::nullopt;
  }
  PluginManifest manifest;
  manifest.name = stringMember(*doc, "name");
  manifest.executable = stringMember(*doc, "executable");
  if (manifest.executable.empty()) {
    *error = folder + "/manifest.json names no executable (\"executable\")";
    return std::nullopt;
  }
  // Only the first entry counts. If it is absent or not a string, the default in PluginManifest
  // stays, as it does for the empty player members below.
  if (const Json& watched = platform::member(*doc, "watchedApplications");
      watched.is_array() && !watched.empty() && watched[0].is_string()) {
    manifest.watchedApplication = watched[0].get<std::string>();
  }
  const Json& player = platform::member(*doc, "simulatedPlayer");
  if (std::string c = stringMember(player, "control"); !c.empty()) manifest.playerControl = c;
  if (std::string v = stringMember(player, "stateVariable"); !v.empty()) {
    manifest.playerStateVariable = v;
  }
  if (const Json& actions = platform::member(*doc, "actions"); actions.is_array()) {
    for (const Json& a : actions) {
      ManifestAction action;
      action.identifier = stringMember(a, "identifier");
      action.name = stringMember(a, "name");
      if (action.identifier.empty()) continue;
      if (const Json& states = platform::member(a, "states"); states.is_array()) {
        for (const Json& s : states) {
          // A picture that is not found still adds an entry, so the index stays the state's
          // number: a missing third picture gives "" at index 2.
          action.stateImages.push_back(findPicture(folder, stringMember(s, "image")));
        }
      }
      // An action without states gets one entry from its icon, so stateImages has at least one
      // element from here on.
      if (action.stateImages.empty()) {
        action.stateImages.push_back(findPicture(folder, stringMember(a, "icon")));
      }
      if (const Json& settings = platform::member(a, "settings"); settings.is_object()) {
        action.settings = settings;
      }
      // The key is looked up before the assignment moves the strings out of `action`. A repeated
      // identifier replaces the earlier action.
      manifest.actions[action.identifier] = std::move(action);
    }
  }
  return manifest;
}

std::set<std::string> manifestPictures(const PluginManifest& manifest) {
  std::set<std::string> pictures;
  for (const auto& [id, action] : manifest.actions) {
    for (const std::string& image : action.stateImages) {
      if (!image.empty()) pictures.insert(image);
    }
  }
  return pictures;
}

std::optional<std::string> resolveInFolder(const std::string& folder, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.find('\\') != std::string_view::npos) return std::nullopt;
  // realpath takes a C string and would stop at the NUL, checking a shorter name than the one
  // given.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // Reject ".." as a whole component anywhere (not "a..b").
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (relative.substr(start, slash - start) == "..") return std::nullopt;
    start = slash + 1;
  }
  // The folder may itself be reached through a link; unless it is resolved too, the prefix
  // comparison below would refuse files that lie inside.
  std::optional<std::string> base = canonicalDirectory(folder);
  if (!base) return std::nullopt;
  std::string joined = *base + "/" + std::string(relative);
  char resolved[PATH_MAX];
  if (!realpath(joined.c_str(), resolved)) return std::nullopt;
  std::string path(resolved);
  // A symbolic link may still point elsewhere: the resolved path must lie
  // strictly inside the folder.
  if (path.compare(0, base->size() + 1, *base + "/") != 0) return std::nullopt;
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: for "%4", i + 2 and the size are both 2, so the escape is
    // malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%2541" becomes
    // "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace deck
