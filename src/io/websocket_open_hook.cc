#include "io/websocket_open_hook.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

// Shared by the factory and its clients; emptied when the work has run.
struct Pending {
  std::function<void()> work;
};

// Stands between the client and its delegate to see the open go by.
class HookedClient : public WebSocketClient, private WebSocketClientDelegate {
 public:
  HookedClient(std::unique_ptr<WebSocketClient> inner, std::shared_ptr<Pending> pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}

  void setDelegate(WebSocketClientDelegate* delegate) override {
    delegate_ = delegate;
    inner_->setDelegate(delegate ? this : nullptr);
  }
  void open() override { inner_->open(); }
  std::optional<std::string> send(std::string data) override { return inner_->send(std::move(data)); }

 private:
  void webSocketDidOpen() override {
    delegate_->webSocketDidOpen();
    // Taken out first: the work may end this client.
    if (std::function<void()> work = std::exchange(pending_->work, nullptr)) work();
  }
  void webSocketDidReceiveMessage(const WebSocketMessage& message) override {
    delegate_->webSocketDidReceiveMessage(message);
  }
  void webSocketDidFail(const std::string& error) override { delegate_->webSocketDidFail(error); }
  void webSocketDidClose(int code, const std::string& reason, bool clean) override {
    delegate_->webSocketDidClose(code, reason, clean);
  }

  std::unique_ptr<WebSocketClient> inner_;
  std::shared_ptr<Pending> pending_;
  WebSocketClientDelegate* delegate_ = nullptr;
};

}  // namespace

WebSocketClientFactory runAfterFirstOpen(WebSocketClientFactory factory,
                                         std::function<void()> afterFirstOpen) {
  auto pending = std::make_shared<Pending>(Pending{std::move(afterFirstOpen)});
  return [factory = std::move(factory), pending](const std::string& url) -> std::unique_ptr<WebSocketClient> {
    std::unique_ptr<WebSocketClient> inner = factory(url);
    if (!inner) return nullptr;
    return std::make_unique<HookedClient>(std::move(inner), pending);
  };
}

}  // namespace platform
