/*
 * Turns a script file into a child process run, and the way that process ended into a result or an
 * error dictionary. The two loaders store an absolute path once the file passes their check.
 * Executing derives the command line, working directory and name from that path and the settings,
 * runs the process, and hands the finished run to scriptRunOutcome, which alone decides between
 * result and error. That function starts nothing itself, so a caller that ran the process in its
 * own steps can pass its run there too.
 */
#include "scripts/apple_script.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "system/process.h"
#include "scripts/script_run_settings.h"
#include "text/utf8.h"

namespace {

// The platform's number for "out of memory": the script printed more than
// a run keeps.
constexpr int kOutputTooLargeErrorNumber = -108;
// A script that cannot be started gets the numbers a shell gives a command
// that is missing (127) or cannot be executed (126).
constexpr int kNotFoundErrorNumber = 127;
constexpr int kNotExecutableErrorNumber = 126;

std::string fileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Whole seconds are shown as seconds and the rest as milliseconds, so nothing is rounded: 30000 ms
// gives "30 s", 1500 ms gives "1500 ms".
std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Uses the largest unit that divides the size exactly: 65536 gives "64 KiB", while 1536 stays
// "1536 bytes".
std::string formatSize(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The last line of `text` that holds more than white space, without its
// trailing white space; empty when there is none.
std::string_view lastNonEmptyLine(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  // Must come before the search below: with `end` at 0, `end - 1` would wrap round to the largest
  // size_t.
  if (end == 0) return {};
  // For "a\nb \n" the trimming leaves `end` at 3, the search finds the line break at 1, and the
  // result is "b". The view points into `text`, so it lives no longer than that.
  size_t begin = text.rfind('\n', end - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  return text.substr(begin, end - begin);
}

// The integer in the parentheses that end `line`, as in
// "GetState.scpt: execution error: ... (-1728)".
std::optional<int64_t> trailingErrorNumber(std::string_view line) {
  if (line.size() < 3 || line.back() != ')') return std::nullopt;
  // The last opening parenthesis counts, so earlier ones in the message do no harm.
  size_t open = line.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Eighteen digits always fit an int64_t, so the sum below cannot overflow. "()" and "(-)" end
  // here as well, with no digits left.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Error information from what the script wrote to standard error, with
// `number` and `message` standing in for what it does not say.
ScriptErrorInfo errorFromStandardError(std::string_view standardError, int64_t number,
                                       const std::string& message) {
  std::string_view line = lastNonEmptyLine(standardError);
  if (line.empty()) return ScriptErrorInfo::withNumber(number, message);
  // A line without a number is still kept as the message; only the number then falls back to the
  // caller's.
  return ScriptErrorInfo::withNumber(trailingErrorNumber(line).value_or(number), line);
}

// A JSON value as one line of text: strings quoted, line breaks escaped.
std::string describeValue(const platform::Json& value) {
  if (!value.is_string()) return platform::dumpCompact(value);
  std::string out = "\"";
  // Going byte by byte is sound for UTF-8, whose multi-byte characters contain no ASCII bytes.
  for (char c : value.get_ref<const std::string&>()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

ScriptErrorInfo ScriptErrorInfo::withNumber(int64_t number, std::string_view message) {
  ScriptErrorInfo error;
  error.info[kErrorNumberKey] = number;
  // The message may hold raw bytes from a script's standard error, hence the conversion before it
  // is stored.
  error.info[kErrorMessageKey] = platform::toValidUtf8(message);
  return error;
}

std::optional<int64_t> ScriptErrorInfo::errorNumber() const {
  const platform::Json& number = platform::member(info, kErrorNumberKey);
  // Unsigned values have their own branch so that one above the int64_t maximum gives no number
  // instead of a negative one.
  if (number.is_number_unsigned()) {
    uint64_t v = number.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (number.is_number_integer()) return number.get<int64_t>();
  return std::nullopt;
}

std::string ScriptErrorInfo::description() const {
  // Written as the platform describes a dictionary, on one line.
  std::string out = "{";
  if (info.is_object()) {
    for (const auto& [key, value] : info.items()) {
      out += platform::toValidUtf8(key) + " = " + describeValue(value) + "; ";
    }
  }
  // Drops the space after the last entry, giving "{key = 1;}". The size test keeps the opening
  // brace when there are no entries.
  if (out.size() > 1) out.pop_back();
  out += '}';
  return out;
}

std::optional<AppleScript> AppleScript::initWithContentsOfURL(
    const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  // Absolute, because the script runs in another working directory.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  if (ec || !platform::isRunnableScriptFile(absolute.string())) return std::nullopt;
  return AppleScript(absolute.string(), false);
}

std::optional<AppleScript> AppleScript::initWithSourceURL(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
  // Read permission is enough, because osascript is the program started and this file is only its
  // argument.
  if (ec || !std::filesystem::is_regular_file(absolute, ec) ||
      ::access(absolute.c_str(), R_OK) != 0) {
    return std::nullopt;
  }
  return AppleScript(absolute.string(), true);
}

ScriptRunResult AppleScript::executeAndReturnError() const {
  return executeAndReturnError(ScriptRunSettings{});
}

ScriptRunResult AppleScript::executeAndReturnError(const ScriptRunSettings& settings) const {
  return runAsScript(commandLine(settings), fileName(path_), workingDirectory(settings),
                     settings.limits);
}

std::vector<std::string> AppleScript::commandLine(const ScriptRunSettings& settings) const {
  // -ss prints the result in source form, the notation parseScriptResult
  // reads.
  return isSource_ ? std::vector<std::string>{settings.tools.osascript, "-ss", path_}
                   : platform::scriptCommandLine(path_, settings.tools.osascript);
}

std::string AppleScript::workingDirectory(const ScriptRunSettings& settings) const {
  // The stored path is absolute, so its parent is never an empty string.
  return settings.workingDirectory.empty() ? std::filesystem::path(path_).parent_path().string()
                                           : settings.workingDirectory;
}

std::string AppleScript::name() const { return fileName(path_); }

// The limits serve twice: the run is held to them, and the messages quote them.
ScriptRunResult runAsScript(const std::vector<std::string>& argv, const std::string& name,
                            const std::string& workingDirectory,
                            const platform::ProcessLimits& limits) {
  return scriptRunOutcome(platform::runProcess(argv, workingDirectory, limits), name, limits);
}

// `limits` must be the ones the run was made with, or the messages name the wrong time or size.
ScriptRunResult scriptRunOutcome(const platform::ProcessRun& run, const std::string& name,
                                 const platform::ProcessLimits& limits) {
  ScriptRunResult outcome;
  using Ending = platform::ProcessRun::Ending;
  switch (run.ending) {
    case Ending::kExited:
      // Standard error is ignored on success, so a script may print warnings there and still give
      // a result.
      if (run.exitStatus == 0) {
        std::string_view out = run.standardOutput;
        // Just one line break goes, as parseScriptResult expects: "60\n" is read as "60", and a
        // second line break would stay part of the output.
        if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
        outcome.result = parseScriptResult(out);
      } else {
        outcome.error =
            errorFromStandardError(run.standardError, run.exitStatus,
                                   name + ": exited with status " + std::to_string(run.exitStatus));
      }
      break;
    case Ending::kSignaled: {
      // strsignal may return null on some systems, so the name is added only when there is one.
      const char* signalName = ::strsignal(run.signal);
      outcome.error = errorFromStandardError(
          run.standardError, -1,
          name + ": killed by signal " + std::to_string(run.signal) +
              (signalName ? std::string(" (") + signalName + ")" : std::string()));
      break;
    }
    // Standard error is not consulted here or in the next case, so a number printed before the run
    // was cut off cannot replace the fixed one.
    case Ending::kTimedOut:
      outcome.error = ScriptErrorInfo::withNumber(
          kScriptTimedOutErrorNumber,
          name + ": timed out after " + formatDuration(limits.timeLimit));
      break;
    case Ending::kOutputTooLarge:
      outcome.error = ScriptErrorInfo::withNumber(
          kOutputTooLargeErrorNumber,
          run.standardOutputTooLarge
              ? name + ": output exceeds " + formatSize(limits.maxStandardOutput)
              : name + ": error output exceeds " + formatSize(limits.maxStandardError));
      break;
    // ENOENT gives 127; any other start error, such as EACCES, gives 126.
    case Ending::kNotStarted:
      outcome.error = ScriptErrorInfo::withNumber(
          run.spawnError == ENOENT ? kNotFoundErrorNumber : kNotExecutableErrorNumber,
          name + ": cannot be started: " + std::strerror(run.spawnError));
      break;
  }
  return outcome;
}
