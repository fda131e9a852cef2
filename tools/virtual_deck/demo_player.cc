/*
 * Runs mpv on a private D-Bus session bus, with the audio files of a directory as a looping
 * playlist. start() launches dbus-daemon; the first line it prints is the bus address, which
 * busLine() stores and announces before startMpv() passes it to mpv in the environment. phase_
 * records how far this has come, and run_ numbers the attempts so that callbacks from an earlier
 * one are ignored. stop() and fail() both end the children through endChildren(), which keeps a
 * child object until its process has ended.
 */
#include "demo_player.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <filesystem>

namespace deck {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The failure text in start() spells out "10 s", so the two must change together.
constexpr auto kBusStartLimit = std::chrono::seconds(10);
constexpr auto kTerminateGrace = std::chrono::milliseconds(1500);

// Goes by extension alone, in any letter case. extension() includes the dot, so "Song.FLAC"
// becomes ".flac".
bool isAudioFile(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* known : {".flac", ".ogg", ".oga", ".opus", ".mp3", ".wav"}) {
    if (ext == known) return true;
  }
  return false;
}

// "exited with status 1", "was killed by signal 9 (Killed)".
std::string ended(int waitStatus) {
  // Signals need the extra "was " to read as a sentence after the name of the process.
  return (WIFSIGNALED(waitStatus) ? "was " : "") + describeExit(waitStatus);
}

}  // namespace

// Walks subdirectories too. Errors are not thrown: a directory that cannot be opened gives an
// empty list, which start() reports as having no audio files.
std::vector<std::string> demoTracks(const std::string& directory) {
  std::vector<std::string> tracks;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec) && isAudioFile(it->path())) tracks.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting gives the playlist a stable order.
  std::sort(tracks.begin(), tracks.end());
  return tracks;
}

DemoPlayer::DemoPlayer(asio::io_context& io, ChildReaper& reaper, std::string musicDirectory,
                       std::string runDirectory, Handlers handlers)
    : io_(io),
      reaper_(reaper),
      musicDirectory_(std::move(musicDirectory)),
      socketPath_(std::move(runDirectory) + "/bus"),
      handlers_(std::move(handlers)),
      startTimer_(io) {}

DemoPlayer::~DemoPlayer() {
  // Destroying a running child ends its process group at once.
  startTimer_.cancel();
}

// Does nothing while an attempt is starting or running; after stop() or a failure it begins
// afresh.
void DemoPlayer::start() {
  if (phase_ == Phase::kStarting || phase_ == Phase::kRunning) return;
  if (demoTracks(musicDirectory_).empty()) {
    fail("there are no audio files in " + musicDirectory_);
    return;
  }
  if (access(kMprisScript, R_OK) != 0) {
    fail(std::string("mpv-mpris is not installed (") + kMprisScript + " is missing)");
    return;
  }
  busAddress_.clear();
  // Children of the previous attempt may still be ending. If attempt 1 was stopped and this is 2,
  // a late exit of the first bus carries 1 and is ignored.
  const int run = ++run_;
  unlink(socketPath_.c_str());  // left by an earlier bus that was killed
  std::string error;
  // The address on standard output is the sign that the bus listens.
  bus_ = ChildProcess::spawn(
      io_, reaper_,
      {{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
        "--address=unix:path=" + socketPath_},
       {},
       "",
       true},
      [this, run](const std::string& line, bool isError) {
        if (run == run_) busLine(line, isError);
      },
      [this, run](int status) {
        // After stop() the phase is kOff, so the exit it caused is not reported as a failure.
        if (run == run_ && (phase_ == Phase::kStarting || phase_ == Phase::kRunning))
          fail("the private bus (dbus-daemon) " + ended(status));
      },
      &error);
  if (!bus_) {
    fail("the private bus could not be started: " + error);
    return;
  }
  setPhase(Phase::kStarting, "Starting a private bus for mpv.");
  startTimer_.expires_after(kBusStartLimit);
  // A cancelled wait reports an error. The phase and address are tested too, as the timer may have
  // expired just before it was cancelled.
  startTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && phase_ == Phase::kStarting && busAddress_.empty())
      fail("the private bus gave no address within 10 s");
  });
}

