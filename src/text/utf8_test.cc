#include "text/utf8.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf8Test, ValidityAtTheEdgesOfEachForm) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\x7F\xC2\x80\xDF\xBF", true},                  // ends of the 1- and 2-byte forms
      {"\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", true},  // 3-byte form around the surrogates
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},      // U+10000 and U+10FFFF
      {"\xC0\xAF", false},                             // overlong
      {"\xE0\x9F\xBF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},      // lone continuation
      {"\xE2\x82", false},  // ends inside a code point
      {"\xE2\x82\x41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(toValidUtf8(c.bytes) == c.bytes, c.valid);
  }
}

}  // namespace
}  // namespace platform
