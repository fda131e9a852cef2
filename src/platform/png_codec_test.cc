/*
 * Tests decodePng and encodePng against pixel values known beforehand. For reading, makePng packs
 * chosen samples into a PNG through testimg::pngFile and works out, with its own arithmetic, the
 * premultiplied RGBA that decodePng must return. For writing, a random premultiplied image goes
 * through encodePng and back through decodePng, so that test also depends on reading being right.
 * The last test gives encodePng images it must turn down.
 */
#include "platform/png_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "image_files.h"

namespace {

using platform::Image;

// Palette images do not come here, because makePng counts their single index channel itself; the
// default is left for RGB with alpha.
int channelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

struct PngCase {
  const char* name;
  int colorType;
  int bitDepth;
  bool interlaced = false;
  bool transparentKey = false;  // a tRNS colour for gray and RGB
};

// Builds a 17 x 13 picture (every Adam7 pass has pixels) of `c`'s type and
// returns it with the premultiplied RGBA that reading it must give.
std::string makePng(const PngCase& c, std::vector<uint8_t>* expected) {
  const int w = 17, h = 13;
  testimg::PngSpec spec;
  spec.width = w;
  spec.height = h;
  spec.colorType = c.colorType;
  spec.bitDepth = c.bitDepth;
  spec.interlaced = c.interlaced;
  const int maxSample = (1 << c.bitDepth) - 1;
  const bool palette = c.colorType == PNG_COLOR_TYPE_PALETTE;
  const int channels = palette ? 1 : channelsOf(c.colorType);
  if (palette) {
    for (int i = 0; i <= maxSample; ++i) {
      spec.palette.push_back(png_color{uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5)});
      // The cast wraps modulo 256, so high indexes still give valid alphas: index 11 gives 2, and
      // index 12 gives -21, stored as 235.
      spec.trns.push_back(uint8_t(255 - i * 23));  // from opaque to nearly clear
    }
  }
  if (c.transparentKey) {
    spec.hasTrnsColor = true;
    spec.trnsColor.gray = spec.trnsColor.red = spec.trnsColor.green = spec.trnsColor.blue = 0;
  }
  expected->assign(size_t(4) * w * h, 0);
  for (int y = 0; y < h; ++y) {
    // Rounds up to whole bytes: 17 one-bit samples take (17 + 7) / 8 = 3 bytes. The zero fill
    // matters because samples under 16 bits are ORed into place.
    std::vector<uint8_t> row((size_t(w) * channels * c.bitDepth + 7) / 8, 0);
    for (int x = 0; x < w; ++x) {
      int samples[4];
      for (int s = 0; s < channels; ++s) samples[s] = (x * 7 + y * 13 + s * 29) % (maxSample + 1);
      if (c.transparentKey && x == 3) {
        for (int s = 0; s < channels; ++s) samples[s] = 0;  // the key colour
      }
      // Pack MSB first; 16-bit samples big-endian.
      for (int s = 0; s < channels; ++s) {
        const size_t bit = (size_t(x) * channels + s) * c.bitDepth;
        if (c.bitDepth == 16) {
          row[bit / 8] = uint8_t(samples[s] >> 8);
          row[bit / 8 + 1] = uint8_t(samples[s]);
        } else {
          // For 2-bit gray at x = 5, bit is 10, so the sample goes into byte 1 shifted left by 8 -
          // 2 - 2 = 4.
          row[bit / 8] |= uint8_t(samples[s] << (8 - c.bitDepth - bit % 8));
        }
      }
      // The 8-bit straight RGBA this pixel stands for.
      auto to8 = [&](int v) {
        // The 16-bit branch rounds to the nearest 8-bit value, as libpng's png_set_scale_16 does:
        // 128 gives 0 and 129 gives 1. At lower depths the division is exact, since 1, 3, 15 and
        // 255 all divide 255; a 2-bit 2 becomes 170.
        return c.bitDepth == 16 ? (v * 255 + 32895) >> 16 : v * 255 / maxSample;
      };
      int rgba[4];
      if (palette) {
        const png_color& e = spec.palette[samples[0]];
        rgba[0] = e.red, rgba[1] = e.green, rgba[2] = e.blue, rgba[3] = spec.trns[samples[0]];
      } else {
        const bool color = c.colorType & PNG_COLOR_MASK_COLOR;
        const bool alpha = c.colorType & PNG_COLOR_MASK_ALPHA;
        for (int k = 0; k < 3; ++k) rgba[k] = to8(samples[color ? k : 0]);
        rgba[3] = alpha ? to8(samples[channels - 1]) : 255;
        // A pixel is clear only if all its channels match the key. That can happen outside column
        // 3 too: the gray sample at (0, 0) is 0 by the formula above.
        bool key = c.transparentKey;
        for (int s = 0; s < channels; ++s) key = key && samples[s] == 0;
        if (key) rgba[3] = 0;
      }
      // Must round exactly as the decoder's premultiply does, because the test compares bytes for
      // equality. Alpha 255 leaves a colour unchanged and alpha 0 turns it into 0.
      for (int k = 0; k < 3; ++k)
        (*expected)[(size_t(y) * w + x) * 4 + k] = uint8_t((rgba[k] * rgba[3] + 127) / 255);
      (*expected)[(size_t(y) * w + x) * 4 + 3] = uint8_t(rgba[3]);
    }
    spec.rows.push_back(std::move(row));
  }
  return testimg::pngFile(spec);
}

