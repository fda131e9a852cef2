// The plugin wired to a real connection manager whose WebSocket client is a
// recording fake, with a fake clock for the refresh timer, and by default a
// recording fake script runner and in-memory files (no process is started).
// Tests that run real scripts hand in a runner and files of a real folder.
#ifndef APPLEMUSIC_TESTS_PLUGIN_HARNESS_H_
#define APPLEMUSIC_TESTS_PLUGIN_HARNESS_H_

#include <memory>
#include <string>
#include <vector>

#include "fake_script_runner.h"
#include "fake_timer.h"
#include "fake_websocket_client.h"
#include "host/klx_connection_manager.h"
#include "plugin/my_keyloom_plugin.h"

struct PluginHarness {
  using Json = platform::Json;

  PluginHarness() : PluginHarness(nullptr, nullptr) {}
  // `runner` and `files` are not owned; null takes the fakes.
  PluginHarness(ScriptRunner* runner, PluginFiles* files)
      : plugin(timers, runner ? *runner : scripts, files ? *files : fakeFiles) {
    FakeWebSocketClient::openConnection(*ws);
    ws->sent.clear();  // the registration
  }

  // The commands sent since the last call, parsed.
  std::vector<Json> takeCommands() {
    std::vector<Json> out = FakeWebSocketClient::sentJson(*ws);
    ws->sent.clear();
    return out;
  }

  // Shorthands for the commands the plugin sends.
  static Json setState(const std::string& context, int state) {
    return {{"event", "setState"}, {"context", context}, {"payload", {{"state", state}}}};
  }
  static Json setImage(const std::string& context, std::optional<std::string> image, int state) {
    Json payload = {{"target", 0}, {"state", state}};
    if (image) payload["image"] = *image;
    return {{"event", "setImage"}, {"context", context}, {"payload", payload}};
  }
  static Json setSettings(const std::string& context, Json settings) {
    return {{"event", "setSettings"}, {"context", context}, {"payload", settings}};
  }
  static Json logMessage(const std::string& message) {
    return {{"event", "logMessage"}, {"payload", {{"message", message}}}};
  }

  void appear(const std::string& action, const std::string& context,
              Json payload = Json::object()) {
    plugin.willAppearForAction(action, context, payload, "device");
  }
  void launchMusic() { plugin.applicationDidLaunch({{"application", "com.apple.Music"}}); }
  void terminateMusic() { plugin.applicationDidTerminate({{"application", "com.apple.Music"}}); }

  FakeTimerScheduler timers;
  RecordingScriptRunner scripts;
  FakePluginFiles fakeFiles;
  std::shared_ptr<FakeWebSocketClient::Shared> ws = std::make_shared<FakeWebSocketClient::Shared>();
  std::vector<int> exits;
  std::vector<std::string> logLines;  // the manager's diagnostic lines
  MyKeyloomPlugin plugin;
  KLXConnectionManager manager{1234,
                               std::string("uuid"),
                               std::string("registerPlugin"),
                               std::nullopt,
                               &plugin,
                               FakeWebSocketClient::factory(ws),
                               [this](int status) { exits.push_back(status); },
                               [this](const std::string& line) { logLines.push_back(line); }};
};

#endif  // APPLEMUSIC_TESTS_PLUGIN_HARNESS_H_
