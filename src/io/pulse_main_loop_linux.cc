/*
 * Turns libpulse's requests into Asio waits and their completions back into libpulse callbacks. A
 * call through the pa_mainloop_api table finds its Impl by the table's userdata, and the event it
 * creates is kept in one of three maps. The event then starts its own wait or post, and the
 * handler calls libpulse back; io and defer events go on by themselves, while a time event fires
 * once per restart. Freeing an event sets its `dead` flag, which handlers check before they call
 * back.
 */
#include "io/pulse_main_loop.h"

#include <pulse/mainloop-api.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>

namespace asio = boost::asio;
using Socket = asio::posix::stream_descriptor;

namespace {
// libpulse marks a timeval on the monotonic clock with this bit of tv_usec
// (only for its own loops, but a foreign loop is told the same way).
constexpr long kMonotonicFlag = 1L << 30;

// A wall-clock time becomes a distance from now: at 1000.00 s, a due time of 1000 s and 250000 us
// gives steady now plus 250 ms. A past time gives a point already reached, so the timer fires at
// once. The microseconds stay below 1000000, so the flag at bit 30 never overlaps them and can be
// masked off.
std::chrono::steady_clock::time_point dueTime(const timeval& tv) {
  using namespace std::chrono;
  bool monotonic = (tv.tv_usec & kMonotonicFlag) != 0;
  int64_t usec = int64_t{tv.tv_sec} * 1000000 + (tv.tv_usec & ~kMonotonicFlag);
  // steady_clock is CLOCK_MONOTONIC here.
  if (monotonic) return steady_clock::time_point(microseconds(usec));
  int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return steady_clock::now() + microseconds(usec - now);
}
}  // namespace

// The event types libpulse declares and each loop defines. Each is owned by
// the loop's table of events; a handler waiting on it holds it too, so a
// free from inside a callback leaves it valid until that handler returns.
struct pa_io_event : std::enable_shared_from_this<pa_io_event> {
  pa_io_event(asio::io_context& io, pa_mainloop_api* a, int f) : api(a), fd(f), socket(io) {}
  pa_mainloop_api* api;
  int fd;
  Socket socket;
  pa_io_event_flags_t events = PA_IO_EVENT_NULL;
  pa_io_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
  bool readWaiting = false;
  bool writeWaiting = false;

  // Starts only the waits that are missing, so it can be called after any change. A wait no longer
  // wanted is left out; its handler looks at `events` when it ends.
  void arm() {
    if (dead) return;
    if ((events & (PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP)) && !readWaiting) {
      wait(Socket::wait_read, &pa_io_event::readWaiting, PA_IO_EVENT_INPUT);
    }
    if ((events & PA_IO_EVENT_OUTPUT) && !writeWaiting) {
      wait(Socket::wait_write, &pa_io_event::writeWaiting, PA_IO_EVENT_OUTPUT);
    }
  }
  void wait(Socket::wait_type type, bool pa_io_event::*waiting, pa_io_event_flags_t flag) {
    this->*waiting = true;
    socket.async_wait(
        type, [self = shared_from_this(), waiting, flag](const boost::system::error_code& ec) {
          self.get()->*waiting = false;
          if (self->dead || ec == asio::error::operation_aborted) return;
          pa_io_event_flags_t fired = ec ? PA_IO_EVENT_ERROR : flag;
          // Disabled meanwhile: nothing to tell, and no new wait.
          if (!ec && !(self->events & flag)) return;
          // The callback may free or disable this event. `self` keeps it alive, and arm() looks at
          // `dead` and `events` afresh.
          self->callback(self->api, self.get(), self->fd, fired, self->userdata);
          self->arm();
        });
  }
};

struct pa_time_event : std::enable_shared_from_this<pa_time_event> {
  pa_time_event(asio::io_context& io, pa_mainloop_api* a) : api(a), timer(io) {}
  pa_mainloop_api* api;
  asio::steady_timer timer;
  timeval due{};
  uint64_t generation = 0;  // a restart outdates a completion already queued
  pa_time_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;

  // Cancelling cannot recall a handler that is already queued with success. If wait 1 has expired
  // and a restart makes the generation 2, the old handler still holds 1 and returns. A null `tv`
  // leaves the timer stopped.
  void restart(const timeval* tv) {
    ++generation;
    timer.cancel();
    if (!tv || dead) return;
    due = *tv;
    timer.expires_at(dueTime(due));
    timer.async_wait(
        [self = shared_from_this(), g = generation](const boost::system::error_code& ec) {
          if (ec || self->dead || g != self->generation) return;
          self->callback(self->api, self.get(), &self->due, self->userdata);
        });
  }
};

struct pa_defer_event : std::enable_shared_from_this<pa_defer_event> {
  pa_defer_event(asio::io_context& i, pa_mainloop_api* a) : io(i), api(a) {}
  asio::io_context& io;
  pa_mainloop_api* api;
  pa_defer_event_cb_t callback = nullptr;
  void* userdata = nullptr;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool enabled = false;
  bool posted = false;
  bool dead = false;

