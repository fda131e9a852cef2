// JPEG decoding with TurboJPEG, scaled in the DCT, behind decodeImage.
#ifndef APPLEMUSIC_IMAGE_JPEG_DECODER_H_
#define APPLEMUSIC_IMAGE_JPEG_DECODER_H_

#include <optional>
#include <string_view>

#include "image/image.h"

namespace platform {

// True when `bytes` start like a JPEG file (SOI followed by a marker).
bool hasJpegSignature(std::string_view bytes);

// The largest of 8, 4, 2 and 1 by which a width x height JPEG can be scaled
// down in its DCT while staying at least minWidth x minHeight (or its full
// size on a side shorter than that). A minimum of 0 or less asks for the
// full size.
int jpegScaleDenominator(int width, int height, int minWidth, int minHeight);

// Decodes baseline and progressive JPEGs, grayscale, YCbCr, RGB, CMYK and
// YCCK, to opaque RGBA (CMYK converted by us, read as Adobe's inverted
// CMYK). Refuses headers beyond kMaxImageSide / kMaxImagePixels before
// allocating and refuses scan bombs (see progressive_jpeg.h). A damaged
// file (stray bytes, corrupt or missing data) decodes as far as libjpeg
// gets, the missing part filled in; refused are files libjpeg gives up on
// and files with no coded data at all.
std::optional<Image> decodeJpeg(std::string_view bytes, int minWidth, int minHeight);

}  // namespace platform

#endif  // APPLEMUSIC_IMAGE_JPEG_DECODER_H_
