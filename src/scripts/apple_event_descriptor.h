// AppleEventDescriptor: a script's result, and its parser.
//
// A result is a typed value: a record ('reco') whose user-defined fields
// ('usrf') are a list of label, value, label, value...; a list ('list'); text
// ('utxt'); an integer ('long'); a real ('doub'); a boolean ('true'/'fals');
// missing value ('msng'); or raw data of a four-letter type ('JPEG', ...).
#ifndef APPLEMUSIC_SCRIPTS_APPLE_EVENT_DESCRIPTOR_H_
#define APPLEMUSIC_SCRIPTS_APPLE_EVENT_DESCRIPTOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The 32-bit code of a four-character type such as 'JPEG'.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr uint32_t kTypeNull = fourCharCode("null");
constexpr uint32_t kTypeRecord = fourCharCode("reco");
constexpr uint32_t kTypeList = fourCharCode("list");
constexpr uint32_t kTypeUnicodeText = fourCharCode("utxt");
constexpr uint32_t kTypeInteger = fourCharCode("long");
constexpr uint32_t kTypeReal = fourCharCode("doub");
constexpr uint32_t kTypeTrue = fourCharCode("true");
constexpr uint32_t kTypeFalse = fourCharCode("fals");
constexpr uint32_t kTypeMissingValue = fourCharCode("msng");
constexpr uint32_t kTypeJPEG = fourCharCode("JPEG");
constexpr uint32_t kTypePNG = fourCharCode("PNGf");
constexpr uint32_t kKeywordUserFields = fourCharCode("usrf");

class AppleEventDescriptor {
 public:
  AppleEventDescriptor() = default;  // the 'null' descriptor

  static AppleEventDescriptor text(std::string s);
  static AppleEventDescriptor integer(int64_t v);
  static AppleEventDescriptor real(double v, std::string decimalText);
  static AppleEventDescriptor boolean(bool v);
  static AppleEventDescriptor missingValue();
  static AppleEventDescriptor list(std::vector<AppleEventDescriptor> items);
  // A record whose user-defined fields are `labelsAndValues` in order.
  static AppleEventDescriptor record(std::vector<AppleEventDescriptor> labelsAndValues);
  static AppleEventDescriptor data(uint32_t type, std::string bytes);

  uint32_t descriptorType() const { return type_; }
  // For kKeywordUserFields: the record's list of user-defined fields, or
  // nullptr when this is not a record. Any other keyword gives nullptr.
  const AppleEventDescriptor* descriptorForKeyword(uint32_t keyword) const;
  // Number of items of a list (or record field list); 0 for other types.
  int64_t numberOfItems() const;
  // The item at 1-based `index`, or nullptr when out of range.
  const AppleEventDescriptor* descriptorAtIndex(int64_t index) const;
  // The text of text, numbers ("42", "1.5") and booleans ("true", "false");
  // absent for lists, records, data and missing value.
  std::optional<std::string> stringValue() const;
  // The raw bytes of a data descriptor; empty for other types.
  const std::string& data() const { return bytes_; }

 private:
  uint32_t type_ = kTypeNull;
  std::string bytes_;  // text, decimal text of a number, or raw data
  std::vector<AppleEventDescriptor> items_;  // list items, or the record's usrf list (one item)
};

// Deepest nesting of lists and records that parseScriptResult reads as
// notation; deeper output is text, so that no walk over a result can recurse
// deep enough to overflow the stack.
constexpr int kMaxScriptResultDepth = 511;
// Most items (labels included) that all lists and records of one result may
// hold together; more is text. Each item costs far more memory than the few
// bytes it takes in the output, so this bounds a result's memory.
constexpr int64_t kMaxScriptResultItems = int64_t{1} << 18;

// Reads a script's standard output, one trailing newline already removed, in
// the notation the platform's script runner prints a result in source form.
// Empty output gives std::nullopt (no result); output that is not in the
// notation gives a text ('utxt') result holding the output unchanged.
// Linear in the output's length.
std::optional<AppleEventDescriptor> parseScriptResult(std::string_view output);

#endif  // APPLEMUSIC_SCRIPTS_APPLE_EVENT_DESCRIPTOR_H_