TEST(PngCodecTest, ReadsEveryColourTypeAndBitDepth) {
  const PngCase cases[] = {
      {"gray 1", PNG_COLOR_TYPE_GRAY, 1},
      {"gray 2", PNG_COLOR_TYPE_GRAY, 2},
      {"gray 4", PNG_COLOR_TYPE_GRAY, 4},
      {"gray 8", PNG_COLOR_TYPE_GRAY, 8},
      {"gray 16", PNG_COLOR_TYPE_GRAY, 16},
      {"gray 8 tRNS", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"gray+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"gray+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16},
      {"rgb 8 tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
      {"palette 1 tRNS", PNG_COLOR_TYPE_PALETTE, 1},
      {"palette 2 tRNS", PNG_COLOR_TYPE_PALETTE, 2},
      {"palette 4 tRNS", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 8 tRNS", PNG_COLOR_TYPE_PALETTE, 8},
      {"rgba 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
      {"gray 2 interlaced", PNG_COLOR_TYPE_GRAY, 2, true},
      {"palette 4 interlaced", PNG_COLOR_TYPE_PALETTE, 4, true},
      {"rgb 16 interlaced", PNG_COLOR_TYPE_RGB, 16, true},
  };
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected;
    const std::string png = makePng(c, &expected);
    ASSERT_FALSE(png.empty());
    std::optional<Image> image = platform::decodePng(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 17);
    EXPECT_EQ(image->height, 13);
    EXPECT_EQ(image->pixels, expected);
  }
}

TEST(PngCodecTest, WrittenFilesReadBackToTheSamePremultipliedPixels) {
  std::mt19937 rng(3);
  Image image{144, 144, std::vector<uint8_t>(144 * 144 * 4)};
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    const int a = int(rng() % 4 == 0 ? 0 : rng() % 2 ? 255 : rng() % 256);
    image.pixels[i + 3] = uint8_t(a);
    // No colour may exceed its alpha, or encodePng would clamp the straight value to 255 and the
    // pixel would come back different. Within that range rounding loses nothing: colour 2 with
    // alpha 3 is stored as (510 + 1) / 3 = 170 and read back as (510 + 127) / 255 = 2.
    for (int c = 0; c < 3; ++c) image.pixels[i + c] = uint8_t(a ? rng() % (a + 1) : 0);
  }
  std::optional<std::string> png = platform::encodePng(image);
  ASSERT_TRUE(png);
  // libpng checks every CRC and the zlib checksum on the way back.
  std::optional<Image> back = platform::decodePng(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 144);
  EXPECT_EQ(back->height, 144);
  EXPECT_EQ(back->pixels, image.pixels);
}

TEST(PngCodecTest, RefusesImagesItCannotWrite) {
  EXPECT_FALSE(platform::encodePng(Image{}));
  // One byte short: 2 x 2 pixels need 16 bytes, and encodePng checks the exact size before it
  // reads a pixel.
  EXPECT_FALSE(platform::encodePng(Image{2, 2, std::vector<uint8_t>(15)}));
}

}  // namespace
