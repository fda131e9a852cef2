// The demo's own MPRIS player, for a machine whose session bus has no
// player, or that has no session bus: a private D-Bus bus (dbus-daemon,
// its socket in a directory of the deck's run directory) and mpv with
// Debian's mpv-mpris script on it, paused on the audio files of a music
// directory (each beside its cover.jpg, which mpv-mpris sends as the
// artwork), the playlist looping.
//
// start() starts the bus; once it has printed its address the `busReady`
// handler hears it (a plugin started with DBUS_SESSION_BUS_ADDRESS set to
// it sees mpv arrive) and mpv starts. Either one ending on its own ends the
// other and leaves the player "failed" with the reason. Both run in process
// groups of their own; stop() and the destructor end them. Runs on the
// io_context's thread; nothing throws.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DEMO_PLAYER_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DEMO_PLAYER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin_child.h"

namespace deck {

// The audio files (.flac, .ogg, .oga, .opus, .mp3, .wav) below `directory`,
// sorted by path; empty when there are none or the directory is missing.
std::vector<std::string> demoTracks(const std::string& directory);

class DemoPlayer {
 public:
  // Debian's mpv-mpris; mpv runs with --no-config, so it is named here.
  static constexpr const char* kMprisScript = "/usr/lib/mpv-mpris/mpris.so";

  enum class Phase { kOff, kStarting, kRunning, kFailed };

  struct Handlers {
    std::function<void(const std::string& address)> busReady;
    std::function<void()> changed;  // phase() or text() changed
    std::function<void(const std::string& line)> log;
  };

  // `runDirectory` must exist; the bus's socket is made in it.
  DemoPlayer(boost::asio::io_context& io, ChildReaper& reaper, std::string musicDirectory,
             std::string runDirectory, Handlers handlers);
  ~DemoPlayer();
  DemoPlayer(const DemoPlayer&) = delete;
  DemoPlayer& operator=(const DemoPlayer&) = delete;

  // From kOff or kFailed: starts the bus, then mpv. Otherwise nothing.
  void start();
  // Ends mpv and the bus (SIGTERM, SIGKILL after a grace period); kOff.
  void stop();

  Phase phase() const { return phase_; }
  // One sentence on the phase, for the page.
  const std::string& text() const { return text_; }
  // The private bus's address once it is up, "" before and after.
  const std::string& busAddress() const { return busAddress_; }
  pid_t mpvPid() const { return mpv_ && mpv_->running() ? mpv_->pid() : -1; }
  pid_t busPid() const { return bus_ && bus_->running() ? bus_->pid() : -1; }

 private:
  void busLine(const std::string& line, bool isError);
  void startMpv();
  void fail(const std::string& why);
  void setPhase(Phase phase, std::string text);
  void endChildren();

  boost::asio::io_context& io_;
  ChildReaper& reaper_;
  std::string musicDirectory_;
  std::string socketPath_;
  Handlers handlers_;
  boost::asio::steady_timer startTimer_;
  Phase phase_ = Phase::kOff;
  int run_ = 0;  // counts start(): a child of an earlier run is not heard
  std::string text_;
  std::string busAddress_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mpv_;
  // Children on their way out: kept until they have exited.
  std::vector<std::unique_ptr<ChildProcess>> ending_;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DEMO_PLAYER_H_
