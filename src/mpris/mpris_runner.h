// MprisRunner: the built-in scripts, for the MPRIS players on the session bus.
//
// Each script of the plugin folder has a counterpart here that gives the
// outcome the script would give, without a child process: the state script
// a record with the same labels and codes as the simulated player's, the
// artwork script the picture's bytes as JPEG-typed data (the decoder tells
// the format from the bytes), the key scripts nothing, and failures error
// information with an error number. Runs never wait on the bus:
//
// - the state of every player is kept in a cache, filled by GetAll when a
//   player appears and kept current by its PropertiesChanged signals (and,
//   by a GetAll after each key press and, for a player that never sends
//   them, after each poll), so the state script only reads memory;
// - a key's method call or property write is sent asynchronously with a
//   reply timeout; a refusal, an error reply or no reply at all comes later
//   through PlayerEvents::playerCommandDidFail (no reply: -1712);
// - http(s) artwork is downloaded by the HttpFetcher; until it arrives the
//   artwork script fails with -1728, then playerArtworkDidArrive is sent.
//
// Players are followed through NameOwnerChanged; the first one to appear
// sends playerDidLaunch (once its properties are known), the last one to go
// playerDidTerminate. Of several players one is chosen: the first of
// `preferredPlayers` that runs (a name matches "org.mpris.MediaPlayer2.NAME"
// and its ".instanceN" forms), else a playing one, else the one that changed
// last; ties go to the lower bus name. Key presses go to the chosen player,
// and a change of choice or of the chosen player's state sends
// playerStateDidChange, at most once per `pushInterval`.
//
// Each change of the chosen player logs one diagnostic line ("MPRIS player:
// NAME", or "none"), at most one a second while players churn, the latest
// choice always written once a burst ends (see choice_log.h). When the bus itself goes away, players are dropped (the
// plugin hears playerDidTerminate) and one diagnostic line is logged; calls
// still pending then are dropped, not reported. While there is no bus (lost,
// or not there at start), one connect attempt is made per
// `reconnectInterval` and one per launch press; a launch press that finds
// no bus starts no player and fails with -600. Once a bus is back its
// players are followed again (the first sends playerDidLaunch), and its
// loss is logged again. Main thread only; nothing throws.
//
// Volume presses (with `streamVolume`) change the chosen player's own
// streams in the sound server (player_streams.h): the player is looked up
// once by its bus name's process (GetConnectionUnixProcessID) and its
// DesktopEntry, and the press returns at once. Where the player has no
// stream there, or there is no server, the press writes MPRIS Volume as
// without it, later; a failure then comes through playerCommandDidFail.
//
// Error numbers: -600 no player or no bus; -1708 the player refuses (CanGoNext false,
// no Shuffle, no rating extension, a read-only property); -1712 no reply in
// time; -1728 no artwork; -10000 another error reply; -10814 the player
// could not be started.
#ifndef APPLEMUSIC_MPRIS_MPRIS_RUNNER_H_
#define APPLEMUSIC_MPRIS_MPRIS_RUNNER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mpris/mpris_properties.h"
#include "scripts/player_events.h"
#include "scripts/script_runner.h"

namespace boost::asio {
class io_context;
}
namespace platform {
class HttpFetcher;
}

inline constexpr int kErrorNoPlayer = -600;
inline constexpr int kErrorPlayerRefused = -1708;
inline constexpr int kErrorNoArtwork = -1728;
inline constexpr int kErrorReplyFailed = -10000;
inline constexpr int kErrorLaunchFailed = -10814;

struct MprisRunnerOptions {
  // D-Bus address of the session bus; absent: the user's session bus.
  std::optional<std::string> busAddress;
  // Player names in the user's order of preference ("spotify", "mpv").
  std::vector<std::string> preferredPlayers;
  // Starts a player when a key is pressed while none runs; returns 0 when
  // it started, an error number otherwise. Absent: launching fails.
  std::function<int()> launchPlayer;
  std::chrono::milliseconds replyTimeout{2000};
  std::chrono::milliseconds pushInterval{20};
  // While there is no bus: the time between connect attempts (the refresh
  // timer's period, which stops while no player runs).
  std::chrono::milliseconds reconnectInterval{2000};
  // Downloads http(s) artwork; not owned, may be null (then such artwork
  // is missing).
  platform::HttpFetcher* fetcher = nullptr;
  // Volume keys change the player's own sound server streams, MPRIS
  // Volume only where it has none; off: MPRIS Volume always.
  bool streamVolume = false;
  // The sound server (libpulse's server string); absent: libpulse's default.
  std::optional<std::string> soundServer;
  // How long a press waits for the streams after connecting starts.
  std::chrono::milliseconds firstStreamWait{1000};
  // Writes one line to the diagnostic log; absent: nothing is logged.
  std::function<void(const std::string& line)> log;
};

class MprisRunner : public ScriptRunner {
 public:
  MprisRunner(boost::asio::io_context& io, MprisRunnerOptions options);
  ~MprisRunner() override;
  MprisRunner(const MprisRunner&) = delete;
  MprisRunner& operator=(const MprisRunner&) = delete;

  // Connects to the bus and starts following players. False when no bus
  // could be reached (the runner then acts as if no player ran, and tries
  // again every reconnectInterval).
  bool start();
  // Not owned; null stops the events. Set it before start().
  void setEvents(PlayerEvents* events);

  std::optional<ScriptRunResult> runPluginScript(const char* relativePath) override;

  // The chosen player's bus name, or "" when none runs.
  std::string chosenPlayer() const;
  // The chosen player's cached properties, when one runs.
  std::optional<MprisProperties> chosenProperties() const;
  bool busConnected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_MPRIS_RUNNER_H_
