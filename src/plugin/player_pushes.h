// PlayerPushes: what a runner that watches the player tells the plugin,
// turned into the plugin's own operations.
//
// A change of the player's state refreshes the keys at once (as a tick
// would); artwork that arrived is fetched and drawn; the first player
// appearing and the last one leaving run the plugin's launch and
// termination handling, as the host's applicationDidLaunch and
// applicationDidTerminate for the watched app do; a key's script that failed
// later is logged by the rule of a failed poll (once per new error number).
// The plugin is not owned and must outlive this object. Main thread only.
#ifndef APPLEMUSIC_PLUGIN_PLAYER_PUSHES_H_
#define APPLEMUSIC_PLUGIN_PLAYER_PUSHES_H_

#include "plugin/my_keyloom_plugin.h"
#include "scripts/player_events.h"

class PlayerPushes : public PlayerEvents {
 public:
  explicit PlayerPushes(MyKeyloomPlugin& plugin) : plugin_(plugin) {}

  void playerStateDidChange() override;
  void playerArtworkDidArrive() override;
  void playerDidLaunch() override;
  void playerDidTerminate() override;
  void playerCommandDidFail(const ScriptErrorInfo& error) override;

 private:
  MyKeyloomPlugin& plugin_;
};

#endif  // APPLEMUSIC_PLUGIN_PLAYER_PUSHES_H_
