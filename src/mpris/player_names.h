// PlayerNames: the MPRIS players' names on the bus, and their owners.
//
// On each new connection the names already there are listed (ListNames,
// then GetNameOwner for each player's), and NameOwnerChanged tells of the
// rest: `added(name, owner)` when a player's name appears or gets a new
// owner (the listing adds one only where the cache lacks it or holds it
// under another owner), `removed(name)` when it goes. Only players' names
// count (isPlayerName). When the bus goes away, lost() logs one line, "The
// session bus went away; no player can be reached.", and not again until a
// new bus has answered the listing: a bus that accepts and drops at once
// logs one line, not one per attempt. Main thread only; nothing throws.
#ifndef APPLEMUSIC_MPRIS_PLAYER_NAMES_H_
#define APPLEMUSIC_MPRIS_PLAYER_NAMES_H_

#include <functional>
#include <memory>
#include <string>

#include "mpris/mpris_runner.h"

struct sd_bus;
class PropertyCache;
namespace platform {
class BusLink;
}

class PlayerNames {
 public:
  // `options` (its reply timeout and log), `link` and `players` are not
  // owned and must outlive this.
  PlayerNames(const MprisRunnerOptions& options, platform::BusLink& link, PropertyCache& players,
              std::function<void(const std::string& name, const std::string& owner)> added,
              std::function<void(const std::string& name)> removed);
  ~PlayerNames();
  PlayerNames(const PlayerNames&) = delete;
  PlayerNames& operator=(const PlayerNames&) = delete;

  // Adds the NameOwnerChanged match to a new connection; false when it
  // could not be added.
  bool addMatch(sd_bus* bus);
  // A new connection: its names are listed.
  void connected();
  // The bus went away.
  void lost();
  // Whether the bus's list of names has been read on this connection: until
  // then the cache may lack players that are already there.
  bool listed() const;
  // Whether the bus knows a player's name now, asked and answered before
  // this returns (see player_names_linux.cc).
  bool playerNamesOnBus();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_PLAYER_NAMES_H_
