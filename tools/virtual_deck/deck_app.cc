/*
 * Runs a plugin as a child process and connects it to a web page: the plugin's messages update the
 * model, the page's commands become events for the plugin, and changes go back to the page as
 * state and log messages. Everything after start() is driven by callbacks on the io_context.
 * start() must build the model first, then the reaper and both servers, and spawn the plugin only
 * once the servers listen. The plugin's phase, together with the stopping and restart-pending
 * flags, decides what an exit or a disconnect means. Every way of ending leads to finish(), which
 * takes effect once.
 */
#include "deck_app.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>

#include "mpris_choice.h"

namespace deck {
namespace asio = boost::asio;

namespace {

constexpr auto kRegistrationLimit = std::chrono::seconds(10);
constexpr auto kTerminateGrace = std::chrono::milliseconds(1500);
// Twice the terminate grace, so a plugin that uses up its grace can still be seen to exit before
// the deck gives up waiting.
constexpr auto kShutdownLimit = std::chrono::milliseconds(3000);
// A registered plugin that has named no MPRIS player by then has found none
// (it names its choice only when the choice changes).
constexpr auto kChoiceGrace = std::chrono::milliseconds(500);

const char* phaseName(DemoPlayer::Phase phase) {
  switch (phase) {
    case DemoPlayer::Phase::kOff:
      return "off";
    case DemoPlayer::Phase::kStarting:
      return "starting";
    case DemoPlayer::Phase::kRunning:
      return "running";
    case DemoPlayer::Phase::kFailed:
      return "failed";
  }
  return "off";
}

std::string randomUuid() {
  std::random_device random;
  const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, which gives the usual 8-4-4-4-12 grouping, 36
    // characters in all. Every digit is random, with no version or variant bits set.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[random() % 16]);
  }
  return out;
}

}  // namespace

DeckApp::DeckApp(asio::io_context& io, DeckOptions options)
    : io_(io), options_(std::move(options)), registrationTimer_(io), shutdownTimer_(io), choiceTimer_(io) {}

DeckApp::~DeckApp() { finish(); }

