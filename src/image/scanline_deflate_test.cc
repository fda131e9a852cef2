/*
 * Feeds byte sequences to the encoder and compares what zlib's decoder makes of the result with
 * the input, so the two share no code that could hide a common mistake. One test uses hand-picked
 * shapes, one uses 300 random mixtures, and the last checks output sizes rather than content. The
 * generators have fixed seeds, so a failing round number can be reproduced.
 */
#include "image/scanline_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// zlib's own decoder checks the stream: codes, block structure, Adler-32.
std::vector<uint8_t> inflateAll(const std::string& stream, size_t expectedSize) {
  // One spare byte lets a stream that decodes one byte too long show up as a size mismatch, and
  // keeps the buffer non-empty for empty input.
  std::vector<uint8_t> out(expectedSize + 1);
  uLongf length = out.size();
  const int rc =
      uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(stream.data()), stream.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(rc == Z_OK ? length : 0);
  return out;
}

TEST(ScanlineDeflateTest, RoundTripsThroughZlib) {
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {42}});
  // All literals: matching starts at index 4, where fewer than four bytes are left.
  cases.push_back({"five bytes", {1, 1, 1, 1, 1}});
  std::vector<uint8_t> zeros(300000, 0);  // runs of 258 over three blocks
  cases.push_back({"zeros", zeros});
  // Two blocks, 131072 and 68928 bytes; stored, they split again at 65535.
  std::vector<uint8_t> random(200000);
  for (uint8_t& b : random) b = uint8_t(rng());
  cases.push_back({"random", random});
  std::vector<uint8_t> pixels;  // a repeating pixel with noise and runs between
  for (int i = 0; i < 70000; ++i) {
    const int kind = (i / 500) % 3;
    pixels.push_back(kind == 0 ? uint8_t(rng() % 7) : kind == 1 ? uint8_t(i % 4 * 60) : 0);
  }
  cases.push_back({"mixed", pixels});
  std::vector<uint8_t> skewed;  // deep Huffman trees: frequencies 1, 2, 4, ... 2^20
  for (int symbol = 0; symbol <= 20; ++symbol) {
    // Two byte values share each count above 1: symbol 20 gives 240 and 245, 2^19 times each.
    for (int k = 0; k < (1 << symbol); ++k) skewed.push_back(uint8_t(symbol * 12 + (k & 1) * 5));
  }
  // Unshuffled, the alternating values would repeat at distance 4 and become matches instead of
  // literals.
  std::shuffle(skewed.begin(), skewed.end(), rng);
  cases.push_back({"skewed", skewed});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "prefix";  // appended to what is there
    platform::appendZlibStream(c.data.data(), c.data.size(), &stream);
    ASSERT_EQ(stream.substr(0, 6), "prefix");
    EXPECT_EQ(inflateAll(stream.substr(6), c.data.size()), c.data);
  }
}

TEST(ScanlineDeflateTest, RoundTripsRandomMixturesOfRunsRepeatsAndNoise) {
  std::mt19937 rng(13);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data;
    const size_t size = rng() % 5000;
    while (data.size() < size) {
      const size_t n = 1 + rng() % 300;
      switch (rng() % 4) {
        case 0:  // a run
          data.insert(data.end(), n, uint8_t(rng()));
          break;
        case 1:  // a repeated pixel
          for (size_t i = 0; i < n; ++i)
            data.push_back(data.size() >= 4 ? data[data.size() - 4] : 7);
          break;
        case 2:  // noise from a few values
          for (size_t i = 0; i < n; ++i) data.push_back(uint8_t(rng() % 3));
          break;
        default:
          for (size_t i = 0; i < n; ++i) data.push_back(uint8_t(rng()));
      }
    }
    std::string stream;
    platform::appendZlibStream(data.data(), data.size(), &stream);
    ASSERT_EQ(inflateAll(stream, data.size()), data) << "round " << round;
  }
}

TEST(ScanlineDeflateTest, StoresWhatItCannotCompressAndShrinksRuns) {
  std::mt19937 rng(12);
  std::vector<uint8_t> random(100000);
  for (uint8_t& b : random) b = uint8_t(rng());
  std::string stream;
  platform::appendZlibStream(random.data(), random.size(), &stream);
  // Two stored pieces cost 10 bytes, the zlib header and checksum 6: 16 in all.
  EXPECT_LE(stream.size(), random.size() + 20);  // stored blocks: 5 bytes per 64 KiB

  std::vector<uint8_t> zeros(100000, 0);
  stream.clear();
  platform::appendZlibStream(zeros.data(), zeros.size(), &stream);
  // Four literals, then 388 matches, nearly all of them 258 long at about two bits each: roughly
  // 100 bytes plus the code tables.
  EXPECT_LT(stream.size(), 200u);
}

}  // namespace
