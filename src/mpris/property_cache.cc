/*
 * Keeps one entry per player name and stamps appearances and signals from a single counter, so
 * that changedAt can be compared between players. An answered read updates the properties but
 * leaves the stamp alone. Since an answer arrives later than its request, it is accepted only
 * while the same owner still holds the name.
 */
#include "mpris/property_cache.h"

#include <algorithm>

#include "mpris/player_choice.h"

bool PropertyCache::add(const std::string& name, const std::string& owner) {
  if (!isPlayerName(name.c_str())) return false;
  CachedPlayer& player = players_[name];
  // The name may already have an entry from an earlier owner; its properties, flags and stream
  // owner must not carry over.
  player = CachedPlayer{};
  player.owner = owner;
  player.changedAt = ++changeCounter_;
  return true;
}

bool PropertyCache::remove(const std::string& name) { return players_.erase(name) != 0; }

void PropertyCache::clear() { players_.clear(); }

CachedPlayer* PropertyCache::find(const std::string& name) {
  auto it = players_.find(name);
  return it == players_.end() ? nullptr : &it->second;
}

const std::string* PropertyCache::nameOwnedBy(std::string_view owner) const {
  for (const auto& [name, player] : players_) {
    if (player.owner == owner) return &name;
  }
  return nullptr;
}

std::optional<bool> PropertyCache::readAnswered(const std::string& name, const std::string& owner,
                                                std::optional<MprisProperties> fresh) {
  auto it = players_.find(name);
  // If :1.42 was asked and :1.57 now owns the name, the new entry stays untouched, its pending
  // flag included.
  if (it == players_.end() || it->second.owner != owner) return std::nullopt;
  CachedPlayer& player = it->second;
  player.getAllPending = false;
  bool wasLoaded = player.loaded;
  player.loaded = true;
  bool changed = !wasLoaded;
  if (fresh) {
    if (!(*fresh == player.properties)) {
      player.properties = std::move(*fresh);
      changed = true;
    }
  }
  return changed;
}

bool PropertyCache::signalled(const std::string& name, MprisProperties now) {
  auto it = players_.find(name);
  if (it == players_.end()) return false;
  CachedPlayer& player = it->second;
  // Compared before the move below, which empties `now` into the entry.
  bool changed = !(now == player.properties);
  player.properties = std::move(now);
  player.signalled = true;
  // Advances even when the properties are equal, so a signal without news still makes this player
  // the latest.
  player.changedAt = ++changeCounter_;
  return changed;
}

bool PropertyCache::readBackAfterPoll(const std::string& name) const {
  auto it = players_.find(name);
  return it != players_.end() && !it->second.signalled;
}

bool PropertyCache::anyLoaded() const {
  return std::any_of(players_.begin(), players_.end(),
                     [](const auto& entry) { return entry.second.loaded; });
}
