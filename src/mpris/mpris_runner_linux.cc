#include "mpris/mpris_runner.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "io/bus_connection.h"
#include "io/http_fetcher.h"
#include "io/run_loop.h"
#include "mpris/artwork_cache.h"
#include "mpris/choice_log.h"
#include "mpris/player_choice.h"
#include "mpris/player_names.h"
#include "mpris/property_cache.h"
#include "mpris/push_schedule.h"
#include "mpris/script_calls.h"
#include "scripts/music_scripts.h"
#include "mpris/player_streams.h"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

struct MprisRunner::Impl {
  using Player = CachedPlayer;
  // A player's process and DesktopEntry being asked for, and the presses
  // waiting on them.
  struct OwnerLookup {
    StreamOwner result;
    int answersDue = 2;
    std::vector<std::function<void(const StreamOwner&)>> waiters;
  };

  Impl(asio::io_context& io_, MprisRunnerOptions o)
      : io(io_),
        options(std::move(o)),
        timers(platform::timerSchedulerOn(io_)),
        choiceLog(*timers, options.log),
        alive(std::make_shared<bool>(true)),
        link(io_, linkOptions()) {
    if (options.streamVolume) {
      PlayerStreamsOptions streamOptions;
      streamOptions.server = options.soundServer;
      streamOptions.firstPressWait = options.firstStreamWait;
      streamOptions.reconnectInterval = options.reconnectInterval;
      streamOptions.log = options.log;
      streams = std::make_unique<PlayerStreams>(io_, std::move(streamOptions));
    }
  }

  asio::io_context& io;
  MprisRunnerOptions options;
  PlayerEvents* events = nullptr;
  PropertyCache players;
  PropertyReader reader{link, players,
                        [this](const std::string& name, bool changed) { afterChange(name, changed); }};
  PlayerNames names{options, link, players,
                    [this](const std::string& name, const std::string& owner) {
                      addPlayer(name, owner);
                    },
                    [this](const std::string& name) { removePlayer(name); }};
  std::string chosen;
  bool announcedRunning = false;
  ArtworkCache art{options.fetcher, [this](const std::string& url) {
                     Player* player = chosenPlayer();
                     if (events && player && player->properties.artUrl == url) {
                       events->playerArtworkDidArrive();
                     }
                   }};
  PushSchedule push{io, options.pushInterval, [this] {
                      if (events && announcedRunning) events->playerStateDidChange();
                    }};
  std::unique_ptr<platform::TimerScheduler> timers;
  ChoiceLog choiceLog;  // the "MPRIS player: NAME" lines, rate-capped
  std::shared_ptr<bool> alive;  // guards posted work against a destroyed runner
  std::map<std::string, OwnerLookup> ownerLookups;  // by unique name
  std::unique_ptr<PlayerStreams> streams;  // with options.streamVolume
  ScriptCalls calls{{options, link, players, chosen, reader, names, push, art,
                     [this](ScriptErrorInfo error) { reportFailure(std::move(error)); },
                     [this](double step) { return volume(step); }}};
  // Last: destroyed first, so no reply or signal reaches the members above
  // once they start to go.
  platform::BusLink link;

  sd_bus* bus() const { return link.bus(); }

  platform::BusLink::Options linkOptions() {
    platform::BusLink::Options o;
    o.address = options.busAddress;
    o.replyTimeout = options.replyTimeout;
    o.reconnectInterval = options.reconnectInterval;
    o.addMatches = [this](sd_bus* b) { return addMatches(b); };
    o.onConnected = [this] { names.connected(); };
    o.onLost = [this] { busLost(); };
    return o;
  }

  // Runs `f` on the run loop, after the current handler, unless the runner
  // is gone by then.
  template <typename F>
  void later(F f) {
    std::weak_ptr<bool> guard = alive;
    asio::post(io, [guard, f = std::move(f)]() mutable {
      if (guard.lock()) f();
    });
  }

  void reportFailure(ScriptErrorInfo error) {
    later([this, error = std::move(error)] {
      if (events) events->playerCommandDidFail(error);
    });
  }

  // --- Bus plumbing -------------------------------------------------------

  bool addMatches(sd_bus* b) {
    return names.addMatch(b) && reader.addMatch(b);
  }

  void addPlayer(const std::string& name, const std::string& owner) {
    if (!players.add(name, owner)) return;
    reader.getAll(name);
    afterChange(name, true);
  }

  void removePlayer(const std::string& name) {
    if (!players.remove(name)) return;
    afterChange(name, true);
  }

  void busLost() {
    players.clear();
    ownerLookups.clear();  // their calls are dropped with the bus
    names.lost();
    afterChange("", true);
  }

  // --- Choice, launch and termination, pushes -----------------------------

