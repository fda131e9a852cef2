// The names on the session bus that the MPRIS code speaks to: a player's
// object and interfaces, as MPRIS fixes them, and the bus daemon's own.
#ifndef APPLEMUSIC_MPRIS_BUS_NAMES_H_
#define APPLEMUSIC_MPRIS_BUS_NAMES_H_

// Every player's bus name starts so ("org.mpris.MediaPlayer2.vlc").
inline constexpr const char* kMprisNamePrefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* kMprisObjectPath = "/org/mpris/MediaPlayer2";
// The root interface (Identity, DesktopEntry) and the player's.
inline constexpr const char* kMprisRootInterface = "org.mpris.MediaPlayer2";
inline constexpr const char* kMprisPlayerInterface = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* kMprisRatingsInterface = "org.mpris.MediaPlayer2.ExtensionSetRatings";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The bus daemon: its name, object and interface are the same string but
// for the path.
inline constexpr const char* kBusDaemon = "org.freedesktop.DBus";
inline constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";

#endif  // APPLEMUSIC_MPRIS_BUS_NAMES_H_
