// The runner wires its parts to the bus and to the plugin: the bus link
// (io/bus_connection.h) with the players' names (player_names.h) and their
// properties (mpris_properties.h) kept in the PropertyCache; each change
// makes the choice again (player_choice.h), logs it (choice_log.h) and asks
// for a push (push_schedule.h). The scripts run through ScriptCalls
// (script_calls.h), with the VolumeRoute and the ArtworkCache.
#include "mpris/mpris_runner.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "io/bus_connection.h"
#include "io/run_loop.h"
#include "mpris/artwork_cache.h"
#include "mpris/choice_log.h"
#include "mpris/player_choice.h"
#include "mpris/player_names.h"
#include "mpris/property_cache.h"
#include "mpris/push_schedule.h"
#include "mpris/script_calls.h"
#include "mpris/volume_route.h"

namespace {
namespace asio = boost::asio;
}  // namespace

struct MprisRunner::Impl {
  using Player = CachedPlayer;

  Impl(asio::io_context& io_, MprisRunnerOptions o)
      : io(io_),
        options(std::move(o)),
        timers(platform::timerSchedulerOn(io_)),
        choiceLog(*timers, options.log),
        alive(std::make_shared<bool>(true)),
        link(io_, linkOptions()) {}

  asio::io_context& io;
  MprisRunnerOptions options;
  PlayerEvents* events = nullptr;
  PropertyCache players;
  PropertyReader reader{
      link, players, [this](const std::string& name, bool changed) { afterChange(name, changed); }};
  PlayerNames names{
      options, link, players,
      [this](const std::string& name, const std::string& owner) { addPlayer(name, owner); },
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
  ScriptCalls calls{{options, link, players, chosen, reader, names, push, art,
                     [this](ScriptErrorInfo error) { reportFailure(std::move(error)); },
                     [this](double step) { return route.volume(step); }}};
  VolumeRoute route{io, options, link, players, chosen, calls, [this](ScriptErrorInfo error) {
                      reportFailure(std::move(error));
                    }};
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

  // --- The players on the bus -------------------------------------------

  bool addMatches(sd_bus* b) { return names.addMatch(b) && reader.addMatch(b); }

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
    route.busLost();  // its lookups' calls are dropped with the bus
    names.lost();
    afterChange("", true);
  }

  // --- Choice, launch and termination, pushes ----------------------------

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

  Player* chosenPlayer() { return players.find(chosen); }
};

MprisRunner::MprisRunner(asio::io_context& io, MprisRunnerOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

MprisRunner::~MprisRunner() = default;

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
