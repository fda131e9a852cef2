#include "platform/image.h"

#include "platform/file_read.h"
#include "platform/jpeg_decoder.h"
#include "platform/png_codec.h"

namespace platform {

std::optional<Image> decodeImage(std::string_view bytes, int minWidth, int minHeight) {
  if (hasPngSignature(bytes)) return decodePng(bytes);
  if (hasJpegSignature(bytes)) return decodeJpeg(bytes, minWidth, minHeight);
  return std::nullopt;
}

std::optional<Image> decodeImageFile(const std::string& path, int minWidth, int minHeight) {
  std::optional<std::string> bytes = readRegularFile(path, kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  return decodeImage(*bytes, minWidth, minHeight);
}

}  // namespace platform