  // `posted` keeps at most one handler in the queue. It is cleared before the callback, so
  // enabling the event in there may post at once, and the post() after the callback then does
  // nothing.
  void post() {
    if (posted || dead || !enabled) return;
    posted = true;
    asio::post(io, [self = shared_from_this()] {
      self->posted = false;
      if (self->dead || !self->enabled) return;
      self->callback(self->api, self.get(), self->userdata);
      self->post();  // still enabled: again on the next turn
    });
  }
};

namespace platform {

struct PulseMainLoop::Impl {
  explicit Impl(asio::io_context& i) : io(i) {
    api.userdata = this;
    api.io_new = ioNew;
    api.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) {
      e->events = events;
      e->arm();
    };
    api.io_free = [](pa_io_event* e) { self(e->api)->free(e, self(e->api)->ios); };
    api.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; };
    api.time_new = timeNew;
    api.time_restart = [](pa_time_event* e, const timeval* tv) { e->restart(tv); };
    api.time_free = [](pa_time_event* e) { self(e->api)->free(e, self(e->api)->times); };
    api.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; };
    api.defer_new = deferNew;
    api.defer_enable = [](pa_defer_event* e, int b) {
      e->enabled = b != 0;
      e->post();
    };
    api.defer_free = [](pa_defer_event* e) { self(e->api)->free(e, self(e->api)->defers); };
    api.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
      e->destroy = cb;
    };
    api.quit = [](pa_mainloop_api*, int) {};  // the run loop ends the process, not libpulse
  }

  static Impl* self(pa_mainloop_api* a) { return static_cast<Impl*>(a->userdata); }

  static pa_io_event* ioNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t cb, void* userdata) {
    auto e = std::make_shared<pa_io_event>(self(a)->io, a, fd);
    boost::system::error_code ec;
    e->socket.assign(fd, ec);
    // Nothing is in the table yet, so the failed event simply goes away and libpulse gets null.
    if (ec) return nullptr;
    e->callback = cb;
    e->userdata = userdata;
    e->events = events;
    self(a)->ios[e.get()] = e;
    e->arm();
    return e.get();
  }

  static pa_time_event* timeNew(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                void* userdata) {
    auto e = std::make_shared<pa_time_event>(self(a)->io, a);
    e->callback = cb;
    e->userdata = userdata;
    self(a)->times[e.get()] = e;
    e->restart(tv);
    return e.get();
  }

  static pa_defer_event* deferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
    auto e = std::make_shared<pa_defer_event>(self(a)->io, a);
    e->callback = cb;
    e->userdata = userdata;
    e->enabled = true;  // new defer events start enabled
    self(a)->defers[e.get()] = e;
    e->post();
    return e.get();
  }

  // Without release() the socket's destructor would close a descriptor that belongs to libpulse.
  static void stop(pa_io_event* e) {
    boost::system::error_code ec;
    e->socket.cancel(ec);
    if (e->socket.is_open()) e->socket.release();
  }
  static void stop(pa_time_event* e) { e->timer.cancel(); }
  // A posted handler cannot be withdrawn; it finds `dead` set and returns.
  static void stop(pa_defer_event*) {}

  // `keep` holds the event until its destroy callback has returned. The entry is erased and the
  // event stopped first, so the callback can free other events without meeting this one half
  // removed.
  template <typename Event>
  void free(Event* e, std::map<Event*, std::shared_ptr<Event>>& table) {
    auto it = table.find(e);
    if (it == table.end()) return;
    std::shared_ptr<Event> keep = std::move(it->second);
    table.erase(it);
    keep->dead = true;
    stop(e);
    if (keep->destroy) keep->destroy(&api, e, keep->userdata);
  }

  // Takes the first entry afresh each time, since a destroy callback may free others and leave a
  // held iterator invalid.
  template <typename Event>
  void freeAll(std::map<Event*, std::shared_ptr<Event>>& table) {
    while (!table.empty()) free(table.begin()->first, table);
  }

  asio::io_context& io;
  // libpulse and the events keep this table's address, so Impl must not move.
  pa_mainloop_api api{};
  std::map<pa_io_event*, std::shared_ptr<pa_io_event>> ios;
  std::map<pa_time_event*, std::shared_ptr<pa_time_event>> times;
  std::map<pa_defer_event*, std::shared_ptr<pa_defer_event>> defers;
};

PulseMainLoop::PulseMainLoop(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

// Done while impl_ still exists, because the destroy callbacks receive its table. Handlers still
// queued own their events and return on `dead` without using it.
PulseMainLoop::~PulseMainLoop() {
  impl_->freeAll(impl_->ios);
  impl_->freeAll(impl_->times);
  impl_->freeAll(impl_->defers);
}

pa_mainloop_api* PulseMainLoop::api() { return &impl_->api; }

}  // namespace platform
