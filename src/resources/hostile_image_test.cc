// Hostile and unusual image files through the whole key-image path: each
// row must encode or give absent as expected, quickly and without large
// allocations. Every row runs once in this process (so the leak checker
// sees its failure paths) and once in a child process whose peak resident
// memory is measured.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "image_files.h"
#include "resources/key_image.h"

namespace {

struct Row {
  std::string name;
  std::string bytes;
  bool encodes;
};

// Travels through the pipe as raw bytes, so it must hold plain values only, no strings or
// pointers. The defaults describe a child that did not report.
struct Measured {
  int completed = 0;  // 1 when the child reported
  int encoded = 0;
  double milliseconds = 0;
  long peakGrowthKiB = 0;
};

// Returns the number after the field's name, or -1 if the file cannot be opened or has no such
// field. For "VmRSS:   5120 kB" atol skips the blanks and stops after the digits, giving 5120.
long statusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

// Runs the conversion of `path` in a child; the peak resident set is reset
// just before it (clear_refs 5), so the growth is this row's own.
Measured measureInChild(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);  // free heap pages inherited from the parent would hide allocations
    const int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear >= 0) {
      (void)!write(clear, "5", 1);
      close(clear);
    }
    const long before = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const bool encoded = encodedImageFromFile(path).has_value();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // Growth is the peak since the reset minus the resident size just before the conversion: from
    // 8000 KiB with a peak of 9500 KiB it is 1500.
    Measured m{1, encoded, took.count(), statusKiB("VmHWM") - before};
    (void)!write(fds[1], &m, sizeof m);
    // _exit skips the exit handlers and leaves the stdio buffers copied from the parent unflushed;
    // otherwise table lines still waiting there could be printed twice.
    _exit(0);
  }
  // The parent has to close its own write end first. If the child dies without writing, read then
  // sees the end of the pipe instead of waiting forever.
  close(fds[1]);
  Measured m;
  // A failed fork or a short read gives a blank result, so completed stays 0 and the row fails.
  if (pid < 0 || read(fds[0], &m, sizeof m) != sizeof m) m = Measured{};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return m;
}

