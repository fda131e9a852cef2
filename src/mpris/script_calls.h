// ScriptCalls: the built-in scripts of MPRIS mode, each as what it asks of
// the chosen player (mpris_runner.h tells the outcomes and error numbers).
//
// The state script reads the PropertyCache, and has a player that never
// signals read back. A key script checks what the player allows (CanControl,
// CanPlay, Shuffle, the rating extension...) and sends its method call or
// property write without waiting: a refusal is reported at once, an error
// reply when it comes, and what the call did is read back. A shuffle press
// shows at once. The launch script starts a player only when none runs and
// the bus can be reached. The artwork script takes the ArtworkCache's bytes;
// the volume keys go to `volume`. Main thread only; nothing throws.
#ifndef APPLEMUSIC_MPRIS_SCRIPT_CALLS_H_
#define APPLEMUSIC_MPRIS_SCRIPT_CALLS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mpris/mpris_runner.h"

class ArtworkCache;
class PlayerNames;
class PropertyCache;
class PropertyReader;
class PushSchedule;
namespace platform {
class BusLink;
}

// What a script gives when no player runs.
ScriptRunResult noPlayer();

class ScriptCalls {
 public:
  // What the scripts use; none is owned, all outlive this.
  struct Parts {
    const MprisRunnerOptions& options;  // launchPlayer
    platform::BusLink& link;
    PropertyCache& players;
    const std::string& chosen;  // the chosen player's bus name, "" for none
    PropertyReader& reader;
    PlayerNames& names;
    PushSchedule& push;
    ArtworkCache& art;
    // Tells the plugin of a failure after the run (playerCommandDidFail).
    std::function<void(ScriptErrorInfo error)> reportFailure;
    // A volume key: `step` +0.1 or -0.1.
    std::function<ScriptRunResult(double step)> volume;
  };

  explicit ScriptCalls(Parts parts);
  ~ScriptCalls();
  ScriptCalls(const ScriptCalls&) = delete;
  ScriptCalls& operator=(const ScriptCalls&) = delete;

  // The outcome of `script`; absent when there is no such script.
  std::optional<ScriptRunResult> run(std::string_view script);

  // Writes the chosen player's Volume as a key does (its failure is
  // reported when it comes).
  ScriptRunResult setVolume(double volume);
  // A refusal: reported, and returned.
  ScriptRunResult refuse(std::string message, int number = kErrorPlayerRefused);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_SCRIPT_CALLS_H_
