// The diagnostic log: one line per call on standard error, written as the
// platform's NSLog writes it: "2026-12-22 03:12:48.123 applemusic-plugin[4242:4242] text".
#ifndef APPLEMUSIC_SYSTEM_LOG_H_
#define APPLEMUSIC_SYSTEM_LOG_H_

#include <string>
#include <string_view>

namespace platform {

// Writes `text` as one diagnostic line. Bytes that are not UTF-8 become
// U+FFFD and line breaks inside `text` are kept, as NSLog keeps them.
void logLine(std::string_view text);

}  // namespace platform

#endif  // APPLEMUSIC_SYSTEM_LOG_H_
