// Downloads from a loopback HTTP server, and an HTTPS one with a test CA.
#include "io/http_fetcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "http_test_server.h"
#include "plugin_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpFetcher;

class HttpFetcherTest : public ::testing::Test {
 protected:
  // Fetches `url` and runs the loop until done; counts the ticks of a 5 ms
  // timer meanwhile, to show the loop was never held up.
  std::optional<std::string> fetch(HttpFetcher& fetcher, const std::string& url, int* ticks) {
    bool done = false;
    std::optional<std::string> body;
    fetcher.fetch(url, [&](std::optional<std::string> b) {
      done = true;
      body = std::move(b);
    });
    boost::asio::steady_timer tick(io);
    std::function<void()> arm = [&] {
      tick.expires_after(5ms);
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        ++*ticks;
        arm();
      });
    };
    arm();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
    tick.cancel();
    io.restart();
    io.poll();
    EXPECT_TRUE(done);
    return body;
  }

  boost::asio::io_context io;
};

TEST_F(HttpFetcherTest, AnswersAndBounds) {
  HttpTestServer server;
  server.serve("art", "PICTURE");
  server.serve("big", std::string(200 * 1024, 'b'));
  platform::HttpFetchLimits limits;
  limits.maxBytes = 100 * 1024;
  limits.timeLimit = 700ms;
  auto fetcher = HttpFetcher::create(io, limits);
  ASSERT_TRUE(fetcher);
  struct Case {
    const char* path;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"/ok/art", "PICTURE"},
      {"/redirect", "PICTURE"},
      {"/missing", std::nullopt},
      {"/ok/big", std::nullopt},  // over the byte cap
      {"/huge", std::nullopt},    // declares 4 GB
      {"/forever", std::nullopt}, // sends without end
      {"/stall", std::nullopt},   // never answers: the time limit ends it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int ticks = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(*fetcher, server.url(c.path), &ticks), c.body);
    auto took = std::chrono::steady_clock::now() - start;
    // The loop ran its other handlers throughout (about one tick per 5 ms).
    EXPECT_GE(ticks, int(took / 5ms) / 4);
    EXPECT_EQ(fetcher->inFlight(), 0u);
  }
  int ticks = 0;
  EXPECT_EQ(fetch(*fetcher, "ftp://127.0.0.1/x", &ticks), std::nullopt);
  EXPECT_EQ(fetch(*fetcher, "http://127.0.0.1:1/refused", &ticks), std::nullopt);
}

TEST_F(HttpFetcherTest, DestroyedMidFetchCallsNothing) {
  HttpTestServer server;
  auto fetcher = HttpFetcher::create(io, {});
  bool called = false;
  fetcher->fetch(server.url("/stall"), [&](std::optional<std::string>) { called = true; });
  io.run_for(50ms);
  fetcher.reset();
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(called);
}

// An HTTPS server (openssl s_server) with a certificate from a test CA.
TEST_F(HttpFetcherTest, HttpsWithTheGivenCa) {
  testimg::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    PluginProcess p(std::move(args), "/usr/bin/openssl");
    return p.waitForExit(20s) == 0;
  };
  std::string d = dir.path();
  ASSERT_TRUE(run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                   "/CN=Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}));
  ASSERT_TRUE(run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                   d + "/server.key", "-out", d + "/server.csr"}));
  testimg::writeFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                   d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf",
                   "-out", d + "/server.pem"}));
  testimg::writeFile(d + "/art.jpg", "SECUREPICTURE");
  int port = 0;
  {
    HttpTestServer probe;  // a free port, given back at once
    port = probe.port();
  }
  ASSERT_EQ(::chdir(d.c_str()), 0);
  PluginProcess server({"s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                        "-cert", d + "/server.pem", "-key", d + "/server.key"},
                       "/usr/bin/openssl");
  ASSERT_EQ(::chdir("/"), 0);
  // s_server takes a moment to listen, longer on a loaded machine.
  const auto listening = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < listening) {
    boost::asio::io_context probeIo;
    boost::asio::ip::tcp::socket probeSocket(probeIo);
    boost::system::error_code error;
    probeSocket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                        error);
    if (!error) break;
    std::this_thread::sleep_for(20ms);
  }
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/art.jpg";
  platform::HttpFetchLimits trusting;
  trusting.caFile = d + "/ca.pem";
  auto fetcher = HttpFetcher::create(io, trusting);
  int ticks = 0;
  EXPECT_EQ(fetch(*fetcher, url, &ticks), "SECUREPICTURE");
  // Without the test CA the certificate is refused.
  auto strict = HttpFetcher::create(io, {});
  EXPECT_EQ(fetch(*strict, url, &ticks), std::nullopt);
}

}  // namespace
