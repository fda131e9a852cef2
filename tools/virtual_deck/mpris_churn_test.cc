// The real plugin in a folder set to MPRIS players, on a private bus where
// players appear and vanish by the hundred: its log stays small, and the
// deck, reading that log, still shows the player chosen last.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "image_files.h"
#include "mpris_choice.h"
#include "mpris_test_player.h"
#include "json/json.h"
#include "plugin_child.h"
#include "plugin_e2e_harness.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace deck {
namespace {

using namespace std::chrono_literals;

// Six seconds of churn on `bus`: each new player (the latest to change, so
// the one chosen) takes the place of the oldest of twenty. The number of
// players made.
int churn(PrivateBus& bus, std::chrono::milliseconds length = 6s) {
  std::deque<std::unique_ptr<MprisTestPlayer>> alive;
  int made = 0;
  for (auto until = std::chrono::steady_clock::now() + length;
       std::chrono::steady_clock::now() < until;) {
    alive.push_back(
        std::make_unique<MprisTestPlayer>(bus.address(), "churn" + std::to_string(made++ % 200)));
    if (alive.size() > 20) alive.pop_front();
  }
  return made;
}

class MprisChurnTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    const std::string f = folder.folder();
    testimg::writeFile(f + "/player.json", R"({"mode": "mpris"})");
    std::filesystem::create_directories(f + "/Images");
    testimg::writeFile(f + "/Images/btn_music_volume_up.png", testimg::solidPng(8, 0, 180, 0));
    testimg::writeFile(f + "/Images/btn_music_volume_down.png", testimg::solidPng(8, 180, 0, 0));
  }
  PrivateBus bus;
};

TEST_F(MprisChurnTest, TheLogStaysSmallAndTheDeckFollowsTheLastChoice) {
  start();
  appear("play", "p");
  const auto begin = Clock::now();
  const int made = churn(bus);
  MprisTestPlayer last(bus.address(), "last");
  ASSERT_TRUE(last.ready());
  // The cap writes the waiting choice within a second, then the count.
  ASSERT_TRUE(plugin->waitForStderr("MPRIS player changes not logged: ", 5s))
      << plugin->stderrText();
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  EXPECT_GT(made, 300) << "too little churn to show anything";
  const std::string log = plugin->stderrText();
  EXPECT_LE(log.size(), 10u * 1024) << "in " << seconds << " s, under a minute";
  std::optional<std::string> shown;  // the deck's MPRIS row, line by line
  int choiceLines = 0;
  for (const std::string& line : plugin->stderrLines()) {
    std::optional<std::string> chosen = chosenPlayerInLogLine(line);
    if (line.find("not logged") != std::string::npos) {
      EXPECT_EQ(chosen, std::nullopt) << line;
    }
    if (!chosen) continue;
    ++choiceLines;
    shown = chosen;
  }
  EXPECT_EQ(shown, last.busName());
  EXPECT_LE(choiceLines, int(seconds) + 2) << "at most one a second";
}

// What the deck's page hears: the MPRIS row's chosen player of each state
// message, read from the page socket on a thread of its own until the
// deck closes it.
class PageSocketReader {
 public:
  explicit PageSocketReader(int port) : thread_([this, port] { read(port); }) {}
  ~PageSocketReader() { thread_.join(); }
  // Waits until a state message names `player` in the MPRIS row.
  bool waitForChosen(const std::string& player, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return chosen_ == player; });
  }
  std::string chosen() {
    std::lock_guard<std::mutex> lock(mu_);
    return chosen_;
  }

 private:
  void read(int port) {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    beast::error_code ec;
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), uint16_t(port)}, ec);
    ws.set_option(beast::websocket::stream_base::decorator(
        [host](beast::websocket::request_type& req) {
          req.set(beast::http::field::origin, "http://" + host);
        }));
    if (!ec) ws.handshake(host, "/ws", ec);
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) break;
      std::optional<platform::Json> state =
          platform::parseJson(beast::buffers_to_string(buffer.data()));
      if (!state || !state->is_object() || !state->contains("mpris")) continue;
      const platform::Json& mpris = (*state)["mpris"];
      if (!mpris.is_object() || !mpris.contains("chosen") || !mpris["chosen"].is_string()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      chosen_ = mpris["chosen"].get<std::string>();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string chosen_;
  std::thread thread_;
};

// The virtual deck with the real plugin set to MPRIS players, its session
// bus the private one: after the churn the page's MPRIS row names the
// player chosen last.
TEST_F(MprisChurnTest, TheDecksMprisRowEndsOnTheChoiceMadeLast) {
  testimg::TempDir root;
  const std::string deckFolder = root.path() + "/music.klPlugin";
  std::filesystem::create_directories(deckFolder + "/bin");
  std::filesystem::copy_file(PLUGIN_BINARY, deckFolder + "/bin/applemusic-plugin");
  testimg::writeFile(deckFolder + "/manifest.json",
                     R"({"name": "Music", "executable": "bin/applemusic-plugin"})");
  testimg::writeFile(deckFolder + "/player.json", R"({"mode": "mpris"})");
  std::filesystem::create_directories(root.path() + "/music");
  boost::asio::io_context io;
  ChildReaper reaper{io};
  std::string output, error;
  std::optional<int> exitStatus;
  std::unique_ptr<ChildProcess> deck = ChildProcess::spawn(
      io, reaper,
      {{std::string(TEST_BINARY_DIR) + "/virtual-deck", deckFolder, "--port", "0", "--mpris",
        root.path() + "/music"},
       {},
       ""},
      [&](const std::string& line, bool) { output += line + "\n"; },
      [&](int status) { exitStatus = status; }, &error);
  ASSERT_TRUE(deck) << error;
  auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; !done() && Clock::now() < until;) io.run_for(20ms);
    return done();
  };
  std::smatch port;
  const std::regex address("http://127\\.0\\.0\\.1:(\\d+)/");
  ASSERT_TRUE(runUntil([&] { return std::regex_search(output, port, address); }, 20s)) << output;
  {
    PageSocketReader page(std::stoi(port[1].str()));
    // Ends the deck before the reader is joined, whatever fails on the way.
    struct DeckEnder {
      ChildProcess* deck;
      ~DeckEnder() {
        if (deck->running()) kill(deck->pid(), SIGKILL);
      }
    } ender{deck.get()};
    // The churn runs on this thread; the deck's output is read after it.
    EXPECT_GT(churn(bus, 3s), 100);
    MprisTestPlayer last(bus.address(), "last");
    ASSERT_TRUE(last.ready());
    runUntil([&] { return page.chosen() == last.busName(); }, 5s);
    EXPECT_TRUE(page.waitForChosen(last.busName(), 1s)) << "the row shows " << page.chosen();
    kill(deck->pid(), SIGTERM);
    EXPECT_TRUE(runUntil([&] { return exitStatus.has_value(); }, 10s)) << output;
  }
}

}  // namespace
}  // namespace deck
