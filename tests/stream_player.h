// StreamPlayer: the tests' MPRIS player in a process of its own
// (tests/players/mpris_test_player_main.cc), on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, its sound from a child pacat for each of
// `streams` (as its client name) on the server PULSE_SERVER names.
// Killed on destruction, its child with it.
#ifndef APPLEMUSIC_TESTS_STREAM_PLAYER_H_
#define APPLEMUSIC_TESTS_STREAM_PLAYER_H_

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin_process.h"

class StreamPlayer {
 public:
  StreamPlayer(const std::string& name, const std::vector<std::string>& streams,
               const std::string& desktopEntry = "testplayer", const std::string& streamProps = "")
      : name_(name) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> args = {bus ? bus : "", name, "--desktop-entry", desktopEntry};
    if (!streamProps.empty()) args.insert(args.end(), {"--stream-props", streamProps});
    for (const std::string& stream : streams) args.insert(args.end(), {"--stream", stream});
    process_ = std::make_unique<PluginProcess>(args, MPRIS_TEST_PLAYER_BINARY,
                                               PluginProcess::Wrapper::kNone);
  }
  bool started() const { return process_->started(); }
  pid_t pid() const { return process_->pid(); }
  std::string busName() const { return "org.mpris.MediaPlayer2." + name_; }
  // Its MPRIS Volume as the player reports it on the bus.
  double mprisVolume() const {
    std::string command = "busctl --user get-property " + busName() +
                          " /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player Volume";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      size_t n = std::fread(buffer, 1, sizeof buffer, p);
      out.assign(buffer, n);
      ::pclose(p);
    }
    // "d 0.5"
    return out.size() > 2 ? std::atof(out.c_str() + 2) : -1;
  }

 private:
  std::string name_;
  std::unique_ptr<PluginProcess> process_;
};

#endif  // APPLEMUSIC_TESTS_STREAM_PLAYER_H_
