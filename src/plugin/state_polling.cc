// Polling the player: run the state script, mirror its record, redraw.
#include "plugin/my_keyloom_plugin.h"
#include "scripts/music_scripts.h"
#include "scripts/state_dictionary.h"

void MyKeyloomPlugin::refresh() {
  if (!isAppleMusicRunning_) {
    resetState();
    updateActions();
    return;
  }
  std::optional<ScriptRunResult> run = scripts_.runPluginScript(kScriptGetState);
  if (!run) return;  // no folder or no loadable script: keys keep their last drawing
  // A usable result wins even if the run also carries an error. A result of null type counts as
  // none and falls through to the error check.
  if (run->result && run->result->descriptorType() != kTypeNull) {
    updateState(stateDictionaryFromResult(*run->result));
    return;
  }
  if (!run->error) return;
  logErrorIfNew(*run->error);
  updateState(std::nullopt);
}

// Only the last number is remembered, so the sequence A, A, B, A logs three times. The number is
// stored even when there is no manager to log through. It starts at 0, so an error 0 that comes
// first is not logged.
void MyKeyloomPlugin::logErrorIfNew(const ScriptErrorInfo& error) {
  std::optional<int64_t> number = error.errorNumber();
  if (!number) return;
  int32_t errorNumber = static_cast<int32_t>(*number);
  if (errorNumber == previousErrorNumber_) return;
  if (KLXConnectionManager* manager = connectionManager()) {
    manager->logMessage("Failed to retrieve state due to " + std::to_string(errorNumber) + " (" +
                        error.description() + ")");
  }
  setPreviousErrorNumber(errorNumber);
}

void MyKeyloomPlugin::updateState(const std::optional<std::map<std::string, std::string>>& state) {
  // Must be copied before resetState blanks trackID_; otherwise each poll would look like a track
  // change and fetch the artwork again.
  std::optional<std::string> previousTrackID = trackID_;
  resetState();
  if (state) {
    // The map is visited in key order, so state and trackArtist are already set when trackID
    // fetches the artwork, and trackName is not. Fields missing from the record keep their reset
    // values.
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
