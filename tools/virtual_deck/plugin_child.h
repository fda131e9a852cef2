// Child processes of the virtual deck: the plugin itself and the short
// helper commands that launch and quit the simulated player.
//
// Each child runs in a process group of its own, with standard input from
// /dev/null and its standard output and error read line by line on the
// io_context. ChildReaper collects every exit through one SIGCHLD
// signal_set; the deck also makes itself the subreaper of its descendants,
// so a grandchild orphaned by the plugin still ends up here and can be
// ended on shutdown (endAllDescendants). Everything runs on the io_context's
// thread; nothing here throws.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLUGIN_CHILD_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLUGIN_CHILD_H_

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deck {

// "exited with status 3", "killed by signal 9 (Killed)".
std::string describeExit(int waitStatus);

// Collects the exit status of every child. Create it before the first
// spawn, so that no SIGCHLD is missed.
class ChildReaper {
 public:
  explicit ChildReaper(boost::asio::io_context& io);
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // `onExit` runs once with the wait status when `pid` ends. Exits of
  // children nobody watches (orphaned grandchildren) are reaped silently.
  void watch(pid_t pid, std::function<void(int waitStatus)> onExit);
  void cancel();

 private:
  // Reaps every child that has ended; called on SIGCHLD.
  void reapNow();
  void arm();
  boost::asio::signal_set signals_;
  std::map<pid_t, std::function<void(int)>> watched_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  // Variables set (or replaced) on top of the deck's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string workingDirectory;  // empty: the deck's own
  bool searchPath = false;       // argv[0] is a name looked up in PATH
};

class ChildProcess {
 public:
  // `isError` tells a standard-error line from a standard-output line.
  using LineHandler = std::function<void(const std::string& line, bool isError)>;
  using ExitHandler = std::function<void(int waitStatus)>;

  // Starts the child. On failure returns nullptr and sets `*error`.
  // The handlers run on the io_context. The exit handler runs once, after
  // the last output line (or at most 500 ms after the exit when a
  // descendant keeps the pipes open); it may destroy the ChildProcess.
  static std::unique_ptr<ChildProcess> spawn(boost::asio::io_context& io, ChildReaper& reaper,
                                             const SpawnOptions& options, LineHandler onLine,
                                             ExitHandler onExit, std::string* error);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }

  // Sends SIGTERM to the child's process group, then SIGKILL once `grace`
  // has passed and the child still runs. After the child itself has ended,
  // whatever is left of its group gets SIGKILL at once.
  void terminate(std::chrono::milliseconds grace);

 private:
  struct Pipe;
  ChildProcess(boost::asio::io_context& io, pid_t pid, int outFd, int errFd);
  void startReading(Pipe& pipe, bool isError);
  void exited(int waitStatus);
  void finish();

  pid_t pid_;
  bool running_ = true;
  std::optional<int> waitStatus_;
  std::unique_ptr<Pipe> out_;
  std::unique_ptr<Pipe> err_;
  boost::asio::steady_timer killTimer_;
  boost::asio::steady_timer drainTimer_;
  bool finished_ = false;
  LineHandler onLine_;
  ExitHandler onExit_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether process `pid` is gone, or only a zombie waiting to be reaped.
bool processGone(pid_t pid);
// Makes this process the subreaper of all its descendants (Linux).
void becomeSubreaper();
// Pids of the live children of this process (orphans adopted included).
std::vector<pid_t> childPids();
// Sends SIGKILL to every remaining child and its process group, then reaps
// them all; returns how many were still running (not counting zombies).
int endAllDescendants();

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLUGIN_CHILD_H_
