/*
 * Checks decodeJpeg and its choice of scale against JPEGs built in memory by the testimg helpers.
 * The decoding tests start from pixels with computable colours, encode them, and compare sampled
 * colours of the result within a tolerance, because JPEG is lossy. For refusals and damage the
 * encoded bytes are altered afterwards, by a forged size, stray or overwritten bytes, or a cut.
 * Damaged files are measured against the decode of the intact file, which can be exact since both
 * went through the same decoder.
 */
#include "image/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "image_files.h"

namespace {

// Sides round up when scaled, and both must reach the minimum: 1144 / 8 is 143, one short of 144,
// so that case stops at 4, and 286 / 2 = 143 forces the full size. In the 300 x 100 case the
// height is already below 144, so it must stay whole.
TEST(JpegDecoderTest, ScalesAsFarAsTheTargetAllows) {
  struct Case {
    int width, height, minWidth, minHeight, denom;
  } cases[] = {
      {3000, 3000, 144, 144, 8}, {1200, 1200, 144, 144, 8}, {1152, 1152, 144, 144, 8},
      {1151, 1151, 144, 144, 8},  // ceil(1151 / 8) = 144
      {1144, 2000, 144, 144, 4}, {600, 600, 144, 144, 4},   {300, 300, 144, 144, 2},
      {286, 5000, 144, 144, 1},  {300, 100, 144, 144, 1},   {100, 100, 144, 144, 1},
      {3000, 3000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::jpegScaleDenominator(c.width, c.height, c.minWidth, c.minHeight), c.denom)
        << c.width << "x" << c.height;
  }
}

TEST(JpegDecoderTest, DecodesBaselineAndProgressiveAtTheChosenScale) {
  const std::vector<uint8_t> rgb = testimg::photoRgb(2000, 1203, 10);
  for (bool progressive : {false, true}) {
    const std::string jpeg = testimg::rgbJpeg(rgb, 2000, 1203, progressive);
    // Both sides allow the full factor of 8: 2000 / 8 = 250, and 1203 / 8 = 150.4 becomes 151.
    std::optional<platform::Image> image = platform::decodeJpeg(jpeg, 144, 144);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 250);
    EXPECT_EQ(image->height, 151);  // rounded up
    ASSERT_EQ(image->pixels.size(), size_t(250) * 151 * 4);
    // The gradient runs from black at the top left towards red at the right.
    const uint8_t* topLeft = &image->pixels[0];
    // Pixel 249 is the last one of the first row, at 4 bytes per pixel.
    const uint8_t* topRight = &image->pixels[249 * 4];
    EXPECT_LT(topLeft[0], 30);
    EXPECT_GT(topRight[0], 225);
    EXPECT_EQ(topRight[3], 255);
  }
}

// Adobe-style inverted CMYK for an RGB colour, as libjpeg-turbo's tools
// convert it.
std::vector<uint8_t> invertedCmyk(int r, int g, int b) {
  // Works out ink amounts from 0 to 1, moves the share common to all three into black, then stores
  // 255 minus the ink, so 255 means no ink. For (200, 30, 40) black is 55 / 255 and the result is
  // {255, 38, 51, 200}; multiplying back, 38 * 200 / 255 gives about 30, the green that went in.
  double c = 1 - r / 255.0, m = 1 - g / 255.0, y = 1 - b / 255.0;
  const double k = std::min({c, m, y});
  // Pure black has k = 1, which would divide by zero here; its c, m and y stay at 1 and are stored
  // as 0.
  if (k < 1) c = (c - k) / (1 - k), m = (m - k) / (1 - k), y = (y - k) / (1 - k);
  return {uint8_t(255 - c * 255 + 0.5), uint8_t(255 - m * 255 + 0.5), uint8_t(255 - y * 255 + 0.5),
          uint8_t(255 - k * 255 + 0.5)};
}

