// Polling the player: run the state script, mirror its record, redraw.
#include "plugin/state_polling.h"

#include "plugin/my_keyloom_plugin.h"
#include "scripts/music_scripts.h"

std::map<std::string, std::string> stateDictionaryFromResult(const AppleEventDescriptor& result) {
  std::map<std::string, std::string> state;
  const AppleEventDescriptor* fields = result.descriptorForKeyword(kKeywordUserFields);
  if (!fields) return state;
  // Labels and values alternate; a label that is no text, or empty text,
  // is passed over and the item after it read as a label.
  std::optional<std::string> pendingLabel;
  int64_t count = fields->numberOfItems();
  for (int64_t i = 1; i <= count; ++i) {
    const AppleEventDescriptor* item = fields->descriptorAtIndex(i);
    std::optional<std::string> text = item ? item->stringValue() : std::nullopt;
    if (pendingLabel && !pendingLabel->empty()) {
      if (text) state[*pendingLabel] = std::move(*text);
      pendingLabel.reset();
    } else {
      pendingLabel = std::move(text);
    }
  }
  return state;
}

void MyKeyloomPlugin::refresh() {
  if (!isAppleMusicRunning_) {
    resetState();
    updateActions();
    return;
  }
  std::optional<ScriptRunResult> run = runPluginScript(kScriptGetState);
  if (!run) return;  // no folder or no loadable script: keys keep their last drawing
  if (run->result && run->result->descriptorType() != kTypeNull) {
    updateState(stateDictionaryFromResult(*run->result));
    return;
  }
  if (!run->error) return;
  if (std::optional<int64_t> number = run->error->errorNumber()) {
    int32_t errorNumber = static_cast<int32_t>(*number);
    if (errorNumber != previousErrorNumber_) {
      if (KLXConnectionManager* manager = connectionManager()) {
        manager->logMessage("Failed to retrieve state due to " + std::to_string(errorNumber) +
                            " (" + run->error->description() + ")");
      }
      setPreviousErrorNumber(errorNumber);
    }
  }
  updateState(std::nullopt);
}

void MyKeyloomPlugin::updateState(const std::optional<std::map<std::string, std::string>>& state) {
  std::optional<std::string> previousTrackID = trackID_;
  resetState();
  if (state) {
    for (const auto& [key, value] : *state) {
      if (key == "isShuffling") {
        setIsAppleMusicShuffling(value == "true");
      } else if (key == "isLoved") {
        setIsCurrentTrackLove(value == "true");
      } else if (key == "isRepeating") {
        setIsAppleMusicRepeating(value == "true");
      } else if (key == "state") {
        setAppleMusicState(value == "kPSP"   ? AppleMusicStatePlaying
                           : value == "kPSp" ? AppleMusicStatePaused
                                             : AppleMusicStateStopped);
      } else if (key == "trackID") {
        setTrackID(value);
        if (previousTrackID != value) requestAndUpdateArtwork();
      } else if (key == "trackArtist") {
        setTrackArtist(value);
      } else if (key == "trackName") {
        setTrackName(value);
      }
    }
  }
  updateActions();
}
