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
#include <map>
#include <optional>
#include <string>
#include <utility>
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
  // The start time of `pid`'s process, read when the server told of the
  // stream (identify() below); absent when no process of ours had that id.
  std::optional<uint64_t> startTime;
};

enum class StreamRule { kNone, kProcess, kName };

struct StreamMatch {
  StreamRule rule = StreamRule::kNone;
  std::vector<uint32_t> streams;  // indices, in the order given
};

// Sets `stream`'s startTime from `processes`: once, when the stream is new
// or its pid changes.
void identify(StreamIdentity& stream, const platform::ProcessTable& processes);

// The rule, with its verdicts kept from press to press.
class StreamMatcher {
 public:
  // `processes`: not owned; outlives this object.
  explicit StreamMatcher(const platform::ProcessTable& processes) : processes_(processes) {}

  // `owner`'s streams among `streams` (the server's, all of them).
  StreamMatch match(const StreamOwner& owner, const std::vector<const StreamIdentity*>& streams);

  // The verdicts kept now (for tests and diagnostics).
  size_t verdicts() const { return verdicts_.size(); }

 private:
  using Process = std::pair<pid_t, uint64_t>;  // id, start time
  struct Verdict {
    bool matches = false;
    uint64_t seen = 0;  // the press that last found its stream
  };
  bool verdictOn(const StreamIdentity& stream, pid_t ownerPid);
  bool sameProcess(const StreamIdentity& stream) const;

  const platform::ProcessTable& processes_;
  std::optional<std::pair<std::string, Process>> owner_;  // whose the verdicts are
  std::map<Process, Verdict> verdicts_;
  uint64_t press_ = 0;
  size_t seen_ = 0;  // verdicts this press has found a stream for
};

// The diagnostic line for a player's match, as "Volume of NAME: ...".
std::string describeMatch(const StreamOwner& owner, const StreamMatch& match);

#endif  // APPLEMUSIC_MPRIS_STREAM_MATCH_H_
