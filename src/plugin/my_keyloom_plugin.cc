/*
 * Stores the services the plugin is handed and provides the state reset and the volume direction
 * that its handlers share.
 */
#include "plugin/my_keyloom_plugin.h"

using platform::Json;

MyKeyloomPlugin::MyKeyloomPlugin(platform::TimerScheduler& scheduler, ScriptRunner& scripts,
                                 PluginFiles& files)
    : scheduler_(scheduler), scripts_(scripts), files_(files) {}

MyKeyloomPlugin::~MyKeyloomPlugin() = default;

// Only a weak reference is kept; null clears it.
void MyKeyloomPlugin::setConnectionManager(KLXConnectionManager* manager) {
  connectionManager_ = manager ? manager->weakRef() : platform::WeakRef<KLXConnectionManager>();
}

// Leaves the running flag, artwork and registry alone, and makes the track texts empty, not
// absent.
void MyKeyloomPlugin::resetState() {
  setAppleMusicState(AppleMusicStateStopped);
  setIsAppleMusicShuffling(false);
  setIsAppleMusicRepeating(false);
  setIsCurrentTrackLove(false);
  setTrackArtist("");
  setTrackID("");
  setTrackName("");
}

// An entry of 3 comes back as 3, which volumeIcon treats as up.
Json volumeDirectionFromPayload(const Json& payload) {
  const Json& settings = platform::member(payload, "settings");
  if (!settings.is_object()) return kVolumeUp;
  auto it = settings.find("currentSelectedID");
  if (it == settings.end()) return kVolumeUp;
  return *it;
}