TEST(JpegDecoderTest, ConvertsGrayscaleCmykAndYcckToRgb) {
  const int colors[4][3] = {{200, 30, 40}, {20, 180, 90}, {250, 250, 250}, {60, 60, 160}};
  // Four 16 x 16 patches side by side.
  std::vector<uint8_t> cmyk, gray;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 64; ++x) {
      const int* c = colors[x / 16];
      const std::vector<uint8_t> px = invertedCmyk(c[0], c[1], c[2]);
      cmyk.insert(cmyk.end(), px.begin(), px.end());
      // A ramp in steps of 4 that ends at 63 * 4 = 252, so it fits a byte.
      gray.push_back(uint8_t(x * 4));
    }
  }
  for (bool ycck : {false, true}) {
    SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
    std::optional<platform::Image> image =
        platform::decodeJpeg(testimg::cmykJpeg(cmyk, 64, 16, ycck), 0, 0);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 64);
    for (int patch = 0; patch < 4; ++patch) {
      // Samples row 8 and the ninth column of the patch, well inside it, because lossy coding can
      // mix neighbouring colours near the borders.
      const uint8_t* px = &image->pixels[(8 * 64 + patch * 16 + 8) * 4];
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], colors[patch][k], 6) << patch << "/" << k;
      EXPECT_EQ(px[3], 255);
    }
  }
  std::optional<platform::Image> image =
      platform::decodeJpeg(testimg::turboJpeg(gray, 64, 16, TJPF_GRAY, TJSAMP_GRAY, 95), 0, 0);
  ASSERT_TRUE(image);
  // Column 40 of the ramp was written as 40 * 4 = 160. Equal red, green and blue show that the
  // single gray channel was copied to all three.
  const uint8_t* px = &image->pixels[(8 * 64 + 40) * 4];
  EXPECT_NEAR(px[0], 160, 4);
  EXPECT_EQ(px[0], px[1]);
  EXPECT_EQ(px[0], px[2]);
  EXPECT_EQ(px[3], 255);
}

TEST(JpegDecoderTest, RefusesOversizedHeaders) {
  const std::string jpeg = testimg::rgbJpeg(testimg::photoRgb(64, 64, 20), 64, 64);
  // The unaltered file must decode, otherwise the refusals below would prove nothing about the
  // size.
  ASSERT_TRUE(platform::decodeJpeg(jpeg, 0, 0));
  struct Case {
    int width, height;
  } sizes[] = {{60000, 60000}, {20001, 16}, {16, 20001}, {8000, 6251}};  // the last: 50,008,000 px
  for (const Case& c : sizes) {
    std::string forged = jpeg;
    ASSERT_TRUE(testimg::setJpegSize(forged, uint16_t(c.width), uint16_t(c.height)));
    // With a minimum of 144 the last size could be scaled to 1000 x 782, so a refusal here shows
    // that the limits apply to the size in the header and not to the scaled output.
    EXPECT_FALSE(platform::decodeJpeg(forged, 144, 144)) << c.width << "x" << c.height;
    EXPECT_FALSE(platform::decodeJpeg(forged, 0, 0)) << c.width << "x" << c.height;
    // Damaged as well: the limits still hold.
    EXPECT_FALSE(platform::decodeJpeg(testimg::withStrayBytesBeforeScan(forged), 0, 0));
    EXPECT_FALSE(platform::decodeJpeg(forged.substr(0, forged.size() * 8 / 10), 0, 0));
  }
}

// Rows of `image` from `fromRow` on that differ from `reference` by more
// than `tolerance` in some component.
int rowsDiffering(const platform::Image& image, const platform::Image& reference, int fromRow,
                  int toRow, int tolerance) {
  // Counts a row once however many of its components differ, alpha included. toRow is exclusive,
  // and both images must have the same width and at least toRow rows.
  int rows = 0;
  for (int y = fromRow; y < toRow; ++y) {
    bool differs = false;
    for (int i = y * image.width * 4; i < (y + 1) * image.width * 4; ++i)
      differs |= std::abs(image.pixels[i] - reference.pixels[i]) > tolerance;
    rows += differs;
  }
  return rows;
}

