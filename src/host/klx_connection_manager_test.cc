/*
 * These tests pin down what a KLXConnectionManager sends, logs and passes to its delegate. Most of
 * them build the manager on a fake client whose shared state the test keeps, so they can open the
 * connection, inject messages and inspect sent text without a network. Events travel from the fake
 * through the manager into RecordingDelegate, while commands travel from the manager into the list
 * of sent texts. Diagnostic lines and termination statuses are collected in vectors. The last test
 * replaces the fake with the Beast client and a real server to check order and framing under load.
 */
#include "host/klx_connection_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fake_websocket_client.h"
#include "host_server.h"
#include "io/beast_websocket_client.h"

namespace {

using platform::Json;

// Records every call as {"op": name, "args": [...]}.
class RecordingDelegate : public KLXEventsProtocol {
 public:
  // Runs while the manager is still being constructed. The socket is captured at this moment
  // because the tests check that the delegate is told before a client exists; reading it later
  // would give the finished state.
  void setConnectionManager(KLXConnectionManager* manager) override {
    managerSeen = manager;
    socketAtSetup = manager->socket();
    if (onSetConnectionManager) onSetConnectionManager(manager);
  }
  void keyDownForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    // Recording comes before the hook, so a call still counts when the hook throws. The exception
    // test relies on this order.
    record("keyDown", {a, c, p, d});
    if (onKeyDown) onKeyDown();
  }
  void keyUpForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("keyUp", {a, c, p, d});
  }
  void willAppearForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("willAppear", {a, c, p, d});
  }
  void willDisappearForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("willDisappear", {a, c, p, d});
  }
  void didReceiveSettingsForAction(const Json& a, const Json& c, const Json& p,
                                   const Json& d) override {
    record("didReceiveSettings", {a, c, p, d});
  }
  void deviceDidConnect(const Json& d, const Json& i) override {
    record("deviceDidConnect", {d, i});
  }
  void deviceDidDisconnect(const Json& d) override { record("deviceDidDisconnect", {d}); }
  void applicationDidLaunch(const Json& p) override { record("applicationDidLaunch", {p}); }
  void applicationDidTerminate(const Json& p) override { record("applicationDidTerminate", {p}); }

  // Stores the arguments as one JSON array, so a whole call can be compared with parsed text. For
  // example, a keyUp gives {"op":"keyUp","args":["A","C",{},"D"]}; an absent member shows up as
  // null in its position.
  void record(const char* op, std::vector<Json> args) {
    calls.push_back({{"op", op}, {"args", Json(std::move(args))}});
  }

  std::vector<Json> calls;
  KLXConnectionManager* managerSeen = nullptr;
  // Starts as a non-null marker, so that reading nullptr later proves setConnectionManager ran and
  // saw no client. It is only compared, and must not be dereferenced.
  platform::WebSocketClient* socketAtSetup = reinterpret_cast<platform::WebSocketClient*>(1);
  std::function<void(KLXConnectionManager*)> onSetConnectionManager;
  std::function<void()> onKeyDown;
};

// Records the diagnostic lines of the managers it is handed to.
class LogCapture {
 public:
  // The returned function holds a pointer to this object, so the capture must stay in place and
  // outlive each manager that logs through it.
  KLXConnectionManager::Log sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::vector<std::string> lines;
};

// Tests keep their managers in local variables, which are destroyed before the fixture's members.
// The delegate, the log and the terminations vector therefore outlive the managers that refer to
// them.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  // Each call builds a new manager on the same fake, delegate and log, so recorded state carries
  // over between managers within one test unless the test clears it.
  std::unique_ptr<KLXConnectionManager> make(std::optional<std::string> info = std::nullopt,
                                             int32_t port = 4242) {
    return std::make_unique<KLXConnectionManager>(
        port, "PLUGIN-UUID", "registerPlugin", std::move(info), &delegate,
        FakeWebSocketClient::factory(fake), [this](int status) { terminations.push_back(status); },
        log.sink());
  }
  // A manager whose connection is open, with the registration already sent.
  std::unique_ptr<KLXConnectionManager> makeOpen() {
    auto m = make();
    // Opening makes the manager send its registration. Clearing the sent list afterwards lets
    // tests count only the messages caused by their own commands.
    FakeWebSocketClient::openConnection(*fake);
    fake->sent.clear();
    return m;
  }

  LogCapture log;
  // Shared with the client that the factory makes, because the manager owns that client and the
  // test still needs to see what was sent and to reach the client's delegate.
  std::shared_ptr<FakeWebSocketClient::Shared> fake =
      std::make_shared<FakeWebSocketClient::Shared>();
  RecordingDelegate delegate;
  std::vector<int> terminations;
};

