// Feeds bytes as host messages through a real connection manager into a
// real plugin: the input is split at newlines into up to 16 messages, the
// bits of its first byte say which go in a binary frame (1) or a text frame
// (0), and the bits of its second byte after which message the refresh
// timer ticks. Each input gets a fresh manager and plugin, so a finding
// replays from its input alone; the plugin folder with its scripts is made
// once, at start.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fake_timer.h"
#include "fake_websocket_client.h"
#include "host/klx_connection_manager.h"
#include "json/json.h"
#include "plugin/my_keyloom_plugin.h"
#include "image/image.h"
#include "resources/plugin_files.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"
#include "text/utf8.h"

namespace {

constexpr size_t kMaxMessages = 16;

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A plugin folder whose scripts answer at once: the state script a fixed
// record of a playing track, the artwork script a tiny JPEG's worth of data
// that does not decode, the love scripts an error, the rest nothing. There
// are no volume icons: drawing them is the image fuzzer's ground, and would
// slow every input down.
std::string makePluginFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/hostfuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  std::string folder = pattern + "/x.klPlugin";
  for (const char* script : kAllScripts) writeFile(folder + "/" + script, "#!/bin/sh\n", 0755);
  writeFile(folder + "/" + kScriptGetState,
            "#!/bin/sh\necho '{isShuffling:\"true\", isLoved:\"false\", isRepeating:\"false\", "
            "state:\"kPSP\", trackID:\"7\", trackArtist:\"Band\", trackName:\"Song\"}'\n",
            0755);
  writeFile(folder + "/" + kScriptGetArtwork,
            "#!/bin/sh\nprintf '\\302\\253data JPEGFFD8FF\\302\\273\\n'\n", 0755);
  for (const char* script : {kScriptLoveOn, kScriptLoveOff, kScriptLoveToggle}) {
    writeFile(folder + "/" + script,
              "#!/bin/sh\necho 'execution error: Can not get current track. (-1728)' >&2\nexit 1\n",
              0755);
  }
  return folder;
}

struct Folder {
  Folder()
      : path(makePluginFolder()),
        runner(path, platform::ProcessLimits{}),
        files(path, platform::kMaxImageFileBytes) {}
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
  }
  std::string path;
  ProcessScriptRunner runner;
  FolderFiles files;
};

Folder* gFolder = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Folder folder;  // removed at exit
  gFolder = &folder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t binaryBits = data[0];
  const uint8_t tickBits = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  FakeTimerScheduler timers;
  auto ws = std::make_shared<FakeWebSocketClient::Shared>();
  int exits = 0;
  MyKeyloomPlugin plugin(timers, gFolder->runner, gFolder->files);
  KLXConnectionManager manager(4242, std::string("uuid"), std::string("registerPlugin"),
                               std::string("{}"), &plugin, FakeWebSocketClient::factory(ws),
                               [&](int) { ++exits; }, [](const std::string&) {});
  FakeWebSocketClient::openConnection(*ws);

  for (size_t i = 0; i < kMaxMessages && !rest.empty(); ++i) {
    size_t end = rest.find('\n');
    std::string_view message = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool binary = (binaryBits >> (i % 8)) & 1;
    // The client hands text frames over only once they are checked UTF-8.
    std::string bytes = binary ? std::string(message) : platform::toValidUtf8(message);
    ws->delegate->webSocketDidReceiveMessage({binary, std::move(bytes)});
    if ((tickBits >> (i % 8)) & 1) timers.advance(kRefreshInterval);
    ws->sent.clear();
  }
  // Nothing a message says may end the process: only the client's close does.
  if (exits != 0) abort();
  return 0;
}
