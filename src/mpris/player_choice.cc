#include "mpris/player_choice.h"

#include <cstring>

#include "mpris/bus_names.h"

// playerctld stands in for whichever player changed last; counting it as a
// player of its own would show every player twice.
bool isPlayerName(const char* name) {
  size_t n = std::strlen(kMprisNamePrefix);
  return std::strncmp(name, kMprisNamePrefix, n) == 0 && std::strcmp(name + n, "playerctld") != 0 &&
         std::strncmp(name + n, "playerctld.", 11) != 0;
}

// "mpv" names org.mpris.MediaPlayer2.mpv and org.mpris.MediaPlayer2.mpv.*.
bool nameMatches(std::string_view busName, std::string_view wanted) {
  std::string_view prefix(kMprisNamePrefix);
  if (busName.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = busName.substr(prefix.size());
  if (rest.substr(0, wanted.size()) != wanted) return false;
  return rest.size() == wanted.size() || rest[wanted.size()] == '.';
}

std::string choosePlayer(const PropertyCache& cache, const std::vector<std::string>& preferred) {
  const PropertyCache::Players& players = cache.players();
  for (const std::string& wanted : preferred) {
    for (const auto& [name, player] : players) {
      if (nameMatches(name, wanted)) return name;
    }
  }
  const std::string* best = nullptr;
  bool bestPlaying = false;
  uint64_t bestChange = 0;
  for (const auto& [name, player] : players) {
    bool playing = player.properties.playbackStatus == "Playing";
    // The strict > leaves a tie with the player met first.
    if (!best || (playing && !bestPlaying) ||
        (playing == bestPlaying && player.changedAt > bestChange)) {
      best = &name;
      bestPlaying = playing;
      bestChange = player.changedAt;
    }
  }
  return best ? *best : std::string();
}
