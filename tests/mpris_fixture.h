// MprisFixture: the built-in MPRIS scripts' test bench. A private session
// bus, an io_context the test runs by hand, an MprisRunner on that bus (made
// by startRunner() from `options`) and the events it sent, recorded.
#ifndef APPLEMUSIC_TESTS_MPRIS_FIXTURE_H_
#define APPLEMUSIC_TESTS_MPRIS_FIXTURE_H_

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "private_bus.h"
#include "mpris/mpris_runner.h"

// What a runner told the plugin, counted; failures by error number.
struct RecordedPlayerEvents : PlayerEvents {
  int changes = 0, artworks = 0, launches = 0, terminations = 0;
  std::vector<int64_t> failures;
  void playerStateDidChange() override { ++changes; }
  void playerArtworkDidArrive() override { ++artworks; }
  void playerDidLaunch() override { ++launches; }
  void playerDidTerminate() override { ++terminations; }
  void playerCommandDidFail(const ScriptErrorInfo& e) override {
    failures.push_back(e.errorNumber().value_or(0));
  }
};

class MprisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    options.busAddress = bus.address();
  }
  void startRunner() {
    runner = std::make_unique<MprisRunner>(io, options);
    runner->setEvents(&events);
    ASSERT_TRUE(runner->start());
  }
  // Runs the loop until `done` holds (false after a generous limit).
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void pumpFor(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
  }
  // The error number `script` returns with at once, if any.
  std::optional<int64_t> errorOf(const char* script) {
    std::optional<ScriptRunResult> run = runner->runPluginScript(script);
    if (!run || !run->error) return std::nullopt;
    return run->error->errorNumber();
  }
  bool launched() {
    return pumpUntil([&] { return events.launches > 0; });
  }

  PrivateBus bus;
  boost::asio::io_context io;
  MprisRunnerOptions options;
  RecordedPlayerEvents events;
  std::unique_ptr<MprisRunner> runner;
};

#endif  // APPLEMUSIC_TESTS_MPRIS_FIXTURE_H_
