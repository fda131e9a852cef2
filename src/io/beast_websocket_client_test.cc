/*
 * Runs the client against a HostServer over loopback and checks both ends: the callbacks, kept as
 * lines of text, and the frames, close codes and disconnects the server saw. The client's handlers
 * run only while runUntil turns the io_context on the test's own thread, so no callback arrives
 * between those calls and the event list needs no lock. The server is not given that io_context,
 * so its blocking waits can succeed while the client's loop stands still. Tests mostly wait for an
 * expected event, then let the loop run on for a moment so that a surplus callback or frame would
 * show.
 */
#include "io/beast_websocket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <thread>

#include "host_server.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Records every callback as one line of text.
class RecordingDelegate : public WebSocketClientDelegate {
 public:
  void webSocketDidOpen() override { events.push_back("open"); }
  void webSocketDidReceiveMessage(const WebSocketMessage& m) override {
    // The bytes are copied into the record, so it stays valid after the callback returns.
    events.push_back(std::string(m.binary ? "binary:" : "text:") + std::string(m.bytes));
    // The hook runs after the event is recorded, still inside the client's handler, so sends made
    // from it are reentrant.
    if (onMessage) onMessage(m);
  }
  void webSocketDidFail(const std::string& error) override { events.push_back("fail:" + error); }
  void webSocketDidClose(int code, const std::string& reason, bool clean) override {
    // A clean end with code 1000 and reason "host quits" gives "close:1000:host quits:clean"; an
    // unclean one has no suffix, as in "close:1006:End of file".
    events.push_back("close:" + std::to_string(code) + ":" + reason + (clean ? ":clean" : ""));
  }

