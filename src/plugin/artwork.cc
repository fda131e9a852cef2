// Fetching the current track's artwork for the play key.
#include "image/image.h"
#include "plugin/my_keyloom_plugin.h"
#include "resources/key_image.h"
#include "scripts/music_scripts.h"

// Each fetch is for the track now playing (a track change, or artwork that
// arrived later for the same track), so whatever it gives replaces what the
// field held: a cover that cannot be drawn (over the size limits, bytes that
// are no picture, a format not decoded, no script to ask) leaves no
// artwork, never the previous track's.
void MyKeyloomPlugin::requestAndUpdateArtwork() {
  if (!isAppleMusicRunning_) {
    setCurrentArtworkBase64(std::nullopt);
    return;
  }
  std::optional<ScriptRunResult> run = scripts_.runPluginScript(kScriptGetArtwork);
  // Music keeps artwork as JPEG or as PNG data and hands it over as it is.
  if (run && run->result &&
      (run->result->descriptorType() == kTypeJPEG || run->result->descriptorType() == kTypePNG)) {
    std::optional<platform::Image> image =
        platform::decodeImage(run->result->data(), kKeyImageSize, kKeyImageSize);
    if (image) {
      setCurrentArtworkBase64(encodedKeyImage(&*image));
      return;
    }
  }
  setCurrentArtworkBase64(std::nullopt);
}
