/*
 * Turns a picture into a PNG data URL. The file and byte entry points both decode to an image and
 * hand it to encodedKeyImage, which resizes, encodes and prefixes it; a step that fails makes the
 * whole result absent.
 */
#include "resources/key_image.h"
#include "text/base64.h"
#include "system/file_read.h"

namespace {

constexpr char kDataUrlPrefix[] = "data:image/png;base64,";

}  // namespace

std::optional<std::string> encodedKeyImage(const platform::Image* image) {
  // Starting the product with size_t{4} keeps it in size_t arithmetic: a 64 x 64 image must hold
  // 16384 bytes. The sign checks come first, as a negative side would convert to a huge size_t.
  if (image == nullptr || image->width <= 0 || image->height <= 0 ||
      image->pixels.size() != size_t{4} * image->width * image->height) {
    return std::nullopt;
  }
  const platform::Image square = platform::resizeImage(*image, kKeyImageSize, kKeyImageSize);
  std::optional<std::string> png = platform::encodePng(square);
  if (!png) return std::nullopt;
  std::string base64 = platform::base64Encode(*png);
  if (base64.empty()) return std::nullopt;
  return kDataUrlPrefix + base64;
}

std::optional<std::string> encodedImageFromFile(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::optional<std::string> bytes = platform::readRegularFile(*path, platform::kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  std::optional<platform::Image> image = platform::decodeImage(*bytes, kKeyImageSize, kKeyImageSize);
  if (!image) return std::nullopt;
  return encodedKeyImage(&*image);
}

std::optional<std::string> encodedImageFromData(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  std::optional<platform::Image> image = platform::decodeImage(*bytes, kKeyImageSize, kKeyImageSize);
  if (!image) return std::nullopt;
  return encodedKeyImage(&*image);
}