  int count(std::string_view prefix) const {
    // compare() clamps the length, so an event shorter than the prefix, such as "open" against
    // "close:", just counts as no match.
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  std::vector<std::string> events;
  std::function<void(const WebSocketMessage&)> onMessage;
};

// Runs the io_context on this thread until `done` holds or `timeout` passes.
bool runUntil(asio::io_context& io, const std::function<bool()>& done,
              milliseconds timeout = milliseconds(10'000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline and before any handler runs, so one that already
  // holds returns true without turning the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything; restart() clears that state.
    io.restart();
    // Zero means no handler ran, perhaps because there was no work and the call returned
    // immediately. The short sleep keeps the loop from spinning while the server gets on with its
    // side.
    if (io.run_for(milliseconds(5)) == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A loopback port with nothing listening on it.
class BeastWebSocketClientTest : public ::testing::Test {
 protected:
  // Only starts the attempt: no handler has run when this returns, so the outcome shows up in a
  // later runUntil.
  std::unique_ptr<BeastWebSocketClient> connect(int port, BeastWebSocketOptions options = {}) {
    auto client = std::make_unique<BeastWebSocketClient>(
        io, "ws://127.0.0.1:" + std::to_string(port), options);
    client->setDelegate(&delegate);
    client->open();
    return client;
  }
  // Connects to `server` and waits until the connection is open.
  std::unique_ptr<BeastWebSocketClient> open(HostServer& server,
                                             BeastWebSocketOptions options = {}) {
    auto client = connect(server.port(), options);
    // Waits for any event, not just "open", so a failed attempt ends the wait early and appears in
    // the comparison below. That comparison needs an empty event list beforehand, so a test that
    // opens twice clears it in between.
    EXPECT_TRUE(runUntil(io, [&] { return !delegate.events.empty(); }));
    EXPECT_EQ(delegate.events, std::vector<std::string>{"open"});
    return client;
  }
  // Runs the loop a little longer so that a second callback would show.
  void settle() {
    // The condition never holds, so this takes the full 100 ms and its false result is ignored.
    runUntil(
        io, [] { return false; }, milliseconds(100));
  }

  // Clients are locals of the test bodies and so are destroyed before this context, which their
  // pending handlers need.
  asio::io_context io;
  RecordingDelegate delegate;
};

TEST_F(BeastWebSocketClientTest, HandshakeCarriesOriginAndNoHeaderOfItsOwn) {
  HostServer server;
  auto client = open(server);
  auto handshake = server.waitForHandshake();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->method, "GET");
  // The URL ends after the port, and the empty path has to be requested as "/".
  EXPECT_EQ(handshake->target, "/");
  std::vector<std::string> names;
  for (auto& [name, value] : handshake->headers) names.push_back(name);
  // Sorting makes header order irrelevant, while the exact comparison still fails on an added
  // header such as User-Agent or an extension offer.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Origin", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  std::string port = std::to_string(server.port());
  // The origin is derived from the URL: same host and port, with http in place of ws.
  EXPECT_EQ(handshake->header("Origin"), "http://127.0.0.1:" + port);
  EXPECT_EQ(handshake->header("Host"), "127.0.0.1:" + port);
  EXPECT_EQ(handshake->header("Sec-WebSocket-Version"), "13");
}

TEST_F(BeastWebSocketClientTest, EveryMessageGoesOutAsOneBinaryFrameInOrder) {
  HostServer server;
  auto client = open(server);
  // Large enough that Beast would split it into many frames by default.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Marks each 4099th byte with a letter that depends on its position: offset 0 gives 'a', 4099
  // gives 'r' (4099 % 26 = 17), 8198 gives 'i'. Swapped or repeated chunks then change the
  // content, which a run of plain x would hide.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> sent = {"{\"a\":1}", "", big, "\xff\xfe not UTF-8 is fine in binary"};
  // The loop does not run between these sends, so the later messages have to queue behind the
  // first. The empty one must still produce a frame.
  for (auto& m : sent) EXPECT_EQ(client->send(m), std::nullopt);
  ASSERT_TRUE(runUntil(io, [&] { return server.frames().size() >= sent.size(); }));
  settle();
  auto frames = server.frames();
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(frames[i].isBinary()) << i;
    EXPECT_TRUE(frames[i].fin) << i;
    EXPECT_FALSE(frames[i].rsv) << i;  // never compressed
    // The WebSocket protocol requires a client to mask its frames.
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_EQ(frames[i].payload.size(), sent[i].size()) << i;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of payload.
    EXPECT_TRUE(frames[i].payload == sent[i]) << i;
  }
}

TEST_F(BeastWebSocketClientTest, ReceivesTextAndBinaryFramesAndFragmentedMessages) {
  HostServer server;
  auto client = open(server);
  server.sendText("{\"event\":\"keyDown\"}");
  server.sendBinary("{\"event\":\"keyUp\"}");
  // Opcode 1 starts a text message and opcode 0 continues it. The type comes from the first frame,
  // so the two parts must arrive as one text callback.
  server.sendFrame(1, "{\"ev", /*fin=*/false);
  server.sendFrame(0, "ent\":1}", /*fin=*/true);
  ASSERT_TRUE(runUntil(io, [&] { return delegate.events.size() >= 4; }));
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"open", "text:{\"event\":\"keyDown\"}",
                                      "binary:{\"event\":\"keyUp\"}", "text:{\"event\":1}"}));
}

TEST_F(BeastWebSocketClientTest, SendFailsWhileNotOpen) {
  HostServer server(HostServer::HandshakeMode::kSilent);
  // Uses connect(), since open() would wait for an event that this silent server does not bring
  // about.
  auto client = connect(server.port());
  EXPECT_EQ(client->send("x"), "Socket is not connected");
  // Handshake sent, answer pending.
  ASSERT_TRUE(
      runUntil(io, [&] { return server.waitForHandshake(0, milliseconds(0)).has_value(); }));
  // The request has reached the server, so TCP is up, but a connected socket alone must not make
  // send() succeed.
  EXPECT_EQ(client->send("x"), "Socket is not connected");

  // Never opened.
  BeastWebSocketClient unopened(io, "ws://127.0.0.1:1");
  EXPECT_EQ(unopened.send("x"), "Socket is not connected");
}

// Each way an open connection can end gives exactly one close callback.
struct EndCase {
  const char* name;
  std::function<void(HostServer&)> end;
  int expectedCode;
  std::optional<int> clientCloseCode;  // what the client must send, if anything
};

