// UTF-8 as the log, the JSON reader and writer and the WebSocket frames
// check and repair it: one reading of what a well-formed sequence is, so
// that all of them agree on where a bad one ends.
#ifndef APPLEMUSIC_TEXT_UTF8_H_
#define APPLEMUSIC_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The UTF-8 sequence starting at text[i] (REQUIRES: i < text.size()):
// `valid` when it is well formed (no overlong forms, surrogates or code
// points above U+10FFFF), `length` its bytes; otherwise `length` is that of
// the longest start of a sequence found there, at least one byte, so that
// the byte that broke it is read again as the next one.
struct Utf8Sequence {
  size_t length;
  bool valid;
};
Utf8Sequence utf8SequenceAt(std::string_view text, size_t i);

// Whether `text` is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);
// Returns `text` with each bad sequence (as utf8SequenceAt reads them)
// replaced by one U+FFFD, as the Json writer's replacing mode does.
std::string toValidUtf8(std::string_view text);

}  // namespace platform

#endif  // APPLEMUSIC_TEXT_UTF8_H_
