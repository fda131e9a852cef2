// virtual-deck PLUGIN_FOLDER [--port N] [--mpris MUSIC_DIR [--start-mpris-player]]
//
// Plays the Keyloom host for one plugin folder and shows its keys in a
// browser at the address it prints. Ctrl-C or SIGTERM ends the plugin and
// everything it started.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "deck_app.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: virtual-deck PLUGIN_FOLDER [--port N] [--mpris MUSIC_DIR [--start-mpris-player]]\n"
         "  Plays the Keyloom host for the plugin in PLUGIN_FOLDER (a *.klPlugin folder)\n"
         "  and serves its deck at http://127.0.0.1:PORT/ (default "
      << deck::DeckApp::kDefaultPort
      << ", or a free port when that\n"
         "  is taken; --port 0 takes any free port).\n"
         "  --mpris: the folder drives MPRIS players; the page shows the player the\n"
         "  plugin chose and, while there is none, offers to start mpv on the tracks\n"
         "  of MUSIC_DIR on a private bus (--start-mpris-player starts it at once).\n";
}

}  // namespace

int main(int argc, char** argv) {
  deck::DeckOptions options;
  options.webDir = VIRTUAL_DECK_WEB_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "virtual-deck: --port takes a number from 0 to 65535\n";
        return 2;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--mpris" && i + 1 < argc) {
      options.mprisMusic = argv[++i];
    } else if (arg == "--start-mpris-player") {
      options.startDemoPlayer = true;
    } else if (!arg.empty() && arg[0] != '-' && options.pluginFolder.empty()) {
      options.pluginFolder = arg;
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  if (options.pluginFolder.empty() || (options.startDemoPlayer && !options.mprisMusic)) {
    usage(std::cerr);
    return 2;
  }

  // A closed page or plugin connection must not kill the deck.
  signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  deck::DeckApp app(io, options);
  boost::asio::signal_set stop(io, SIGINT, SIGTERM, SIGHUP);
  std::function<void()> waitForSignal = [&] {
    stop.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      app.shutdown();
      waitForSignal();
    });
  };
  waitForSignal();
  if (!app.start()) {
    app.shutdown();
    return 1;
  }
  io.run();
  return 0;
}
