/*
 * Tests the key image functions end to end: pictures are written to a temporary folder, encoded
 * through encodedImageFromFile, and the resulting URL is taken apart again. pngOfDataUrl undoes
 * the Base64; straightPixelsOf decodes that PNG and divides the alpha back out, so that tests
 * compare plain colours. Between them the tests cover PNG framing, stretching, transparent edges
 * and refused input.
 */
#include "resources/key_image.h"

#include <gtest/gtest.h>

#include "image_files.h"
#include "image/png_codec.h"

namespace {

using platform::Image;

constexpr char kPrefix[] = "data:image/png;base64,";

// The PNG inside an encoded key image, after checking that the Base64 is
// one line of the standard alphabet with correct padding.
std::string pngOfDataUrl(const std::string& url) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(url.rfind(kPrefix, 0), 0u);
  const std::string text = url.substr(sizeof(kPrefix) - 1);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(text.find_first_of("\r\n \t"), std::string::npos);
  const size_t pad = text.find('=');
  EXPECT_TRUE(pad == std::string::npos || pad >= text.size() - 2);
  std::optional<std::string> bytes = testimg::base64Decode(text);
  EXPECT_TRUE(bytes) << "not Base64";
  return bytes.value_or("");
}

// The straight-alpha RGBA of the key image's PNG, read back with libpng.
std::vector<uint8_t> straightPixelsOf(const std::string& url) {
  const std::string png = pngOfDataUrl(url);
  std::optional<Image> image = platform::decodePng(png);
  EXPECT_TRUE(image);
  // ASSERT_TRUE cannot be used in a function that returns a value. The empty result instead fails
  // the callers' size assertion before they index into it.
  if (!image) return {};
  EXPECT_EQ(image->width, kKeyImageSize);
  EXPECT_EQ(image->height, kKeyImageSize);
  std::vector<uint8_t> px = image->pixels;
  // Decoded colours are premultiplied by alpha. Adding half the alpha rounds the division: 64 at
  // alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 yields 0 instead of dividing by zero.
  for (size_t i = 0; i < px.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      px[i + c] = px[i + 3] ? uint8_t((px[i + c] * 255 + px[i + 3] / 2) / px[i + 3]) : 0;
  }
  return px;
}

TEST(KeyImageTest, IsOneLineOfBase64OfACompletePngOf144Square) {
  testimg::TempDir dir;
  std::vector<uint8_t> rgba(64 * 64 * 4, 255);
  testimg::writeFile(dir.file("icon.png"), testimg::rgbaPng(rgba, 64, 64));
  std::optional<std::string> url = encodedImageFromFile(dir.file("icon.png"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->find('\n'), std::string::npos);
  EXPECT_EQ(url->find('\r'), std::string::npos);
  const std::string png = pngOfDataUrl(*url);
  // Signature (8), IHDR chunk (25), an empty IDAT chunk (12) and IEND (12): a complete PNG is
  // longer than this. It also keeps the fixed offsets below inside the string.
  ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
  EXPECT_TRUE(platform::hasPngSignature(png));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(testimg::pngSize(png), std::make_pair(144u, 144u));
  EXPECT_EQ(png.substr(24, 2), std::string("\x08\x06", 2));  // 8-bit RGBA
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  EXPECT_TRUE(platform::decodePng(png));
}

TEST(KeyImageTest, StretchesA300By100PictureOverTheWholeSquare) {
  // Three columns (red, green, blue) over two rows (bright, dark).
  const uint8_t colors[2][3][3] = {{{230, 20, 20}, {20, 230, 20}, {20, 20, 230}},
                                   {{110, 10, 10}, {10, 110, 10}, {10, 10, 110}}};
  std::vector<uint8_t> rgb, rgba;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) {
      // Bands are 50 rows high and 100 columns wide: x = 250, y = 60 picks colors[1][2], the dark
      // blue.
      const uint8_t* c = colors[y / 50][x / 100];
      rgb.insert(rgb.end(), c, c + 3);
      rgba.insert(rgba.end(), {c[0], c[1], c[2], 255});
    }
  }
  testimg::TempDir dir;
  testimg::writeFile(dir.file("wide.png"), testimg::rgbaPng(rgba, 300, 100));
  testimg::writeFile(dir.file("wide.jpg"), testimg::rgbJpeg(rgb, 300, 100, false, TJSAMP_444, 95));
  for (const char* name : {"wide.png", "wide.jpg"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> url = encodedImageFromFile(dir.file(name));
    ASSERT_TRUE(url);
    const std::vector<uint8_t> px = straightPixelsOf(*url);
    ASSERT_EQ(px.size(), size_t(144) * 144 * 4);
    // Every fourth byte from index 3 is an alpha. All must be opaque, since a letterboxed picture
    // would leave clear bands.
    for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255) << "uncovered pixel " << i / 4;
    // Each cell's middle, at the stretched position.
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < 3; ++col) {
        // A cell is 48 x 72 pixels after stretching, so row 1, column 2 is sampled at x = 120, y =
        // 108. The tolerance of 4 leaves room for JPEG loss.
        const uint8_t* p = &px[((row * 72 + 36) * 144 + col * 48 + 24) * 4];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], colors[row][col][k], 4) << row << col << k;
      }
    }
  }
}

