/*
 * Drives a real DeckHost over loopback sockets. The host runs on a thread of its own, its handlers
 * append a line per event to `seen`, and the test thread plays the plugin with blocking Beast
 * calls and waits for lines to turn up. Calls into the host go through onIo, because the host has
 * no lock; `seen` is shared by both threads and guarded by `mutex`.
 */
#include "deck_host.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace deck {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::Json;
using tcp = asio::ip::tcp;

// A DeckHost on its own io thread, and a plain Beast client playing the
// plugin in the test's thread.
class DeckHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<DeckHost>(
        io, "registerPlugin", "UUID-1",
        DeckHost::Handlers{[this] { record("registered"); },
                           [this](const Json& m) { record("message " + platform::dumpCompact(m)); },
                           [this](const std::string& w) { record("refused " + w); },
                           [this](const std::string& p) { record("problem " + p); },
                           [this] { record("disconnected"); }});
    std::string error;
    // Listening starts before the thread does, so host and port() are set up before a second
    // thread exists.
    ASSERT_TRUE(host->listen(&error)) << error;
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The host is closed on its own thread while the loop still runs. Its destructor calls close()
    // again later, but by then the thread has been joined.
    onIo([this] { host->close(); });
    guard.reset();
    io.stop();
    thread.join();
  }

  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
    changed.notify_all();
  }
  // Waits (at most 5 s) until `count` things happened; returns them.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    return seen;
  }
  template <typename F>
  void onIo(F f) {
    std::promise<void> done;
    // Capturing by reference works because the caller blocks until the promise is set. Calling
    // this from the io thread would wait for itself forever.
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> connect() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client);
    ws->next_layer().connect({asio::ip::address_v4::loopback(), host->port()});
    ws->handshake("127.0.0.1:" + std::to_string(host->port()), "/");
    return ws;
  }
  static void sendBinary(websocket::stream<tcp::socket>& ws, const Json& m) {
    ws.binary(true);
    ws.write(asio::buffer(platform::dumpPretty(m)));
  }

  asio::io_context io{1};
  // Keeps io.run() from returning when no operation is pending, so that onIo still has a loop to
  // post to.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Never run: the client uses blocking calls, which need a context but no loop.
  asio::io_context client;
  std::unique_ptr<DeckHost> host;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
};

TEST_F(DeckHostTest, RegisteredPluginExchangesMessagesInEitherFrameKind) {
  auto ws = connect();
  bool sent = true;
  onIo([&] { sent = host->send({{"event", "early"}}); });
  EXPECT_FALSE(sent);  // nothing goes out before the registration

  sendBinary(*ws, {{"event", "registerPlugin"}, {"uuid", "UUID-1"}});
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"registered"});

  sendBinary(*ws, {{"event", "setState"}, {"context", "c"}, {"payload", {{"state", 1}}}});
  // The text option stays set for later writes, so "not json" below is a text frame as well.
  ws->text(true);
  ws->write(asio::buffer(std::string(R"({"event":"logMessage"})")));
  ws->write(asio::buffer(std::string("not json")));
  std::vector<std::string> got = waitFor(4);
  ASSERT_EQ(got.size(), 4u);
  // The keys come out in alphabetical order and without spaces, although the client sent them
  // pretty-printed and in another order.
  EXPECT_EQ(got[1], R"(message {"context":"c","event":"setState","payload":{"state":1}})");
  EXPECT_EQ(got[2], R"(message {"event":"logMessage"})");
  // rfind with position 0 tests for a prefix; the rest of the line quotes the message.
  EXPECT_EQ(got[3].rfind("problem the plugin sent a message that is not a JSON object", 0), 0u);

  onIo([&] { sent = host->send({{"event", "keyDown"}}); });
  EXPECT_TRUE(sent);
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_TRUE(ws->got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"event":"keyDown"})");

  // One plugin, one connection.
  auto second = std::make_unique<websocket::stream<tcp::socket>>(client);
  second->next_layer().connect({asio::ip::address_v4::loopback(), host->port()});
  beast::error_code ec;
  // The TCP connect succeeds, but the host closes the socket without answering the upgrade, so the
  // handshake is where the refusal shows. The overload with an error code keeps that from
  // throwing.
  second->handshake("127.0.0.1", "/", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(waitFor(5)[4], "problem refused a second connection from the plugin");

  ws->close(websocket::close_code::normal);
  EXPECT_EQ(waitFor(6)[5], "disconnected");
}

TEST_F(DeckHostTest, RefusesAWrongRegistration) {
  auto ws = connect();
  // The event is right here, so the check gets as far as the uuid.
  sendBinary(*ws, {{"event", "registerPlugin"}, {"uuid", "UUID-2"}});
  std::vector<std::string> got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("refused the registration carries the wrong \"uuid\": \"UUID-2\"", 0), 0u)
      << got[0];
  // The deck closes the connection.
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  // The read fails with `closed` once the close frame has arrived, and reason() then holds the
  // code the host sent.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
  bool registered = true;
  onIo([&] { registered = host->registered(); });
  EXPECT_FALSE(registered);
}

TEST(RegistrationProblem, NamesWhatIsWrong) {
  EXPECT_EQ(registrationProblem({{"event", "reg"}, {"uuid", "U"}}, "reg", "U"), std::nullopt);
  // "Reg" against "reg": the comparison is case-sensitive.
  EXPECT_NE(registrationProblem({{"event", "Reg"}, {"uuid", "U"}}, "reg", "U")->find("\"event\""),
            std::string::npos);
  EXPECT_NE(registrationProblem({{"event", "reg"}}, "reg", "U")->find("\"uuid\""),
            std::string::npos);
  // Something other than an object is also reported as a problem.
  EXPECT_TRUE(registrationProblem(Json::array(), "reg", "U"));
}

}  // namespace
}  // namespace deck
