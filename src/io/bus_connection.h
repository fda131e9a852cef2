// BusConnection: one sd-bus connection driven by the main thread's Asio
// io_context.
//
// sd-bus does its own reading, writing and timing; this class only tells the
// io_context when to call sd_bus_process: when the bus socket is readable or
// writable (sd_bus_get_events) and when the earliest reply timeout falls due
// (sd_bus_get_timeout). There is no second thread and no other loop. Callers
// use the sd_bus handle for messages, signal matches and async calls, and
// call wake() after queueing something, so that a write that could not finish
// and a new reply timeout are waited on. The socket belongs to sd-bus; it is
// released, never closed, here.
//
// When the connection breaks (the bus daemon went away, the socket failed),
// every pending reply callback has already been told (sd-bus answers them
// with an error), `onDisconnected` runs once and the connection stays
// closed. Main thread only; nothing throws.
#ifndef APPLEMUSIC_IO_BUS_CONNECTION_H_
#define APPLEMUSIC_IO_BUS_CONNECTION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}
struct sd_bus;

namespace platform {

class BusConnection {
 public:
  // Connects to the session bus at `address` (a D-Bus address such as
  // "unix:path=/run/user/1000/bus"), or, when absent, the user's session bus
  // as sd_bus_open_user finds it. Null when no bus can be reached; *error
  // (when given) then holds the negative errno.
  static std::unique_ptr<BusConnection> open(boost::asio::io_context& io,
                                             const std::optional<std::string>& address,
                                             int* error = nullptr);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The sd-bus handle; null once the connection has broken.
  sd_bus* bus() const;
  bool connected() const;

  // Schedules a run of sd_bus_process and a fresh wait on the socket and the
  // timeout. Cheap; several calls before the loop runs make one run.
  void wake();

  // Runs sd_bus_process until it has nothing left, then waits again. Call it
  // after a synchronous sd-bus call, which reads the socket itself and may
  // leave signals queued.
  void processNow();

  // Runs once when the connection breaks. May destroy this object.
  void setOnDisconnected(std::function<void()> callback);

 private:
  struct Impl;
  explicit BusConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_BUS_CONNECTION_H_
