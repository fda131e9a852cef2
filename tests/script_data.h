// Raw data as a script prints it in the result notation: «data TYPE<hex>».
#ifndef APPLEMUSIC_TESTS_SCRIPT_DATA_H_
#define APPLEMUSIC_TESTS_SCRIPT_DATA_H_

#include <string>

inline std::string scriptData(const std::string& type, const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out =
      "\xC2\xAB"
      "data " +
      type;
  out.reserve(out.size() + bytes.size() * 2 + 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "\xC2\xBB";
}

#endif  // APPLEMUSIC_TESTS_SCRIPT_DATA_H_
