// The simulated music player as the virtual deck sees it: launching and
// quitting it, and watching whether it runs, as a host that watches
// applications does.
//
// The player keeps its whole state in one file, named by an environment
// variable (from the manifest), that the deck points into its private run
// directory for the plugin and for every command it runs itself. Whether the
// player runs is asked of the player's own command ("Player/player.sh
// is-running"); the state file is looked at every 250 ms and the question is
// asked again only when the file changed, so an idle deck starts no process.
// The file's text is read then too, for the page's view of the player.
// Runs on the io_context's thread.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLAYER_WATCH_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLAYER_WATCH_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "plugin_child.h"

namespace deck {

// What the page shows of the player, read from the text of its state file
// ("key value" lines): {"state", "volume", "shuffle", "repeat", "track":
// {"name", "artist", "loved"}}. Null when the text holds no player state;
// members the text lacks are left out.
platform::Json playerDetails(const std::string& stateText);

class PlayerWatch {
 public:
  // Launching runs this script, as the plugin does; the control command's
  // "launch" stands in when the folder has no such script.
  static constexpr const char* kLaunchScript = "Scripts/Launch.scpt";

  struct Handlers {
    std::function<void(bool running)> changed;  // also for the first answer
    std::function<void(const std::string& line)> log;
    std::function<void()> busyChanged;
    std::function<void()> detailsChanged;
  };

  // `control` is the player's control command, relative to `folder`;
  // `stateVariable` the environment variable that names its state file.
  PlayerWatch(boost::asio::io_context& io, ChildReaper& reaper, std::string folder,
              std::string control, std::string stateVariable, std::string stateFile,
              Handlers handlers);
  ~PlayerWatch();

  void start();
  // Runs the launch script or the quit command; what they print goes to
  // the log. The next look at the player follows when they end.
  void launch();
  void quit();
  // Ends the commands still running and stops watching.
  void stop();

  std::optional<bool> running() const { return running_; }
  bool busy() const { return !helpers_.empty(); }
  // The player's state as of the last change of its file (playerDetails).
  const platform::Json& details() const { return details_; }

 private:
  void tick();
  void ask();
  void runHelper(const std::string& what, std::vector<std::string> argv);
  std::vector<std::string> commandLine(const std::string& relative,
                                       std::vector<std::string> args) const;
  std::string signature() const;
  void readDetails();

  boost::asio::io_context& io_;
  ChildReaper& reaper_;
  std::string folder_;
  std::string control_;
  std::string stateVariable_;
  std::string stateFile_;
  Handlers handlers_;
  boost::asio::steady_timer timer_;
  std::optional<bool> running_;
  std::string lastSignature_;
  platform::Json details_;
  bool dirty_ = true;
  bool stopped_ = false;
  std::unique_ptr<ChildProcess> query_;
  std::string queryOutput_;
  std::vector<std::unique_ptr<ChildProcess>> helpers_;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_PLAYER_WATCH_H_