TEST_F(ConnectionManagerTest, ConstructionTellsTheDelegateFirstThenOpens) {
  auto m = make();
  EXPECT_EQ(delegate.managerSeen, m.get());
  // The marker value in socketAtSetup has been overwritten by null, which shows that the delegate
  // was called before the client was created.
  EXPECT_EQ(delegate.socketAtSetup, nullptr);  // no client yet
  EXPECT_EQ(fake->url, "ws://127.0.0.1:4242");
  EXPECT_EQ(fake->delegate, m.get());
  EXPECT_TRUE(fake->opened);
  EXPECT_EQ(m->port(), 4242);
  EXPECT_EQ(m->pluginUUID(), "PLUGIN-UUID");
  EXPECT_EQ(m->registerEvent(), "registerPlugin");
  EXPECT_EQ(m->delegate(), &delegate);
}

// With no client at all a command vanishes without a log line. This differs from a client that
// exists but is not open, where the send is tried and its error is logged.
TEST_F(ConnectionManagerTest, CommandFromSetConnectionManagerIsDroppedSilently) {
  // The hook has to be set before make(), since the constructor is what calls it.
  delegate.onSetConnectionManager = [](KLXConnectionManager* m) {
    m->logMessage("too early");
    m->setState(1, "ctx");
  };
  auto m = make();
  EXPECT_TRUE(fake->sent.empty());
  EXPECT_TRUE(log.lines.empty());
}

