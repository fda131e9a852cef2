// A script result written out with its types, for comparing in tests:
// "x" text, long 42, doub 1.5, true, false, missing value, [a, b] a list,
// reco[label, value, ...] a record's user-defined fields, «JPEG FFD8» data.
#ifndef APPLEMUSIC_TESTS_DESCRIPTOR_TEXT_H_
#define APPLEMUSIC_TESTS_DESCRIPTOR_TEXT_H_

#include <optional>
#include <string>

#include "scripts/apple_event_descriptor.h"
#include "scripts/apple_script.h"

// Takes the high byte first, so 0x4A504547 reads "JPEG".
inline std::string typeCodeText(uint32_t type) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((type >> shift) & 0xFF);
  return s;
}

// Lists and records come back here for each item, so nested values print nested. The value that
// goes with a type must be present, as the optionals are taken without a check.
inline std::string descriptorText(const AppleEventDescriptor& d) {
  auto items = [](const AppleEventDescriptor& list) {
    std::string s;
    // Items are numbered from 1, so the loop includes the count itself.
    for (int64_t i = 1; i <= list.numberOfItems(); ++i) {
      if (i > 1) s += ", ";
      s += descriptorText(*list.descriptorAtIndex(i));
    }
    return s;
  };
  switch (d.descriptorType()) {
    case kTypeNull:
      return "null";
    case kTypeUnicodeText: {
      std::string s = "\"";
      const std::string text = *d.stringValue();
      for (char c : text) {
        // Without the escapes, a text holding quotes and commas could read like several list
        // items; a"b is written "a\"b".
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      return s + "\"";
    }
    case kTypeInteger:
      return "long " + *d.stringValue();
    case kTypeReal:
      return "doub " + *d.stringValue();
    case kTypeTrue:
      return "true";
    case kTypeFalse:
      return "false";
    case kTypeMissingValue:
      return "missing value";
    case kTypeList:
      return "[" + items(d) + "]";
    case kTypeRecord:
      return "reco[" + items(*d.descriptorForKeyword(kKeywordUserFields)) + "]";
    default: {
      static const char kHex[] = "0123456789ABCDEF";
      std::string s = "\xC2\xAB" + typeCodeText(d.descriptorType()) + " ";
      // Unsigned, so that a byte such as 0xFF indexes the digits with 15 and 15, not with a
      // negative number.
      for (unsigned char c : d.data()) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
      return s + "\xC2\xBB";
    }
  }
}

inline std::string descriptorText(const std::optional<AppleEventDescriptor>& d) {
  return d ? descriptorText(*d) : "no result";
}

// A script run's outcome in one line: "not loaded", "error N", "result
// <descriptor text>" or "nothing".
inline std::string outcomeText(const std::optional<ScriptRunResult>& run) {
  if (!run) return "not loaded";
  if (run->error) return "error " + std::to_string(run->error->errorNumber().value_or(0));
  return run->result ? "result " + descriptorText(*run->result) : "nothing";
}

#endif  // APPLEMUSIC_TESTS_DESCRIPTOR_TEXT_H_
