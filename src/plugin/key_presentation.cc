// Drawing the plugin's view of the player onto every visible key.
#include "plugin/my_keyloom_plugin.h"

using platform::Json;

void MyKeyloomPlugin::updateActions() {
  if (!knownContextInfos_) return;
  // The walk runs over the live registry: nothing it calls changes it.
  for (const auto& [contextText, info] : *knownContextInfos_) {
    const Json& type = platform::member(info, kInfoTypeKey);
    if (!type.is_string()) continue;
    const std::string& action = type.get_ref<const std::string&>();
    const Json context = contextText;
    // Looked up per command: the manager may go away at any point.
    auto send = [this](auto&& command) {
      if (KLXConnectionManager* manager = connectionManager()) command(*manager);
    };
    if (action == kActionPlay) {
      bool playing = appleMusicState_ == AppleMusicStatePlaying;
      send([&](KLXConnectionManager& m) { m.setState(playing ? 1 : 0, context); });
      send([&](KLXConnectionManager& m) {
        if (playing) {
          m.setImage(currentArtworkBase64_, context, 0, 1);
        } else {
          m.setImage(std::nullopt, context, 0, -1);
        }
      });
    } else if (action == kActionShuffle) {
      send([&](KLXConnectionManager& m) { m.setState(isAppleMusicShuffling_ ? 1 : 0, context); });
    } else if (action == kActionLove) {
      send([&](KLXConnectionManager& m) { m.setState(isCurrentTrackLove_ ? 1 : 0, context); });
    }
    // Next, previous and volume keys keep what the host shows for them.
  }
}
