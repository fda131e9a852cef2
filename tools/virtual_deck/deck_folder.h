// The plugin folder as the virtual deck reads it: the manifest (the
// executable's path, the actions and the picture of each action state) and
// safe access to the files inside the folder.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_FOLDER_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_FOLDER_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace deck {

struct ManifestAction {
  std::string identifier;  // the action identifier
  std::string name;
  // Folder-relative path of each state's picture, "" where the manifest
  // names none or the file does not exist.
  std::vector<std::string> stateImages;
  // The settings a key of this action keeps: name → {"default": value,
  // "choices": [{"value": .., "name": ..}, ...]}, as the manifest gives it.
  platform::Json settings = platform::Json::object();
};

struct PluginManifest {
  std::string name;
  std::string executable;                         // folder-relative path of the plugin's executable
  std::map<std::string, ManifestAction> actions;  // by action identifier
  // The application whose launch and termination the host reports.
  std::string watchedApplication = "com.apple.Music";
  // The simulated player: its control command (folder-relative) and the
  // environment variable naming its state file.
  std::string playerControl = "Player/player.sh";
  std::string playerStateVariable = "APPLEMUSIC_SIM_STATE";
};

// Reads `folder`/manifest.json: "name", "executable", "watchedApplications",
// "simulatedPlayer" {"control", "stateVariable"} and "actions", each with
// "identifier", "name", "states" [{"image"}] (or an "icon") and "settings".
// A picture named without an extension ("Images/play") is looked up as
// given, then with ".png" appended. Returns std::nullopt and sets `*error`
// when the file is missing, is not JSON, or names no executable.
std::optional<PluginManifest> readManifest(const std::string& folder, std::string* error);

// The folder-relative paths of every state picture the manifest names (the
// only files of the folder the page draws).
std::set<std::string> manifestPictures(const PluginManifest& manifest);

// The absolute path of the regular file `relative` inside `folder`, or
// std::nullopt when `relative` is empty, absolute, holds a ".." component, a
// backslash or a NUL, or resolves (symbolic links followed) outside the
// folder or to something other than a regular file.
std::optional<std::string> resolveInFolder(const std::string& folder, std::string_view relative);

// Decodes %XX escapes of a URL path; std::nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Canonical absolute path of a directory, or std::nullopt.
std::optional<std::string> canonicalDirectory(const std::string& path);

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_FOLDER_H_
