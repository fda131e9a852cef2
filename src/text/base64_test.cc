/*
 * Checks the encoder against fixed pairs and against a slower encoder built another way, then
 * feeds its output to the decoder in both alphabets. The random bytes come from fixed seeds, so a
 * failure repeats on the next run. Lengths on and beside multiples of three bring out each padding
 * case.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/base64.h"

namespace {

TEST(Base64Test, EncodesTheRfc4648Vectors) {
  // The zero bytes need their explicit length, as a plain literal would end at the first.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::base64Encode(in), out) << in;
}

// A bit-at-a-time reference to check the table-driven encoder on every byte
// value and every tail length.
std::string referenceBase64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // Left-over bits are padded with zeros on the right: "f" (0x66) gives 25, "Z", and its last two
  // bits, shifted up by 4, give 32, "g".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64Test, MatchesABitwiseEncoderOnRandomBytes) {
  std::mt19937 rng(7);
  for (size_t len : {1, 2, 3, 4, 5, 255, 256, 257, 10000}) {
    std::string in(len, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    EXPECT_EQ(platform::base64Encode(in), referenceBase64(in)) << len;
  }
}

TEST(Base64Test, DecodesWhatItEncodesInEitherAlphabet) {
  std::mt19937 rng(11);
  for (size_t len : {0, 1, 2, 3, 4, 255, 256, 257}) {
    std::string in(len, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    std::string encoded = platform::base64Encode(in);
    EXPECT_EQ(platform::base64Decode(encoded, len), in) << len;
    for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(platform::base64Decode(encoded, len), in) << len;
    // A limit one byte too small must be refused; length 0 has no smaller limit to try.
    if (len > 0) {
      EXPECT_FALSE(platform::base64Decode(encoded, len - 1)) << len;
    }
  }
  EXPECT_EQ(platform::base64Decode("aGk\n", 10), "hi");  // unpadded, a line break
  // In the last of these the bad character follows two complete groups, so output already decoded
  // must be dropped.
  for (const char* bad : {"a", "aGk*", "aGVsbG8h!"}) {
    EXPECT_FALSE(platform::base64Decode(bad, 100)) << bad;
  }
}

}  // namespace
