/*
 * Checks the scaled decoding of progressive JPEGs against TurboJPEG, and the refusal of files with
 * too many scans. The fixture tests write source pictures to a temporary directory, run cjpeg or
 * jpegtran on them, and feed the resulting bytes to reduceProgressiveJpeg, decodeImage and
 * decodeJpegScaled. Where pixels are compared, turboDecode gives the expected ones; the truncated
 * files are checked for size only. The scan bomb test builds its files through testimg instead and
 * needs no fixture.
 */
#include "image/progressive_jpeg.h"

#include <gtest/gtest.h>

#include "image_files.h"
#include "image/image.h"

namespace {

// TurboJPEG's own scaled decode of the whole file, the reference the
// shortcut must match byte for byte.
std::vector<uint8_t> turboDecode(const std::string& jpeg, int denom, int* width, int* height) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                      &sub, &cs);
  *width = (w + denom - 1) / denom;
  *height = (h + denom - 1) / denom;
  std::vector<uint8_t> px(size_t(4) * *width * *height);
  // TurboJPEG takes no scale argument: it picks a scaling factor from the size asked for, which
  // must therefore be rounded up as it rounds itself. 1203 x 907 at 1/8 asks for 151 x 114. A
  // pitch of 0 means rows are packed without padding, and flags of 0 leave its defaults, block
  // smoothing included, in force.
  const int rc = tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                               px.data(), *width, 0, *height, TJPF_RGBA, 0);
  tjDestroy(tj);
  // An empty vector stands for failure, so callers assert that it is not empty before comparing.
  return rc == 0 ? px : std::vector<uint8_t>{};
}

class ProgressiveJpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no command is built on an
    // empty path.
    ASSERT_FALSE(dir_.path().empty());
    // Odd sizes leave partial MCUs at the right and bottom edges.
    writeSource("photo.ppm", testimg::ppm(testimg::photoRgb(1203, 907, 40), 1203, 907));
    // jpegtran transforms existing JPEG coefficients and cannot read the PPM, so it gets a JPEG
    // source of its own.
    writeSource("baseline.jpg", testimg::rgbJpeg(testimg::photoRgb(1203, 907, 40), 1203, 907));
    // Each line names components, a coefficient range, then the previous and the new low bit
    // position. Luma AC is first sent down to bit 2 in two bands, 1-9 and 10-63, then refined over
    // 1-63 to bit 1 and to bit 0. The closing DC refinement follows all the AC scans and carries
    // the lowest DC bit, so a cut that stopped at the last AC scan would change pixels.
    testimg::writeFile(dir_.file("script.txt"),
                       "0,1,2: 0-0, 0, 1;\n"
                       "0: 1-9, 0, 2;\n"
                       "2: 1-63, 0, 1;\n"
                       "1: 1-63, 0, 1;\n"
                       "0: 10-63, 0, 2;\n"
                       "2: 1-63, 1, 0;\n"
                       "1: 1-63, 1, 0;\n"
                       "0: 1-63, 2, 1;\n"
                       "0: 1-63, 1, 0;\n"
                       "0,1,2: 0-0, 1, 0;\n");
    // Component 0 gets a DC scan only, while both chroma components are complete.
    testimg::writeFile(dir_.file("unfinished.txt"),
                       "0,1,2: 0-0, 0, 0;\n"
                       "1: 1-63, 0, 0;\n"
                       "2: 1-63, 0, 0;\n");
  }
  void writeSource(const std::string& name, const std::string& bytes) {
    testimg::writeFile(dir_.file(name), bytes);
  }
  // Runs `command` with {in}, {base}, {out} and {dir} replaced; returns the
  // output file's bytes.
  std::string make(std::string command) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", dir_.file("photo.ppm")},
                              {"{base}", dir_.file("baseline.jpg")},
                              {"{dir}", dir_.path()},
                              {"{out}", dir_.file("out.jpg")}}) {
      // The search restarts at the beginning after each replacement, so a value must not contain
      // its own key or the loop would not end.
      for (size_t at; (at = command.find(key)) != std::string::npos;)
        command.replace(at, key.size(), value);
    }
    // ASSERT macros need a function returning void, so a failed command is recorded here and the
    // test goes on.
    EXPECT_TRUE(testimg::run(command)) << command;
    // Every command writes the same out.jpg, so its bytes are read before the next call replaces
    // them.
    return testimg::readFile(dir_.file("out.jpg"));
  }
  testimg::TempDir dir_;
};