// The info text is optional input, and whatever its shape, construction must go on to open the
// connection and must log nothing.
TEST_F(ConnectionManagerTest, InfoDocumentIsReadWithoutTrustingItsShape) {
  struct Case {
    std::optional<std::string> info;
    Json version, platform, language, devices;
  };
  // Values keep their JSON type: version 6 stays a number and a devices string stays a string. A
  // document without "application" still yields its devices, but one whose "application" is
  // present and not an object yields null for all four values. The run of 100,000 open brackets
  // checks that deep nesting ends in nulls and not in a crash.
  const std::vector<Case> cases = {
      {R"({"application":{"version":"6.1","platform":"mac","language":"fr"},"devices":[{"id":"D"}]})",
       "6.1", "mac", "fr", Json::parse(R"([{"id":"D"}])")},
      {R"({"application":{"version":6,"extra":1},"devices":"one string"})", 6, nullptr, nullptr,
       "one string"},
      {R"({"devices":{"a":1}})", nullptr, nullptr, nullptr, Json::parse(R"({"a":1})")},
      {R"({"application":"not an object","devices":null})", nullptr, nullptr, nullptr, nullptr},
      {R"({"application":[1,2]})", nullptr, nullptr, nullptr, nullptr},
      // An "application" that is no object spoils the whole document.
      {R"({"application":"x","devices":[1]})", nullptr, nullptr, nullptr, nullptr},
      {R"({"application":null,"devices":[1]})", nullptr, nullptr, nullptr, nullptr},
      {R"([{"application":{"version":"1"}}])", nullptr, nullptr, nullptr, nullptr},
      {R"("text")", nullptr, nullptr, nullptr, nullptr},
      {"not json", nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
      {std::string(100'000, '['), nullptr, nullptr, nullptr, nullptr},
      {std::nullopt, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one case is 100,000 characters long and would flood a failure
    // report.
    SCOPED_TRACE(c.info.value_or("<absent>").substr(0, 80));
    auto m = make(c.info);
    EXPECT_EQ(m->applicationVersion(), c.version);
    EXPECT_EQ(m->applicationPlatform(), c.platform);
    EXPECT_EQ(m->applicationLanguage(), c.language);
    EXPECT_EQ(m->devicesInfo(), c.devices);
    EXPECT_TRUE(fake->opened);
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ConnectionManagerTest, RegistersWhenOpenPretty) {
  auto m = make();
  EXPECT_TRUE(fake->sent.empty());
  FakeWebSocketClient::openConnection(*fake);
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(Json::parse(fake->sent[0]),
            Json::parse(R"({"event":"registerPlugin","uuid":"PLUGIN-UUID"})"));
  // The comparison of parsed values ignores whitespace, so the line break is checked separately to
  // show that the text is in the pretty form.
  EXPECT_NE(fake->sent[0].find('\n'), std::string::npos);
}

// Every command: exact members, and pretty or compact as the host expects.
TEST_F(ConnectionManagerTest, CommandsCarryTheirMembersInTheirForm) {
  // Each case carries its command as a function, because the commands take different arguments but
  // share the same checks.
  struct Case {
    const char* name;
    std::function<void(KLXConnectionManager&)> send;
    const char* expected;
    bool pretty;
  };
  const Json ctx = "CTX";
  const Json settings = Json::parse(R"({"currentSelectedID":"down","n":[1,2]})");
  // A missing title or image leaves its key out of the payload, while target and state are still
  // sent, including a state of -1. Only setSettings and sendToPropertyInspector, which forward a
  // payload given by the caller, are expected in compact form.
  const std::vector<Case> cases = {
      {"setTitle", [&](auto& m) { m.setTitle("Play", ctx, 0, 1); },
       R"({"event":"setTitle","context":"CTX","payload":{"title":"Play","target":0,"state":1}})",
       true},
      {"setTitle without title", [&](auto& m) { m.setTitle(std::nullopt, ctx, 2, -1); },
       R"({"event":"setTitle","context":"CTX","payload":{"target":2,"state":-1}})", true},
      {"setImage", [&](auto& m) { m.setImage("data:image/png;base64,AA==", ctx, 0, -1); },
       R"({"event":"setImage","context":"CTX","payload":{"image":"data:image/png;base64,AA==","target":0,"state":-1}})",
       true},
      {"setImage without image", [&](auto& m) { m.setImage(std::nullopt, ctx, 0, 1); },
       R"({"event":"setImage","context":"CTX","payload":{"target":0,"state":1}})", true},
      {"showAlert", [&](auto& m) { m.showAlertForContext(ctx); },
       R"({"event":"showAlert","context":"CTX"})", true},
      {"showOk", [&](auto& m) { m.showOKForContext(ctx); }, R"({"event":"showOk","context":"CTX"})",
       true},
      {"setSettings", [&](auto& m) { m.setSettings(settings, ctx); },
       R"({"event":"setSettings","context":"CTX","payload":{"currentSelectedID":"down","n":[1,2]}})",
       false},
      {"setState", [&](auto& m) { m.setState(1, ctx); },
       R"({"event":"setState","context":"CTX","payload":{"state":1}})", true},
      {"logMessage", [&](auto& m) { m.logMessage("hello"); },
       R"({"event":"logMessage","payload":{"message":"hello"}})", true},
      {"sendToPropertyInspector",
       [&](auto& m) { m.sendToPropertyInspector(settings, "com.tarvix.applemusic.volume", ctx); },
       R"({"event":"sendToPropertyInspector","context":"CTX","action":"com.tarvix.applemusic.volume","payload":{"currentSelectedID":"down","n":[1,2]}})",
       false},
      {"context of another type goes back unchanged",
       [&](auto& m) { m.setState(0, Json::parse(R"({"k":[1]})")); },
       R"({"event":"setState","context":{"k":[1]},"payload":{"state":0}})", true},
  };
  auto m = makeOpen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->sent.clear();
    c.send(*m);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(fake->sent.size(), 1u);
    const std::string& text = fake->sent[0];
    EXPECT_EQ(Json::parse(text), Json::parse(c.expected));
    if (c.pretty) {
      // Parsing the text and dumping it again must reproduce it exactly. This checks the layout
      // without writing the indentation into each expected string.
      EXPECT_EQ(text, platform::dumpPretty(Json::parse(text)));
      EXPECT_NE(text.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(text, platform::dumpCompact(Json::parse(text)));
    }
  }
  EXPECT_TRUE(log.lines.empty());
}

// The connection is open here, so an empty sent list can only come from the argument checks. A
// null context stops each command that takes one, and a null settings, state, payload or action
// stops the command that needs it. Skipping is silent, unlike a failed send.
TEST_F(ConnectionManagerTest, CommandsMissingAnArgumentSendNothing) {
  const Json ctx = "CTX";
  const Json obj = Json::object();
  auto m = makeOpen();
  m->setTitle("t", nullptr, 0, 1);
  m->setImage("i", nullptr, 0, 1);
  m->showAlertForContext(nullptr);
  m->showOKForContext(nullptr);
  m->setSettings(nullptr, ctx);
  m->setSettings(obj, nullptr);
  m->setState(nullptr, ctx);
  m->setState(1, nullptr);
  m->logMessage(std::nullopt);
  m->logMessage("");
  m->sendToPropertyInspector(nullptr, "a", ctx);
  m->sendToPropertyInspector(obj, nullptr, ctx);
  m->sendToPropertyInspector(obj, "a", nullptr);
  EXPECT_TRUE(fake->sent.empty());
  EXPECT_TRUE(log.lines.empty());
}

// The client exists but has not been opened, so each command reaches it and is refused.
TEST_F(ConnectionManagerTest, CommandsBeforeOpenLogTheClientsError) {
  auto m = make();
  const Json ctx = "CTX";
  m->setTitle("t", ctx, 0, 1);
  m->setImage("i", ctx, 0, 1);
  m->showAlertForContext(ctx);
  m->showOKForContext(ctx);
  m->setSettings(Json::object(), ctx);
  m->setState(1, ctx);
  m->logMessage("m");
  m->sendToPropertyInspector(Json::object(), "a", ctx);
  EXPECT_TRUE(fake->sent.empty());
  // The whole vector is compared, which fixes both the wording and the order: eight commands give
  // eight lines, each made of the command's own failure text followed by the client's error.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "Failed to change the title due to error Socket is not connected",
                "Failed to change the image due to error Socket is not connected",
                "Failed to show the alert due to error Socket is not connected",
                "Failed to show OK due to error Socket is not connected",
                "Failed to change the settings due to error Socket is not connected",
                "Failed to change the state due to error Socket is not connected",
                "Failed to log the message due to error Socket is not connected",
                "Failed to send the payload to the property inspector due to error Socket is not "
                "connected",
            }));
}

TEST_F(ConnectionManagerTest, RegistrationThatCannotBeSentIsLogged) {
  auto m = make();
  // Calls the manager directly and bypasses the fake's own opening step, so the fake still counts
  // as unconnected and the registration fails.
  fake->delegate->webSocketDidOpen();  // open reported, but the client refuses to send
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "Failed to register the plugin due to error Socket is not connected"});
}

// Bytes that are not valid UTF-8 must not stop a command. Each bad byte becomes U+FFFD, which is
// EF BF BD in UTF-8: the single E9 gives one replacement, and FF FE gives two.
TEST_F(ConnectionManagerTest, TextThatIsNotUtf8StillGoesOut) {
  auto m = makeOpen();
  m->setTitle(std::string("Caf\xe9"), "CTX", 0, 1);
  // The space after \xfe also ends the hex escape. A hex digit placed directly after it would be
  // read as part of the same escape.
  m->logMessage(std::string("bad \xff\xfe end"));
  ASSERT_EQ(fake->sent.size(), 2u);
  EXPECT_EQ(Json::parse(fake->sent[0])["payload"]["title"], "Caf\xef\xbf\xbd");
  EXPECT_EQ(Json::parse(fake->sent[1])["payload"]["message"], "bad \xef\xbf\xbd\xef\xbf\xbd end");
}

// Each event reaches its operation with the members it names, unchanged.
TEST_F(ConnectionManagerTest, EventsReachTheirOperations) {
  struct Case {
    const char* message;
    const char* expectedCall;  // null: no call
  };
  // The two device events differ on a missing device: deviceDidConnect is then not delivered,
  // while deviceDidDisconnect is delivered with null. A missing deviceInfo does not stop
  // deviceDidConnect.
  const std::vector<Case> cases = {
      {R"({"event":"keyDown","action":"A","context":"C","payload":{"isInMultiAction":true},"device":"D"})",
       R"({"op":"keyDown","args":["A","C",{"isInMultiAction":true},"D"]})"},
      {R"({"event":"keyUp","action":"A","context":"C","payload":{},"device":"D"})",
       R"({"op":"keyUp","args":["A","C",{},"D"]})"},
      {R"({"event":"willAppear","action":"A","context":"C","payload":{"settings":{}},"device":"D"})",
       R"({"op":"willAppear","args":["A","C",{"settings":{}},"D"]})"},
      {R"({"event":"willDisappear","action":"A","context":"C","payload":{},"device":"D"})",
       R"({"op":"willDisappear","args":["A","C",{},"D"]})"},
      {R"({"event":"didReceiveSettings","action":"A","context":"C","payload":{"settings":{"currentSelectedID":"down"}},"device":"D"})",
       R"({"op":"didReceiveSettings","args":["A","C",{"settings":{"currentSelectedID":"down"}},"D"]})"},
      {R"({"event":"deviceDidConnect","device":"D","deviceInfo":{"type":0}})",
       R"({"op":"deviceDidConnect","args":["D",{"type":0}]})"},
      {R"({"event":"deviceDidConnect","device":"D"})",
       R"({"op":"deviceDidConnect","args":["D",null]})"},
      {R"({"event":"deviceDidConnect","deviceInfo":{"type":0}})", nullptr},
      {R"({"event":"deviceDidDisconnect","device":"D"})",
       R"({"op":"deviceDidDisconnect","args":["D"]})"},
      {R"({"event":"deviceDidDisconnect"})", R"({"op":"deviceDidDisconnect","args":[null]})"},
      {R"({"event":"applicationDidLaunch","payload":{"application":"com.apple.Music"}})",
       R"({"op":"applicationDidLaunch","args":[{"application":"com.apple.Music"}]})"},
      {R"({"event":"applicationDidTerminate","payload":{"application":"com.apple.Music"}})",
       R"({"op":"applicationDidTerminate","args":[{"application":"com.apple.Music"}]})"},
      // Missing members arrive absent; members of unexpected types arrive as they are.
      {R"({"event":"keyDown"})", R"({"op":"keyDown","args":[null,null,null,null]})"},
      {R"({"event":"keyDown","action":7,"context":[1],"payload":"p","device":false,"other":1})",
       R"({"op":"keyDown","args":[7,[1],"p",false]})"},
      // Names are matched whole and with their case.
      {R"({"event":"keydown","action":"A"})", nullptr},
      {R"({"event":"KeyDown","action":"A"})", nullptr},
      {R"({"event":"keyDown "})", nullptr},
      {R"({"event":"unknownEvent"})", nullptr},
      {R"({"action":"A"})", nullptr},
      {R"({})", nullptr},
  };
  auto m = makeOpen();
  for (const auto& c : cases) {
    // Each message is delivered once as text and once as binary, because the frame type must not
    // affect how an event is decoded.
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.message) + (binary ? " (binary)" : " (text)"));
      delegate.calls.clear();
      fake->delegate->webSocketDidReceiveMessage({binary, c.message});
      if (c.expectedCall) {
        ASSERT_EQ(delegate.calls.size(), 1u);
        EXPECT_EQ(delegate.calls[0], Json::parse(c.expectedCall));
      } else {
        EXPECT_TRUE(delegate.calls.empty());
      }
    }
  }
  // Unknown event names and objects without an "event" member are ignored, not treated as errors,
  // so nothing may be logged for them.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fake->sent.empty());
}