// The folder, manifest and page are checked before anything is created, so those failures leave
// nothing on disk. A later failure leaves the run directory and the objects already built to
// finish(), which the destructor calls.
bool DeckApp::start() {
  std::optional<std::string> folder = canonicalDirectory(options_.pluginFolder);
  if (!folder) {
    std::cerr << "virtual-deck: " << options_.pluginFolder << " is not a directory\n";
    return false;
  }
  folder_ = *folder;
  std::string error;
  std::optional<PluginManifest> manifest = readManifest(folder_, &error);
  if (!manifest) {
    std::cerr << "virtual-deck: " << error << "\n";
    return false;
  }
  if (!resolveInFolder(options_.webDir, "index.html")) {
    std::cerr << "virtual-deck: the page is missing: no index.html in " << options_.webDir << "\n";
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/virtual-deck-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. runDir_ is
  // assigned only after success, because finish() deletes whatever directory it names.
  if (!mkdtemp(pattern.data())) {
    std::cerr << "virtual-deck: cannot make a run directory " << pattern << "\n";
    return false;
  }
  runDir_ = pattern;
  uuid_ = randomUuid();
  // The manifest is moved into the model, so it is read through model_ from here on. log() and
  // say() also need the model, which is why earlier errors go straight to stderr.
  model_ =
      std::make_unique<DeckModel>(std::move(*manifest), "virtual-deck-1", defaultKeys(), uuid_);

  // The deck adopts whatever the plugin leaves behind, so that nothing
  // outlives it.
  becomeSubreaper();
  reaper_ = std::make_unique<ChildReaper>(io_);
  host_ = std::make_unique<DeckHost>(
      io_, kRegisterEvent, uuid_,
      DeckHost::Handlers{
          [this] { registered(); }, [this](const Json& m) { onCommand(m); },
          [this](const std::string& why) {
            setPluginStatus("refused", "The deck refused the plugin's registration: " + why + ".");
          },
          [this](const std::string& problem) { say("plugin: " + problem); },
          [this] {
            // A disconnect counts as news only while the plugin is registered; during a restart or
            // shutdown it is expected. If the process then exits as well, pluginExited() replaces
            // this status.
            if (!stopping_ && pluginPhase_ == "registered") {
              pluginGone();
              setPluginStatus("disconnected", "The plugin closed its connection.");
            }
          }});
  web_ = std::make_unique<DeckWeb>(
      io_, options_.webDir, folder_, manifestPictures(model_->manifest()),
      DeckWeb::Handlers{
          [this](const Json& c) { onPageCommand(c); },
          [this] { return std::vector<std::string>{stateMessage(), logMessage(0)}; }});
  // Either demo_ or player_ is created, not both. Later code tests these pointers to tell which
  // mode the deck is in.
  if (options_.mprisMusic) {
    demo_ = std::make_unique<DemoPlayer>(
        io_, *reaper_, *options_.mprisMusic, runDir_,
        DemoPlayer::Handlers{[this](const std::string& address) {
                               // The plugin looks for players on the bus it
                               // starts with: it starts again on this one.
                               demoBus_ = address;
                               startPluginAgain();
                             },
                             [this] {
                               say(demo_->text());
                               DemoPlayer::Phase phase = demo_->phase();
                               bool gone = phase == DemoPlayer::Phase::kOff ||
                                           phase == DemoPlayer::Phase::kFailed;
                               // An empty demoBus_ means the plugin was not moved to a private
                               // bus, so there is nothing to undo. It is cleared before the
                               // restart because startPlugin() takes the bus address from it.
                               if (gone && !demoBus_.empty() && !stopping_) {
                                 // Back to the session bus, where the plugin
                                 // started.
                                 demoBus_.clear();
                                 startPluginAgain();
                               }
                             },
                             [this](const std::string& line) { log("deck", line); }});
  } else {
    player_ = std::make_unique<PlayerWatch>(
        io_, *reaper_, folder_, model_->manifest().playerControl,
        model_->manifest().playerStateVariable, runDir_ + "/state",
        PlayerWatch::Handlers{[this](bool running) { playerChanged(running); },
                              [this](const std::string& line) { log("deck", line); },
                              [this] { pushSoon(); }, [this] { pushSoon(); }});
  }

  // The host must be listening before the plugin is spawned, since its port goes on the plugin's
  // command line.
  if (!host_->listen(&error)) {
    std::cerr << "virtual-deck: " << error << "\n";
    return false;
  }
  uint16_t port = options_.port.value_or(kDefaultPort);
  if (!web_->listen(port, !options_.port.has_value(), &error)) {
    std::cerr << "virtual-deck: " << error << "\n";
    return false;
  }
  // The address comes first, and says so when the deck had to move off
  // the port it wanted.
  std::cout << "virtual-deck: open http://127.0.0.1:" << web_->port() << "/";
  // Port 0 asks the system for whichever port is free, so a different number is then no surprise
  // and gets no note.
  if (web_->port() != port && port != 0) std::cout << " (port " << port << " is taken)";
  std::cout << "\n"
            << "virtual-deck: plugin folder " << folder_ << "\n"
            << "virtual-deck: player state in " << runDir_ << std::endl;
  if (player_) player_->start();
  startPlugin();
  if (demo_ && options_.startDemoPlayer) startDemoPlayer();
  return true;
}

// Callers make sure that no plugin process is running, because a successful spawn replaces
// plugin_. On failure the phase becomes "failed", from which the page can ask for a restart.
void DeckApp::startPlugin() {
  everRegistered_ = false;
  const std::string& executable = model_->manifest().executable;
  std::optional<std::string> exe = resolveInFolder(folder_, executable);
  if (!exe || access(exe->c_str(), X_OK) != 0) {
    setPluginStatus("failed", "The plugin's executable " + executable +
                                  " is missing from the folder or cannot be run.");
    return;
  }
  SpawnOptions spawn;
  spawn.argv = {*exe,           "-port", std::to_string(host_->port()),
                "-pluginUUID",  uuid_,   "-registerEvent",
                kRegisterEvent, "-info", platform::dumpCompact(model_->infoDocument())};
  // The plugin's scripts inherit this: the player's state stays in the
  // run directory.
  spawn.environment = {{model_->manifest().playerStateVariable, runDir_ + "/state"}};
  if (!demoBus_.empty()) spawn.environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", demoBus_);
  // The choice, and any wait for one, belonged to the previous process.
  mprisChosen_.reset();
  choiceTimer_.cancel();
  spawn.workingDirectory = folder_;
  std::string error;
  plugin_ = ChildProcess::spawn(
      io_, *reaper_, spawn,
      [this](const std::string& line, bool isError) { pluginLine(line, isError); },
      [this](int status) { pluginExited(status); }, &error);
  if (!plugin_) {
    setPluginStatus("failed", "The plugin could not be started: " + error + ".");
    return;
  }
  setPluginStatus("starting", "The plugin started (pid " + std::to_string(plugin_->pid()) +
                                  "); waiting for it to register.");
  registrationTimer_.expires_after(kRegistrationLimit);
  registrationTimer_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling the timer delivers an error here, but a handler that was already queued can still
    // arrive without one, so the phase is checked too. The text below spells out
    // kRegistrationLimit and has to change with it.
    if (ec || host_->registered() || pluginPhase_ != "starting") return;
    setPluginStatus("unregistered", "The plugin did not register within 10 s.");
  });
}

