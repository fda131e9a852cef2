// Which sound server streams belong to a player: the rule a volume press
// follows to find them.
//
// A player is known by its bus name's process (GetConnectionUnixProcessID)
// and its MPRIS DesktopEntry. Its streams are, first, the sink inputs whose
// application.process.id is that process or one of its descendants
// (browsers and several apps play from a child process). Only where the
// process cannot tell are streams matched by name: when the bus name's
// process is a proxy and not the player (a sandbox's xdg-dbus-proxy), or is
// unknown, any stream may match; otherwise only streams whose process id
// names no process in our PID namespace (Flatpak and snap players). A stream
// matches by name when DesktopEntry equals (ignoring case) its
// application.flatpak.id, pipewire.access.portal.app_id or
// application.name. There is no name fallback when the player's own process
// simply has no stream: a second instance of the same player must not move.
// Pure; any thread.
#ifndef APPLEMUSIC_MPRIS_STREAM_MATCH_H_
#define APPLEMUSIC_MPRIS_STREAM_MATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/process_table.h"

// A player as a volume press names it.
struct StreamOwner {
  std::string busName;       // org.mpris.MediaPlayer2.NAME
  pid_t pid = 0;             // of the bus name's connection; 0 unknown
  std::string desktopEntry;  // "" when the player gives none
};

// What the server tells of a stream's owner.
struct StreamIdentity {
  uint32_t index = 0;
  pid_t pid = 0;                    // application.process.id; 0 none
  std::vector<std::string> appIds;  // application.flatpak.id, pipewire.access.portal.app_id
  std::string appName;              // application.name
};

enum class StreamRule { kNone, kProcess, kName };

struct StreamMatch {
  StreamRule rule = StreamRule::kNone;
  std::vector<uint32_t> streams;  // indices, in the order given
};

StreamMatch matchStreams(const StreamOwner& owner, const std::vector<StreamIdentity>& streams,
                         const platform::ProcessTable& processes);

// The diagnostic line for a player's match, as "Volume of NAME: ...".
std::string describeMatch(const StreamOwner& owner, const StreamMatch& match);

#endif  // APPLEMUSIC_MPRIS_STREAM_MATCH_H_
