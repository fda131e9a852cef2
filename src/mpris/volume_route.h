// VolumeRoute: the way of a volume key to the chosen player: its own
// streams in the sound server first (player_streams.h), its MPRIS Volume
// where it has none.
//
// With `streamVolume`, the player is looked up once by its bus name's
// process (GetConnectionUnixProcessID) and its DesktopEntry; presses that
// come meanwhile wait for the answers, in press order. A press returns at
// once. Where the player has no stream, or there is no server, the press
// writes MPRIS Volume instead, later, if the player is still the chosen one.
// Without `streamVolume` every press writes MPRIS Volume at once. A Volume
// write moves by the press's step from the volume last known, rounded to
// hundredths and held to 0-1, so quick presses add up. Main thread only;
// nothing throws.
#ifndef APPLEMUSIC_MPRIS_VOLUME_ROUTE_H_
#define APPLEMUSIC_MPRIS_VOLUME_ROUTE_H_

#include <functional>
#include <memory>
#include <string>

#include "mpris/mpris_runner.h"

namespace boost::asio {
class io_context;
}
namespace platform {
class BusLink;
}
class PropertyCache;
class ScriptCalls;

class VolumeRoute {
 public:
  // None of the references is owned; all outlive this. `chosen` is the
  // chosen player's bus name ("" for none); `calls` writes the Volume;
  // `reportFailure` tells the plugin of a press that found no player
  // after all.
  VolumeRoute(boost::asio::io_context& io, const MprisRunnerOptions& options,
              platform::BusLink& link, PropertyCache& players, const std::string& chosen,
              ScriptCalls& calls, std::function<void(ScriptErrorInfo error)> reportFailure);
  ~VolumeRoute();
  VolumeRoute(const VolumeRoute&) = delete;
  VolumeRoute& operator=(const VolumeRoute&) = delete;

  // One press: `step` +0.1 up, -0.1 down.
  ScriptRunResult volume(double step);
  // The bus went away: the lookups under way are dropped with their calls.
  void busLost();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_VOLUME_ROUTE_H_
