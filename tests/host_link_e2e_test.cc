// The real binary against a real loopback server: what the host sees on the
// wire, and how the process reacts to the ways a connection can end.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "host_server.h"
#include "json/json.h"
#include "plugin_process.h"

namespace {

using platform::Json;
using std::chrono::milliseconds;
// Ten seconds, stretched by PLUGIN_TIME_SCALE (the Valgrind stage).
const milliseconds kWait = HostServer::defaultTimeout();

// The eight strings make four flag and value pairs; with the program name, that is the count of 9
// the process insists on. The UUID and event name here are the ones expectRegistered() looks for.
std::vector<std::string> pluginArgs(int port, std::string info = R"({"application":{}})") {
  return {"-port",          std::to_string(port), "-pluginUUID", "UUID-1",
          "-registerEvent", "registerPlugin",     "-info",       std::move(info)};
}

// A loopback port with nothing listening on it.
// Lines the process logged, without the "date time name[pid:tid] " prefix.
std::vector<std::string> logTexts(const PluginProcess& p) {
  // Cuts at the first "] " and keeps what follows, so "x[1:2] Websocket closed" gives "Websocket
  // closed". A line without that mark is kept whole, and a later "] " inside the message itself
  // stays in the text.
  std::vector<std::string> out;
  for (const std::string& line : p.stderrLines()) {
    size_t bracket = line.find("] ");
    out.push_back(bracket == std::string::npos ? line : line.substr(bracket + 2));
  }
  return out;
}

// The process connected to `server` and registered.
void expectRegistered(HostServer& server) {
  // Frame 0 is the first one the server recorded on any connection, so each test needs its own
  // HostServer. A failed ASSERT here leaves only this helper; the calling test carries on. The
  // payload is compared as parsed JSON, so its spacing and line breaks don't matter.
  auto first = server.waitForFrame(0, kWait);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isBinary());
  EXPECT_TRUE(first->fin);
  EXPECT_EQ(platform::parseJson(first->payload),
            Json::parse(R"({"event":"registerPlugin","uuid":"UUID-1"})"));
}