TEST_F(ConnectionManagerTest, UndecodableMessagesAreLoggedAsReceived) {
  // A line of nullopt means that the message must leave no trace in the log.
  struct Case {
    std::string message;
    bool binary;
    std::optional<std::string> line;
  };
  // Valid JSON is logged when it is not an object or when its "event" is present but not a string.
  // Text is quoted as received. Binary is shown as a length and hex bytes: "[]" gives 0x5b5d, and
  // the 38-byte message shows its first 16 and last 8 bytes around an ellipsis. The 600 nested
  // arrays are balanced, yet are expected to be dropped like malformed text.
  const std::vector<Case> cases = {
      {R"([{"event":"keyDown"}])", false,
       R"(Failed to parse the JSON data: [{"event":"keyDown"}])"},
      {R"({"event":42,"action":"A"})", false,
       R"(Failed to parse the JSON data: {"event":42,"action":"A"})"},
      {R"({"event":null})", false, R"(Failed to parse the JSON data: {"event":null})"},
      {R"({"event":["keyDown"]})", false,
       R"(Failed to parse the JSON data: {"event":["keyDown"]})"},
      {R"("keyDown")", false, R"(Failed to parse the JSON data: "keyDown")"},
      {"17", false, "Failed to parse the JSON data: 17"},
      {"[]", true, "Failed to parse the JSON data: {length = 2, bytes = 0x5b5d}"},
      {R"({"event":1.5,"padding":"xxxxxxxxxxxx"})", true,
       "Failed to parse the JSON data: {length = 38, bytes = 0x7b226576 656e7422 3a312e35 "
       "2c227061 ... 78787878 7878227d }"},
      // Not JSON at all: dropped without a word.
      {"not json", false, std::nullopt},
      {"{\"event\":\"keyDown\"", false, std::nullopt},
      {"", false, std::nullopt},
      {"\x01\x02", true, std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), false, std::nullopt},
  };
  auto m = makeOpen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    log.lines.clear();
    fake->delegate->webSocketDidReceiveMessage({c.binary, c.message});
    // The calls are not cleared between cases, as no case may add one.
    EXPECT_TRUE(delegate.calls.empty());
    if (c.line) {
      EXPECT_EQ(log.lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST_F(ConnectionManagerTest, ExceptionInAHandlerIsLoggedAndTheNextMessageGoesOn) {
  auto m = makeOpen();
  int thrown = 0;
  delegate.onKeyDown = [&] {
    // The counter makes each call behave differently: the first throws a runtime_error, the second
    // raises the counter to 2 and throws an int, and the third returns normally. The int requires
    // a handler that catches more than std::exception.
    if (thrown++ == 0) throw std::runtime_error("boom");
    if (thrown == 2) throw 7;  // not even an exception class
  };
  const std::string keyDown = R"({"event":"keyDown","context":"C"})";
  for (int i = 0; i < 3; ++i) FakeWebSocketClient::receiveText(*fake, keyDown);
  EXPECT_EQ(delegate.calls.size(), 3u);
  // A throwing handler is reported with the same line as a decoding error. Two of the three
  // messages threw, so two identical lines are expected.
  EXPECT_EQ(log.lines, std::vector<std::string>(2, "Failed to parse the JSON data: " + keyDown));
  FakeWebSocketClient::receiveText(*fake, R"({"event":"keyUp"})");
  EXPECT_EQ(delegate.calls.size(), 4u);
}

// Builds its own delegate, since the fixture's one lives until the test ends and could not be
// destroyed before the manager.
TEST_F(ConnectionManagerTest, EventsAfterTheDelegateIsGoneAreDropped) {
  auto plugin = std::make_unique<RecordingDelegate>();
  auto m = std::make_unique<KLXConnectionManager>(1, "u", "r", std::nullopt, plugin.get(),
                                                  FakeWebSocketClient::factory(fake), [](int) {},
                                                  log.sink());
  FakeWebSocketClient::openConnection(*fake);
  plugin.reset();
  // The manager's reference must read as null here; a plain pointer would dangle, and the next
  // messages would call into a destroyed object.
  EXPECT_EQ(m->delegate(), nullptr);
  FakeWebSocketClient::receiveText(*fake, R"({"event":"keyDown","context":"C"})");
  FakeWebSocketClient::receiveText(*fake, R"({"event":"deviceDidDisconnect"})");
  EXPECT_TRUE(log.lines.empty());
  // Decoding errors are still errors.
  FakeWebSocketClient::receiveText(*fake, "[1]");
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed to parse the JSON data: [1]"});
}

// A failure to connect is only logged, while a close also ends the process. The terminate function
// just records its status here, so the test can deliver a second close and see that it neither
// logs nor terminates again.
TEST_F(ConnectionManagerTest, FailureIsLoggedAndCloseEndsTheProcessOnce) {
  auto m = make();
  fake->delegate->webSocketDidFail("Connection refused");
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "The socket could not be opened due to the error Connection refused"});
  EXPECT_TRUE(terminations.empty());

  log.lines.clear();
  fake->delegate->webSocketDidClose(1000, "host quits", true);
  fake->delegate->webSocketDidClose(1006, "again", false);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Websocket closed with reason: host quits"});
  EXPECT_EQ(terminations, std::vector<int>{0});
}

