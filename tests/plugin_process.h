// PluginProcess: the real applemusic-plugin binary run as a child process.
//
// Starts the binary with the given arguments, standard input and output on
// /dev/null and standard error captured, and kills it (SIGKILL) on
// destruction if it still runs. TempPluginFolder lays out a throw-away
// plugin folder with a copy of the binary in it, for tests that need the
// binary to find its folder. Thread-safe.
//
// When the environment variable PLUGIN_WRAPPER is set, its words come
// before the binary on the command line (the tool is looked up in PATH):
// PLUGIN_WRAPPER="valgrind -q" runs every plugin under Valgrind, and pid()
// is then the tool's process, which runs the plugin. A wrapped process
// still running at destruction gets SIGTERM first, so the tool can report.
// A loader or an emulator serves as well: PLUGIN_WRAPPER="DIR/ld-linux-
// x86-64.so.2 --library-path DIR" runs the plugin on the C library in DIR,
// "qemu-aarch64 -L SYSROOT" runs an arm64 build; pid() is then the
// plugin's own process.
//
// The environment variable PLUGIN_BINARY, when set, names the executable
// defaultBinary() gives (the one the tests start and copy into their
// plugin folders) in place of the one the build produced: a packaged build.
#ifndef APPLEMUSIC_TESTS_PLUGIN_PROCESS_H_
#define APPLEMUSIC_TESTS_PLUGIN_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class PluginProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  // Whether PLUGIN_WRAPPER applies: it does to the plugin; the other
  // programs the tests start with this class (a bus daemon, a player, a
  // sound server) pass kNone and run as they are.
  enum class Wrapper { kFromEnvironment, kNone };

  // The binary the build produced, or the one PLUGIN_BINARY names.
  static std::string defaultBinary();

  // Runs `binary` with argv[0] = `binary` followed by `args`. Check started().
  explicit PluginProcess(std::vector<std::string> args, std::string binary = defaultBinary(),
                         Wrapper wrapper = Wrapper::kFromEnvironment);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended, 128 + N when signal N ended
  // it; std::nullopt when it still runs after `timeout`. Once it has ended,
  // also waits (briefly) until all of its standard error has been read.
  std::optional<int> waitForExit(Timeout timeout);
  // True while the process has not ended.
  bool running();
  void kill(int signal);

  // Standard error so far, as written.
  std::string stderrText() const;
  // Standard error so far split at newlines; a last unterminated line counts.
  std::vector<std::string> stderrLines() const;
  // Waits until standard error holds `needle`.
  bool waitForStderr(std::string_view needle, Timeout timeout);

 private:
  void readStderr(int fd);

  pid_t pid_ = -1;
  bool wrapped_ = false;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool stderrClosed_ = false;
};

// A fresh temporary directory holding NAME (a plugin folder, by default
// "com.tarvix.applemusic.klPlugin") with the binary copied to NAME/bin/.
// Everything is removed on destruction.
class TempPluginFolder {
 public:
  explicit TempPluginFolder(std::string name = "com.tarvix.applemusic.klPlugin",
                            std::string binary = PluginProcess::defaultBinary());
  ~TempPluginFolder();
  TempPluginFolder(const TempPluginFolder&) = delete;
  TempPluginFolder& operator=(const TempPluginFolder&) = delete;

  const std::string& root() const { return root_; }          // the temporary directory
  const std::string& folder() const { return folder_; }      // root/NAME
  const std::string& binaryPath() const { return binary_; }  // root/NAME/bin/<binary name>

 private:
  std::string root_;
  std::string folder_;
  std::string binary_;
};

#endif  // APPLEMUSIC_TESTS_PLUGIN_PROCESS_H_
