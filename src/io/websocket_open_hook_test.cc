/*
 * Checks when the hooked factory runs its work, using a fake client whose `shared` block lets the
 * test play the server. Recorder is the delegate: it attaches and opens on construction, logs each
 * callback and answers the open with a send. In the first test the work logs to the same list, so
 * one comparison proves both the order and the number of runs.
 */
#include "io/websocket_open_hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_websocket_client.h"

namespace {

// A delegate that writes down what reached it and answers the open by
// sending, as the host link registers.
struct Recorder : platform::WebSocketClientDelegate {
  // Made as the delegate of `client`, which it then opens.
  Recorder(platform::WebSocketClient& c, std::vector<std::string>& e) : client(&c), events(&e) {
    // Set before open(), as the client interface requires.
    client->setDelegate(this);
    client->open();
  }
  platform::WebSocketClient* client;
  std::vector<std::string>* events;
  void webSocketDidOpen() override {
    events->push_back("open");
    client->send("register");
  }
  void webSocketDidReceiveMessage(const platform::WebSocketMessage& m) override {
    events->push_back("message " + std::string(m.bytes));
  }
  void webSocketDidFail(const std::string& error) override { events->push_back("fail " + error); }
  void webSocketDidClose(int code, const std::string& reason, bool clean) override {
    events->push_back("close " + std::to_string(code) + " " + reason + (clean ? " clean" : ""));
  }
};

TEST(WebSocketOpenHookTest, WorkRunsOnceAfterTheFirstOpenHasBeenAnswered) {
  auto shared = std::make_shared<FakeWebSocketClient::Shared>();
  std::vector<std::string> events;
  auto factory = platform::runAfterFirstOpen(FakeWebSocketClient::factory(shared), [&] {
    // The count is read when the work runs: 1 means the delegate's "register" had already gone
    // out, while 0 would mean the work ran ahead of the answer.
    events.push_back("work after " + std::to_string(shared->sent.size()) + " sent");
  });

  // Both rounds share one factory and so one piece of work. The first open takes it, which leaves
  // a single "work" entry among the seven events.
  for (int connection = 0; connection < 2; ++connection) {
    std::unique_ptr<platform::WebSocketClient> client = factory("ws://127.0.0.1:9");
    Recorder recorder(*client, events);
    FakeWebSocketClient::openConnection(*shared);
    FakeWebSocketClient::receiveText(*shared, "hello");
    shared->delegate->webSocketDidClose(1000, "bye", true);
    // The recorder is destroyed before the client, so it is detached first. The wrapper must pass
    // the null on instead of leaving itself as the inner delegate, which the next check confirms.
    client->setDelegate(nullptr);
    EXPECT_EQ(shared->delegate, nullptr);
  }
  EXPECT_EQ(shared->url, "ws://127.0.0.1:9");
  EXPECT_EQ(events, (std::vector<std::string>{"open", "work after 1 sent", "message hello",
                                              "close 1000 bye clean", "open", "message hello",
                                              "close 1000 bye clean"}));
}

TEST(WebSocketOpenHookTest, NoWorkWithoutAnOpenConnection) {
  auto shared = std::make_shared<FakeWebSocketClient::Shared>();
  int runs = 0;
  auto factory = platform::runAfterFirstOpen(FakeWebSocketClient::factory(shared), [&] { ++runs; });
  std::unique_ptr<platform::WebSocketClient> client = factory("ws://127.0.0.1:9");
  std::vector<std::string> events;
  Recorder recorder(*client, events);
  // The failure passes through the wrapper to the recorder and leaves the work untouched, so
  // `runs` stays 0.
  shared->delegate->webSocketDidFail("refused");
  EXPECT_EQ(events, std::vector<std::string>{"fail refused"});
  EXPECT_EQ(runs, 0);

  // When the inner factory gives null the result must be null as well, not a wrapper around
  // nothing.
  auto none = platform::runAfterFirstOpen([](const std::string&) { return nullptr; }, [&] { ++runs; });
  EXPECT_EQ(none("ws://x"), nullptr);
}

}  // namespace
