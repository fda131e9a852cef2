// PulseMainLoop: libpulse's main loop interface (pa_mainloop_api) on the
// main thread's Asio io_context, so a sound server connection needs no
// thread of its own and no loop of libpulse's.
//
// libpulse asks the interface for three kinds of event, and each is served
// by the io_context:
// - an io event watches a descriptor for reading or writing (libpulse's
//   sockets are non-blocking); the descriptor stays libpulse's, it is
//   released, never closed, here;
// - a time event falls due at an absolute time, on the wall clock (or, with
//   libpulse's own flag in tv_usec, the monotonic clock), and is waited on
//   with a steady timer;
// - a defer event runs on each turn of the loop while it is enabled.
// Callbacks run on the io_context's thread, one at a time, and may create,
// change and free any event, their own included. Main thread only; nothing
// throws.
#ifndef APPLEMUSIC_IO_PULSE_MAIN_LOOP_H_
#define APPLEMUSIC_IO_PULSE_MAIN_LOOP_H_

#include <memory>

namespace boost::asio {
class io_context;
}
struct pa_mainloop_api;

namespace platform {

class PulseMainLoop {
 public:
  explicit PulseMainLoop(boost::asio::io_context& io);
  // Frees every event still there (calling its destroy callback). REQUIRES:
  // the pa_context using api() has been released first.
  ~PulseMainLoop();
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  // The table to hand pa_context_new; valid while this object lives.
  pa_mainloop_api* api();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_PULSE_MAIN_LOOP_H_
