/*
 * Tests the server from outside: the fixture runs a DeckWeb on its own io thread, and the test
 * thread talks to it through blocking Beast clients over real loopback sockets. SetUp lays out
 * files that may be served next to ones that must not be, so a 404 for the latter comes from the
 * server's rules and not from a missing file. Commands from the page arrive on the io thread and
 * are passed to the test through a vector under a mutex. A last test checks content types without
 * a server.
 */
#include "deck_web.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "temp_dir.h"

namespace deck {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using platform::Json;
using tcp = asio::ip::tcp;

// A DeckWeb over a page directory and a plugin folder in a temporary
// directory, on its own io thread; requests come from plain Beast clients.
class DeckWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    ASSERT_FALSE(root.empty());
    fs::create_directories(root + "/web");
    fs::create_directories(root + "/x.klPlugin/Images");
    fs::create_directories(root + "/x.klPlugin/bin");
    fs::create_directories(root + "/x.klPlugin/Scripts");
    // These exist on disk but are left out of the picture set given to DeckWeb below.
    std::ofstream(root + "/x.klPlugin/bin/plugin") << "ELF";
    std::ofstream(root + "/x.klPlugin/Scripts/Play.scpt") << "#!/bin/sh";
    std::ofstream(root + "/x.klPlugin/Images/unnamed.png") << "PNG";
    std::ofstream(root + "/web/index.html") << "<!doctype html>page";
    std::ofstream(root + "/web/app.js") << "// js";
    std::ofstream(root + "/x.klPlugin/Images/play.png") << "PNG";
    std::ofstream(root + "/x.klPlugin/manifest.json") << "{}";
    // Lies one level above both served directories, so a path that climbed out with ".." would
    // find a readable file.
    std::ofstream(root + "/outside.txt") << "secret";
    // Larger than the server sends; sparse, so it costs no disk.
    std::ofstream(root + "/x.klPlugin/Images/huge.png");
    // 64 MiB, twice the server's limit of 32 MiB. The name is in the picture set, so its 404 comes
    // from the size check.
    fs::resize_file(root + "/x.klPlugin/Images/huge.png", 64ull << 20);
    // Images/missing.png is listed but never created, which covers an allowed name without a file.
    web = std::make_unique<DeckWeb>(
        io, root + "/web", root + "/x.klPlugin",
        std::set<std::string>{"Images/play.png", "Images/huge.png", "Images/missing.png"},
        DeckWeb::Handlers{[this](const Json& c) {
                            // Runs on the io thread while the test thread reads the same vector.
                            std::lock_guard<std::mutex> lock(mutex);
                            commands.push_back(c);
                          },
                          [] { return std::vector<std::string>{R"({"type":"state"})"}; }});
    std::string error;
    // Listening before the io thread starts lets the test read the port without a lock. Port 0
    // keeps parallel runs from colliding.
    ASSERT_TRUE(web->listen(0, false, &error)) << error;
    port = web->port();
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    std::promise<void> closed;
    // DeckWeb has no locks, so it is closed on the io thread, and the test waits until that is
    // done before it stops the context.
    asio::post(io, [&] {
      web->close();
      closed.set_value();
    });
    closed.get_future().wait();
    guard.reset();
    io.stop();
    // After the join nothing else touches `web`, so the fixture can destroy it on the test thread.
    thread.join();
  }

  http::response<http::string_body> get(const std::string& target, std::string host = "") {
    tcp::socket socket(client);
    socket.connect({asio::ip::address_v4::loopback(), port});
    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }

  testimg::TempDir temp;  // removed with the fixture
  std::string root;
  asio::io_context io{1};
  // Keeps io.run() from returning when no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Never run: the clients make blocking calls and need the context just to construct their
  // sockets.
  asio::io_context client;
  // Declared after `io`, so it is destroyed first, while the context it refers to still exists.
  std::unique_ptr<DeckWeb> web;
  uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;
  std::vector<Json> commands;
};

