// Decoded pictures: the stand-in for the platform's image object.
//
// An Image is decoded from the bytes of a JPEG or PNG file (the format is told
// from the bytes) at a size suited to a target: a JPEG is decoded at the
// smallest DCT scale that still covers the target in both directions.
// Hostile input gives std::nullopt, never a crash or a large allocation.
#ifndef APPLEMUSIC_IMAGE_IMAGE_H_
#define APPLEMUSIC_IMAGE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Pictures whose header declares more pixels than this, or a side longer
// than kMaxImageSide, are refused before anything large is allocated.
constexpr uint64_t kMaxImagePixels = 50'000'000;
constexpr uint32_t kMaxImageSide = 20'000;
// Image files are read whole (by the callers: the codecs only decode
// bytes); anything larger is not a picture we show.
constexpr size_t kMaxImageFileBytes = size_t{128} << 20;

struct Image {
  int width = 0;
  int height = 0;
  // Premultiplied RGBA, 8 bits per component, rows packed (width * 4 bytes).
  std::vector<uint8_t> pixels;
};

// Decodes `bytes` (JPEG or PNG). For a JPEG the decode may be scaled down as
// far as keeps the picture at least `minWidth` x `minHeight` (or its full
// size if it is smaller); a minimum of 0, the default, asks for full size.
std::optional<Image> decodeImage(std::string_view bytes, int minWidth = 0, int minHeight = 0);

// Scales `image` to exactly width x height, stretched without keeping the
// aspect ratio, with a good filter on the premultiplied pixels.
Image resizeImage(const Image& image, int width, int height);

// A PNG file of `image` (8-bit RGBA, straight alpha in the file); absent when
// encoding fails.
std::optional<std::string> encodePng(const Image& image);

}  // namespace platform

#endif  // APPLEMUSIC_IMAGE_IMAGE_H_