void DemoPlayer::busLine(const std::string& line, bool isError) {
  // Just the first line of standard output during kStarting is taken as the address; error output
  // and later lines go to the log.
  if (isError || !busAddress_.empty() || phase_ != Phase::kStarting) {
    if (handlers_.log) handlers_.log("dbus-daemon: " + line);
    return;
  }
  startTimer_.cancel();
  busAddress_ = line;
  if (handlers_.log) handlers_.log("private bus at " + busAddress_);
  if (handlers_.busReady) handlers_.busReady(busAddress_);
  // The busReady handler may have called stop(), in which case mpv must not be started.
  if (phase_ == Phase::kStarting) startMpv();
}

void DemoPlayer::startMpv() {
  // The closing "--" ends the options, so a track path that begins with a dash is still taken as a
  // file. With --idle mpv stays alive even without a track to play.
  std::vector<std::string> argv = {"mpv",
                                   "--no-config",
                                   "--no-video",
                                   "--ao=null",
                                   "--idle=yes",
                                   "--pause",
                                   "--loop-playlist=inf",
                                   "--no-input-terminal",
                                   "--really-quiet",
                                   std::string("--script=") + kMprisScript,
                                   "--"};
  // The directory is read again, so the count shown below is of the files mpv was really given.
  std::vector<std::string> tracks = demoTracks(musicDirectory_);
  argv.insert(argv.end(), tracks.begin(), tracks.end());
  std::string error;
  mpv_ = ChildProcess::spawn(
      io_, reaper_, {argv, {{"DBUS_SESSION_BUS_ADDRESS", busAddress_}}, "", true},
      [this](const std::string& line, bool) {
        if (handlers_.log) handlers_.log("mpv: " + line);
      },
      [this, run = run_](int status) {
        // An exit counts as a failure only for the current attempt and while mpv is meant to be
        // running.
        if (run == run_ && phase_ == Phase::kRunning) fail("mpv " + ended(status));
      },
      &error);
  if (!mpv_) {
    fail("mpv could not be started: " + error);
    return;
  }
  setPhase(Phase::kRunning,
           "mpv (pid " + std::to_string(mpv_->pid()) + ") holds " +
               std::to_string(tracks.size()) + " tracks, looping.");
}

void DemoPlayer::stop() {
  startTimer_.cancel();
  // After a failure the phase stays kFailed, so the reason remains on show and `changed` is not
  // called.
  bool wasOn = phase_ == Phase::kStarting || phase_ == Phase::kRunning;
  endChildren();
  busAddress_.clear();
  if (wasOn) setPhase(Phase::kOff, "mpv and its private bus were stopped.");
}

// May be called from a child's own exit handler, so endChildren() must not destroy that child on
// the spot.
void DemoPlayer::fail(const std::string& why) {
  startTimer_.cancel();
  endChildren();
  busAddress_.clear();
  if (handlers_.log) handlers_.log("demo player: " + why);
  setPhase(Phase::kFailed, "No demo player: " + why + ".");
}

void DemoPlayer::endChildren() {
  // mpv goes before the bus it is connected to.
  for (std::unique_ptr<ChildProcess>* child : {&mpv_, &bus_}) {
    if (!*child) continue;
    ChildProcess* raw = child->get();
    if (raw->running()) {
      raw->terminate(kTerminateGrace);
      // Destroying the object now would kill the process group at once, so it waits here while the
      // grace period runs.
      ending_.push_back(std::move(*child));
    } else {
      // Its exit handler may be the caller: it goes once that returns.
      asio::post(io_, [owned = std::shared_ptr<ChildProcess>(std::move(*child))] {});
    }
  }
  // Those that have ended since an earlier call are let go.
  ending_.erase(std::remove_if(ending_.begin(), ending_.end(),
                               [](const auto& c) { return !c->running(); }),
                ending_.end());
}

// Phase and text are both stored before the handler is called, so it sees the new state.
void DemoPlayer::setPhase(Phase phase, std::string text) {
  phase_ = phase;
  text_ = std::move(text);
  if (handlers_.changed) handlers_.changed();
}

}  // namespace deck
