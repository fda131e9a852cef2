// The main thread's run loop and its repeating timers.
//
// RunLoop wraps one boost::asio::io_context that the process entry runs on
// the main thread; every WebSocket callback and every timer tick runs there,
// one at a time. Plugin code sees only the small TimerScheduler interface,
// so tests drive it with a fake clock (tests/fake_timer.h).
#ifndef APPLEMUSIC_IO_RUN_LOOP_H_
#define APPLEMUSIC_IO_RUN_LOOP_H_

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace platform {

// A repeating timer. Destroying it stops it as well.
class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer: its callback never runs again, not even for a tick that
  // is already due. Safe to call more than once and from inside a tick.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Starts a timer whose first tick comes `interval` after this call and then
  // every `interval` on a fixed schedule. A tick that falls due while the
  // thread is busy runs when it is free; ticks missed meanwhile are skipped,
  // not made up. `tick` runs on the run loop's thread.
  virtual std::unique_ptr<Timer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                   std::function<void()> tick) = 0;
};

// Repeating timers on `io`, which is not owned and must outlive the
// scheduler and its timers: for a part handed an io_context rather than the
// RunLoop itself. Its timers behave as RunLoop's.
std::unique_ptr<TimerScheduler> timerSchedulerOn(boost::asio::io_context& io);

class RunLoop : public TimerScheduler {
 public:
  RunLoop();
  ~RunLoop() override;

  // The run loop of the process's main thread.
  static RunLoop& main();

  boost::asio::io_context& context();

  // Runs handlers until stop() is called. The loop keeps waiting while there
  // is nothing to do (a failed connection leaves the process up). Returns the
  // exit status passed to stop().
  int run();
  // Makes run() return `status` once the current handler returns; no further
  // handler runs.
  void stop(int status);
  bool stopped() const;

  std::unique_ptr<Timer> scheduleRepeating(std::chrono::nanoseconds interval,
                                           std::function<void()> tick) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_RUN_LOOP_H_