void DeckApp::pluginExited(int waitStatus) {
  registrationTimer_.cancel();
  // Whatever the plugin left running in its process group goes with it.
  plugin_->terminate(std::chrono::milliseconds(0));
  std::string how = describeExit(waitStatus);
  if (WIFSIGNALED(waitStatus)) how = "was " + how;
  // Stopping is tested before a pending restart, so a plugin that exits during shutdown is not
  // started again and the deck need not wait out kShutdownLimit.
  if (stopping_) {
    log("deck", "the plugin " + how);
    finish();
    return;
  }
  pluginGone();
  if (restartPending_) {
    // Cleared before the new start; left set, it would make both restart functions ignore later
    // requests.
    restartPending_ = false;
    log("deck", "the plugin " + how);
    startPlugin();  // replaces the ChildProcess whose exit this is
    return;
  }
  setPluginStatus("exited", std::string("The plugin ") + how +
                                (everRegistered_ ? "." : " before it registered."));
}

// May run twice for one plugin, at the disconnect and again at the exit; the second pass finds the
// choice and timer already cleared.
void DeckApp::pluginGone() {
  // What the plugin drew is no longer true; the keys go back to the
  // manifest's pictures until a plugin draws them again.
  model_->forgetPluginDrawing();
  mprisChosen_.reset();
  choiceTimer_.cancel();
  pushSoon();
}

void DeckApp::pluginLine(const std::string& line, bool isError) {
  // The page's log files both streams under "stderr"; only the terminal line tells them apart.
  log("stderr", line);
  std::cerr << "plugin" << (isError ? "" : " (stdout)") << ": " << line << "\n";
  if (!demo_) return;
  std::optional<std::string> chosen = chosenPlayerInLogLine(line);
  if (!chosen) return;
  choiceTimer_.cancel();
  mprisChosen_ = std::move(chosen);
  pushSoon();
}

void DeckApp::startDemoPlayer() {
  if (stopping_ || !demo_) return;
  demo_->start();
}

void DeckApp::startPluginAgain() {
  if (stopping_) return;
  std::string where = demoBus_.empty() ? "the session bus" : "the private bus";
  if (plugin_ && plugin_->running()) {
    // The pending restart calls startPlugin() after the old process exits, and that reads demoBus_
    // then, so it picks up the newest bus without a second request.
    if (restartPending_) return;
    restartPending_ = true;
    registrationTimer_.cancel();
    setPluginStatus("restarting", "Ending the plugin (pid " + std::to_string(plugin_->pid()) +
                                      ") to start it again on " + where + ".");
    plugin_->terminate(kTerminateGrace);
    return;
  }
  log("deck", "starting the plugin on " + where);
  startPlugin();
}

void DeckApp::restartPlugin() {
  // Unlike startPluginAgain(), this refuses while the plugin is starting, so repeated requests
  // from the page do not keep killing a process that has yet to register.
  if (stopping_ || restartPending_ || pluginPhase_ == "starting") return;
  if (plugin_ && plugin_->running()) {
    // The old process goes first; its exit starts the new one.
    restartPending_ = true;
    setPluginStatus("restarting", "Ending the plugin (pid " + std::to_string(plugin_->pid()) +
                                      ") to start it again.");
    plugin_->terminate(kTerminateGrace);
    return;
  }
  log("deck", "restarting the plugin");
  startPlugin();
}