TEST_F(ProgressiveJpegTest, CuttingUnusedScansKeepsEveryPixel) {
  const char* commands[] = {
      "cjpeg -progressive -outfile {out} {in}",              // 4:2:0
      "cjpeg -progressive -sample 1x1 -outfile {out} {in}",  // 4:4:4
      "cjpeg -progressive -sample 2x1 -outfile {out} {in}",  // 4:2:2
      "cjpeg -progressive -grayscale -outfile {out} {in}",
      "cjpeg -progressive -restart 1 -outfile {out} {in}",  // every MCU row
      "cjpeg -progressive -sample 1x1 -restart 3B -outfile {out} {in}",
      "cjpeg -scans {dir}/script.txt -outfile {out} {in}",
      "jpegtran -progressive -outfile {out} {base}",
      "jpegtran -scans {dir}/script.txt -restart 2 -outfile {out} {base}",
      "cjpeg -progressive -quality 98 -sample 1x1 -grayscale -outfile {out} {in}",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string jpeg = make(command);
    ASSERT_FALSE(jpeg.empty());

    // The pixel comparison below could also pass through a normal decode, so the shortcut is first
    // called by itself to show that it applies.
    const platform::ReducedJpeg reduced = platform::reduceProgressiveJpeg(jpeg, 8);
    ASSERT_EQ(reduced.status, platform::ReducedJpeg::kReduced);
    EXPECT_LT(reduced.bytes.size(), jpeg.size() * 6 / 10);

    int width = 0, height = 0;
    const std::vector<uint8_t> expected = turboDecode(jpeg, 8, &width, &height);
    ASSERT_FALSE(expected.empty());
    // At 1/8 the picture is 151 x 114, which still covers 144 x 100. The scaled size is expected
    // back, not the requested one.
    std::optional<platform::Image> image = platform::decodeImage(jpeg, 144, 100);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_TRUE(image->pixels == expected);
    // The same holds against a full decode with block smoothing off too.
    std::optional<platform::Image> unsmoothed =
        platform::decodeJpegScaled(jpeg, 8, platform::JpegOutput::kRgba, width, height,
                                   {.blockSmoothing = false, .stopOnWarning = true});
    // Having a value also shows that the uncut file decodes without warnings, since stopOnWarning
    // refuses any.
    ASSERT_TRUE(unsmoothed);
    EXPECT_TRUE(unsmoothed->pixels == expected);
  }
}

TEST_F(ProgressiveJpegTest, FilesTheShortcutCannotHandleExactlyDecodeNormally) {
  struct Case {
    std::string jpeg;
    int denom;
    const char* why;
  } cases[] = {
      {make("cjpeg -sample 1x1 -scans {dir}/unfinished.txt -outfile {out} {in}"), 8,
       "luma has no AC scans: a full decode smooths its DC terms"},
      {make("cjpeg -progressive -outfile {out} {in}"), 4, "at 1/4 no component has a 1x1 IDCT"},
      {make("cjpeg -outfile {out} {in}"), 8, "baseline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::reduceProgressiveJpeg(c.jpeg, c.denom).status,
              platform::ReducedJpeg::kNotApplicable);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = turboDecode(c.jpeg, c.denom, &width, &height);
    ASSERT_FALSE(expected.empty());
    // Rounding down asks for slightly less than the scaled size, so 1/denom is just large enough:
    // 300 x 226 against 301 x 227 at 1/4, where 1/8 would give only 151 x 114.
    std::optional<platform::Image> image =
        platform::decodeImage(c.jpeg, 1203 / c.denom, 907 / c.denom);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, width);
    EXPECT_TRUE(image->pixels == expected);
  }
}