TEST_F(ConnectionManagerTest, ManagerWithoutDelegateStillConnects) {
  auto m =
      std::make_unique<KLXConnectionManager>(7, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                             FakeWebSocketClient::factory(fake), [](int) {},
                                             log.sink());
  FakeWebSocketClient::openConnection(*fake);
  ASSERT_EQ(fake->sent.size(), 1u);
  // An absent event name or UUID is sent as an explicit null. This differs from an absent title or
  // image, whose key is left out.
  EXPECT_EQ(Json::parse(fake->sent[0]), Json::parse(R"({"event":null,"uuid":null})"));
  FakeWebSocketClient::receiveText(*fake, R"({"event":"keyDown"})");
  EXPECT_TRUE(log.lines.empty());
}

// The real client against a real server: a burst of commands sent from one
// event handler all arrive, in order, each in its own binary frame.
TEST(ConnectionManagerBurstTest, TenThousandCommandsFromOneHandlerAllArriveInOrder) {
  constexpr int kCount = 10'000;
  // Declared before the manager so that it is destroyed after it, because the manager's client
  // works on this context. The server, delegate and terminations vector come first for the same
  // reason.
  boost::asio::io_context io;
  HostServer server;
  RecordingDelegate delegate;
  std::vector<int> terminations;
  KLXConnectionManager manager(server.port(), "U", "registerPlugin", std::nullopt, &delegate,
                               platform::beastWebSocketClientFactory(io),
                               [&](int status) { terminations.push_back(status); },
                               [](const std::string&) {});
  // All the commands are issued within one handler call, without returning to the polling loop in
  // between, so the client has to accept new messages while earlier ones are still waiting to be
  // written.
  delegate.onKeyDown = [&] {
    for (int i = 0; i < kCount; ++i) manager.setState(i, "CTX");
  };
  // Runs the client's I/O in slices of 5 ms and tests the condition between them, giving up after
  // 60 seconds so that a lost message fails the test and does not hang it. The condition is
  // evaluated once more at the end, so success in the last slice still counts.
  auto runUntil = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped when it runs out of work, and a stopped context returns
      // at once from later runs. Restarting it is harmless otherwise.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // The first frame is the registration, so its arrival shows that the connection is up before the
  // server sends an event.
  ASSERT_TRUE(runUntil([&] { return !server.frames().empty(); }));
  server.sendText(R"({"event":"keyDown","context":"CTX"})");
  ASSERT_TRUE(runUntil([&] { return server.frames().size() >= kCount + 1; }));

  auto frames = server.frames();
  // The wait accepts any count from 10,001 up, so the exact size is checked here to catch
  // duplicated or extra frames.
  ASSERT_EQ(frames.size(), static_cast<size_t>(kCount + 1));
  EXPECT_EQ(Json::parse(frames[0].payload)["event"], "registerPlugin");
  for (int i = 0; i < kCount; ++i) {
    // Frame 0 is the registration, so command i is found at i + 1. Its payload carries i as the
    // state, which makes a lost or reordered command show up at its index.
    const auto& f = frames[i + 1];
    // Each command must be one unfragmented binary frame with no reserved bits set; a compressed
    // message would set one of them.
    ASSERT_TRUE(f.isBinary() && f.fin && !f.rsv) << i;
    ASSERT_EQ(Json::parse(f.payload),
              Json({{"event", "setState"}, {"context", "CTX"}, {"payload", {{"state", i}}}}))
        << i;
  }

  // Checks the shutdown path over a real connection: the server's close must reach the manager and
  // end in one termination with status 0.
  server.sendClose(1000, "done");
  ASSERT_TRUE(runUntil([&] { return !terminations.empty(); }));
  EXPECT_EQ(terminations, std::vector<int>{0});
}

}  // namespace