void DeckApp::registered() {
  registrationTimer_.cancel();
  everRegistered_ = true;
  setPluginStatus("registered",
                  "The plugin runs (pid " + std::to_string(plugin_->pid()) + ") and has registered.");
  // The greeting goes out before syncPlayer(), so the plugin gets it ahead of any event about the
  // application.
  sendToPlugin(model_->greetPlugin());
  // A freshly registered plugin knows of no running application.
  reportedRunning_ = false;
  // With the flag reset, a player that was already running is announced again: running is true,
  // reported is false, and the event is sent. The previous plugin's true would have suppressed it.
  syncPlayer();
  if (demo_ && !mprisChosen_) {
    choiceTimer_.expires_after(kChoiceGrace);
    choiceTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || mprisChosen_ || pluginPhase_ != "registered") return;
      // Empty means the plugin found no player, while an unset value means it is not known yet.
      // The page receives these as "" and null.
      mprisChosen_ = "";
      pushSoon();
    });
  }
}

void DeckApp::onCommand(const Json& message) {
  log("wire", "<- " + wireSummary(message));
  if (model_->apply(message)) pushSoon();
}

void DeckApp::sendToPlugin(const std::vector<Json>& events) {
  for (const Json& e : events) {
    // Events that cannot be sent are dropped with a log entry, not queued for the next
    // registration.
    if (!host_->send(e)) {
      log("deck", "not sent, the plugin is not registered: " + wireSummary(e));
      continue;
    }
    log("wire", "-> " + wireSummary(e));
  }
}

// Members of the wrong type fall back to defaults or are ignored: a key that is not a string
// becomes "", multiAction false and desiredState 0. An unknown type changes nothing.
void DeckApp::onPageCommand(const Json& command) {
  if (stopping_) return;
  const Json& type = platform::member(command, "type");
  const Json& key = platform::member(command, "key");
  std::string id = key.is_string() ? key.get<std::string>() : "";
  if (type == "press") {
    const Json& multi = platform::member(command, "multiAction");
    const Json& desired = platform::member(command, "desiredState");
    sendToPlugin(model_->press(id, multi.is_boolean() && multi.get<bool>(),
                               desired.is_number_integer() ? desired.get<int>() : 0));
  } else if (type == "visible") {
    const Json& visible = platform::member(command, "visible");
    if (visible.is_boolean()) sendToPlugin(model_->setVisible(id, visible.get<bool>()));
  } else if (type == "settings") {
    sendToPlugin(model_->changeSettings(id, platform::member(command, "settings")));
  } else if (type == "player") {
    const Json& action = platform::member(command, "action");
    if (action == "launch" && player_) player_->launch();
    if (action == "quit" && player_) player_->quit();
  } else if (type == "mpris") {
    if (platform::member(command, "action") == "start-player") startDemoPlayer();
  } else if (type == "plugin") {
    if (platform::member(command, "action") == "restart") restartPlugin();
  }
  // Pushed even when the command had no effect, so the page is given the actual state again.
  pushSoon();
}

void DeckApp::playerChanged(bool running) {
  log("deck", running ? "the player is running" : "the player is not running");
  syncPlayer();
  pushSoon();
}

// Called both on registration and when the player changes, so whichever happens last sends the
// event. Nothing goes out while the player's state is unknown or matches what this plugin was last
// told.
void DeckApp::syncPlayer() {
  if (!player_) return;
  std::optional<bool> running = player_->running();
  if (!running || !host_->registered() || *running == reportedRunning_) return;
  reportedRunning_ = *running;
  sendToPlugin({model_->applicationEvent(*running)});
}

void DeckApp::setPluginStatus(std::string phase, std::string text) {
  pluginPhase_ = std::move(phase);
  pluginText_ = std::move(text);
  say(pluginText_);
  pushSoon();
}

void DeckApp::say(const std::string& text) {
  std::cout << "virtual-deck: " << text << std::endl;
  log("deck", text);
}

void DeckApp::log(const std::string& kind, const std::string& text) {
  model_->addLog(kind, text);
  pushSoon();
}

// Many changes come in a burst (a redraw is several commands); the page
// gets one update after the burst.
void DeckApp::pushSoon() {
  // During start() messages are logged before web_ exists, and these wait in the model. Afterwards
  // the first change posts one task and further changes share it, since the messages are built
  // only when the task runs.
  if (pushPending_ || !web_) return;
  pushPending_ = true;
  asio::post(io_, [this] {
    pushPending_ = false;
    if (finished_) return;
    web_->broadcast(stateMessage());
    // Only entries after the last one pushed are sent: with 9 pushed and 12 the newest, the page
    // gets those after 9. A page that has just connected with logMessage(0) may receive some
    // twice, under the same seq.
    if (model_->lastLogSeq() != pushedLogSeq_) web_->broadcast(logMessage(pushedLogSeq_));
    pushedLogSeq_ = model_->lastLogSeq();
  });
}

