/*
 * Runs a thread's Asio handlers until told to stop and keeps repeating timers on a fixed grid.
 * Each timer's state sits in a shared block that the pending wait holds too; a completed wait
 * moves the due time on, arms the next wait and then calls the tick, until the state is marked
 * invalid. RunLoop makes these timers on its own io_context, the scheduler from timerSchedulerOn
 * on one it is lent.
 */
#include "io/run_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class SteadyRepeatingTimer : public Timer {
 public:
  SteadyRepeatingTimer(asio::io_context& io, std::chrono::nanoseconds interval,
                       std::function<void()> tick)
      : state_(std::make_shared<State>(io, interval, std::move(tick))) {
    state_->due = Clock::now() + interval;
    arm(state_);
  }
  ~SteadyRepeatingTimer() override { invalidate(); }

  void invalidate() override {
    // The flag is needed besides cancel(): a wait that has already expired may have its handler
    // queued with no error, and only the flag stops that one.
    state_->valid = false;
    state_->timer.cancel();
  }
  bool isValid() const override { return state_->valid; }

 private:
  struct State {
    State(asio::io_context& io, std::chrono::nanoseconds i, std::function<void()> t)
        : timer(io), interval(i), tick(std::move(t)) {}
    asio::steady_timer timer;
    std::chrono::nanoseconds interval;
    std::function<void()> tick;
    Clock::time_point due;
    bool valid = true;
  };

  // The handler holds the state alive, so a timer destroyed from inside its
  // own tick does not pull the state from under the running handler.
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || !state->valid) return;
      // Next due time on the fixed grid, skipping every tick already missed.
      Clock::time_point now = Clock::now();
      // With a 40 ms interval, a tick due at 40 that gets to run at 170 steps through 80, 120 and
      // 160 and stops at 200. The interval must be above zero, or the loop would not end.
      do {
        state->due += state->interval;
      } while (state->due <= now);
      // Armed before the tick, so that invalidate() called inside it has a wait to cancel.
      arm(state);
      state->tick();
    });
  }

  std::shared_ptr<State> state_;
};

class IoTimerScheduler : public TimerScheduler {
 public:
  explicit IoTimerScheduler(asio::io_context& io) : io_(io) {}
  std::unique_ptr<Timer> scheduleRepeating(std::chrono::nanoseconds interval,
                                           std::function<void()> tick) override {
    return std::make_unique<SteadyRepeatingTimer>(io_, interval, std::move(tick));
  }

 private:
  asio::io_context& io_;
};

}  // namespace

std::unique_ptr<TimerScheduler> timerSchedulerOn(asio::io_context& io) {
  return std::make_unique<IoTimerScheduler>(io);
}

struct RunLoop::Impl {
  asio::io_context io{1};
  // Without this guard run() would return as soon as no handler or wait was left.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  int status = 0;
  bool stopped = false;
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop();  // lives for the whole process
  return *loop;
}

asio::io_context& RunLoop::context() { return impl_->io; }

int RunLoop::run() {
  impl_->io.run();
  return impl_->status;
}

void RunLoop::stop(int status) {
  impl_->status = status;
  impl_->stopped = true;
  // Nothing in this class restarts the context, so another run() returns at once with the stored
  // status.
  impl_->io.stop();
}

bool RunLoop::stopped() const { return impl_->stopped; }

std::unique_ptr<Timer> RunLoop::scheduleRepeating(std::chrono::nanoseconds interval,
                                                  std::function<void()> tick) {
  return std::make_unique<SteadyRepeatingTimer>(impl_->io, interval, std::move(tick));
}

}  // namespace platform
