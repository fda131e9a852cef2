// EndToEndTest: the gtest fixture of the tests that run the real binary in
// a real, throw-away plugin folder against a loopback HostServer playing the
// host. start() launches it with the host's arguments and waits for its
// registration; the helpers send the host's events and read the plugin's
// commands in order (each command is read once).
#ifndef APPLEMUSIC_TESTS_PLUGIN_E2E_HARNESS_H_
#define APPLEMUSIC_TESTS_PLUGIN_E2E_HARNESS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_server.h"
#include "json/json.h"
#include "plugin_process.h"

class EndToEndTest : public ::testing::Test {
 protected:
  using Json = platform::Json;
  using Clock = std::chrono::steady_clock;

  // `launcher`: a program that starts the binary given as its first
  // argument with the rest (the host's arguments); it runs unwrapped.
  void start(const std::optional<std::string>& launcher = std::nullopt) {
    std::vector<std::string> args{"-port", std::to_string(server.port()), "-pluginUUID", "U1",
                                  "-registerEvent", "registerPlugin", "-info", "{}"};
    if (launcher) args.insert(args.begin(), folder.binaryPath());
    plugin.emplace(std::move(args), launcher.value_or(folder.binaryPath()),
                   launcher ? PluginProcess::Wrapper::kNone
                            : PluginProcess::Wrapper::kFromEnvironment);
    ASSERT_TRUE(plugin->started());
    ASSERT_TRUE(server.waitForFrame(0)) << "no registration";
    seen = 1;
  }
  // The next command from the plugin, parsed; null after `timeout`.
  Json next(std::chrono::milliseconds timeout = HostServer::defaultTimeout()) {
    auto frame = server.waitForFrame(seen, timeout);
    if (!frame) return Json();
    ++seen;
    EXPECT_TRUE(frame->isBinary());
    return platform::parseJson(frame->payload).value_or(Json("not json"));
  }
  // Reads commands until one satisfies `want`; null after `timeout`.
  Json waitFor(const std::function<bool(const Json&)>& want, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      Json command = next(std::max(left, std::chrono::milliseconds(1)));
      if (command.is_null()) break;
      if (want(command)) return command;
    }
    return Json();
  }
  // Matches the setState of `context` to `value`.
  static std::function<bool(const Json&)> state(const std::string& context, int value) {
    return [=](const Json& c) {
      return c["event"] == "setState" && c["context"] == context && c["payload"]["state"] == value;
    };
  }

  void send(const Json& event) { server.sendText(event.dump()); }
  // A key event for the plugin's action `key` ("play", "volume"...).
  void keyEvent(const char* event, const std::string& key, const std::string& context,
                const Json& payload) {
    send({{"event", event},
          {"action", "com.tarvix.applemusic." + key},
          {"context", context},
          {"payload", payload},
          {"device", "D"}});
  }
  void appear(const std::string& key, const std::string& context, Json payload = Json::object()) {
    keyEvent("willAppear", key, context, payload);
  }
  void press(const std::string& key, const std::string& context, Json payload = Json::object()) {
    keyEvent("keyDown", key, context, payload);
  }

  TempPluginFolder folder;
  HostServer server;
  std::optional<PluginProcess> plugin;
  size_t seen = 0;  // commands read so far, the registration included
};

#endif  // APPLEMUSIC_TESTS_PLUGIN_E2E_HARNESS_H_
