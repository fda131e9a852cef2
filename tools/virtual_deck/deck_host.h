// The plugin-facing side of the virtual deck: the WebSocket server on a
// free loopback port that the plugin connects back to. It takes one
// connection, checks the registration message, and from then on passes
// every message (text or binary frame) on as JSON and sends the host's
// events as text frames. Runs on the io_context's thread.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_HOST_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_HOST_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"

namespace deck {

class WsSession;

// Why `message` is not the registration {"event": registerEvent, "uuid":
// uuid}, or std::nullopt when it is.
std::optional<std::string> registrationProblem(const platform::Json& message,
                                               const std::string& registerEvent,
                                               const std::string& uuid);

class DeckHost {
 public:
  struct Handlers {
    std::function<void()> registered;
    std::function<void(const platform::Json& message)> message;  // after registration
    // The first message was not the expected registration; the connection
    // is closed.
    std::function<void(const std::string& why)> refused;
    // Something else the plugin did that a host refuses, in plain words.
    std::function<void(const std::string& problem)> problem;
    std::function<void()> disconnected;  // the registered connection ended
  };

  DeckHost(boost::asio::io_context& io, std::string registerEvent, std::string uuid,
           Handlers handlers);
  ~DeckHost();
  DeckHost(const DeckHost&) = delete;
  DeckHost& operator=(const DeckHost&) = delete;

  // Listens on 127.0.0.1 at a port the system picks.
  bool listen(std::string* error);
  uint16_t port() const { return port_; }
  bool registered() const;

  // Sends `event` to the registered plugin; false when there is none.
  bool send(const platform::Json& event);
  // Stops listening and closes the connection.
  void close();

 private:
  void accept();
  void onSessionMessage(WsSession* session, const std::string& text);
  void onSessionEnded(WsSession* session);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string registerEvent_;
  std::string uuid_;
  Handlers handlers_;
  uint16_t port_ = 0;
  std::shared_ptr<WsSession> session_;  // the plugin's connection
  bool registered_ = false;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_HOST_H_
