// The plugin folder's player setting, and starting the user's player.
//
// The file "player.json" in the plugin folder chooses what the scripts
// drive:
//
//   {"mode": "mpris", "players": ["spotify", "mpv"], "launch": ["mpv", "--idle"]}
//
// "mode" is "mpris" (the MPRIS players on the session bus, through the
// built-in scripts; a file in Scripts/ still replaces its built-in) or
// "scripts" (the files in Scripts/). With "scripts", "folder" may name a
// folder inside the plugin folder whose own Scripts/ holds the scripts, a
// file in the plugin folder's Scripts/ still taking the place of its
// namesake: {"mode": "scripts", "folder": "Player"} runs the simulated
// player's scripts in Player/Scripts/. A "folder" that is absolute, empty or
// climbs out with ".." is ignored. "players" lists player names in
// the user's order of preference (matched against the bus names
// org.mpris.MediaPlayer2.NAME, instance suffixes included); "launch" is the
// command that starts the user's player when a key is pressed while none
// runs (its first word looked up in PATH), by default the desktop's default
// application for audio files. A folder without the file, or a file that is
// not such an object, works with the scripts only, as if the setting were
// "scripts". Nothing throws.
#ifndef APPLEMUSIC_MPRIS_PLAYER_SETTINGS_H_
#define APPLEMUSIC_MPRIS_PLAYER_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kPlayerSettingsFile = "player.json";

struct PlayerSettings {
  enum class Mode { kScripts, kMpris };
  Mode mode = Mode::kScripts;
  std::vector<std::string> players;
  std::vector<std::string> launch;  // empty: the desktop's default player
  std::string folder;               // scripts mode: relative; empty: none
};

// The settings in `text` (the file's contents; absent when there is none).
PlayerSettings parsePlayerSettings(const std::optional<std::string>& text);

// Starts `command` (or, when empty, the desktop's default application for
// audio files) detached from the plugin: in a session of its own, its
// output going nowhere. 0 when it was started; kErrorLaunchFailed when the
// program or the default application cannot be found or started.
int launchPlayerDetached(const std::vector<std::string>& command);

#endif  // APPLEMUSIC_MPRIS_PLAYER_SETTINGS_H_