TEST_F(BeastWebSocketClientTest, EveryEndOfAnOpenConnectionClosesOnce) {
  // Code 1006 is never sent on the wire; it stands for an end without a close frame. For 1007,
  // 1009 and 1002 the client picks the code and must send it too. The oversized frame declares
  // 16777217 bytes, one above the default limit, but carries four, so the client has to refuse it
  // from the header alone.
  const std::vector<EndCase> cases = {
      {"close frame", [](HostServer& s) { s.sendClose(1001, "bye"); }, 1001, 1001},
      {"close frame, TCP never closed",
       [](HostServer& s) {
         // With TCP left open by the server, the connection can end only through the client's
         // closeTimeout.
         s.setCloseTcpAfterCloseFrame(false);
         s.sendClose(1000, "");
       },
       1000, 1000},
      {"end of file", [](HostServer& s) { s.dropConnection(false); }, 1006, std::nullopt},
      {"reset", [](HostServer& s) { s.dropConnection(true); }, 1006, std::nullopt},
      {"text not UTF-8", [](HostServer& s) { s.sendText("{\"a\":\"\xc3\x28\"}"); }, 1007, 1007},
      {"message too big",
       [](HostServer& s) { s.sendRaw(buildFrame({.opcode = kOpBinary, .payload = "{\"a\"", .declaredLength = (16u << 20) + 1})); },
       1009, 1009},
      {"protocol error", [](HostServer& s) { s.sendFrame(3, "reserved opcode"); }, 1002, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate is shared by all cases, and open() expects "open" to be the sole event.
    delegate.events.clear();
    HostServer server;
    BeastWebSocketOptions options;
    options.closeTimeout = milliseconds(300);
    auto client = open(server, options);
    c.end(server);
    ASSERT_TRUE(runUntil(io, [&] { return delegate.count("close:") > 0; }));
    settle();
    EXPECT_EQ(delegate.count("close:"), 1);
    EXPECT_EQ(delegate.count("fail:"), 0);
    // "close:" is 6 characters, the code 4 and the colon 1, hence 11; the reason text is left out
    // of the comparison.
    EXPECT_EQ(delegate.events.back().substr(0, 11),
              "close:" + std::to_string(c.expectedCode) + ":");
    // An absent code skips this check; it does not assert that no close frame was sent.
    if (c.clientCloseCode) {
      EXPECT_EQ(server.waitForClientClose(milliseconds(1000)), c.clientCloseCode);
    }
    EXPECT_TRUE(server.waitForDisconnect(milliseconds(1000)));
    EXPECT_EQ(client->send("late"), "Socket is not connected");
  }
}

TEST_F(BeastWebSocketClientTest, SendFailsOnceTheConnectionIsClosing) {
  // The host's close frame has come and been answered, but the host keeps
  // TCP open: until the teardown ends, sends must fail, not vanish.
  HostServer server;
  server.setCloseTcpAfterCloseFrame(false);
  BeastWebSocketOptions options;
  // Leaves a window of about half a second in which the close frames are exchanged but the
  // connection has not yet ended.
  options.closeTimeout = milliseconds(500);
  auto client = open(server, options);
  server.sendClose(1001, "bye");
  // The zero wait only polls, so the client's loop keeps turning until its answering close frame
  // has arrived.
  ASSERT_TRUE(runUntil(io, [&] { return server.waitForClientClose(milliseconds(0)).has_value(); }));
  EXPECT_EQ(delegate.count("close:"), 0);
  EXPECT_EQ(client->send("late"), "Socket is closing");
  ASSERT_TRUE(runUntil(io, [&] { return delegate.count("close:") > 0; }));
  // Both close frames went across; only TCP was ended by the timer.
  EXPECT_EQ(delegate.events.back(), "close:1001:bye:clean");
  EXPECT_EQ(client->send("later"), "Socket is not connected");
}

TEST_F(BeastWebSocketClientTest, CloseReportsTheHostsReason) {
  HostServer server;
  auto client = open(server);
  server.sendClose(1000, "host quits");
  ASSERT_TRUE(runUntil(io, [&] { return delegate.count("close:") > 0; }));
  EXPECT_EQ(delegate.events.back(), "close:1000:host quits:clean");

  // A connection that drops gives a description of why.
  delegate.events.clear();
  HostServer second;
  auto other = open(second);
  second.dropConnection(false);
  ASSERT_TRUE(runUntil(io, [&] { return delegate.count("close:") > 0; }));
  EXPECT_EQ(delegate.events.back(), "close:1006:End of file");
}

TEST_F(BeastWebSocketClientTest, EveryFailureToOpenFailsOnce) {
  struct FailCase {
    const char* name;
    std::string url;
    // Keeps the server alive as long as the table; null where the case needs none.
    std::unique_ptr<HostServer> server;
    // Null means the invalid-URL message is expected, built from the case's own URL.
    const char* error;
  };
  std::vector<FailCase> cases;
  cases.push_back({"nothing listening", "ws://127.0.0.1:" + std::to_string(HostServer::unusedPort()), nullptr,
                   "fail:Connection refused"});
  auto silent = std::make_unique<HostServer>(HostServer::HandshakeMode::kSilent);
  std::string silentUrl = "ws://127.0.0.1:" + std::to_string(silent->port());
  cases.push_back({"handshake never answered", silentUrl, std::move(silent),
                   "fail:The socket was closed due to a timeout"});
  auto reject = std::make_unique<HostServer>(HostServer::HandshakeMode::kReject);
  std::string rejectUrl = "ws://127.0.0.1:" + std::to_string(reject->port());
  cases.push_back({"handshake declined", rejectUrl, std::move(reject),
                   "fail:The WebSocket handshake was declined by the remote peer"});
  // The first three lie just outside 1..65535. 4294967377 is 2^32 + 81, so a parser that wrapped
  // to 32 bits would take it for port 81. "80x" has a valid number followed by junk.
  for (const char* port : {"-1", "0", "65536", "4294967377", "80x"}) {
    cases.push_back({port, std::string("ws://127.0.0.1:") + port, nullptr, nullptr});
  }
  cases.push_back({"not ws", "http://127.0.0.1:80", nullptr, nullptr});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.events.clear();
    BeastWebSocketOptions options;
    options.openTimeout = milliseconds(300);
    BeastWebSocketClient client(io, c.url, options);
    client.setDelegate(&delegate);
    client.open();
    EXPECT_TRUE(delegate.events.empty());  // never reported from inside open()
    ASSERT_TRUE(runUntil(io, [&] { return !delegate.events.empty(); }));
    settle();
    ASSERT_EQ(delegate.events.size(), 1u);
    if (c.error) {
      EXPECT_EQ(delegate.events[0], c.error);
    } else {
      EXPECT_EQ(delegate.events[0], "fail:The URL " + c.url + " is not a valid WebSocket URL");
    }
  }
}