TEST_F(DeckWebTest, ServesThePageAndFolderPicturesOnly) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The body is compared for status 200 alone; the empty strings beside 404 are fillers. The
  // targets cover plain and percent-encoded "..", a double slash, a directory and a broken escape.
  const Case cases[] = {
      {"/", 200, "<!doctype html>page"},
      {"/app.js", 200, "// js"},
      {"/folder/Images/play.png", 200, "PNG"},
      {"/folder/Images/play.png?v=1", 200, "PNG"},
      {"/folder/Images/missing.png", 404, ""},
      {"/folder/Images/huge.png", 404, ""},
      {"/folder/../outside.txt", 404, ""},
      {"/folder/Images/../../outside.txt", 404, ""},
      {"/folder/%2e%2e/outside.txt", 404, ""},
      {"/folder/%2E%2E%2Foutside.txt", 404, ""},
      {"/folder//etc/passwd", 404, ""},
      {"/folder/Images", 404, ""},
      {"/../outside.txt", 404, ""},
      {"/folder/%zz", 404, ""},
      // Only the pictures it was given: not the executable, the scripts,
      // the manifest or another picture.
      {"/folder/bin/plugin", 404, ""},
      {"/folder/Scripts/Play.scpt", 404, ""},
      {"/folder/manifest.json", 404, ""},
      {"/folder/Images/unnamed.png", 404, ""},
      {"/folder/Images/./play.png", 404, ""},
  };
  for (const Case& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
  }
  auto page = get("/");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  // Page files and folder pictures carry different policies, so each is recognised by a directive
  // the other lacks.
  EXPECT_NE(page["Content-Security-Policy"].find("connect-src 'self'"), beast::string_view::npos);
  auto picture = get("/folder/Images/play.png");
  EXPECT_EQ(picture[http::field::content_type], "image/png");
  EXPECT_NE(picture["Content-Security-Policy"].find("sandbox"), beast::string_view::npos);
}

TEST_F(DeckWebTest, AnswersOnlyForItsOwnLoopbackName) {
  EXPECT_EQ(get("/", "localhost:" + std::to_string(port)).result_int(), 200u);
  // 421 is Misdirected Request. The connection itself comes from loopback, so the Host header
  // alone decides.
  EXPECT_EQ(get("/", "evil.example:" + std::to_string(port)).result_int(), 421u);
  // The right address without its port is refused as well.
  EXPECT_EQ(get("/", "127.0.0.1").result_int(), 421u);
}

TEST_F(DeckWebTest, PageSocketGreetsTakesCommandsAndRefusesOtherOrigins) {
  std::string host = "127.0.0.1:" + std::to_string(port);
  {
    websocket::stream<tcp::socket> ws(client);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // The decorator edits the upgrade request before it is sent, which is how a plain client can
    // set an Origin.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "http://evil.example"); }));
    beast::error_code ec;
    ws.handshake(host, "/ws", ec);
    // The server answers 403 instead of switching protocols, which the client sees as a failed
    // handshake.
    EXPECT_TRUE(ec);
  }
  websocket::stream<tcp::socket> ws(client);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
  ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ws");
  beast::flat_buffer buffer;
  // Nothing has been sent yet, so this message can only be the greeting.
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"state"})");

  ws.write(asio::buffer(std::string(R"({"type":"press","key":"play"})")));
  // Not valid JSON, so the server drops it. The command after it shows that the connection
  // survives.
  ws.write(asio::buffer(std::string("[not an object]")));
  ws.write(asio::buffer(std::string(R"({"type":"player","action":"quit"})")));
  // Commands arrive on another thread, so the test polls for up to 5 seconds; after a timeout the
  // size assertion below fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (commands.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Had the malformed message been passed on, it would take the second place and the check for
  // "quit" would fail.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["key"], "play");
  EXPECT_EQ(commands[1]["action"], "quit");
}

TEST(ContentTypeFor, ByExtension) {
  // Upper case in the extension must not matter.
  EXPECT_EQ(contentTypeFor("a/b.PNG"), "image/png");
  EXPECT_EQ(contentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace deck
