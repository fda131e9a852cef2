#include "io/run_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `loop` until `stopAfter` has passed, stopping it from a timer of its own.
void runFor(platform::RunLoop& loop, Clock::duration stopAfter) {
  boost::asio::steady_timer stop(loop.context(), stopAfter);
  stop.async_wait([&](const boost::system::error_code&) { loop.stop(0); });
  loop.run();
}

double msSince(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

TEST(RunLoopTimerTest, TicksOnAFixedGridFromItsCreation) {
  platform::RunLoop loop;
  std::vector<Clock::time_point> ticks;
  const Clock::time_point start = Clock::now();
  auto timer = loop.scheduleRepeating(50ms, [&] {
    ticks.push_back(Clock::now());
    std::this_thread::sleep_for(15ms);  // work inside a tick does not shift the grid
  });
  runFor(loop, 600ms);
  ASSERT_GE(ticks.size(), 9u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    // Never early, and late by scheduling noise only: a timer that counted
    // its interval from the end of each tick would be 15 ms later at every
    // tick, past this bound by the seventh.
    EXPECT_GE(msSince(start, ticks[i]), 50.0 * (i + 1)) << "tick " << i;
    EXPECT_LT(msSince(start, ticks[i]), 50.0 * (i + 1) + 100) << "tick " << i;
  }
}

TEST(RunLoopTimerTest, ATickDueWhileBusyComesOnceWhenFreeAndMissedOnesAreSkipped) {
  platform::RunLoop loop;
  std::vector<Clock::time_point> ticks;
  const Clock::time_point start = Clock::now();
  auto timer = loop.scheduleRepeating(40ms, [&] { ticks.push_back(Clock::now()); });
  // The thread is busy from 10 ms to 170 ms: the ticks due at 40..160 ms
  // fall in that time. It is free 30 ms before the next grid point, so a
  // late wake-up on a loaded machine still leaves the two apart.
  boost::asio::steady_timer busy(loop.context(), 10ms);
  busy.async_wait([](const boost::system::error_code&) { std::this_thread::sleep_for(160ms); });
  runFor(loop, 300ms);
  ASSERT_GE(ticks.size(), 2u);
  // One late tick once the thread is free, and the next one on the grid
  // after it, not at once: made-up ticks would come back to back, seven in all.
  EXPECT_GE(msSince(start, ticks[0]), 170.0);
  EXPECT_GE(msSince(start, ticks[1]), 200.0);
  EXPECT_GE(msSince(ticks[0], ticks[1]), 5.0);
  EXPECT_LE(ticks.size(), 4u);
}

TEST(RunLoopTimerTest, AStoppedTimerNeverTicksAgain) {
  struct Case {
    const char* name;
    bool destroyInsteadOfInvalidate;
    bool fromInsideTick;
  };
  const Case cases[] = {
      {"invalidated from outside", false, false},
      {"invalidated inside its tick", false, true},
      {"destroyed from outside", true, false},
      {"destroyed inside its tick", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RunLoop loop;
    int ticks = 0;
    std::unique_ptr<platform::Timer> timer;
    auto stopTimer = [&] {
      if (c.destroyInsteadOfInvalidate) {
        timer.reset();
      } else {
        timer->invalidate();
        timer->invalidate();  // twice is harmless
        EXPECT_FALSE(timer->isValid());
      }
    };
    timer = loop.scheduleRepeating(20ms, [&] {
      ++ticks;
      if (c.fromInsideTick && ticks == 2) stopTimer();
    });
    EXPECT_TRUE(timer->isValid());
    boost::asio::steady_timer outside(loop.context(), 50ms);
    if (!c.fromInsideTick) {
      // A tick is due by now (at 40 ms) but must not run after the stop.
      outside.async_wait([&](const boost::system::error_code&) {
        std::this_thread::sleep_for(15ms);
        stopTimer();
      });
    }
    runFor(loop, 200ms);
    EXPECT_EQ(ticks, 2);
  }
}

TEST(RunLoopTest, StopEndsRunWithItsStatusAndNoFurtherHandler) {
  platform::RunLoop loop;
  bool ranAfterStop = false;
  boost::asio::post(loop.context(), [&] {
    loop.stop(3);
    boost::asio::post(loop.context(), [&] { ranAfterStop = true; });
  });
  EXPECT_EQ(loop.run(), 3);
  EXPECT_TRUE(loop.stopped());
  EXPECT_FALSE(ranAfterStop);
}

}  // namespace
