#include "mpris/player_names.h"

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "io/bus_connection.h"
#include "mpris/bus_names.h"
#include "mpris/player_choice.h"
#include "mpris/property_cache.h"

struct PlayerNames::Impl {
  using Player = CachedPlayer;

  const MprisRunnerOptions& options;
  platform::BusLink& link;
  PropertyCache& players;
  std::function<void(const std::string& name, const std::string& owner)> addPlayer;
  std::function<void(const std::string& name)> removePlayer;
  // Set when a loss has been logged, cleared by the first answer from a
  // new bus: a bus that accepts and drops at once logs one line, not one
  // per attempt.
  bool busLossLogged = false;
  // Set once the bus's list of names has been read on this connection:
  // until then `players` may lack players that are already there.
  bool listed = false;

  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    auto* self = static_cast<Impl*>(userdata);
    if (!isPlayerName(name)) return 0;
    if (newOwner[0] == '\0') {
      self->removePlayer(name);
    } else {
      self->addPlayer(name, newOwner);
    }
    return 0;
  }

  bool addMatch(sd_bus* b) {
    std::string nameRule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'";
    return sd_bus_add_match_async(b, nullptr, nameRule.c_str(), onNameOwnerChanged, nullptr,
                                  this) >= 0;
  }

  void listNames() {
    sd_bus_message* m = link.newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, "ListNames");
    if (!m) return;
    link.send(m, [this](sd_bus_message* reply) {
      if (sd_bus_message_is_method_error(reply, nullptr)) return;
      busLossLogged = false;  // the bus answers: its loss is news again
      listed = true;
      for (const std::string& name : playerNamesIn(reply)) getOwner(name);
    });
  }

  // The players' names in a ListNames reply (none in an error reply).
  static std::vector<std::string> playerNamesIn(sd_bus_message* reply) {
    std::vector<std::string> names;
    if (sd_bus_message_enter_container(reply, 'a', "s") <= 0) return names;
    const char* name = nullptr;
    while (sd_bus_message_read_basic(reply, 's', &name) > 0) {
      if (isPlayerName(name)) names.emplace_back(name);
    }
    return names;
  }

  void getOwner(const std::string& name) {
    sd_bus_message* m = link.newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner");
    if (!m) return;
    if (sd_bus_message_append(m, "s", name.c_str()) < 0) {
      sd_bus_message_unref(m);
      return;
    }
    link.send(m, [this, name](sd_bus_message* reply) {
      const char* owner = nullptr;
      if (sd_bus_message_is_method_error(reply, nullptr)) return;
      if (sd_bus_message_read(reply, "s", &owner) < 0) return;
      // A NameOwnerChanged may have told of it already.
      Player* player = players.find(name);
      if (!player || player->owner != owner) addPlayer(name, owner);
    });
  }

  void lost() {
    if (!busLossLogged) {
      if (options.log) options.log("The session bus went away; no player can be reached.");
      busLossLogged = true;
    }
  }

  // Whether the bus knows a player's name now, asked and answered before
  // this returns: a press that comes before the first listing's answer (just
  // after connecting) must not start a second player. The players found
  // join through the listing already under way.
  bool playerNamesOnBus() {
    sd_bus_message* m = link.newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, "ListNames");
    if (!m) return false;
    sd_bus_message* reply = nullptr;
    uint64_t usec = static_cast<uint64_t>(options.replyTimeout.count()) * 1000;
    int r = sd_bus_call(link.bus(), m, usec, nullptr, &reply);
    sd_bus_message_unref(m);
    link.wake();  // the call may have queued other messages unread
    bool found = r >= 0 && !playerNamesIn(reply).empty();
    sd_bus_message_unref(reply);
    return found;
  }
};

PlayerNames::PlayerNames(const MprisRunnerOptions& options, platform::BusLink& link,
                         PropertyCache& players,
                         std::function<void(const std::string&, const std::string&)> added,
                         std::function<void(const std::string&)> removed)
    : impl_(new Impl{options, link, players, std::move(added), std::move(removed)}) {}

PlayerNames::~PlayerNames() = default;

bool PlayerNames::addMatch(sd_bus* bus) { return impl_->addMatch(bus); }

void PlayerNames::connected() {
  impl_->listed = false;
  impl_->listNames();
}

void PlayerNames::lost() { impl_->lost(); }
bool PlayerNames::listed() const { return impl_->listed; }
bool PlayerNames::playerNamesOnBus() { return impl_->playerNamesOnBus(); }
