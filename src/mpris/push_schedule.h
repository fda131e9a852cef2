// PushSchedule: the chosen player's changes, told to the plugin at most
// once per `interval`.
//
// Each change asks for a push. The first is due at once, or `interval` after
// the push before it; the changes that come while one is due join it. The
// push runs on the run loop, never inside schedulePush, and a push still due
// when this is destroyed is dropped. Main thread only; nothing throws.
#ifndef APPLEMUSIC_MPRIS_PUSH_SCHEDULE_H_
#define APPLEMUSIC_MPRIS_PUSH_SCHEDULE_H_

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

class PushSchedule {
 public:
  PushSchedule(boost::asio::io_context& io, std::chrono::milliseconds interval,
               std::function<void()> push);
  ~PushSchedule();
  PushSchedule(const PushSchedule&) = delete;
  PushSchedule& operator=(const PushSchedule&) = delete;

  void schedulePush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_PUSH_SCHEDULE_H_
