// A WebSocketClient that records what is sent and lets the test play the
// server's side by calling the delegate.
#ifndef APPLEMUSIC_TESTS_FAKE_WEBSOCKET_CLIENT_H_
#define APPLEMUSIC_TESTS_FAKE_WEBSOCKET_CLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "io/websocket_client.h"

class FakeWebSocketClient : public platform::WebSocketClient {
 public:
  struct Shared {
    std::string url;
    platform::WebSocketClientDelegate* delegate = nullptr;
    bool opened = false;  // open() was called
    bool isOpen = false;  // the test said the connection is open
    std::vector<std::string> sent;
  };

  explicit FakeWebSocketClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void setDelegate(platform::WebSocketClientDelegate* delegate) override {
    shared_->delegate = delegate;
  }
  void open() override { shared_->opened = true; }
  std::optional<std::string> send(std::string data) override {
    if (!shared_->isOpen) return std::string("Socket is not connected");
    shared_->sent.push_back(std::move(data));
    return std::nullopt;
  }

  // A factory that hands out clients sharing `shared`.
  static platform::WebSocketClientFactory factory(std::shared_ptr<Shared> shared) {
    return [shared](const std::string& url) {
      shared->url = url;
      return std::make_unique<FakeWebSocketClient>(shared);
    };
  }

  // Test side: open the connection, deliver a text message.
  static void openConnection(Shared& s) {
    s.isOpen = true;
    s.delegate->webSocketDidOpen();
  }
  static void receiveText(Shared& s, std::string text) {
    s.delegate->webSocketDidReceiveMessage({false, std::move(text)});
  }
  // The sent messages parsed as JSON (null where a message is not JSON).
  static std::vector<platform::Json> sentJson(const Shared& s) {
    std::vector<platform::Json> out;
    for (auto& m : s.sent) out.push_back(platform::parseJson(m).value_or(platform::Json()));
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

#endif  // APPLEMUSIC_TESTS_FAKE_WEBSOCKET_CLIENT_H_
