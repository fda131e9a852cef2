// Which player the keys drive, over a PropertyCache filled as the bus would
// fill it: appearances, first reads and signals.
#include "mpris/player_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bus(const std::string& name) { return "org.mpris.MediaPlayer2." + name; }

// One event of a player: its appearance (with its first read), or a signal
// of its playback status.
struct Step {
  // Joined to the prefix by bus(), so an instance is written "mpv.instance9".
  const char* player;  // after "org.mpris.MediaPlayer2."
  const char* status;  // "Playing", "Paused" or "Stopped"
};

// The players as `steps` leave them, each appearing at its first step.
PropertyCache cacheAfter(const std::vector<Step>& steps) {
  PropertyCache cache;
  // Gives each new name an owner of its own, ":1.1", then ":1.2". The number goes up before add is
  // called, so a refused name uses one up too.
  int owners = 0;
  for (const Step& step : steps) {
    std::string name = bus(step.player);
    MprisProperties properties;
    properties.playbackStatus = step.status;
    // A name already in the cache takes the signal path, so repeating a player in the steps is how
    // a row makes it change again without a second appearance. A name that add refuses is skipped
    // whole, with no read to answer.
    if (cache.find(name)) {
      cache.signalled(name, properties);
    } else if (cache.add(name, ":1." + std::to_string(++owners))) {
      cache.readAnswered(name, cache.find(name)->owner, properties);
    }
  }
  return cache;
}

TEST(PlayerChoiceTest, PreferredThenPlayingThenChangedLastThenLowerName) {
  struct Case {
    const char* what;
    // The order matters: later steps are later changes, which decide between players that are
    // equally playing or not.
    std::vector<Step> steps;
    std::vector<std::string> preferred;
    std::string chosen;  // "" for none
  };
  // Names compare as text, not by number: "mpv.instance10" sorts below "mpv.instance9" because '1'
  // comes before '9'. In the row where spotify, vlc and spotify again all play, the third step is
  // a signal that makes spotify's change newer than vlc's, so spotify wins although it appeared
  // first.
  const Case cases[] = {
      {"no player", {}, {"mpv"}, ""},
      {"the first of the preferred that runs, though another plays",
       {{"spotify", "Paused"}, {"mpv", "Paused"}, {"vlc", "Playing"}},
       {"rhythmbox", "spotify", "mpv"},
       bus("spotify")},
      {"a preferred name matches its .instanceN forms",
       {{"vlc", "Playing"}, {"mpv.instance4242", "Paused"}},
       {"mpv"},
       bus("mpv.instance4242")},
      {"a preferred name matches no longer name that only begins with it",
       {{"mpvx", "Paused"}, {"vlc", "Playing"}},
       {"mpv"},
       bus("vlc")},
      {"of two instances of a preferred player, the lower bus name",
       {{"mpv.instance9", "Playing"}, {"mpv.instance10", "Paused"}, {"mpv", "Stopped"}},
       {"mpv"},
       bus("mpv")},
      {"the lower bus name, whatever the order they came in",
       {{"mpv.instance9", "Playing"}, {"mpv.instance10", "Paused"}},
       {"mpv"},
       bus("mpv.instance10")},
      {"none preferred runs: one that plays, though another changed later",
       {{"spotify", "Playing"}, {"vlc", "Paused"}, {"mpv", "Stopped"}},
       {"rhythmbox"},
       bus("spotify")},
      {"of those that play, the one that changed last",
       {{"spotify", "Playing"}, {"vlc", "Playing"}, {"spotify", "Playing"}},
       {},
       bus("spotify")},
      {"none plays: the one that changed last, a signal counting as a change",
       {{"spotify", "Paused"}, {"vlc", "Paused"}, {"mpv", "Stopped"}, {"vlc", "Paused"}},
       {},
       bus("vlc")},
      {"none plays and none signalled: the one that appeared last",
       {{"vlc", "Paused"}, {"spotify", "Paused"}},
       {},
       bus("spotify")},
      {"playerctld is never counted, even when preferred or playing",
       {{"playerctld", "Playing"}, {"playerctld.instance7", "Playing"}, {"vlc", "Paused"}},
       {"playerctld"},
       bus("vlc")},
      {"playerctld alone is no player",
       {{"playerctld", "Playing"}},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row builds a fresh cache, so no player or change carries over to the next.
    EXPECT_EQ(choosePlayer(cacheAfter(c.steps), c.preferred), c.chosen);
  }
}

TEST(PlayerChoiceTest, WhichBusNamesArePlayers) {
  struct Case {
    const char* name;
    bool player;
  };
  // The near misses matter most here. "playerctldish" is a player because only the exact name, or
  // that name followed by a dot, is refused, and "org.mpris.MediaPlayer2" fails because the prefix
  // ends in a dot.
  const Case cases[] = {
      {"org.mpris.MediaPlayer2.mpv", true},
      {"org.mpris.MediaPlayer2.mpv.instance12345", true},
      {"org.mpris.MediaPlayer2.playerctldish", true},
      {"org.mpris.MediaPlayer2.playerctld", false},
      {"org.mpris.MediaPlayer2.playerctld.instance2", false},
      {"org.mpris.MediaPlayer2", false},
      {"org.mpris.MediaPlayer3.mpv", false},
      {"org.freedesktop.DBus", false},
      {":1.42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPlayerName(c.name), c.player);
  }
}

}  // namespace