TEST(HostLinkEndToEndTest, HandshakeThenRegistrationInOnePrettyBinaryFrame) {
  HostServer server;
  PluginProcess plugin(pluginArgs(server.port()));
  ASSERT_TRUE(plugin.started());
  auto handshake = server.waitForHandshake(0, kWait);
  ASSERT_TRUE(handshake);
  // The names are sorted because their order on the wire is not part of the check. The comparison
  // is exact and case-sensitive, so an added header, such as an offer of WebSocket extensions,
  // fails the test.
  std::vector<std::string> names;
  for (auto& [name, value] : handshake->headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Origin", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(handshake->header("Origin"), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(handshake->target, "/");

  expectRegistered(server);
  auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The reserved bits stay clear because the handshake agreed on no extension, for example
  // compression, that could give them a meaning.
  EXPECT_FALSE(frames[0].rsv);
  EXPECT_NE(frames[0].payload.find('\n'), std::string::npos);  // pretty
  EXPECT_TRUE(plugin.running());
  EXPECT_TRUE(plugin.stderrText().empty());
}

TEST(HostLinkEndToEndTest, CopyInAPluginFolderRunsTheSame) {
  // Declared before the process, so it is destroyed after it: the folder must exist for as long as
  // the binary in it runs.
  TempPluginFolder folder;
  HostServer server;
  PluginProcess plugin(pluginArgs(server.port()), folder.binaryPath());
  ASSERT_TRUE(plugin.started());
  expectRegistered(server);
  server.sendClose();
  EXPECT_EQ(plugin.waitForExit(kWait), 0);
}

TEST(HostLinkEndToEndTest, UndecodableMessagesAreLoggedAndNonJsonIsNot) {
  HostServer server;
  PluginProcess plugin(pluginArgs(server.port()));
  expectRegistered(server);
  server.sendText("this is not JSON");
  server.sendText(R"([{"event":"keyDown"}])");
  server.sendBinary(R"({"event":5})");
  server.sendText(R"({"event":"keyDown","context":"C","action":"x","payload":{}})");
  // Waits for the later of the two expected lines. The exact comparison that follows then also
  // shows that the plain text sent first left no line. The binary message is 11 bytes long and is
  // logged as length and hex, while the text message is logged as it came.
  ASSERT_TRUE(plugin.waitForStderr("{length = 11", kWait));
  EXPECT_EQ(logTexts(plugin),
            (std::vector<std::string>{
                R"(Failed to parse the JSON data: [{"event":"keyDown"}])",
                "Failed to parse the JSON data: {length = 11, bytes = 0x7b226576656e74223a357d}",
            }));
  // Each logged line carries the NSLog-like prefix.
  EXPECT_NE(plugin.stderrLines()[0].find(" applemusic-plugin["), std::string::npos);
  EXPECT_TRUE(plugin.running());
}

// However the connection ends, the process logs it and exits with 0.
TEST(HostLinkEndToEndTest, EveryEndOfTheConnectionExitsWithZero) {
  // One way to end the connection and what must follow from it. An empty `reason` means only the
  // fixed start of the log line is checked; an empty `clientClose` means that no close code is
  // looked for, as after a bare TCP end.
  struct Case {
    const char* name;
    std::function<void(HostServer&)> end;
    std::optional<std::string> reason;  // the logged reason, when known exactly
    std::optional<int> clientClose;
  };
  const std::vector<Case> cases = {
      {"close frame", [](HostServer& s) { s.sendClose(1000, "host quits"); }, "host quits", 1000},
      {"close frame, TCP left open",
       [](HostServer& s) {
         // Leaves the TCP connection up after both close frames have passed, so the process has to
         // exit on the close handshake alone. The setting is posted to the server thread ahead of
         // the close frame.
         s.setCloseTcpAfterCloseFrame(false);
         s.sendClose(1001, "");
       },
       "", 1001},
      {"end of file", [](HostServer& s) { s.dropConnection(false); }, "End of file", std::nullopt},
      {"reset", [](HostServer& s) { s.dropConnection(true); }, std::nullopt, std::nullopt},
      {"text not UTF-8", [](HostServer& s) { s.sendText("{\"event\":\"\xff\"}"); },
       "The WebSocket frame payload was not valid utf8", 1007},
      {"message over 16 MiB",
       [](HostServer& s) { s.sendRaw(buildFrame({.opcode = kOpText, .payload = "{\"event\"", .declaredLength = 1ull << 40})); },
       "The WebSocket message exceeded the locally configured limit", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostServer server;
    // A new server and process for each case, since each one ends its connection and the process
    // with it.
    PluginProcess plugin(pluginArgs(server.port()));
    expectRegistered(server);
    c.end(server);
    EXPECT_EQ(plugin.waitForExit(kWait), 0);
    auto lines = logTexts(plugin);
    ASSERT_EQ(lines.size(), 1u);
    // rfind() with position 0 can match only at the start, which makes this a prefix test. It is
    // the sole check of the text for the reset, whose reason is not fixed here.
    EXPECT_EQ(lines[0].rfind("Websocket closed with reason: ", 0), 0u) << lines[0];
    if (c.reason) {
      EXPECT_EQ(lines[0], "Websocket closed with reason: " + *c.reason);
    }
    if (c.clientClose) {
      // The code the process put in its own close frame: 1000 and 1001 repeat the server's code,
      // 1007 reports the 0xff byte, which UTF-8 never contains, and 1009 answers a header that
      // announces 2^40 bytes though only 8 follow.
      EXPECT_EQ(server.waitForClientClose(kWait), c.clientClose);
    }
  }
}

TEST(HostLinkEndToEndTest, FailedConnectionIsLoggedAndTheProcessStaysUp) {
  struct Case {
    std::string port;
    std::string line;
  };
  // The number of a port that was open a moment ago and is closed again, so that connecting to it
  // is refused.
  int port = HostServer::unusedPort();
  const std::vector<Case> cases = {
      {std::to_string(port), "The socket could not be opened due to the error Connection refused"},
      {"-1",
       "The socket could not be opened due to the error The URL ws://127.0.0.1:-1 is not a valid "
       "WebSocket URL"},
      {"70000",
       "The socket could not be opened due to the error The URL ws://127.0.0.1:70000 is not a "
       "valid WebSocket URL"},
  };
  // The ports -1 and 70000 get past the command line check and fail only when the URL is used.
  // That is why they are logged like a refused connection and don't end the process with 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    PluginProcess plugin({"-port", c.port, "-pluginUUID", "u", "-registerEvent", "r", "-info", ""});
    // Waiting for the line break makes sure the whole log line has arrived before it is compared.
    ASSERT_TRUE(plugin.waitForStderr("\n", kWait));
    EXPECT_EQ(plugin.waitForExit(milliseconds(300)), std::nullopt);  // still running
    EXPECT_EQ(logTexts(plugin), std::vector<std::string>{c.line});
  }
}

TEST(HostLinkEndToEndTest, RejectedCommandLinesExitWithOneAndTheirText) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The counts include the program name: no arguments give 1, seven give 8 and nine give 10. Flags
  // are case-sensitive, so "-PORT" leaves the port unset. Rows with several bad values fix the
  // order of the checks: port, then UUID, then event. "\xc3" is a UTF-8 lead byte without its
  // second byte.
  const std::vector<Case> cases = {
      {{}, "Invalid number of parameters 1 instead of 9"},
      {{"-port", "1", "-pluginUUID", "u", "-registerEvent", "r", "-info"},
       "Invalid number of parameters 8 instead of 9"},
      {{"-port", "1", "-pluginUUID", "u", "-registerEvent", "r", "-info", "{}", "extra"},
       "Invalid number of parameters 10 instead of 9"},
      {{"-port", "port", "-pluginUUID", "u", "-registerEvent", "r", "-info", "{}"},
       "Invalid port number"},
      {{"-PORT", "12", "-pluginUUID", "", "-registerEvent", "", "-info", "{}"},
       "Invalid port number"},
      {{"-port", "12", "-pluginUUID", "", "-registerEvent", "", "-info", "{}"},
       "Invalid plugin UUID"},
      {{"-port", "12", "-pluginUUID", "\xc3", "-registerEvent", "r", "-info", "{}"},
       "Invalid plugin UUID"},
      {{"-port", "12", "-pluginUUID", "u", "-registerEvent", "", "-info", "{}"},
       "Invalid registerEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PluginProcess plugin(c.args);
    EXPECT_EQ(plugin.waitForExit(kWait), 1);
    // Compares all of stderr as it is: this text has neither the log prefix nor a line break at
    // its end.
    EXPECT_EQ(plugin.stderrText(), c.text);
  }
}

TEST(HostLinkEndToEndTest, PairsInAnyOrderAndAnAbsentInfoStillConnect) {
  HostServer server;
  // The second -pluginUUID takes the place of -info, which is then absent.
  PluginProcess plugin({"-pluginUUID", "first", "-registerEvent", "registerPlugin", "-port",
                        std::to_string(server.port()), "-pluginUUID", "UUID-1"});
  // Expects "UUID-1", which shows that the later of two equal flags wins over "first".
  expectRegistered(server);
  // Sent ahead of the close frame, so the process receives a device message while it has no info,
  // and must still exit with 0.
  server.sendText(R"({"event":"deviceDidConnect","device":"D","deviceInfo":{}})");
  server.sendClose();
  EXPECT_EQ(plugin.waitForExit(kWait), 0);
}

}  // namespace
