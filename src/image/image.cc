/*
 * Chooses a decoder by signature, PNG first; the minimum size is passed only to the JPEG one.
 */
#include "image/image.h"

#include "image/jpeg_decoder.h"
#include "image/png_codec.h"

namespace platform {

std::optional<Image> decodeImage(std::string_view bytes, int minWidth, int minHeight) {
  if (hasPngSignature(bytes)) return decodePng(bytes);
  if (hasJpegSignature(bytes)) return decodeJpeg(bytes, minWidth, minHeight);
  return std::nullopt;
}

}  // namespace platform
