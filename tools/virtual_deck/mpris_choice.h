// What the virtual deck learns of the plugin's MPRIS side, honestly: which
// player the plugin says it drives, and whether there is a session bus for
// it to look on at all.
//
// The plugin writes one diagnostic line each time its choice of player
// changes ("... MPRIS player: org.mpris.MediaPlayer2.mpv", or "none"), and
// one when the session bus goes away; the deck reads its standard error and
// follows those lines.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_MPRIS_CHOICE_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_MPRIS_CHOICE_H_

#include <optional>
#include <string>
#include <string_view>

namespace deck {

// The player a diagnostic line of the plugin names as its choice: the bus
// name, "" for none (the line says "none", or that the bus went away).
// std::nullopt when the line says nothing about the choice.
std::optional<std::string> chosenPlayerInLogLine(std::string_view line);

// The session bus a D-Bus client of this environment would connect to:
// `dbusSessionBusAddress` (DBUS_SESSION_BUS_ADDRESS) when set, else
// "unix:path=RUNTIME/bus" from `xdgRuntimeDir`. std::nullopt when neither
// gives one, or when the address is a unix:path= whose socket does not
// exist (nothing listens there).
std::optional<std::string> sessionBusAddress(const char* dbusSessionBusAddress,
                                             const char* xdgRuntimeDir);

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_MPRIS_CHOICE_H_
