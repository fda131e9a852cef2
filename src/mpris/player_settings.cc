#include "mpris/player_settings.h"

#include <chrono>

#include "json/json.h"
#include "system/process.h"
#include "mpris/mpris_runner.h"

namespace {

// Whether `path` names a folder below the plugin folder: relative, with no
// empty, "." or ".." part (a trailing "/" aside).
bool isFolderInside(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

}  // namespace

PlayerSettings parsePlayerSettings(const std::optional<std::string>& text) {
  PlayerSettings settings;
  if (!text) return settings;
  std::optional<platform::Json> json = platform::parseJson(*text);
  if (!json || !json->is_object()) return settings;
  const platform::Json& mode = platform::member(*json, "mode");
  if (mode == "mpris") settings.mode = PlayerSettings::Mode::kMpris;
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    const platform::Json& list = platform::member(*json, key);
    if (!list.is_array()) return out;
    for (const platform::Json& item : list) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        out.push_back(item.get<std::string>());
      }
    }
    return out;
  };
  settings.players = strings("players");
  settings.launch = strings("launch");
  const platform::Json& folder = platform::member(*json, "folder");
  if (settings.mode == PlayerSettings::Mode::kScripts && folder.is_string() &&
      isFolderInside(folder.get_ref<const std::string&>())) {
    settings.folder = folder.get<std::string>();
  }
  return settings;
}

int launchPlayerDetached(const std::vector<std::string>& command) {
  // setsid -f: the player leaves the run's process group (which is killed
  // as soon as the run's shell exits) and outlives it. The shell waits
  // until the player's side has left the group and let go of the output
  // ($(...) ends at end of file), so the kill cannot catch it on the way.
  static const char* kNamed =
      "command -v \"$1\" >/dev/null 2>&1 || exit 127\n"
      "left=$(setsid -f sh -c 'echo; exec \"$@\" </dev/null >/dev/null 2>&1' sh \"$@\")";
  static const char* kDefault =
      "app=$(xdg-mime query default audio/mpeg 2>/dev/null)\n"
      "[ -n \"$app\" ] || app=$(xdg-mime query default audio/flac 2>/dev/null)\n"
      "[ -n \"$app\" ] || exit 3\n"
      "left=$(setsid -f sh -c 'echo; exec gtk-launch \"$1\" </dev/null >/dev/null 2>&1' sh "
      "\"$app\")";
  std::vector<std::string> argv = {"/bin/sh", "-c", command.empty() ? kDefault : kNamed, "sh"};
  argv.insert(argv.end(), command.begin(), command.end());
  platform::ProcessLimits limits;
  limits.timeLimit = std::chrono::seconds(5);
  limits.drainAfterExit = std::chrono::milliseconds(0);
  platform::ProcessRun run = platform::runProcess(argv, "/", limits);
  bool started = run.ending == platform::ProcessRun::Ending::kExited && run.exitStatus == 0;
  return started ? 0 : kErrorLaunchFailed;
}