TEST_F(ProgressiveJpegTest, CutProgressiveFilesDecodeAsFarAsTheyGo) {
  const std::string jpeg = make("cjpeg -progressive -outfile {out} {in}");
  // Cut inside the DC scan, inside a luma AC scan (which the shortcut would
  // drop) and just before EOI: the scans read so far make the picture.
  for (size_t keep : {size_t{2000}, jpeg.size() / 2, jpeg.size() - 2}) {
    SCOPED_TRACE(keep);
    // 1/8 would be 114 rows high, short of 144, so the expected size is that of 1/4: (1203 + 3) /
    // 4 = 301 and (907 + 3) / 4 = 227.
    std::optional<platform::Image> image = platform::decodeImage(jpeg.substr(0, keep), 144, 144);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 301);
    EXPECT_EQ(image->height, 227);
  }
}

TEST(ProgressiveJpegScanBombTest, IsRefusedAtEveryScale) {
  // With three components this size has at most 3 x 50 x 50 = 7,500 blocks. Read 169 times, they
  // make 1,267,500 block reads, below kMinJpegBlockReads (4,194,304), which is why the 442-scan
  // script is accepted for this picture at the end.
  const std::vector<uint8_t> small = testimg::photoRgb(400, 400, 5);
  const std::vector<uint8_t> large = testimg::photoRgb(1200, 1200, 5);
  const std::string bombs[] = {
      // 2,090 scans.
      testimg::jpegWithScans(small, 400, 400, testimg::bandByBandScans(11, 11, 11)),
      // 442 scans reading every block 169 times over.
      testimg::jpegWithScans(large, 1200, 1200, testimg::bandByBandScans(1, 3, 2)),
      // The same, arithmetic-coded.
      testimg::jpegWithScans(large, 1200, 1200, testimg::bandByBandScans(1, 3, 2), true),
  };
  // The first file breaks the scan count limit of 500. The other two stay under it with 442 scans
  // and are refused for their block reads, 169 passes against the 32 allowed.
  for (const std::string& jpeg : bombs) {
    SCOPED_TRACE(jpeg.size());
    ASSERT_FALSE(jpeg.empty());
    // At scales where nothing could be cut, the answer must still be kRefused and not
    // kNotApplicable, so the limits have to be applied whatever the scale.
    for (int denom : {1, 2, 4, 8}) {
      EXPECT_EQ(platform::reduceProgressiveJpeg(jpeg, denom).status,
                platform::ReducedJpeg::kRefused);
    }
    EXPECT_FALSE(platform::decodeImage(jpeg));
    EXPECT_FALSE(platform::decodeImage(jpeg, 144, 144));
    // Damaged bombs decode only with warnings, past what the scan walk
    // reads; the decode itself holds the limits. (The cut keeps every scan
    // but loses the end marker.)
    for (const std::string& damaged :
         {testimg::withStrayBytesBeforeScan(jpeg), jpeg.substr(0, jpeg.size() - 2)}) {
      EXPECT_FALSE(platform::decodeImage(damaged));
      EXPECT_FALSE(platform::decodeImage(damaged, 144, 144));
    }
  }
  // The same 442 scans over a small picture cost little and are kept.
  EXPECT_TRUE(platform::decodeImage(
      testimg::jpegWithScans(small, 400, 400, testimg::bandByBandScans(1, 3, 2)), 144, 144));
  // An arithmetic-coded progressive file within the limits decodes, uncut.
  const std::string arithmetic = testimg::jpegWithScans(large, 1200, 1200, {}, true);
  // 1/8 is the scale at which Huffman-coded files get cut, so it is the arithmetic coding that
  // rules the shortcut out here.
  EXPECT_EQ(platform::reduceProgressiveJpeg(arithmetic, 8).status,
            platform::ReducedJpeg::kNotApplicable);
  EXPECT_TRUE(platform::decodeImage(arithmetic, 144, 144));
}

}  // namespace
