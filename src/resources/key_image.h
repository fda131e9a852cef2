// Key images: any picture as the host takes it, a data URL of a 144 x 144 PNG.
#ifndef APPLEMUSIC_RESOURCES_KEY_IMAGE_H_
#define APPLEMUSIC_RESOURCES_KEY_IMAGE_H_

#include <optional>
#include <string>

#include "image/image.h"

// Key images are this many pixels square.
constexpr int kKeyImageSize = 144;

// "data:image/png;base64," followed by the one-line Base64 of a 144 x 144
// PNG of `image` stretched over the whole square; absent when `image` is
// absent or encoding fails.
std::optional<std::string> encodedKeyImage(const platform::Image* image);

// The encoded key image of the picture in the file at `path`; absent for an
// absent path, a missing file, or a file that holds no picture we decode.
std::optional<std::string> encodedImageFromFile(const std::optional<std::string>& path);

// The encoded key image of the picture file `bytes` hold; absent for absent
// bytes or bytes that hold no picture we decode.
std::optional<std::string> encodedImageFromData(const std::optional<std::string>& bytes);

#endif  // APPLEMUSIC_RESOURCES_KEY_IMAGE_H_