TEST(KeyImageTest, TransparentAreasStayTransparentWithoutFringes) {
  // Opaque red on the left; on the right, fully transparent pixels that
  // carry white above and black below. Neither may bleed into the red.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      // The edge at 101 of 200 columns lands at 101 * 144 / 200 = 72.72, inside an output column,
      // so some pixels must come out partly covered. The bounds 65 and 80 below leave room for the
      // resize filter's spread.
      if (x < 101) {
        rgba.insert(rgba.end(), {255, 0, 0, 255});
      } else {
        const uint8_t v = y < 100 ? 255 : 0;
        rgba.insert(rgba.end(), {v, v, v, 0});
      }
    }
  }
  testimg::TempDir dir;
  testimg::writeFile(dir.file("half.png"), testimg::rgbaPng(rgba, 200, 200));
  std::optional<std::string> url = encodedImageFromFile(dir.file("half.png"));
  ASSERT_TRUE(url);
  const std::vector<uint8_t> px = straightPixelsOf(*url);
  ASSERT_EQ(px.size(), size_t(144) * 144 * 4);
  int partial = 0;
  for (int y = 0; y < 144; ++y) {
    for (int x = 0; x < 144; ++x) {
      const uint8_t* p = &px[(size_t(y) * 144 + x) * 4];
      if (x >= 80) {
        ASSERT_EQ(p[3], 0) << x << "," << y;
      }
      if (x <= 65) {
        ASSERT_EQ(p[3], 255) << x << "," << y;
      }
      // straightPixelsOf reports clear pixels as black, which would fail the check for red.
      if (p[3] == 0) continue;
      partial += p[3] < 255;
      ASSERT_EQ(p[0], 255) << x << "," << y;
      ASSERT_EQ(p[1], 0) << x << "," << y;
      ASSERT_EQ(p[2], 0) << x << "," << y;
    }
  }
  EXPECT_GT(partial, 0);  // the edge was looked at
}

TEST(KeyImageTest, AbsentForAnythingThatIsNoPicture) {
  testimg::TempDir dir;
  const std::string jpeg = testimg::rgbJpeg(testimg::photoRgb(320, 240, 20), 320, 240);
  std::string huge = jpeg;
  ASSERT_TRUE(testimg::setJpegSize(huge, 60000, 60000));
  std::string hugePng = testimg::rgbaPng(std::vector<uint8_t>(16 * 16 * 4, 200), 16, 16);
  testimg::setPngSize(hugePng, 60000, 60000);
  testimg::writeFile(dir.file("notes.txt"), "Not a picture at all.\n");
  // Cut before its first scan: no picture data at all.
  testimg::writeFile(dir.file("truncated.jpg"), jpeg.substr(0, testimg::jpegFirstScanOffset(jpeg)));
  testimg::writeFile(dir.file("huge.jpg"), huge);
  testimg::writeFile(dir.file("huge.png"), hugePng);
  testimg::writeFile(dir.file("good.jpg"), jpeg);
  // The intact JPEG must encode first; otherwise the refusals of its altered copies below would
  // prove nothing.
  ASSERT_TRUE(encodedImageFromFile(dir.file("good.jpg")));
  for (const char* name : {"missing.png", "notes.txt", "truncated.jpg", "huge.jpg", "huge.png"}) {
    EXPECT_EQ(encodedImageFromFile(dir.file(name)), std::nullopt) << name;
  }
  EXPECT_EQ(encodedImageFromFile(std::nullopt), std::nullopt);
  EXPECT_EQ(encodedImageFromFile(dir.path()), std::nullopt);
  EXPECT_EQ(encodedKeyImage(nullptr), std::nullopt);
  const Image empty;
  EXPECT_EQ(encodedKeyImage(&empty), std::nullopt);
}

}  // namespace
