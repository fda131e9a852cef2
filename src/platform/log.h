// The diagnostic log: one line per call on standard error, written as the
// platform's NSLog writes it: "2026-12-22 03:12:48.123 applemusic-plugin[4242:4242] text".
#ifndef APPLEMUSIC_PLATFORM_LOG_H_
#define APPLEMUSIC_PLATFORM_LOG_H_

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes `text` as one diagnostic line. Bytes that are not UTF-8 become
// U+FFFD and line breaks inside `text` are kept, as NSLog keeps them.
void logLine(std::string_view text);

// Replaces where lines go; tests use it to record them. Passing an empty
// function restores standard error. Not thread-safe: set it before use.
using LogSink = std::function<void(const std::string& line)>;
void setLogSinkForTesting(LogSink sink);

}  // namespace platform

#endif  // APPLEMUSIC_PLATFORM_LOG_H_
