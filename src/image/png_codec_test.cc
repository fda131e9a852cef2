/*
 * Checks the PNG reader and writer against each other and against libpng. Reading is tested with
 * small files packed sample by sample, next to which the expected premultiplied RGBA is computed
 * independently of the decoder. Writing is tested by encoding premultiplied pictures and decoding
 * them again, which must give back identical bytes. Random sequences have fixed seeds, so a
 * failure repeats with the same picture.
 */
#include "image/png_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "image_files.h"

namespace {

using platform::Image;

// Samples per pixel for the non-palette types. A palette type would fall into the default and give
// 4, so makePng sets its single index channel itself before asking here.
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

// One row of the reading test. The two flags default to false so that plain cases need only three
// values. Palette cases get a tRNS table from makePng whatever transparentKey says.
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
      // Larger indices wrap around in uint8_t, in the alpha below too. That does no harm, because
      // the expected pixels are looked up in these same stored entries.
      spec.palette.push_back(png_color{uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5)});
      spec.trns.push_back(uint8_t(255 - i * 23));  // from opaque to nearly clear
    }
  }
  if (c.transparentKey) {
    spec.hasTrnsColor = true;
    spec.trnsColor.gray = spec.trnsColor.red = spec.trnsColor.green = spec.trnsColor.blue = 0;
  }
  expected->assign(size_t(4) * w * h, 0);
  for (int y = 0; y < h; ++y) {
    // Rows are padded to whole bytes: 17 samples of 2 bits are 34 bits, so 5 bytes. They must
    // start as zeros because narrow samples are OR-ed in.
    std::vector<uint8_t> row((size_t(w) * channels * c.bitDepth + 7) / 8, 0);
    for (int x = 0; x < w; ++x) {
      int samples[4];
      for (int s = 0; s < channels; ++s) samples[s] = (x * 7 + y * 13 + s * 29) % (maxSample + 1);
      // Puts the key colour in a whole column so that it is sure to occur. Other pixels can reach
      // it through the formula, as gray does at (0, 0), so the expected alpha below tests the
      // samples and not the column.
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
          // At 2 bits per sample, x = 5 starts at bit 10, which is byte 1 with a shift of 8 - 2 -
          // 2 = 4, so a sample of 3 becomes 0x30.
          row[bit / 8] |= uint8_t(samples[s] << (8 - c.bitDepth - bit % 8));
        }
      }
      // The 8-bit straight RGBA this pixel stands for.
      auto to8 = [&](int v) {
        // The 16-bit branch rounds to the nearest value, as png_set_scale_16 does: 128 gives 0 and
        // 129 gives 1. For narrower depths the division is exact, since 1, 3, 15 and 255 all
        // divide 255.
        return c.bitDepth == 16 ? (v * 255 + 32895) >> 16 : v * 255 / maxSample;
      };
      int rgba[4];
      if (palette) {
        // The sample is an index here, so colour and alpha come from the tables and are not
        // scaled.
        const png_color& e = spec.palette[samples[0]];
        rgba[0] = e.red, rgba[1] = e.green, rgba[2] = e.blue, rgba[3] = spec.trns[samples[0]];
      } else {
        const bool color = c.colorType & PNG_COLOR_MASK_COLOR;
        const bool alpha = c.colorType & PNG_COLOR_MASK_ALPHA;
        // Gray types have one colour sample, which is repeated for red, green and blue.
        for (int k = 0; k < 3; ++k) rgba[k] = to8(samples[color ? k : 0]);
        rgba[3] = alpha ? to8(samples[channels - 1]) : 255;
        bool key = c.transparentKey;
        for (int s = 0; s < channels; ++s) key = key && samples[s] == 0;
        if (key) rgba[3] = 0;
      }
      // Must round exactly as premultiply in the decoder does, since the comparison allows no
      // tolerance. Palette entry 1 has red 37 and alpha 232: (37 * 232 + 127) / 255 = 34. An alpha
      // of 0 clears the colour as well.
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
    // A quarter of the pixels are clear, about three eighths opaque, and the rest take a random
    // alpha, so the branches of the encoder's conversion to straight alpha are all used.
    const int a = int(rng() % 4 == 0 ? 0 : rng() % 2 ? 255 : rng() % 256);
    image.pixels[i + 3] = uint8_t(a);
    // Keeps each colour at or below its alpha, as premultiplied data requires; a larger one would
    // be clamped on writing and come back changed. With alpha 100, a 37 is written as 94 and read
    // back as (94 * 100 + 127) / 255 = 37.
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
  // A 2 x 2 image needs exactly 16 bytes, so 15 must be refused before any row is read.
  EXPECT_FALSE(platform::encodePng(Image{2, 2, std::vector<uint8_t>(15)}));
}

