// PNG reading (libpng) and writing (our own chunk writer around libdeflate).
// encodePng is declared in image.h; this header adds the decoder behind
// decodeImage.
#ifndef APPLEMUSIC_IMAGE_PNG_CODEC_H_
#define APPLEMUSIC_IMAGE_PNG_CODEC_H_

#include <optional>
#include <string_view>

#include "image/image.h"

namespace platform {

// True when `bytes` start with the PNG signature.
bool hasPngSignature(std::string_view bytes);

// Decodes a PNG of any colour type and bit depth (palette with transparency
// and interlacing included) to premultiplied 8-bit RGBA. Absent for broken
// data and for headers beyond kMaxImageSide / kMaxImagePixels, or declaring
// more image data than the file could hold compressed, checked before the
// pixel buffer is allocated.
std::optional<Image> decodePng(std::string_view bytes);

}  // namespace platform

#endif  // APPLEMUSIC_IMAGE_PNG_CODEC_H_
