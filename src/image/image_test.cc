/*
 * Tests decodeImage on files and on bytes in memory, and resizeImage on its output pixels. Most
 * resize tests build their input as straight or opaque RGBA, and where alpha varies it passes
 * through premultipliedFromStraight, because resizeImage works on premultiplied pixels. The
 * results are then held against exact properties (pure colour, flatness, untouched columns) or
 * against stb_image_resize, which is compiled into this file.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include "image_files.h"
#include "system/file_read.h"

// The reference for the resampler's quality: stb_image_resize in floating
// point, on the same kernels.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace {

using platform::Image;

// A file's pictures as the callers decode them: read whole, then decoded.
std::optional<Image> decodeFile(const std::string& path) {
  // A failed read and undecodable bytes both come back as nullopt, so callers of this helper can't
  // tell them apart.
  std::optional<std::string> bytes = platform::readRegularFile(path, platform::kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  return platform::decodeImage(*bytes);
}

Image premultipliedFromStraight(const std::vector<uint8_t>& rgba, int width, int height) {
  Image image{width, height, rgba};
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      // Adding 127 rounds to the nearest value: 101 at alpha 128 gives (12928 + 127) / 255 = 51,
      // where plain division would give 50. At alpha 255 the colour is unchanged.
      image.pixels[i + c] = uint8_t((rgba[i + c] * rgba[i + 3] + 127) / 255);
    }
  }
  return image;
}

// A 1 x 1 lossless WebP.
constexpr char kWebp[] =
    "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0";

TEST(ImageTest, TellsTheFormatFromTheBytesNotTheName) {
  testimg::TempDir dir;
  const std::vector<uint8_t> rgb = testimg::photoRgb(40, 30, 0);
  std::vector<uint8_t> rgba;
  // Three bytes per pixel become four, with opaque alpha, as rgbaPng takes RGBA.
  for (size_t i = 0; i < rgb.size(); i += 3)
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  testimg::writeFile(dir.file("png.jpg"), testimg::rgbaPng(rgba, 40, 30));
  testimg::writeFile(dir.file("jpeg.png"), testimg::rgbJpeg(rgb, 40, 30));
  for (const char* name : {"png.jpg", "jpeg.png"}) {
    std::optional<Image> image = decodeFile(dir.file(name));
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, 40);
    EXPECT_EQ(image->height, 30);
  }

  // None of these starts with a PNG or JPEG signature, so decodeImage reaches its final nullopt.
  const std::pair<const char*, std::string> others[] = {
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
      {"bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14) + std::string(44, '\0')},
      {"webp", std::string(kWebp, sizeof(kWebp) - 1)},
      {"text", "just some words\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : others) {
    testimg::writeFile(dir.file(name), bytes);
    EXPECT_FALSE(decodeFile(dir.file(name))) << name;
    // Decoding from memory as well shows that the refusal comes from the decoder and not from a
    // failed read.
    EXPECT_FALSE(platform::decodeImage(bytes)) << name;
  }
  EXPECT_FALSE(decodeFile(dir.file("missing.png")));
  EXPECT_FALSE(decodeFile(dir.path()));  // a directory
  EXPECT_FALSE(decodeFile(""));
}

TEST(ImageTest, ResizingKeepsTransparencyAndColourApart) {
  // Opaque red on the left, transparent on the right: with premultiplied
  // filtering every pixel stays pure red with some alpha, never darker.
  struct Case {
    // edge is the number of opaque columns, counted from the left.
    int width, height, edge;
  } cases[] = {{40, 40, 17}, {400, 400, 171}, {300, 100, 101}, {150, 7, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<uint8_t> rgba(size_t(4) * c.width * c.height, 0);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.edge; ++x) {
        uint8_t* px = &rgba[(size_t(y) * c.width + x) * 4];
        // Green and blue stay 0, and pixels right of the edge stay all zero, which is transparent
        // black.
        px[0] = 255, px[3] = 255;
      }
    }
    const Image out =
        platform::resizeImage(premultipliedFromStraight(rgba, c.width, c.height), 144, 144);
    ASSERT_EQ(out.width, 144);
    ASSERT_EQ(out.height, 144);
    ASSERT_EQ(out.pixels.size(), size_t(144) * 144 * 4);
    // The edge in output columns, rounded down: 17 * 144 / 40 = 61. Columns below 57 must then be
    // opaque and those above 65 clear, leaving nine columns for the filter's transition.
    const int edgeOut = c.edge * 144 / c.width;
    bool sawPartial = false;
    for (int y = 0; y < 144; ++y) {
      for (int x = 0; x < 144; ++x) {
        const uint8_t* px = &out.pixels[(size_t(y) * 144 + x) * 4];
        // Premultiplied pure red has red equal to alpha; a smaller red would mean the transparent
        // side had darkened it.
        ASSERT_EQ(px[0], px[3]) << x << "," << y;
        ASSERT_EQ(px[1], 0);
        ASSERT_EQ(px[2], 0);
        if (x < edgeOut - 4) {
          ASSERT_EQ(px[3], 255) << x << "," << y;
        }
        if (x > edgeOut + 4) {
          ASSERT_EQ(px[3], 0) << x << "," << y;
        }
        // Guards against a hard edge, which would pass the checks above without any filtering.
        sawPartial = sawPartial || (px[3] > 0 && px[3] < 255);
      }
    }
    EXPECT_TRUE(sawPartial);
  }
}

TEST(ImageTest, ResizingMatchesStbImageResize) {
  struct Case {
    int inWidth, inHeight, outWidth, outHeight;
  } cases[] = {{375, 375, 144, 144}, {150, 150, 144, 144}, {300, 100, 144, 144},
               {72, 72, 144, 144},   {1000, 37, 144, 144}, {145, 500, 144, 144},
               // Long thin strips, filtered down first or across first.
               {40, 14110, 144, 144}, {14110, 40, 144, 144}, {7, 3000, 144, 144},
               {150, 4000, 144, 144}, {20, 300, 500, 144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inWidth) + "x" + std::to_string(c.inHeight));
    // Noisy colour with varying alpha, premultiplied.
    std::vector<uint8_t> rgb = testimg::photoRgb(c.inWidth, c.inHeight, 60, 9);
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < rgb.size(); i += 3) {
      // Alpha runs from 255 where blue is 0 down to 128 where blue is 255.
      rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], uint8_t(255 - rgb[i + 2] / 2)});
    }
    const Image in = premultipliedFromStraight(rgba, c.inWidth, c.inHeight);
    const Image ours = platform::resizeImage(in, c.outWidth, c.outHeight);
    std::vector<uint8_t> reference(size_t(4) * c.outWidth * c.outHeight);
    // Zero strides mean packed rows, 4 is the channel count and 3 the index of alpha. The linear
    // colour space makes stb filter the bytes as they are, without sRGB conversion.
    ASSERT_TRUE(stbir_resize_uint8_generic(in.pixels.data(), c.inWidth, c.inHeight, 0,
                                           reference.data(), c.outWidth, c.outHeight, 0, 4, 3,
                                           STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                           STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr));
    ASSERT_EQ(ours.pixels.size(), reference.size());
    int worst = 0;
    double total = 0;
    // Each colour is capped at its own pixel's alpha: for i = 6, i - i % 4 + 3 is 7, the alpha of
    // the second pixel.
    for (size_t i = 0; i < reference.size(); ++i) {
      // stb leaves ringing above alpha in place; ours clamps it.
      const int expected =
          (i % 4 == 3) ? reference[i] : std::min(reference[i], reference[i - i % 4 + 3]);
      const int d = std::abs(int(ours.pixels[i]) - expected);
      worst = std::max(worst, d);
      total += d;
    }
    // One step of rounding difference is allowed per value, and the mean bound keeps such steps to
    // fewer than one value in twenty.
    EXPECT_LE(worst, 1);
    EXPECT_LT(total / reference.size(), 0.05);
  }
}

TEST(ImageTest, ResizingLeavesAnAxisThatKeepsItsSizeSharp) {
  // Noisy columns, each one colour from top to bottom: shrinking only the
  // height must give back every column exactly. (stb_image_resize filters
  // such an axis too, blurring it slightly.)
  const std::vector<uint8_t> noise = testimg::photoRgb(144, 1, 90, 4);
  Image in{144, 300, {}};
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 144; ++x)
      in.pixels.insert(in.pixels.end(), {noise[3 * x], noise[3 * x + 1], noise[3 * x + 2], 255});
  }
  const Image ours = platform::resizeImage(in, 144, 144);
  for (int y = 0; y < 144; ++y) {
    // 576 is one row, 144 pixels of 4 bytes. All input rows are equal, so the first stands for
    // whichever rows the filter blended.
    ASSERT_TRUE(
        std::equal(in.pixels.begin(), in.pixels.begin() + 576, ours.pixels.begin() + 576 * y))
        << y;
  }
}

TEST(ImageTest, ResizingAFlatPictureKeepsItFlatToTheEdges) {
  // Enlarged across (37 to 144) and shrunk down (211 to 144), so both directions are covered. No
  // colour exceeds the alpha of 200, so clamping to alpha leaves the values alone. Kernel weights
  // that did not sum to one at the borders would show there as a changed value.
  Image flat{37, 211, {}};
  for (int i = 0; i < 37 * 211; ++i) flat.pixels.insert(flat.pixels.end(), {90, 20, 150, 200});
  const Image out = platform::resizeImage(flat, 144, 144);
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    ASSERT_EQ(std::vector<uint8_t>(out.pixels.begin() + i, out.pixels.begin() + i + 4),
              (std::vector<uint8_t>{90, 20, 150, 200}))
        << i / 4;
  }
}

TEST(ImageTest, ResizingNothingGivesATransparentPicture) {
  const Image out = platform::resizeImage(Image{}, 144, 144);
  EXPECT_EQ(out.width, 144);
  EXPECT_EQ(out.pixels, std::vector<uint8_t>(144 * 144 * 4, 0));
  // A 3 x 3 picture needs 36 bytes; with only 5 the result is still full size, 2 * 2 * 4 = 16 zero
  // bytes.
  EXPECT_EQ(platform::resizeImage(Image{3, 3, std::vector<uint8_t>(5)}, 2, 2).pixels,
            std::vector<uint8_t>(16, 0));
}

}  // namespace
