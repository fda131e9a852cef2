// The virtual deck as a whole: plays the Keyloom host for one plugin folder.
//
// It starts the plugin with a host's command line (and again, the same way,
// when the page asks for a restart), hands its events to the plugin over
// DeckHost, carries out its commands on the DeckModel, reports the simulated
// player's launch and termination, and mirrors everything on the page
// served by DeckWeb. With MPRIS players it follows the plugin's choice of
// player instead, and runs the demo's own player on request, starting the
// plugin again on that player's private bus. The player's state lives in a private
// directory made for the run and removed at the end. Runs on one
// io_context thread.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_APP_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_APP_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deck_host.h"
#include "deck_model.h"
#include "deck_web.h"
#include "demo_player.h"
#include "player_watch.h"
#include "plugin_child.h"

namespace deck {

struct DeckOptions {
  std::string pluginFolder;
  std::optional<uint16_t> port;  // absent: kDefaultPort, or a free one if taken
  std::string webDir;
  // Set: the folder drives MPRIS players. The page shows the player the
  // plugin chooses and, while it chooses none, offers to start mpv on the
  // tracks of this directory on a private bus (DemoPlayer); the simulated
  // player is not watched.
  std::optional<std::string> mprisMusic;
  bool startDemoPlayer = false;  // with mprisMusic: start it at once
};

class DeckApp {
 public:
  static constexpr uint16_t kDefaultPort = 8787;
  static constexpr const char* kRegisterEvent = "registerPlugin";

  DeckApp(boost::asio::io_context& io, DeckOptions options);
  ~DeckApp();

  // Sets everything up and starts the plugin. False (with the reason on
  // standard error) when the deck cannot run at all.
  bool start();
  // Ends the plugin (SIGTERM, then SIGKILL after a grace period) and every
  // other child, removes the run directory and stops the io_context.
  // A second call ends the children at once.
  void shutdown();

 private:
  void startPlugin();
  void pluginExited(int waitStatus);
  // The plugin's process or connection ended: its drawing is forgotten.
  void pluginGone();
  // The page's *Restart plugin*: ends the plugin if it still runs, then
  // starts it again with the same command line.
  void restartPlugin();
  void registered();
  void onCommand(const Json& message);
  void onPageCommand(const Json& command);
  void playerChanged(bool running);
  // The plugin's standard error, line by line.
  void pluginLine(const std::string& line, bool isError);
  void startDemoPlayer();
  // Ends the plugin if it runs (its exit starts it again) or starts it.
  void startPluginAgain();
  platform::Json mprisState() const;
  void sendToPlugin(const std::vector<Json>& events);
  void syncPlayer();
  void setPluginStatus(std::string phase, std::string text);
  void say(const std::string& text);
  void log(const std::string& kind, const std::string& text);
  void pushSoon();
  std::string stateMessage() const;
  // The log entries after sequence number `afterSeq`, as the page reads them.
  std::string logMessage(int64_t afterSeq) const;
  void finish();

  boost::asio::io_context& io_;
  DeckOptions options_;
  std::string folder_;  // canonical
  std::string runDir_;  // private, removed at the end
  std::string uuid_;
  std::unique_ptr<DeckModel> model_;
  std::unique_ptr<ChildReaper> reaper_;
  std::unique_ptr<DeckHost> host_;
  std::unique_ptr<DeckWeb> web_;
  std::unique_ptr<PlayerWatch> player_;
  std::unique_ptr<ChildProcess> plugin_;
  boost::asio::steady_timer registrationTimer_;
  boost::asio::steady_timer shutdownTimer_;
  boost::asio::steady_timer choiceTimer_;
  std::unique_ptr<DemoPlayer> demo_;
  // The player the plugin said it chose ("" none); absent while it has
  // not had the time to look since it started.
  std::optional<std::string> mprisChosen_;
  std::string demoBus_;  // the plugin's bus, when it is the demo's
  std::string pluginPhase_ = "starting";
  std::string pluginText_;
  bool everRegistered_ = false;  // since the last start
  bool restartPending_ = false;
  bool reportedRunning_ = false;  // what the plugin was last told
  bool pushPending_ = false;
  int64_t pushedLogSeq_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_APP_H_
