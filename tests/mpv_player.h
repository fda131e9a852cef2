// MpvPlayer: real mpv with Debian's mpv-mpris plugin, headless, on the
// session bus that DBUS_SESSION_BUS_ADDRESS names (a PrivateBus).
//
// It plays `tracks` generated tracks of 30 s (sox), each in a folder of its
// own with a cover.jpg of its own colour beside it (mpv-mpris sends such
// folder art as a file:// URL), starting paused on the first. Check
// started(). mpv is killed on destruction.
#ifndef APPLEMUSIC_TESTS_MPV_PLAYER_H_
#define APPLEMUSIC_TESTS_MPV_PLAYER_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_files.h"
#include "plugin_process.h"
#include "temp_dir.h"

class MpvPlayer {
 public:
  // `audioOutput`: mpv's --ao ("pulse" plays to the server PULSE_SERVER names).
  explicit MpvPlayer(int tracks = 3, const std::string& audioOutput = "null") {
    std::vector<std::string> args = {"--no-video", "--ao=" + audioOutput, "--idle=yes", "--no-terminal",
                                     "--pause", "--no-config",
                                     "--script=/usr/lib/mpv-mpris/mpris.so"};
    for (int i = 1; i <= tracks; ++i) {
      std::string folder = dir_.file(std::to_string(i));
      std::filesystem::create_directories(folder);
      std::string track = folder + "/track.flac";
      std::string sox = "sox -n -r 22050 -c 1 '" + track + "' synth 30 sine " +
                        std::to_string(300 + 100 * i) + " vol 0.1 2>/dev/null";
      if (std::system(sox.c_str()) != 0) return;
      testimg::writeFile(folder + "/cover.jpg", cover(i));
      args.push_back(track);
      covers_.push_back(folder + "/cover.jpg");
    }
    process_ = std::make_unique<PluginProcess>(args, "/usr/bin/mpv", PluginProcess::Wrapper::kNone);
  }

  bool started() const { return process_ && process_->started(); }
  // The cover file of track `n` (1-based).
  const std::string& coverPath(int n) const { return covers_.at(n - 1); }
  // The first pixel's colour of track n's cover: a red level that tells them apart.
  static uint8_t coverRed(int n) { return static_cast<uint8_t>(40 * n); }
  void quit() { process_.reset(); }
  // Waits until mpv has taken its bus name and loaded the first track.
  bool waitForBus() {
    for (int i = 0; i < 500; ++i) {
      if (std::system("playerctl -p mpv metadata mpris:trackid 2>/dev/null | grep -q /0") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  PluginProcess* process() { return process_.get(); }

 private:
  static std::string cover(int n) {
    std::vector<uint8_t> rgb(64 * 64 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = coverRed(n);
      rgb[i + 1] = 100;
      rgb[i + 2] = 200;
    }
    return testimg::rgbJpeg(rgb, 64, 64);
  }

  testimg::TempDir dir_;
  std::vector<std::string> covers_;
  std::unique_ptr<PluginProcess> process_;
};

#endif  // APPLEMUSIC_TESTS_MPV_PLAYER_H_
