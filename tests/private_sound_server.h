// PrivateSoundServer: a sound server of the test's own: Debian's pulseaudio
// in user mode (-n: no default script, so no hardware, no system service,
// no D-Bus) with one null sink, its socket in a fresh 0700 directory. It
// runs as the test's user; as root pulseaudio warns that it is not meant to
// run so, and serves all the same. While it lives PULSE_SERVER names it and
// PULSE_COOKIE points into its directory (processes the test starts inherit
// both); the old values come back on destruction. It can be killed and
// started again at the same address.
//
// sinkInputs() reads the streams back through the server (pactl), never
// from the plugin's state. SoundStream is a stream of its own process
// (pacat playing silence), with extra client properties through PULSE_PROP.
#ifndef APPLEMUSIC_TESTS_PRIVATE_SOUND_SERVER_H_
#define APPLEMUSIC_TESTS_PRIVATE_SOUND_SERVER_H_

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_process.h"
#include "temp_dir.h"

struct SinkInput {
  int index = -1;
  std::vector<long> volumes;  // per channel, of 65536
  bool muted = false;
  long pid = 0;         // application.process.id
  std::string appName;  // application.name
  long maxVolume() const {
    long m = 0;
    for (long v : volumes) m = std::max(m, v);
    return m;
  }
};

// Runs `command` through sh and returns what it printed.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    socket_ = dir_.file("native");
    keep("PULSE_SERVER", "unix:" + socket_);
    keep("PULSE_COOKIE", dir_.file("cookie"));
    start();
  }
  ~PrivateSoundServer() {
    stop(SIGKILL);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + socket_; }
  const std::string& directory() const { return dir_.path(); }

  void stop(int signal = SIGKILL) {
    if (!server_) return;
    server_->kill(signal);
    server_->waitForExit(std::chrono::seconds(5));
    server_.reset();
    std::filesystem::remove(socket_);
    ready_ = false;
  }
  void restart() {
    stop();
    start();
  }

  // The server's streams now.
  std::vector<SinkInput> sinkInputs() const {
    std::vector<SinkInput> inputs;
    std::istringstream lines(commandOutput("pactl list sink-inputs 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("Sink Input #", 0) == 0) {
        inputs.emplace_back();
        inputs.back().index = std::atoi(line.c_str() + 12);
        continue;
      }
      if (inputs.empty()) continue;
      SinkInput& in = inputs.back();
      std::string text = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                         ? line.size()
                                         : line.find_first_not_of(" \t"));
      if (text.rfind("Mute: ", 0) == 0) in.muted = text == "Mute: yes";
      if (text.rfind("Volume: ", 0) == 0) {
        // "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: ..."
        for (size_t at = text.find(": ", 7); at != std::string::npos;
             at = text.find(": ", at + 1)) {
          in.volumes.push_back(std::atol(text.c_str() + at + 2));
        }
      }
      auto property = [&](const char* key) -> std::optional<std::string> {
        std::string prefix = std::string(key) + " = \"";
        if (text.rfind(prefix, 0) != 0) return std::nullopt;
        return text.substr(prefix.size(), text.size() - prefix.size() - 1);
      };
      if (auto v = property("application.process.id")) in.pid = std::atol(v->c_str());
      if (auto v = property("application.name")) in.appName = *v;
    }
    return inputs;
  }
  // The stream whose application.name is `name`, if there is one.
  std::optional<SinkInput> stream(const std::string& name) const {
    for (SinkInput& in : sinkInputs()) {
      if (in.appName == name) return in;
    }
    return std::nullopt;
  }
  // Waits until the stream named `name` is there.
  std::optional<SinkInput> waitForStream(
      const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto in = stream(name)) return in;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // pactl set-sink-input-volume / -mute, as a user's mixer would.
  bool setVolume(int index, const std::string& volume) const {
    return std::system(
               ("pactl set-sink-input-volume " + std::to_string(index) + " " + volume).c_str()) ==
           0;
  }
  bool setMute(int index, bool muted) const {
    return std::system(
               ("pactl set-sink-input-mute " + std::to_string(index) + (muted ? " 1" : " 0"))
                   .c_str()) == 0;
  }

 private:
  void keep(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void start() {
    server_ = std::make_unique<PluginProcess>(
        std::vector<std::string>{
            "HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path(), "pulseaudio", "-n",
            "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--load=module-null-sink sink_name=out",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        "/usr/bin/env", PluginProcess::Wrapper::kNone);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(socket_) && std::system("pactl info >/dev/null 2>&1") == 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testimg::TempDir dir_;
  std::string socket_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<PluginProcess> server_;
  bool ready_ = false;
};

// A stream of a process of its own: pacat playing silence under the client
// name `name`, with `properties` ("key=value key=value") through PULSE_PROP.
class SoundStream {
 public:
  explicit SoundStream(const std::string& name, const std::string& properties = "") {
    std::vector<std::string> args;
    if (!properties.empty()) args.push_back("PULSE_PROP=" + properties);
    args.insert(args.end(), {"pacat", "--client-name=" + name, "/dev/zero"});
    process_ = std::make_unique<PluginProcess>(args, "/usr/bin/env", PluginProcess::Wrapper::kNone);
  }
  PluginProcess& process() { return *process_; }

 private:
  std::unique_ptr<PluginProcess> process_;
};

#endif  // APPLEMUSIC_TESTS_PRIVATE_SOUND_SERVER_H_
