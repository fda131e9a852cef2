// PropertyCache: the MPRIS players on the bus by their well-known names,
// each with the unique name that owns it and its properties as last read or
// signalled, so that the state script reads memory only.
//
// A player's entry starts afresh when it appears (or its name gets a new
// owner). A read's answer (GetAll) replaces its properties whole, a signal
// (PropertiesChanged, sent from the owner) in part. An appearance and a
// signal each count as a change, numbered in the order of all players'
// changes: the choice (player_choice.h) takes the one that changed last. A
// player that has never signalled may be one that never does: it is read
// back after every poll. A name that is no player's (isPlayerName: outside
// org.mpris.MediaPlayer2., or playerctld) is never added. Main thread only;
// nothing throws.
#ifndef APPLEMUSIC_MPRIS_PROPERTY_CACHE_H_
#define APPLEMUSIC_MPRIS_PROPERTY_CACHE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mpris/mpris_properties.h"
#include "mpris/stream_match.h"

struct CachedPlayer {
  std::string owner;  // unique name, such as ":1.42"
  MprisProperties properties;
  bool loaded = false;     // the first GetAll has been answered
  bool signalled = false;  // it has sent PropertiesChanged
  bool getAllPending = false;
  uint64_t changedAt = 0;  // order of its last change among all players
  std::optional<StreamOwner> streamOwner;  // looked up at its first volume press
};

class PropertyCache {
 public:
  using Players = std::map<std::string, CachedPlayer>;  // by well-known name

  // `name` appeared, owned by `owner`: its entry starts afresh (not loaded,
  // never signalled) and it changed now. False, and nothing added, for a
  // name that is no player's.
  bool add(const std::string& name, const std::string& owner);
  // False when `name` was not there.
  bool remove(const std::string& name);
  void clear();

  CachedPlayer* find(const std::string& name);
  // The name `owner` speaks for (the lowest, when it owns several); null
  // when none.
  const std::string* nameOwnedBy(std::string_view owner) const;

  // A read's answer for `name` when `owner` owned it: `fresh` the
  // properties read, absent for an error reply (the properties stay). The
  // read is no longer pending. Returns whether the player's state changed
  // (its first answer always counts), or absent when the answer is stale
  // (the player left, or its name changed owner, meanwhile).
  std::optional<bool> readAnswered(const std::string& name, const std::string& owner,
                                   std::optional<MprisProperties> fresh);
  // `name` signalled: its properties are now `now`, and it changed now.
  // Returns whether they differ from before (false when `name` is not
  // there: nothing is kept).
  bool signalled(const std::string& name, MprisProperties now);
  // Whether a poll of `name` reads it back: it is there and has never
  // signalled.
  bool readBackAfterPoll(const std::string& name) const;

  // Whether any player's first read has been answered.
  bool anyLoaded() const;
  bool empty() const { return players_.empty(); }
  const Players& players() const { return players_; }

 private:
  Players players_;
  uint64_t changeCounter_ = 0;
};

#endif  // APPLEMUSIC_MPRIS_PROPERTY_CACHE_H_
