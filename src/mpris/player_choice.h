// Which bus names count as MPRIS players, and which player the keys drive.
//
// A player owns "org.mpris.MediaPlayer2.NAME", or a form of it such as
// "org.mpris.MediaPlayer2.NAME.instance2" (a second instance, or the same
// program registering twice). playerctld stands in for whichever player
// changed last: it is never counted as a player of its own, or every player
// would show twice.
//
// The choice: the first name of `preferred` (the user's order, such as
// {"spotify", "mpv"}) that runs; else a player that plays; else the one that
// changed last (PropertyCache numbers the changes); ties go to the lower bus
// name. "" when no player runs. Pure functions; any thread.
#ifndef APPLEMUSIC_MPRIS_PLAYER_CHOICE_H_
#define APPLEMUSIC_MPRIS_PLAYER_CHOICE_H_

#include <string>
#include <string_view>
#include <vector>

#include "mpris/property_cache.h"

bool isPlayerName(const char* busName);

// "mpv" names org.mpris.MediaPlayer2.mpv and org.mpris.MediaPlayer2.mpv.*.
bool nameMatches(std::string_view busName, std::string_view wanted);

std::string choosePlayer(const PropertyCache& players, const std::vector<std::string>& preferred);

#endif  // APPLEMUSIC_MPRIS_PLAYER_CHOICE_H_
