// The page side of the virtual deck: one Boost.Beast server on a loopback
// port that serves the page's files, the pictures the page draws from the
// plugin folder under /folder/ (those the manifest names, nothing else of the
// folder), and the page's WebSocket at /ws, over which the deck pushes its
// state as JSON and the page sends what the user did.
//
// Only requests whose Host names the loopback address (127.0.0.1 or
// localhost, with this port) are served, and a /ws upgrade must come from
// the page's own origin, so that no other web site can drive the deck
// through the browser. Runs on the io_context's thread.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_WEB_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_WEB_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace deck {

class WsSession;

// The Content-Type for a file name, by its extension.
std::string contentTypeFor(std::string_view path);
// Whether a Host header names this server on the loopback interface.
bool isLoopbackHost(std::string_view host, uint16_t port);

class DeckWeb {
 public:
  struct Handlers {
    std::function<void(const platform::Json& command)> command;  // from a page
    std::function<std::vector<std::string>()> greeting;          // first messages for a new page
  };

  // `webDir` holds index.html and the files it loads. Of `pluginFolder`
  // only the files in `pictures` (folder-relative paths) are served, under
  // /folder/.
  DeckWeb(boost::asio::io_context& io, std::string webDir, std::string pluginFolder,
          std::set<std::string> pictures, Handlers handlers);
  ~DeckWeb();
  DeckWeb(const DeckWeb&) = delete;
  DeckWeb& operator=(const DeckWeb&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port). When the port is taken
  // and `fallbackToFree` is set, takes a free port instead.
  bool listen(uint16_t port, bool fallbackToFree, std::string* error);
  uint16_t port() const { return port_; }

  // Sends `text` to every open page.
  void broadcast(const std::string& text);
  void close();

 private:
  class HttpSession;
  void accept();
  void openPage(std::shared_ptr<WsSession> page);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string webDir_;
  std::string pluginFolder_;
  std::set<std::string> pictures_;
  Handlers handlers_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<WsSession>> pages_;
  std::vector<std::weak_ptr<HttpSession>> http_;
  bool closed_ = false;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_WEB_H_
