// The process's command line: four flag/value pairs in any order.
//
// Parsing is a pure function of argv so that it can be tested without
// starting a process; main.cc only prints the rejection and exits.
#ifndef APPLEMUSIC_HOST_COMMAND_LINE_H_
#define APPLEMUSIC_HOST_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The values the command line gave; each flag that did not occur leaves its
// value at the default (port 0, the texts absent).
struct CommandLine {
  int32_t port = 0;
  std::optional<std::string> pluginUUID;
  std::optional<std::string> registerEvent;
  std::optional<std::string> info;
};

// Exactly one of the two members is set: the accepted values, or the text to
// write to standard error (no newline) before exiting with status 1.
struct CommandLineResult {
  std::optional<CommandLine> commandLine;
  std::optional<std::string> rejection;
};

// Reads argv[1..8] as the pairs "-port", "-pluginUUID", "-registerEvent" and
// "-info" (case-sensitive; a later pair replaces an earlier one with the same
// flag; unknown flags are skipped with their values). An argument that is not
// valid UTF-8 counts as absent. Checks, in this order, the argument count
// (argc must be 9), a port other than 0, a non-empty plugin identifier and a
// non-empty registration event; the first failure is the rejection.
// REQUIRES: argv holds argc non-null C strings.
CommandLineResult parseCommandLine(int argc, const char* const* argv);

// The integer at the start of `text` as NSString's intValue reads it: leading
// white space skipped, an optional sign, decimal digits up to the first other
// character, clamped to the 32-bit range. 0 when no digit follows, and for an
// absent text.
int32_t intValue(const std::optional<std::string>& text);

}  // namespace host

#endif  // APPLEMUSIC_HOST_COMMAND_LINE_H_