TEST(JpegDecoderTest, DamagedFilesDecodeAsFarAsTheyGo) {
  // Top half a gradient, bottom half a flat dark red, so the fill colour of
  // a missing part (mid grey) shows.
  std::vector<uint8_t> rgb = testimg::photoRgb(256, 256, 0);
  // Half of 256 * 256 * 3 bytes is the start of row 128 and a multiple of 3, so the steps of 3
  // stay on red components.
  for (size_t i = rgb.size() / 2; i < rgb.size(); i += 3) rgb[i] = 120, rgb[i + 1] = rgb[i + 2] = 0;
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const std::string jpeg = testimg::rgbJpeg(rgb, 256, 256, progressive, TJSAMP_444);
    const std::optional<platform::Image> intact = platform::decodeJpeg(jpeg, 0, 0);
    ASSERT_TRUE(intact);
    const size_t scan = testimg::jpegFirstScanOffset(jpeg);
    ASSERT_NE(scan, std::string::npos);
    // Steps over the two marker bytes and then the big-endian length, which counts its own two
    // bytes: a length of 12 puts the coded data 14 bytes after the marker's start. Cutting here
    // leaves complete headers and no coded data.
    const size_t scanData =
        scan + 2 + (size_t(uint8_t(jpeg[scan + 2])) << 8 | uint8_t(jpeg[scan + 3]));
    std::string stuffedAtEnd = jpeg;
    stuffedAtEnd.insert(jpeg.size() - 2, "\x12\x34");  // before EOI
    std::string corrupt = jpeg;
    // Overwrites in place, so the file keeps its length and the bytes after the damage keep their
    // positions.
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 40; ++i) corrupt[i] = char(0xA5);

    struct Case {
      const char* name;
      std::string bytes;
      bool decodes;
      // Read only when decodes is true. Where it is false for a file that decodes, the loop checks
      // just the dimensions.
      bool sameAsIntact;
    } cases[] = {
        {"two stray bytes before the first scan", testimg::withStrayBytesBeforeScan(jpeg), true,
         true},
        {"two stray bytes before EOI", stuffedAtEnd, true, true},
        {"cut at 80 %", jpeg.substr(0, jpeg.size() * 8 / 10), true, false},
        {"cut at half", jpeg.substr(0, jpeg.size() / 2), true, false},
        {"40 corrupt bytes in the middle", corrupt, true, false},
        {"cut after the first scan's header", jpeg.substr(0, scanData), false, false},
        {"cut inside the headers", jpeg.substr(0, scan / 2), false, false},
        {"cut after the signature", jpeg.substr(0, 3), false, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::optional<platform::Image> image = platform::decodeJpeg(c.bytes, 0, 0);
      ASSERT_EQ(image.has_value(), c.decodes);
      // A refusal that was expected has no image to inspect.
      if (!image) continue;
      ASSERT_EQ(image->width, 256);
      ASSERT_EQ(image->height, 256);
      if (c.sameAsIntact) {
        EXPECT_TRUE(image->pixels == intact->pixels);
      }
    }
    // Baseline data runs from top to bottom, so a cut costs the lower rows. A progressive file
    // spreads the whole picture over several scans, and a cut there can alter rows anywhere.
    if (!progressive) {
      // A baseline file cut at 80 % keeps its top rows exactly and fills
      // the rows it lost with grey.
      const std::optional<platform::Image> cut =
          platform::decodeJpeg(jpeg.substr(0, jpeg.size() * 8 / 10), 0, 0);
      ASSERT_TRUE(cut);
      EXPECT_EQ(rowsDiffering(*cut, *intact, 0, 96, 0), 0);
      // The middle of the last row. Intact it would be dark red with green near 0, so a green near
      // 128 can only be the fill.
      const uint8_t* bottom = &cut->pixels[(255 * 256 + 128) * 4];
      EXPECT_NEAR(bottom[0], 128, 2);
      EXPECT_NEAR(bottom[1], 128, 2);
      EXPECT_EQ(bottom[3], 255);
    }
  }
}

}  // namespace