// Pictures of several kinds, premultiplied.
Image pictureOfKind(int kind) {
  std::mt19937 rng(kind);
  Image image{144, 144, std::vector<uint8_t>(144 * 144 * 4)};
  for (int y = 0; y < 144; ++y) {
    for (int x = 0; x < 144; ++x) {
      int r = 0, g = 0, b = 0, a = 255;
      switch (kind) {
        case 0:  // photo-like: gradients under noise
          // The noise runs from -20 to 20, and the clamp keeps the sum within a byte.
          r = std::clamp(x * 255 / 143 + int(rng() % 41) - 20, 0, 255);
          g = std::clamp(y * 255 / 143 + int(rng() % 41) - 20, 0, 255);
          b = std::clamp(128 + int(rng() % 41) - 20, 0, 255);
          break;
        case 1:  // a flat disc on transparency, like an icon
          a = std::hypot(x - 72.0, y - 72.0) < 50 ? 255 : 0;
          r = 230, g = 40, b = 60;
          break;
        case 2:  // hard-edged blocks, like text or a checker
          r = g = b = ((x / 6 + y / 9) % 2) ? 250 : 20;
          break;
        default: {  // a poster of few colours
          static const int levels[8] = {0, 40, 80, 120, 160, 200, 240, 255};
          // Tiles of 18 pixels pick the level, and x * y / 200 bends the pattern. At (20, 20) the
          // index is 1 + 3 + 2 = 6, which gives 200 and the colour (200, 55, 88).
          const int c = levels[(x / 18 + (y / 18) * 3 + x * y / 200) % 8];
          r = c, g = 255 - c, b = c * 3 % 256;
        }
      }
      uint8_t* p = &image.pixels[(size_t(y) * 144 + x) * 4];
      // Alpha is 0 or 255 in these pictures, so this either clears the colour or leaves it
      // unchanged.
      p[0] = uint8_t(r * a / 255), p[1] = uint8_t(g * a / 255), p[2] = uint8_t(b * a / 255);
      p[3] = uint8_t(a);
    }
  }
  return image;
}

TEST(PngCodecTest, FilesAreAboutAsSmallAsLibpngsAtItsDefaults) {
  const char* names[] = {"photo", "icon", "blocks", "poster"};
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(names[kind]);
    const Image image = pictureOfKind(kind);
    std::optional<std::string> ours = platform::encodePng(image);
    ASSERT_TRUE(ours);
    // libpng with zlib's default level and adaptive filters, straight alpha.
    std::vector<uint8_t> straight = image.pixels;
    // Repeats the encoder's rounding and its zeros for clear pixels, so both writers compress the
    // same straight pixels and the sizes can be compared.
    for (size_t i = 0; i < straight.size(); i += 4) {
      const int alpha = straight[i + 3];
      for (int c = 0; c < 3; ++c)
        straight[i + c] = alpha ? uint8_t((straight[i + c] * 255 + alpha / 2) / alpha) : 0;
    }
    const std::string reference = testimg::rgbaPng(straight, 144, 144);
    // Allows 5 % over libpng. Filtered rows take 577 * 144 = 83,088 bytes here, so encodePng also
    // tries libdeflate once its own stream is 33,235 bytes or less, and keeps the smaller.
    EXPECT_LE(double(ours->size()), 1.05 * double(reference.size()))
        << ours->size() << " vs " << reference.size();
    // A small file counts only if it still holds the exact picture.
    std::optional<Image> back = platform::decodePng(*ours);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
  }
}

}  // namespace
