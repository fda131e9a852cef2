// PlayerEvents: what a script runner that watches the player itself tells
// the plugin between runs.
//
// A runner that reads a player over a bus learns of changes as they happen;
// it passes them on through this interface so that the keys follow at once
// instead of at the next poll. All calls come on the main thread from the
// run loop, never from inside a runPluginScript call, and the receiver may
// run scripts from them.
#ifndef APPLEMUSIC_SCRIPTS_PLAYER_EVENTS_H_
#define APPLEMUSIC_SCRIPTS_PLAYER_EVENTS_H_

#include "scripts/apple_script.h"

class PlayerEvents {
 public:
  virtual ~PlayerEvents() = default;
  // The chosen player's state changed, or another player was chosen: the
  // state script now gives something new. Bursts come as one call.
  virtual void playerStateDidChange() = 0;
  // The artwork script now gives the current track's artwork, which it could
  // not give when it was last run (a download finished).
  virtual void playerArtworkDidArrive() = 0;
  // The first player appeared, or the last one went away (as a watched
  // application's launch and termination).
  virtual void playerDidLaunch() = 0;
  virtual void playerDidTerminate() = 0;
  // A key's script failed after its run had returned (the player refused or
  // did not answer), or failed in a way its run could only report here.
  virtual void playerCommandDidFail(const ScriptErrorInfo& error) = 0;
};

#endif  // APPLEMUSIC_SCRIPTS_PLAYER_EVENTS_H_
