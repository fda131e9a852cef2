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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}
struct sd_bus;
struct sd_bus_message;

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

// BusLink: the connection to one bus, kept up. start() connects; while
// there is no connection (lost, or no bus at start) one attempt is made per
// `reconnectInterval`, and one at each connect(). A new connection gets the
// caller's signal matches (addMatches) before anything is sent on it, then
// onConnected runs. A lost connection is dropped on a later turn of the loop
// (never inside sd_bus_process), onLost runs once, and the attempts begin.
// Calls go out asynchronously with `replyTimeout`; the replies that sd-bus
// makes up for the calls still pending while a connection closes are
// dropped, their `done` never run. Main thread only; nothing throws.
class BusLink {
 public:
  struct Options {
    // As BusConnection::open takes it.
    std::optional<std::string> address;
    std::chrono::milliseconds replyTimeout{2000};
    std::chrono::milliseconds reconnectInterval{2000};
    // Adds the caller's matches to a new connection; false drops it (and
    // the attempt failed).
    std::function<bool(sd_bus* bus)> addMatches;
    std::function<void()> onConnected;
    std::function<void()> onLost;
  };

  BusLink(boost::asio::io_context& io, Options options);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Connects, or tries again after reconnectInterval (and then once per
  // interval until a bus is there). True when connected.
  bool start();
  // One connect attempt now; true when connected (already or now).
  bool connect();
  // Null while there is no connection.
  sd_bus* bus() const;
  std::chrono::milliseconds replyTimeout() const;
  // As BusConnection::wake, when connected.
  void wake();

  // A new method call, or null (no connection, or sd-bus refused).
  sd_bus_message* newCall(const std::string& destination, const char* path, const char* iface,
                          const char* member);
  // Sends `m` (taking its reference) with the reply timeout; `done` gets
  // the reply, an error reply included (sd-bus makes one when no reply
  // comes in time). False when it could not be sent.
  bool send(sd_bus_message* m, std::function<void(sd_bus_message* reply)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_BUS_CONNECTION_H_
