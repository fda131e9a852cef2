// The sound server connection on an io_context of the test's own, against
// a real pulseaudio: ready, requests answered on the loop, a server that is
// not there or goes away told once.
#include "io/sound_server.h"

#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "private_sound_server.h"

namespace {

using namespace std::chrono_literals;

class SoundServerTest : public ::testing::Test {
 protected:
  // Turns the loop in slices of 2 ms until `done` holds, or returns false once `limit` has passed.
  // The condition is tested first, so one that already holds runs no handler.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // run_for() leaves the context stopped when it runs out of work, and a stopped context would
      // run nothing in the next slice.
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }
  std::unique_ptr<platform::SoundServer> connect(const std::string& address) {
    platform::SoundServer::Callbacks callbacks;
    callbacks.onReady = [this] { ++readies; };
    callbacks.onLost = [this](const std::string& why) {
      ++losses;
      lostWhy = why;
    };
    return platform::SoundServer::connect(io, address, std::move(callbacks));
  }

  PrivateSoundServer sound;
  boost::asio::io_context io;
  int readies = 0, losses = 0;
  std::string lostWhy;
};

TEST_F(SoundServerTest, ReadyAnswersOnTheLoopAndTellsTheLossOnce) {
  ASSERT_TRUE(sound.ready());
  // Gives the listing below its one entry, hence the expected count of 1.
  SoundStream stream("listed");
  ASSERT_TRUE(sound.waitForStream("listed"));
  auto server = connect(sound.address());
  ASSERT_TRUE(server);
  ASSERT_TRUE(pumpUntil([&] { return server->ready(); }));
  EXPECT_EQ(readies, 1);
  // A request and its answers, all on the loop.
  int streams = 0;
  bool done = false;
  struct Reply {
    int* streams;
    bool* done;
  } reply{&streams, &done};
  pa_operation* o = pa_context_get_sink_input_info_list(
      server->context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        // libpulse calls this once per stream with `info` set, then a last time with `info` null
        // and `eol` nonzero. An error also gives a nonzero `eol`, so the wait ends and the count
        // check fails instead.
        auto* r = static_cast<Reply*>(userdata);
        if (info) ++*r->streams;
        if (eol) *r->done = true;
      },
      &reply);
  ASSERT_TRUE(o);
  // Drops only the caller's reference; the request goes on and still answers.
  pa_operation_unref(o);
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(streams, 1);
  sound.stop();
  ASSERT_TRUE(pumpUntil([&] { return losses > 0; }));
  EXPECT_FALSE(server->ready());
  // The wait above ends at the first loss, so the loop runs 200 ms more to let a second report
  // show itself.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(readies, 1);
}

TEST_F(SoundServerTest, NoServerIsToldOnceOrAtOnce) {
  sound.stop();
  auto server = connect(sound.address());
  // Both outcomes are accepted: null from connect() with no callback at all, or an object whose
  // loss arrives later through the loop.
  if (server) {
    ASSERT_TRUE(pumpUntil([&] { return losses > 0; }));
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(losses, 1);
    EXPECT_FALSE(lostWhy.empty());
  }
  EXPECT_EQ(readies, 0);
  server.reset();  // and nothing runs afterwards
  io.restart();
  io.run_for(50ms);
  // At most 1 rather than exactly 1, because the null outcome leaves the count at 0.
  EXPECT_LE(losses, 1);
}

}  // namespace
