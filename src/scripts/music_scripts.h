// The scripts of the plugin folder through which the plugin reads and drives
// the music player. ScriptRunner (script_runner.h) runs them.
#ifndef APPLEMUSIC_SCRIPTS_MUSIC_SCRIPTS_H_
#define APPLEMUSIC_SCRIPTS_MUSIC_SCRIPTS_H_

// These paths are relative to the plugin folder: with the folder at /p, ProcessScriptRunner loads
// this one from /p/Scripts/GetState.scpt. A new script needs an entry in kAllScripts too, since
// that list is what the runner hands to its compiler to compile ahead.
inline constexpr const char* kScriptGetState = "Scripts/GetState.scpt";
inline constexpr const char* kScriptGetArtwork = "Scripts/GetArtwork.scpt";
// ProcessScriptRunner compares this path by its text, so a caller's own copy of the string counts
// as well.
inline constexpr const char* kScriptLaunch = "Scripts/Launch.scpt";
inline constexpr const char* kScriptPlay = "Scripts/Play.scpt";
inline constexpr const char* kScriptPause = "Scripts/Pause.scpt";
inline constexpr const char* kScriptPlayPause = "Scripts/PlayPause.scpt";
inline constexpr const char* kScriptShufflingToggle = "Scripts/ShufflingToggle.scpt";
inline constexpr const char* kScriptShufflingOn = "Scripts/ShufflingOn.scpt";
inline constexpr const char* kScriptShufflingOff = "Scripts/ShufflingOff.scpt";
inline constexpr const char* kScriptLoveToggle = "Scripts/LoveToggle.scpt";
inline constexpr const char* kScriptLoveOn = "Scripts/LoveOn.scpt";
inline constexpr const char* kScriptLoveOff = "Scripts/LoveOff.scpt";
inline constexpr const char* kScriptNextTrack = "Scripts/NextTrack.scpt";
inline constexpr const char* kScriptPreviousTrack = "Scripts/PreviousTrack.scpt";
// The volume tests expect one press to move a stream by 6554 of 65536, or the MPRIS Volume by 0.1,
// as from 0.5 to 0.4.
inline constexpr const char* kScriptVolumeUp = "Scripts/VolumeUp.scpt";
inline constexpr const char* kScriptVolumeDown = "Scripts/VolumeDown.scpt";

// Every script the plugin folder must provide.
inline constexpr const char* kAllScripts[] = {
    kScriptGetState,     kScriptGetArtwork,    kScriptLaunch,          kScriptPlay,
    kScriptPause,        kScriptPlayPause,     kScriptShufflingToggle, kScriptShufflingOn,
    kScriptShufflingOff, kScriptLoveToggle,    kScriptLoveOn,          kScriptLoveOff,
    kScriptNextTrack,    kScriptPreviousTrack, kScriptVolumeUp,        kScriptVolumeDown,
};

#endif  // APPLEMUSIC_SCRIPTS_MUSIC_SCRIPTS_H_
