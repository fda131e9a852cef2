// Feeds arbitrary bytes, as a script's standard output, to parseScriptResult
// and walks the result the way its users do: type, text, raw data, record
// fields and list items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "scripts/apple_event_descriptor.h"

namespace {

// Descriptors of the result, counted. Aborts on a walk that could never
// happen with a sound result: missing items, items beyond the count, a
// record without its field list or nesting past the limit.
size_t walk(const AppleEventDescriptor& d, int depth) {
  // Each record adds one level, its field list, to its nesting.
  if (depth > 2 * kMaxScriptResultDepth + 1) std::abort();
  size_t seen = 1;
  std::optional<std::string> text = d.stringValue();
  if (text && text->size() > (size_t{1} << 30)) std::abort();
  (void)d.data().size();
  const AppleEventDescriptor* fields = d.descriptorForKeyword(kKeywordUserFields);
  if ((fields != nullptr) != (d.descriptorType() == kTypeRecord)) std::abort();
  if (fields) {
    if (fields->descriptorType() != kTypeList || fields->numberOfItems() % 2 != 0) std::abort();
    seen += walk(*fields, depth + 1);
  }
  int64_t count = d.numberOfItems();
  for (int64_t i = 1; i <= count; ++i) {
    const AppleEventDescriptor* item = d.descriptorAtIndex(i);
    if (!item) std::abort();
    seen += walk(*item, depth + 1);
  }
  if (d.descriptorAtIndex(0) || d.descriptorAtIndex(count + 1)) std::abort();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  std::optional<AppleEventDescriptor> result = parseScriptResult(output);
  if (output.empty() != !result.has_value()) std::abort();
  if (!result) return 0;
  // Text that does not begin (after white space) with a quote is the
  // output itself, unchanged.
  size_t first = output.find_first_not_of(" \t\r\n");
  if (result->descriptorType() == kTypeUnicodeText &&
      (first == std::string_view::npos || output[first] != '"') &&
      result->stringValue() != std::string(output)) {
    std::abort();
  }
  // Labels and values, plus one field list per record, plus the result.
  if (walk(*result, 0) > 2 * static_cast<size_t>(kMaxScriptResultItems) + 1) std::abort();
  return 0;
}
