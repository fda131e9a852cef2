/*
 * Runs `push` from a single timer wait at a time, with its due time counted from the push before.
 */
#include "mpris/push_schedule.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
}  // namespace

struct PushSchedule::Impl {
  Impl(asio::io_context& io, std::chrono::milliseconds i, std::function<void()> p)
      : interval(i), push(std::move(p)), pushTimer(io), alive(std::make_shared<bool>(true)) {}

  std::chrono::milliseconds interval;
  std::function<void()> push;
  asio::steady_timer pushTimer;
  bool pushPending = false;
  Clock::time_point lastPush{};
  std::shared_ptr<bool> alive;  // guards the wait against a destroyed schedule

  void schedulePush() {
    if (pushPending) return;
    pushPending = true;
    // With an interval of 500 ms and the last push at 1000 ms, a change at 1200 is due at 1500 and
    // one at 1700 at once.
    Clock::time_point due = std::max(Clock::now(), lastPush + interval);
    pushTimer.expires_at(due);
    std::weak_ptr<bool> guard = alive;
    pushTimer.async_wait([this, guard](const boost::system::error_code& ec) {
      // Cancelling can't recall a wait that has already completed, so the guard is tried before
      // any member is touched.
      if (ec || !guard.lock()) return;
      // Cleared before `push` runs, so that a change made inside it can arm the next wait.
      pushPending = false;
      lastPush = Clock::now();
      push();
    });
  }
};

PushSchedule::PushSchedule(asio::io_context& io, std::chrono::milliseconds interval,
                           std::function<void()> push)
    : impl_(std::make_unique<Impl>(io, interval, std::move(push))) {}

PushSchedule::~PushSchedule() { impl_->pushTimer.cancel(); }

void PushSchedule::schedulePush() { impl_->schedulePush(); }
