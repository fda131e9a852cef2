/*
 * Chooses the decoder by the signature found in the bytes; the minimum size reaches only the JPEG
 * decoder.
 */
#include "platform/image.h"

#include "platform/jpeg_decoder.h"
#include "platform/png_codec.h"

namespace platform {

std::optional<Image> decodeImage(std::string_view bytes, int minWidth, int minHeight) {
  if (hasPngSignature(bytes)) return decodePng(bytes);
  if (hasJpegSignature(bytes)) return decodeJpeg(bytes, minWidth, minHeight);
  return std::nullopt;
}

}  // namespace platform
