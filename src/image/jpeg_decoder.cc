#include "image/jpeg_decoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "image/progressive_jpeg.h"

namespace platform {
namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

int scaled(int size, int denom) { return (size + denom - 1) / denom; }

// Adobe applications store CMYK inverted (255 = no ink), which is what
// libjpeg hands back; the naive conversion is then a product.
void cmykToRgba(std::vector<uint8_t>& px) {
  for (size_t i = 0; i < px.size(); i += 4) {
    const unsigned k = px[i + 3];
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<uint8_t>((px[i + c] * k + 127) / 255);
    px[i + 3] = 255;
  }
}

}  // namespace

bool hasJpegSignature(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
         static_cast<uint8_t>(bytes[1]) == 0xD8 && static_cast<uint8_t>(bytes[2]) == 0xFF;
}

int jpegScaleDenominator(int width, int height, int minWidth, int minHeight) {
  if (minWidth <= 0 || minHeight <= 0) return 1;
  const int needWidth = std::min(minWidth, width), needHeight = std::min(minHeight, height);
  for (int denom : {8, 4, 2}) {
    if (scaled(width, denom) >= needWidth && scaled(height, denom) >= needHeight) return denom;
  }
  return 1;
}

std::optional<Image> decodeJpeg(std::string_view bytes, int minWidth, int minHeight) {
  if (!hasJpegSignature(bytes) || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());

  TjHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // A warning (stray bytes between header segments, say) still leaves a
  // usable header; the decode below judges the rest.
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) !=
          0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  // TurboJPEG accepts sides up to 65,535; bound the product ourselves.
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kMaxImageSide ||
      static_cast<uint32_t>(height) > kMaxImageSide ||
      uint64_t(width) * uint64_t(height) > kMaxImagePixels) {
    return std::nullopt;
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const JpegOutput output = cmyk ? JpegOutput::kCmyk : JpegOutput::kRgba;
  const int denom = jpegScaleDenominator(width, height, minWidth, minHeight);
  const int outWidth = scaled(width, denom), outHeight = scaled(height, denom);

  {
    // Also refuses scan bombs before any decoding, at any scale.
    ReducedJpeg reduced = reduceProgressiveJpeg(bytes, denom);
    if (reduced.status == ReducedJpeg::kRefused) return std::nullopt;
    if (reduced.status == ReducedJpeg::kReduced) {
      std::optional<Image> image =
          decodeJpegScaled(reduced.bytes, denom, output, outWidth, outHeight,
                           {.blockSmoothing = false, .stopOnWarning = true});
      if (image) {
        if (cmyk) cmykToRgba(image->pixels);
        return image;
      }
      // Anything the reduced stream trips over is judged on the whole file.
    }
  }

  // A damaged file decodes as far as it goes, the rest filled in.
  std::optional<Image> image = decodeJpegScaled(bytes, denom, output, outWidth, outHeight,
                                                {.blockSmoothing = true, .stopOnWarning = false});
  if (image && cmyk) cmykToRgba(image->pixels);
  return image;
}

}  // namespace platform
