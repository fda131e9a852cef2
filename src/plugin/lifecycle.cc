// Keys appearing and disappearing, settings arriving, the player starting
// and stopping, and the members created on demand.
#include "plugin/my_keyloom_plugin.h"
#include "resources/key_image.h"

using platform::Json;

namespace {

bool isNonEmptyString(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

bool isAppleMusic(const Json& payload) {
  return platform::member(payload, "application") == kAppleMusicBundleID;
}

}  // namespace

void MyKeyloomPlugin::setupIfNeeded() {
  if (!knownContextInfos_) knownContextInfos_.emplace();
  if (!refreshTimer_) {
    refreshTimer_ = scheduler_.scheduleRepeating(kRefreshInterval, [this] { refresh(); });
  }
  // An icon that failed to load is tried again at the next setup.
  if (!base64VolumeUpIconString_) {
    base64VolumeUpIconString_ =
        encodedImageFromData(files_.readPluginFile("Images/btn_music_volume_up.png"));
  }
  if (!base64VolumeDownIconString_) {
    base64VolumeDownIconString_ =
        encodedImageFromData(files_.readPluginFile("Images/btn_music_volume_down.png"));
  }
}

void MyKeyloomPlugin::willAppearForAction(const Json& action, const Json& context,
                                          const Json& payload, const Json& /*device*/) {
  setupIfNeeded();
  // A key without an action identifier cannot be drawn, so it is not kept.
  if (isNonEmptyString(context) && action.is_string()) {
    (*knownContextInfos_)[context.get<std::string>()] = Json{{kInfoTypeKey, action}};
  }
  if (action == kActionVolume) {
    // A key without a direction gets the default one, stored for it.
    const Json& received = platform::member(payload, "settings");
    if (!received.is_object() || !received.contains("currentSelectedID")) {
      Json settings = received.is_object() ? received : Json::object();
      settings["currentSelectedID"] = kVolumeUp;
      if (KLXConnectionManager* manager = connectionManager())
        manager->setSettings(settings, context);
    }
    if (KLXConnectionManager* manager = connectionManager())
      manager->setImage(volumeIcon(volumeDirectionFromPayload(payload)), context, 0, -1);
  }
  refresh();
}

void MyKeyloomPlugin::willDisappearForAction(const Json& /*action*/, const Json& context,
                                             const Json& /*payload*/, const Json& /*device*/) {
  if (isNonEmptyString(context) && knownContextInfos_) {
    knownContextInfos_->erase(context.get<std::string>());
  }
}

void MyKeyloomPlugin::didReceiveSettingsForAction(const Json& action, const Json& context,
                                                  const Json& payload, const Json& /*device*/) {
  if (!isNonEmptyString(context) || action != kActionVolume) return;
  if (KLXConnectionManager* manager = connectionManager())
    manager->setImage(volumeIcon(volumeDirectionFromPayload(payload)), context, 0, -1);
}

void MyKeyloomPlugin::applicationDidLaunch(const Json& payload) {
  if (!isAppleMusic(payload)) return;
  setIsAppleMusicRunning(true);
  scripts_.playerRunningDidChange(true);
  setupIfNeeded();
  refresh();
}

void MyKeyloomPlugin::applicationDidTerminate(const Json& payload) {
  if (!isAppleMusic(payload)) return;
  setIsAppleMusicRunning(false);
  scripts_.playerRunningDidChange(false);
  refresh();  // with the flag cleared: resets the state and redraws
  if (refreshTimer_) refreshTimer_->invalidate();
  refreshTimer_.reset();
}

void MyKeyloomPlugin::deviceDidConnect(const Json&, const Json&) {}
void MyKeyloomPlugin::deviceDidDisconnect(const Json&) {}