TEST_F(BeastWebSocketClientTest, OpenTimeLimitCoversAServerThatNeverAnswers) {
  HostServer server(HostServer::HandshakeMode::kSilent);
  BeastWebSocketOptions options;
  options.openTimeout = milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  auto client = connect(server.port(), options);
  ASSERT_TRUE(runUntil(io, [&] { return !delegate.events.empty(); }));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(delegate.events[0], "fail:The socket was closed due to a timeout");
  // Measured from before the attempt began, with 50 ms of slack below the 400 ms limit, so a
  // time-out that fires clearly too early fails.
  EXPECT_GE(took, milliseconds(350));
  // The socket is given up, so the server sees the connection end.
  EXPECT_TRUE(server.waitForDisconnect(milliseconds(2000)));
}

TEST_F(BeastWebSocketClientTest, DestroyingTheClientSilencesItsCallbacks) {
  HostServer server;
  {
    auto client = connect(server.port());  // still connecting
  }
  // Lets the abandoned attempt's handlers run. A callback from it would also break the check in
  // open() below, which accepts nothing but "open".
  settle();
  {
    auto client = open(server);
    server.sendText("{}");
    EXPECT_EQ(client->send(std::string(1 << 20, 'z')), std::nullopt);
  }  // destroyed with a read and a write pending
  // Drops the "open" recorded while the client lived, so whatever is found afterwards came after
  // its destruction.
  delegate.events.clear();
  settle();
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_TRUE(server.waitForDisconnect());
}

TEST_F(BeastWebSocketClientTest, SendsFromInsideACallbackKeepTheirOrder) {
  HostServer server;
  auto client = open(server);
  delegate.onMessage = [&](const WebSocketMessage&) {
    // All 2000 sends happen within one handler, so no write completion can run between them and
    // the queue has to hold the backlog in order.
    for (int i = 0; i < 2000; ++i) client->send(std::to_string(i));
  };
  server.sendText("go");
  ASSERT_TRUE(runUntil(io, [&] { return server.frames().size() >= 2000; }));
  auto frames = server.frames();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(frames[i].payload, std::to_string(i));
    ASSERT_TRUE(frames[i].isBinary() && frames[i].fin);
  }
}

}  // namespace
}  // namespace platform