// The seed fixes the bytes, so a failing row can be repeated exactly.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// A zTXt chunk whose text inflates to `inflated` bytes of zeros.
std::string zTxtBomb(size_t inflated) {
  // A zTXt chunk starts with a keyword, a zero byte and the compression method, where 0 means
  // deflate. The zeros are added as single characters because a string literal would end at the
  // first one.
  std::string data = std::string("Comment") + '\0' + '\0';
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  // The same block of at most 1 MiB of zeros is fed again and again, so building 256 MiB of text
  // takes 256 rounds and never holds it all at once.
  for (size_t left = inflated; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0 && left > 0) {
      const size_t n = std::min(left, zeros.size());
      z.next_in = zeros.data();
      z.avail_in = unsigned(n);
      left -= n;
    }
    // A full output buffer may mean that deflate has more to hand over, so it is called again
    // until it leaves some room. In the last round left is 0 and Z_FINISH closes the stream.
    do {
      z.next_out = out.data();
      z.avail_out = unsigned(out.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return data;
}

// Most damaged rows are made from one good JPEG and one good PNG of 640 x 480. The size setters
// change their argument in place, so each works on a copy and the originals stay usable for later
// rows.
std::vector<Row> makeRows() {
  std::vector<Row> rows;
  const std::vector<uint8_t> photo = testimg::photoRgb(640, 480, 25);
  const std::string jpeg = testimg::rgbJpeg(photo, 640, 480);
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < photo.size(); i += 3) {
    // i moves in steps of 3, so alpha runs 0, 3, 6 up to 252 and then starts again at 0, which
    // gives the PNG real transparency.
    rgba.insert(rgba.end(), {photo[i], photo[i + 1], photo[i + 2], uint8_t(i % 255)});
  }
  const std::string png = testimg::rgbaPng(rgba, 640, 480);

  rows.push_back({"zero-byte file", "", false});
  rows.push_back({"random bytes (64 KiB)", randomBytes(64 << 10, 1), false});
  rows.push_back({"text file", "These are not the pixels you are looking for.\n", false});
  rows.push_back(
      {"JPEG signature, then random bytes", "\xFF\xD8\xFF" + randomBytes(8 << 10, 2), false});
  rows.push_back(
      {"PNG signature, then random bytes", png.substr(0, 8) + randomBytes(8 << 10, 3), false});
  // Damaged JPEGs decode as far as they go, the rest filled in.
  rows.push_back({"truncated JPEG (half)", jpeg.substr(0, jpeg.size() / 2), true});
  rows.push_back({"JPEG cut at 80 %", jpeg.substr(0, jpeg.size() * 8 / 10), true});
  rows.push_back(
      {"JPEG, two stray bytes before a marker", testimg::withStrayBytesBeforeScan(jpeg), true});
  rows.push_back({"JPEG cut before its first scan",
                  jpeg.substr(0, testimg::jpegFirstScanOffset(jpeg)), false});
  rows.push_back({"truncated PNG (half)", png.substr(0, png.size() / 2), false});

  // The header claims 3.6 billion pixels, or 10.8 GB at three bytes each, so the file has to be
  // refused before memory for its pixels is used.
  std::string hugeJpeg = jpeg;
  testimg::setJpegSize(hugeJpeg, 60000, 60000);
  rows.push_back({"JPEG header 60000 x 60000", hugeJpeg, false});
  // 49 million pixels at three bytes each are 147 MB, more than twice the memory limit of the
  // test. The row can pass only if the picture is never held in memory at full size.
  std::string bigJpeg = jpeg;
  testimg::setJpegSize(bigJpeg, 7000, 7000);  // within the limits, data far too short
  rows.push_back({"JPEG header 7000 x 7000, 640 x 480 data", bigJpeg, true});
  std::string hugePng = png;
  testimg::setPngSize(hugePng, 60000, 60000);
  rows.push_back({"PNG header 60000 x 60000", hugePng, false});
  std::string bigPng = png;
  testimg::setPngSize(bigPng, 7000, 7000);
  rows.push_back({"PNG header 7000 x 7000, 640 x 480 data", bigPng.substr(0, 64 << 10), false});
  std::string badCrc = png;
  // The exclusive or with a nonzero value is certain to change the byte.
  badCrc[png.size() / 2] ^= 0x55;
  rows.push_back({"PNG with a corrupted IDAT", badCrc, false});

  // Every coefficient in eleven steps, one band at a time: 2,090 scans.
  rows.push_back({"progressive JPEG, 2,090 scans",
                  testimg::jpegWithScans(testimg::photoRgb(1200, 1200, 0), 1200, 1200,
                                         testimg::bandByBandScans(11, 11, 11)),
                  false});
  // Under the scan limit, but reading every block 169 times over.
  const std::string readBomb = testimg::jpegWithScans(testimg::photoRgb(2000, 2000, 0), 2000, 2000,
                                                      testimg::bandByBandScans(1, 3, 2));
  rows.push_back({"progressive JPEG 2000 x 2000, 442 scans", readBomb, false});
  // Stray bytes and a cut end are forgiven in the ordinary JPEG rows above. Here they must not
  // open a way round the limit on decoding work, so both variants still have to give absent.
  rows.push_back({"the same, two stray bytes before a marker",
                  testimg::withStrayBytesBeforeScan(readBomb), false});
  rows.push_back(
      {"the same, cut before its end marker", readBomb.substr(0, readBomb.size() - 2), false});

  std::vector<uint8_t> cmyk;
  for (size_t i = 0; i < photo.size(); i += 3)
    cmyk.insert(cmyk.end(), {photo[i], photo[i + 1], photo[i + 2], 200});
  rows.push_back({"CMYK JPEG", testimg::cmykJpeg(cmyk, 640, 480, false), true});
  rows.push_back({"YCCK JPEG", testimg::cmykJpeg(cmyk, 640, 480, true), true});
  std::vector<uint8_t> gray(photo.size() / 3);
  // Takes the first of each pixel's three bytes, so the gray picture has the same 640 x 480 size.
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = photo[3 * i];
  rows.push_back(
      {"grayscale JPEG", testimg::turboJpeg(gray, 640, 480, TJPF_GRAY, TJSAMP_GRAY, 90), true});
  rows.push_back({"progressive JPEG 1200 x 1200",
                  testimg::rgbJpeg(testimg::photoRgb(1200, 1200, 25), 1200, 1200, true), true});

  testimg::PngSpec deep;
  deep.width = 300;
  deep.height = 200;
  deep.bitDepth = 16;
  for (int y = 0; y < 200; ++y) {
    // Each pixel takes 8 bytes, four channels of two bytes, so a row has 2400.
    std::vector<uint8_t> row(300 * 8);
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + y);
    deep.rows.push_back(row);
  }
  rows.push_back({"16-bit RGBA PNG", testimg::pngFile(deep), true});
  testimg::PngSpec palette;
  palette.width = 300;
  palette.height = 200;
  palette.colorType = PNG_COLOR_TYPE_PALETTE;
  // All 256 entries are filled, so any byte is a valid index. Entry i also has alpha i, from fully
  // transparent at 0 to opaque at 255.
  for (int i = 0; i < 256; ++i) {
    palette.palette.push_back(png_color{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    palette.trns.push_back(uint8_t(i));
  }
  for (int y = 0; y < 200; ++y) {
    std::vector<uint8_t> row(300);
    // The sum reaches 299 + 199 = 498 and wraps to 242, which is still a valid index.
    for (int x = 0; x < 300; ++x) row[x] = uint8_t(x + y);
    palette.rows.push_back(row);
  }
  rows.push_back({"palette PNG with transparency", testimg::pngFile(palette), true});
  palette.interlaced = true;
  rows.push_back({"interlaced palette PNG", testimg::pngFile(palette), true});
  rows.push_back(
      {"PNG with a zero-length eXIf chunk", testimg::withChunkAfterHeader(png, "eXIf", ""), true});
  // The small chunk would grow to four times the memory limit, so the row passes only if its text
  // is not inflated into memory as a whole. The picture itself is intact and must still encode.
  rows.push_back({"PNG with a zTXt inflating to 256 MiB",
                  testimg::withChunkAfterHeader(png, "zTXt", zTxtBomb(size_t{256} << 20)), true});
  return rows;
}

// Both runs of a row must agree with its expected outcome. Time and memory are judged on the child
// alone: under one second, and under 65,536 KiB of growth.
TEST(HostileImageTest, EachFileEncodesOrGivesAbsentQuicklyAndInLittleMemory) {
  testimg::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<Row> rows = makeRows();
  std::printf("%-42s %9s %8s %10s %12s\n", "file", "size", "outcome", "time (ms)", "peak (KiB)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string path = dir.file("row" + std::to_string(i));
    testimg::writeFile(path, row.bytes);
    EXPECT_EQ(encodedImageFromFile(path).has_value(), row.encodes) << row.name;
    const Measured m = measureInChild(path);
    std::printf("%-42s %9zu %8s %10.1f %12ld\n", row.name.c_str(), row.bytes.size(),
                !m.completed ? "CRASHED"
                : m.encoded  ? "encodes"
                             : "absent",
                m.milliseconds, m.peakGrowthKiB);
    // A child that did not report shows zero time and zero growth, which would pass both limits
    // below, so this check is the one that fails such a row.
    EXPECT_TRUE(m.completed) << row.name;
    EXPECT_EQ(m.encoded != 0, row.encodes) << row.name;
    EXPECT_LT(m.milliseconds, 1000) << row.name;
    EXPECT_LT(m.peakGrowthKiB, 64 * 1024) << row.name;
  }
}

}  // namespace
