// The script host's wire format: the requests the plugin writes to the
// host's standard input and the replies it reads from its standard output
// (the host's side is plugin/macos/script_host.js).
//
// A request is one line, its fields separated by tabs:
//     SEQ check [PATH...]   the self-check, then PATH... loaded ahead
//     SEQ run PATH          one run of the script at PATH
// A reply is "%AMH SEQ LENGTH\n", LENGTH bytes of body, then "%END\n": the
// sequence number must be the request's, the length within the cap and the
// marker in its place, all checked before the body is read. The body holds
// one outcome per script run ("L" not loaded, "N" no result, "R" and a
// descriptor, "E" and the error's number and message), the descriptors
// typed as AppleEventDescriptor holds them, within its limits
// (kMaxScriptResultDepth, kMaxScriptResultItems). Stateless; never throws.
#ifndef APPLEMUSIC_SCRIPTS_SCRIPT_HOST_PROTOCOL_H_
#define APPLEMUSIC_SCRIPTS_SCRIPT_HOST_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripts/apple_script.h"

// The most bytes a reply's body may hold: what a run keeps of a script's
// output.
inline constexpr size_t kMaxScriptHostReplyBytes = size_t{64} << 20;

// The request lines; std::nullopt when a path holds a tab or a line break,
// which the line cannot carry.
std::optional<std::string> scriptHostRunRequest(uint64_t seq, const std::string& path);
std::optional<std::string> scriptHostCheckRequest(uint64_t seq,
                                                  const std::vector<std::string>& paths);

// One reply read from the front of `buffered`.
struct ScriptHostFrame {
  enum class Status {
    kIncomplete,  // more bytes are needed
    kComplete,    // `body` is the reply's; `size` bytes of `buffered` were read
    kBad,         // not the reply expected: `why` says what is wrong
  };
  Status status = Status::kIncomplete;
  std::string body;
  size_t size = 0;
  std::string why;
};

ScriptHostFrame readScriptHostFrame(std::string_view buffered, uint64_t seq,
                                    size_t maxBodyBytes = kMaxScriptHostReplyBytes);

// The outcomes a body holds, each as a run gives it (std::nullopt: not
// loaded); std::nullopt when the body cannot be read.
std::optional<std::vector<std::optional<ScriptRunResult>>> decodeScriptHostBody(
    std::string_view body);

// Whether two descriptors hold the same tree: types, text and bytes.
bool sameDescriptor(const AppleEventDescriptor& a, const AppleEventDescriptor& b);

#endif  // APPLEMUSIC_SCRIPTS_SCRIPT_HOST_PROTOCOL_H_