std::string DeckApp::logMessage(int64_t afterSeq) const {
  Json entries = Json::array();
  for (const LogEntry& e : model_->logSince(afterSeq)) {
    entries.push_back({{"seq", e.seq}, {"kind", e.kind}, {"text", e.text}});
  }
  return platform::dumpCompact({{"type", "log"}, {"entries", entries}});
}

std::string DeckApp::stateMessage() const {
  // Unset when there is no PlayerWatch or it does not know yet, and sent as null. A true value
  // therefore implies that player_ exists, which the details lookup below relies on.
  std::optional<bool> running = player_ ? player_->running() : std::nullopt;
  Json state = {{"type", "state"},
                {"folder", folder_},
                {"pluginName", model_->manifest().name},
                {"plugin",
                 {{"phase", pluginPhase_},
                  {"text", pluginText_},
                  {"pid", plugin_ ? Json(plugin_->pid()) : Json(nullptr)}}},
                {"player",
                 {{"running", running ? Json(*running) : Json(nullptr)},
                  {"busy", player_ && player_->busy()},
                  // A player that is not running holds no track to show.
                  {"details", running.value_or(false) ? player_->details() : Json(nullptr)}}},
                {"mpris", demo_ ? mprisState() : Json(nullptr)},
                {"layout", {{"columns", DeckModel::kColumns}, {"rows", DeckModel::kRows}}},
                {"keys", model_->keysJson()}};
  return platform::dumpCompact(state);
}

Json DeckApp::mprisState() const {
  Json bus = nullptr;
  // The private bus wins, as it does in the plugin's environment; otherwise the address is worked
  // out from the deck's own environment, and stays null if that yields none.
  if (!demoBus_.empty()) {
    bus = demoBus_;
  } else if (std::optional<std::string> session = sessionBusAddress(
                 getenv("DBUS_SESSION_BUS_ADDRESS"), getenv("XDG_RUNTIME_DIR"))) {
    bus = *session;
  }
  return {{"chosen", mprisChosen_ ? Json(*mprisChosen_) : Json(nullptr)},
          {"bus", bus},
          {"privateBus", !demoBus_.empty()},
          {"demo", {{"phase", phaseName(demo_->phase())}, {"text", demo_->text()}}}};
}

void DeckApp::shutdown() {
  if (finished_) return;
  if (stopping_) {  // asked twice: no more grace
    // The negative pid signals the whole process group, so helpers that the plugin started in it
    // die too.
    if (plugin_ && plugin_->running()) kill(-plugin_->pid(), SIGKILL);
    finish();
    return;
  }
  stopping_ = true;
  if (!plugin_) {  // nothing started yet, or start failed
    finish();
    return;
  }
  say("stopping");
  if (player_) player_->stop();
  if (demo_) demo_->stop();
  // A plugin that has already exited will bring no further exit callback, so waiting for one would
  // only run into the time limit.
  if (!plugin_->running()) {
    finish();
    return;
  }
  plugin_->terminate(kTerminateGrace);
  shutdownTimer_.expires_after(kShutdownLimit);
  shutdownTimer_.async_wait([this](const boost::system::error_code& ec) {
    // finish() cancels this timer, which arrives here as an error; only a real timeout forces the
    // end.
    if (!ec) finish();
  });
}

void DeckApp::finish() {
  if (finished_) return;
  // Set before anything is torn down, so a callback fired by the teardown cannot enter again and a
  // posted page update does nothing.
  finished_ = true;
  registrationTimer_.cancel();
  shutdownTimer_.cancel();
  choiceTimer_.cancel();
  if (player_) player_->stop();
  demo_.reset();  // ends mpv and its bus with their groups
  if (host_) host_->close();
  if (web_) web_->close();
  if (reaper_) reaper_->cancel();
  plugin_.reset();
  // Runs after the plugin and demo player are released, to catch processes that left their groups
  // and were adopted by the deck.
  int left = endAllDescendants();
  if (left > 0) std::cout << "virtual-deck: ended " << left << " leftover process(es)" << std::endl;
  // The directory goes after the processes that could still write their state into it. It is empty
  // here if start() failed before making one.
  if (!runDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runDir_, ignored);
    runDir_.clear();
  }
  io_.stop();
}

}  // namespace deck
