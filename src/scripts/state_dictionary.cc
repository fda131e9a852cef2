#include "scripts/state_dictionary.h"

std::map<std::string, std::string> stateDictionaryFromResult(const AppleEventDescriptor& result) {
  std::map<std::string, std::string> state;
  const AppleEventDescriptor* fields = result.descriptorForKeyword(kKeywordUserFields);
  if (!fields) return state;
  // Labels and values alternate; a label that is no text, or empty text,
  // is passed over and the item after it read as a label.
  std::optional<std::string> pendingLabel;
  int64_t count = fields->numberOfItems();
  for (int64_t i = 1; i <= count; ++i) {
    const AppleEventDescriptor* item = fields->descriptorAtIndex(i);
    std::optional<std::string> text = item ? item->stringValue() : std::nullopt;
    if (pendingLabel && !pendingLabel->empty()) {
      if (text) state[*pendingLabel] = std::move(*text);
      pendingLabel.reset();
    } else {
      pendingLabel = std::move(text);
    }
  }
  return state;
}