  // After any change of `name` (changed: its state differs now).
  void afterChange(const std::string& name, bool changed) {
    std::string next = choosePlayer(players, options.preferredPlayers);
    bool choiceChanged = next != chosen;
    chosen = std::move(next);
    // A line per change of choice, capped for players that churn: a deck
    // that shows the plugin's log shows which player the keys drive.
    if (choiceChanged) choiceLog.chose(chosen);
    bool anyLoaded = players.anyLoaded();
    if (anyLoaded != announcedRunning) {
      announcedRunning = anyLoaded;
      later([this, anyLoaded] {
        if (!events) return;
        if (anyLoaded) {
          events->playerDidLaunch();
        } else {
          events->playerDidTerminate();
        }
      });
      return;
    }
    if (choiceChanged || (changed && name == chosen)) push.schedulePush();
  }

  // --- The scripts ---------------------------------------------------------

  Player* chosenPlayer() { return players.find(chosen); }

  // --- Volume: the player's own streams, else MPRIS Volume ---------------

  ScriptRunResult volume(double step) {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    if (!streams) return mprisVolume(step);
    streams->prepare();  // connecting meanwhile, at the first press
    std::string name = chosen;
    Clock::time_point pressedAt = Clock::now();
    withStreamOwner(name, *player, [this, name, step, pressedAt](const StreamOwner& owner) {
      streams->press(
          owner, step > 0, [this, name, step] { volumeFallback(name, step); }, pressedAt);
    });
    return ScriptRunResult{};
  }

  // The press's MPRIS Volume write, for `name` if it is still the chosen
  // player; its refusals are reported by mprisVolume.
  void volumeFallback(const std::string& name, double step) {
    if (name != chosen || !chosenPlayer()) {
      reportFailure(*noPlayer().error);
      return;
    }
    mprisVolume(step);
  }

  // Runs `then` with the player's process and DesktopEntry, at once when
  // known, else once the bus and the player have answered (in press order).
  void withStreamOwner(const std::string& name, Player& player,
                       std::function<void(const StreamOwner&)> then) {
    if (player.streamOwner) return then(*player.streamOwner);
    std::string owner = player.owner;
    OwnerLookup& lookup = ownerLookups[owner];
    lookup.waiters.push_back(std::move(then));
    if (lookup.waiters.size() > 1) return;  // asked already
    lookup.result.busName = name;
    sd_bus_message* m = link.newCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    if (m && sd_bus_message_append(m, "s", owner.c_str()) < 0) m = sd_bus_message_unref(m);
    bool sent = m && link.send(m, [this, owner](sd_bus_message* reply) {
      uint32_t pid = 0;
      auto it = ownerLookups.find(owner);
      if (it != ownerLookups.end() && !sd_bus_message_is_method_error(reply, nullptr) &&
          sd_bus_message_read(reply, "u", &pid) >= 0) {
        it->second.result.pid = static_cast<pid_t>(pid);
      }
      ownerAnswered(owner);
    });
    if (!sent) ownerAnswered(owner);
    m = link.newCall(owner, kObjectPath, kPropertiesInterface, "Get");
    if (m && sd_bus_message_append(m, "ss", "org.mpris.MediaPlayer2", "DesktopEntry") < 0) {
      m = sd_bus_message_unref(m);
    }
    sent = m && link.send(m, [this, owner](sd_bus_message* reply) {
      const char* entry = nullptr;
      auto it = ownerLookups.find(owner);
      if (it != ownerLookups.end() && !sd_bus_message_is_method_error(reply, nullptr) &&
          sd_bus_message_read(reply, "v", "s", &entry) >= 0 && entry) {
        it->second.result.desktopEntry = entry;
      }
      ownerAnswered(owner);
    });
    if (!sent) ownerAnswered(owner);
  }

  void ownerAnswered(const std::string& owner) {
    auto it = ownerLookups.find(owner);
    if (it == ownerLookups.end() || --it->second.answersDue > 0) return;
    OwnerLookup done = std::move(it->second);
    ownerLookups.erase(it);
    for (const auto& [name, player] : players.players()) {
      if (player.owner == owner) players.find(name)->streamOwner = done.result;
    }
    for (auto& waiter : done.waiters) waiter(done.result);
  }

  ScriptRunResult mprisVolume(double step) {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    if (!player->properties.volume || !player->properties.canControl) {
      return calls.refuse("The player can't change the volume.");
    }
    double v = std::clamp(std::round((*player->properties.volume + step) * 100) / 100, 0.0, 1.0);
    player->properties.volume = v;  // quick presses add up
    return calls.setVolume(v);
  }

};

MprisRunner::MprisRunner(asio::io_context& io, MprisRunnerOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

MprisRunner::~MprisRunner() { impl_->streams.reset(); }

bool MprisRunner::start() { return impl_->link.start(); }
void MprisRunner::setEvents(PlayerEvents* events) { impl_->events = events; }

std::optional<ScriptRunResult> MprisRunner::runPluginScript(const char* relativePath) {
  if (!relativePath) return std::nullopt;
  return impl_->calls.run(relativePath);
}

std::string MprisRunner::chosenPlayer() const { return impl_->chosen; }

std::optional<MprisProperties> MprisRunner::chosenProperties() const {
  const Impl::Player* player = impl_->players.find(impl_->chosen);
  if (!player) return std::nullopt;
  return player->properties;
}

bool MprisRunner::busConnected() const { return impl_->bus() != nullptr; }
