#include "plugin/player_pushes.h"

namespace {

platform::Json watchedApplication() { return platform::Json{{"application", kAppleMusicBundleID}}; }

}  // namespace

void PlayerPushes::playerStateDidChange() {
  // Only while the player counts as running: otherwise a refresh would only
  // reset and redraw, and the timer was stopped on purpose.
  if (plugin_.isAppleMusicRunning()) plugin_.refresh();
}

void PlayerPushes::playerArtworkDidArrive() {
  if (!plugin_.isAppleMusicRunning()) return;
  plugin_.requestAndUpdateArtwork();
  plugin_.updateActions();
}

void PlayerPushes::playerDidLaunch() { plugin_.applicationDidLaunch(watchedApplication()); }

void PlayerPushes::playerDidTerminate() { plugin_.applicationDidTerminate(watchedApplication()); }

void PlayerPushes::playerCommandDidFail(const ScriptErrorInfo& error) {
  plugin_.logErrorIfNew(error);
}
