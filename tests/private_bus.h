// PrivateBus: a session bus of the test's own, from a dbus-daemon the test
// starts in a fresh temporary directory, so tests never meet the user's
// players and can stop the bus under the plugin. The bus starts no service
// on demand (no service directories), so nothing outlives it (playerctl
// would otherwise start playerctld); it can be stopped and started again at
// the same address. While it lives,
// DBUS_SESSION_BUS_ADDRESS names it (processes the test starts inherit it);
// the old value comes back on destruction.
#ifndef APPLEMUSIC_TESTS_PRIVATE_BUS_H_
#define APPLEMUSIC_TESTS_PRIVATE_BUS_H_

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "plugin_process.h"
#include "temp_dir.h"

class PrivateBus {
 public:
  PrivateBus() {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) oldAddress_ = old;
    socket_ = dir_.path() + "/bus";
    address_ = "unix:path=" + socket_;
    start();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    stop();
    if (oldAddress_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& directory() const { return dir_.path(); }
  // True once the daemon listens.
  bool ready() const { return ready_; }
  // Ends the daemon with `signal`: every connection to it breaks.
  void stop(int signal = SIGTERM) {
    if (!daemon_) return;
    daemon_->kill(signal);
    daemon_->waitForExit(std::chrono::seconds(5));
    daemon_.reset();
    std::filesystem::remove(socket_);
    ready_ = false;
  }
  // A fresh daemon at the same address (after stop()). Check ready().
  void restart() {
    stop();
    start();
  }

 private:
  void start() {
    const std::string config = dir_.file("bus.conf");
    testimg::writeFile(config,
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>" + address_ +
                           "</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" "
                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                       "</policy>"
                       "<limit name=\"max_message_size\">1000000000</limit>"
                       "<limit name=\"max_incoming_bytes\">1000000000</limit>"
                       "</busconfig>\n");
    daemon_ = std::make_unique<PluginProcess>(
        std::vector<std::string>{"--config-file=" + config, "--nofork", "--nopidfile"},
        "/usr/bin/dbus-daemon", PluginProcess::Wrapper::kNone);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // The file is there from bind(); connections are taken from listen().
      if (std::filesystem::exists(socket_) && accepts()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  testimg::TempDir dir_;
  std::string socket_;
  std::string address_;
  std::optional<std::string> oldAddress_;
  std::unique_ptr<PluginProcess> daemon_;
  bool ready_ = false;
};

#endif  // APPLEMUSIC_TESTS_PRIVATE_BUS_H_
