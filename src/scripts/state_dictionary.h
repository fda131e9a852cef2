// The state dictionary: the state script's record as label -> text.
#ifndef APPLEMUSIC_SCRIPTS_STATE_DICTIONARY_H_
#define APPLEMUSIC_SCRIPTS_STATE_DICTIONARY_H_

#include <map>
#include <string>

#include "scripts/apple_event_descriptor.h"

// The state dictionary of a state script's result: its user-defined fields
// taken as label, value pairs. A value without text drops its pair; an empty
// or textless label is passed over, so the next item becomes the label; a
// last label without value is dropped; a repeated label keeps its later value.
std::map<std::string, std::string> stateDictionaryFromResult(const AppleEventDescriptor& result);

#endif  // APPLEMUSIC_SCRIPTS_STATE_DICTIONARY_H_
