// Which script a key press runs.
#ifndef APPLEMUSIC_PLUGIN_KEY_PRESS_H_
#define APPLEMUSIC_PLUGIN_KEY_PRESS_H_

#include <cstdint>

#include "json/json.h"

// "isInMultiAction" of a key event's payload, read as the platform reads a
// boolean: true for true, a non-zero number, or a text that begins (after
// spaces and tabs, a sign and zeros) with a digit 1-9 or a "y"/"t" in
// either case, such as "true", "yes" or "1"; false for anything else,
// absence included.
bool isInMultiActionFromPayload(const platform::Json& payload);

// "userDesiredState" of a key event's payload as an unsigned 32-bit integer
// (numbers wrap modulo 2^32 as the platform's conversion does; fractions are
// cut; true is 1 and false 0, booleans being numbers to the platform); 0
// when absent or of another type.
uint32_t userDesiredStateFromPayload(const platform::Json& payload);

// The relative path of the script a press of a key of kind `action` runs, or
// nullptr when it runs none. Only the fixed table of scripts can come out:
// nothing from the event becomes part of a path.
const char* scriptForKeyPress(const platform::Json& action, const platform::Json& payload,
                              bool isAppleMusicRunning);

#endif  // APPLEMUSIC_PLUGIN_KEY_PRESS_H_
