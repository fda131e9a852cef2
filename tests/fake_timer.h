// A TimerScheduler with a fake clock: tests advance time by hand and the due
// ticks run inside advance(), on the test's thread.
#ifndef APPLEMUSIC_TESTS_FAKE_TIMER_H_
#define APPLEMUSIC_TESTS_FAKE_TIMER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "io/run_loop.h"

class FakeTimerScheduler : public platform::TimerScheduler {
 public:
  using Duration = std::chrono::nanoseconds;

  std::unique_ptr<platform::Timer> scheduleRepeating(Duration interval,
                                                     std::function<void()> tick) override {
    auto entry = std::make_shared<Entry>();
    entry->interval = interval;
    entry->due = now_ + interval;
    entry->tick = std::move(tick);
    entries_.push_back(entry);
    ++created_;
    return std::make_unique<FakeTimer>(entry);
  }

  // Moves the clock forward by `d`, running every tick that falls due on the
  // way, in time order. A tick that the clock jumps over more than once runs
  // once (missed ticks are not made up), like the real run loop.
  void advance(Duration d) {
    Duration end = now_ + d;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (auto& e : entries_) {
        if (e->valid && e->due <= end && (!next || e->due < next->due)) next = e;
      }
      if (!next) break;
      now_ = next->due;
      next->due += next->interval;
      next->tick();
    }
    now_ = end;
  }

  Duration now() const { return now_; }
  int timersCreated() const { return created_; }
  int liveTimers() const {
    int n = 0;
    for (auto& e : entries_) n += e->valid ? 1 : 0;
    return n;
  }

 private:
  struct Entry {
    Duration interval{};
    Duration due{};
    std::function<void()> tick;
    bool valid = true;
  };
  class FakeTimer : public platform::Timer {
   public:
    explicit FakeTimer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    ~FakeTimer() override { invalidate(); }
    void invalidate() override { entry_->valid = false; }
    bool isValid() const override { return entry_->valid; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  Duration now_{0};
  int created_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

#endif  // APPLEMUSIC_TESTS_FAKE_TIMER_H_
