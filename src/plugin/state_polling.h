// Reading the player's state from the state script's result.
#ifndef APPLEMUSIC_PLUGIN_STATE_POLLING_H_
#define APPLEMUSIC_PLUGIN_STATE_POLLING_H_

#include <map>
#include <string>

#include "scripts/apple_event_descriptor.h"

// The state dictionary of a state script's result: its user-defined fields
// taken as label, value pairs. A value without text drops its pair; an empty
// or textless label is passed over, so the next item becomes the label; a
// last label without value is dropped; a repeated label keeps its later value.
std::map<std::string, std::string> stateDictionaryFromResult(const AppleEventDescriptor& result);

#endif  // APPLEMUSIC_PLUGIN_STATE_POLLING_H_
