// Fetching the current track's artwork for the play key.
#include "platform/image.h"
#include "plugin/my_keyloom_plugin.h"
#include "resources/key_image.h"
#include "scripts/music_scripts.h"

void MyKeyloomPlugin::requestAndUpdateArtwork() {
  if (!isAppleMusicRunning_) {
    setCurrentArtworkBase64(std::nullopt);
    return;
  }
  std::optional<ScriptRunResult> run = scripts_.runPluginScript(kScriptGetArtwork);
  if (!run) return;
  // Music keeps artwork as JPEG or as PNG data and hands it over as it is.
  if (run->result && (run->result->descriptorType() == kTypeJPEG ||
                      run->result->descriptorType() == kTypePNG)) {
    std::optional<platform::Image> image =
        platform::decodeImage(run->result->data(), kKeyImageSize, kKeyImageSize);
    if (!image) return;  // bytes that are no picture leave the last artwork
    setCurrentArtworkBase64(encodedKeyImage(&*image));
    return;
  }
  if (run->error) setCurrentArtworkBase64(std::nullopt);
}
