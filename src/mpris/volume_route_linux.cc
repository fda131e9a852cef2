/*
 * Carries one volume step from a key press to either a sound server stream or the MPRIS Volume
 * property. With streams enabled, a press first needs the player's process id and DesktopEntry,
 * which two bus calls fetch and the player cache then keeps. Presses arriving during that lookup
 * queue on it and run once both answers are in. Each then goes to the stream code with a fallback
 * that writes MPRIS Volume.
 */
#include "mpris/volume_route.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "io/bus_connection.h"
#include "mpris/bus_names.h"
#include "mpris/player_streams.h"
#include "mpris/property_cache.h"
#include "mpris/script_calls.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct VolumeRoute::Impl {
  using Player = CachedPlayer;
  // A player's process and DesktopEntry being asked for, and the presses
  // waiting on them.
  struct OwnerLookup {
    StreamOwner result;
    // One for each call withStreamOwner makes; a call that can't be sent counts as answered, so
    // the waiters still run.
    int answersDue = 2;
    std::vector<std::function<void(const StreamOwner&)>> waiters;
  };

  Impl(boost::asio::io_context& io_, const MprisRunnerOptions& o, platform::BusLink& l,
       PropertyCache& p, const std::string& c, ScriptCalls& s,
       std::function<void(ScriptErrorInfo)> r)
      : options(o), link(l), players(p), chosen(c), calls(s), reportFailure(std::move(r)) {
    if (options.streamVolume) {
      PlayerStreamsOptions streamOptions;
      streamOptions.server = options.soundServer;
      streamOptions.firstPressWait = options.firstStreamWait;
      streamOptions.reconnectInterval = options.reconnectInterval;
      streamOptions.log = options.log;
      streams = std::make_unique<PlayerStreams>(io_, std::move(streamOptions));
    }
  }

  const MprisRunnerOptions& options;
  platform::BusLink& link;
  PropertyCache& players;
  // A live reference, so a later read shows whether the choice has changed since the press.
  const std::string& chosen;
  ScriptCalls& calls;
  std::function<void(ScriptErrorInfo error)> reportFailure;
  std::map<std::string, OwnerLookup> ownerLookups;  // by unique name
  std::unique_ptr<PlayerStreams> streams;  // with options.streamVolume

  Player* chosenPlayer() { return players.find(chosen); }

  // The empty result of the stream path only means the press was taken up; a player lost by the
  // time of the fallback is told through reportFailure.
  ScriptRunResult volume(double step) {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    if (!streams) return mprisVolume(step);
    streams->prepare();  // connecting meanwhile, at the first press
    // Copied, because `chosen` may name another player by the time the lookup or the fallback
    // runs.
    std::string name = chosen;
    // Taken before the lookup, so the time spent waiting for the bus counts as part of the press's
    // age.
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
    sd_bus_message* m =
        link.newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, "GetConnectionUnixProcessID");
    // sd_bus_message_unref returns null, so a failed append falls through to the unsent case
    // below.
    if (m && sd_bus_message_append(m, "s", owner.c_str()) < 0) m = sd_bus_message_unref(m);
    bool sent = m && link.send(m, [this, owner](sd_bus_message* reply) {
      uint32_t pid = 0;
      auto it = ownerLookups.find(owner);
      // An error reply leaves pid at 0, unknown, and still counts as an answer.
      if (it != ownerLookups.end() && !sd_bus_message_is_method_error(reply, nullptr) &&
          sd_bus_message_read(reply, "u", &pid) >= 0) {
        it->second.result.pid = static_cast<pid_t>(pid);
      }
      ownerAnswered(owner);
    });
    if (!sent) ownerAnswered(owner);
    m = link.newCall(owner, kMprisObjectPath, kPropertiesInterface, "Get");
    if (m && sd_bus_message_append(m, "ss", kMprisRootInterface, "DesktopEntry") < 0) {
      m = sd_bus_message_unref(m);
    }
    sent = m && link.send(m, [this, owner](sd_bus_message* reply) {
      const char* entry = nullptr;
      auto it = ownerLookups.find(owner);
      if (it != ownerLookups.end() && !sd_bus_message_is_method_error(reply, nullptr) &&
          sd_bus_message_read(reply, "v", "s", &entry) >= 0 && entry) {
        // Copied into the string here, since `entry` points into the reply message.
        it->second.result.desktopEntry = entry;
      }
      ownerAnswered(owner);
    });
    if (!sent) ownerAnswered(owner);
  }

  void ownerAnswered(const std::string& owner) {
    auto it = ownerLookups.find(owner);
    // No entry means busLost() dropped the lookup; otherwise only the second answer goes on.
    if (it == ownerLookups.end() || --it->second.answersDue > 0) return;
    // Taken out of the map before the waiters run, so whatever they do to ownerLookups can't
    // disturb the list being walked.
    OwnerLookup done = std::move(it->second);
    ownerLookups.erase(it);
    // One connection can own several bus names, so every cached player with this owner gets the
    // result and later presses skip the lookup.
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
    // From 0.55 a step up gives 0.65; from 0.97 it gives 1.07, held to 1.0; from 0.05 a step down
    // gives -0.05, held to 0.
    double v = std::clamp(std::round((*player->properties.volume + step) * 100) / 100, 0.0, 1.0);
    // Stored before the player confirms: two presses up from 0.5 write 0.6, then 0.7.
    player->properties.volume = v;  // quick presses add up
    return calls.setVolume(v);
  }
};

VolumeRoute::VolumeRoute(boost::asio::io_context& io, const MprisRunnerOptions& options,
                         platform::BusLink& link, PropertyCache& players, const std::string& chosen,
                         ScriptCalls& calls, std::function<void(ScriptErrorInfo)> reportFailure)
    : impl_(std::make_unique<Impl>(io, options, link, players, chosen, calls,
                                   std::move(reportFailure))) {}

// The streams go first, while the rest of Impl still stands, because the fallbacks given to them
// capture it.
VolumeRoute::~VolumeRoute() { impl_->streams.reset(); }

ScriptRunResult VolumeRoute::volume(double step) { return impl_->volume(step); }

// Waiting presses are dropped without a volume change or a failure report.
void VolumeRoute::busLost() { impl_->ownerLookups.clear(); }
