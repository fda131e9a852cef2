// The stamp of a compiled script: which source it was compiled from.
//
// A folder that ships its scripts as sources (Scripts/NAME.applescript) gets
// each compiled on the Mac into Scripts/NAME.scpt. An update brings new
// sources but leaves the compiled files of the old ones, which would go on
// running for good. So the plugin's compile writes, beside the script, the
// hash of the source it read: Scripts/NAME.scpt.source-sha256, 64 hex
// digits and a newline. Every runner judges a compiled script by it before
// it runs or keeps one:
//
// - no stamp: the user's own compiled script (or one the Mac's build made):
//   it runs as it is, whatever lies beside it;
// - a stamp that matches the source's bytes, or a stamp with no source left
//   to compare it with: current, it runs;
// - a stamp that does not match the source (or cannot be read): stale. It is
//   neither run nor kept: both files are removed, so the runner goes on as
//   for a script not compiled yet, and compiles the new source.
//
// The compile hashes the source before it reads it, so a source changed
// during a compile leaves a stamp that no longer matches. Stateless: each
// call reads the files anew; safe from any thread. Never throws.
#ifndef APPLEMUSIC_SCRIPTS_COMPILED_SCRIPT_STAMP_H_
#define APPLEMUSIC_SCRIPTS_COMPILED_SCRIPT_STAMP_H_

#include <optional>
#include <string>

// The suffix that the stamp's name adds to the compiled script's.
inline constexpr const char* kSourceStampSuffix = ".source-sha256";

// "…/Scripts/NAME.scpt" → "…/Scripts/NAME.scpt.source-sha256".
std::string sourceStampPath(const std::string& compiledPath);

// The stamp of the source at `sourcePath` as written beside its compiled
// script; absent when the source cannot be read.
std::optional<std::string> sourceStampOf(const std::string& sourcePath);

// Writes `stamp` as the stamp of the script at `compiledPath`, through a
// temporary file renamed into place, so a reader never sees half a stamp.
// Returns false when it could not be written.
bool writeSourceStamp(const std::string& compiledPath, const std::string& stamp);

enum class CompiledScriptStanding {
  kAbsent,   // nothing at the compiled path (or a stale script just removed)
  kUsersOwn, // no stamp beside it: runs as it is
  kCurrent,  // stamped from the source that lies beside it now
  kStale,    // stamped from another source: removed, with its stamp
};

// Judges the compiled script at `compiledPath` (absolute, ending in .scpt)
// against Scripts/NAME.applescript beside it, and removes it when it is
// stale. After kStale (as after kAbsent) nothing is at the path any more.
CompiledScriptStanding checkCompiledScript(const std::string& compiledPath);

// The line a runner logs when it removed a stale script: names the script
// at `relativePath` ("Scripts/NAME.scpt").
std::string staleCompiledScriptLogLine(const std::string& relativePath);

#endif  // APPLEMUSIC_SCRIPTS_COMPILED_SCRIPT_STAMP_H_
