#include "io/bus_connection.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {
namespace {
namespace asio = boost::asio;
using Socket = asio::posix::stream_descriptor;

// Messages handled in one turn of the loop. A player flooding the bus with
// signals then still lets key presses and ticks run between turns.
constexpr int kMessagesPerTurn = 256;
}  // namespace

struct BusConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, sd_bus* b) : bus(b), socket(io), timer(io) {}

  sd_bus* bus;
  Socket socket;
  asio::steady_timer timer;
  bool readWaiting = false;
  bool writeWaiting = false;
  bool runPosted = false;
  uint64_t armedTimeout = UINT64_MAX;
  bool timeoutStale = true;  // a call may have added an earlier timeout
  std::function<void()> onDisconnected;

  void run() {
    runPosted = false;
    if (!bus) return;
    for (int i = 0; i < kMessagesPerTurn; ++i) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return close();
      if (!bus) return;  // a handler closed the connection
      if (r == 0) return arm();
    }
    post();  // more waiting: the next turn comes after other handlers
    arm();
  }

  void post() {
    if (runPosted) return;
    runPosted = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(socket.get_executor(), [weak] {
      if (auto self = weak.lock()) self->run();
    });
  }

  void arm() {
    if (!bus) return;
    int events = sd_bus_get_events(bus);
    uint64_t usec = UINT64_MAX;
    if (events < 0 || sd_bus_get_timeout(bus, &usec) < 0) return close();
    if (events & POLLIN) waitOnSocket(Socket::wait_read, &Impl::readWaiting);
    if (events & POLLOUT) waitOnSocket(Socket::wait_write, &Impl::writeWaiting);
    if (usec == armedTimeout && !timeoutStale) return;
    armedTimeout = usec;
    timeoutStale = false;
    if (usec == UINT64_MAX) {
      timer.cancel();
      return;
    }
    // sd-bus times on CLOCK_MONOTONIC, which is steady_clock's clock here.
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(usec)));
    std::weak_ptr<Impl> weak = shared_from_this();
    timer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->armedTimeout = UINT64_MAX;
      self->run();
    });
  }

  // One wait at a time for `type`; `waiting` (readWaiting or writeWaiting)
  // says whether it is on.
  void waitOnSocket(Socket::wait_type type, bool Impl::*waiting) {
    if (this->*waiting) return;
    this->*waiting = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    socket.async_wait(type, [weak, waiting](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self.get()->*waiting = false;
      if (!ec) self->run();
    });
  }

  void release() {
    boost::system::error_code ec;
    socket.cancel(ec);
    if (socket.is_open()) socket.release();
    timer.cancel();
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  void close() {
    if (!bus) return;
    release();
    if (auto callback = std::move(onDisconnected)) callback();
  }
};

std::unique_ptr<BusConnection> BusConnection::open(asio::io_context& io,
                                                   const std::optional<std::string>& address,
                                                   int* error) {
  sd_bus* bus = nullptr;
  int r;
  if (address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_user(&bus);
  }
  int fd = r >= 0 ? sd_bus_get_fd(bus) : -1;
  if (r >= 0 && fd < 0) r = fd;
  std::shared_ptr<Impl> impl;
  if (r >= 0) {
    impl = std::make_shared<Impl>(io, bus);
    boost::system::error_code ec;
    impl->socket.assign(fd, ec);
    if (ec) r = -ec.value();
  }
  if (r < 0) {
    if (impl) {
      impl->release();  // the socket back to sd-bus, and the bus closed
    } else if (bus) {
      sd_bus_flush_close_unref(bus);
    }
    if (error) *error = r;
    return nullptr;
  }
  std::unique_ptr<BusConnection> connection(new BusConnection(impl));
  connection->wake();
  return connection;
}

BusConnection::BusConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BusConnection::~BusConnection() { impl_->release(); }

sd_bus* BusConnection::bus() const { return impl_->bus; }
bool BusConnection::connected() const { return impl_->bus != nullptr; }

void BusConnection::wake() {
  if (!impl_->bus) return;
  // A new reply timeout may be earlier than the one waited on.
  impl_->timeoutStale = true;
  impl_->post();
}

void BusConnection::processNow() {
  auto keep = impl_;
  keep->run();
}

void BusConnection::setOnDisconnected(std::function<void()> callback) {
  impl_->onDisconnected = std::move(callback);
}

struct BusLink::Impl {
  struct Call {
    Impl* impl;
    std::function<void(sd_bus_message* reply)> done;
  };

  Impl(asio::io_context& io_, Options o)
      : io(io_), options(std::move(o)), retryTimer(io_), alive(std::make_shared<bool>(true)) {}

  asio::io_context& io;
  Options options;
  asio::steady_timer retryTimer;  // armed while there is no bus
  bool retryPending = false;
  std::shared_ptr<bool> alive;  // guards posted work against a destroyed link
  // Last: destroyed first, so no reply or signal reaches the members above
  // once they start to go.
  std::unique_ptr<platform::BusConnection> connection;

  sd_bus* bus() const { return connection ? connection->bus() : nullptr; }

  // Runs `f` on the run loop, after the current handler, unless the link
  // is gone by then.
  template <typename F>
  void later(F f) {
    std::weak_ptr<bool> guard = alive;
    asio::post(io, [guard, f = std::move(f)]() mutable {
      if (guard.lock()) f();
    });
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Call*>(userdata);
    // While the connection closes, sd-bus answers every pending call with a
    // made-up NoReply: dropped, the loss is handled (and logged) once by
    // busLost.
    if (sd_bus_is_open(call->impl->bus()) <= 0) return 0;
    if (call->done) call->done(m);
    return 0;
  }
  static void destroyCall(void* userdata) { delete static_cast<Call*>(userdata); }

  // Sends `m` with the reply timeout; `done` gets the reply, an error reply
  // included (sd-bus makes one when no reply comes in time). False when it
  // could not be sent.
  bool send(sd_bus_message* m, std::function<void(sd_bus_message*)> done) {
    sd_bus_slot* slot = nullptr;
    auto* call = new Call{this, std::move(done)};
    uint64_t usec = static_cast<uint64_t>(options.replyTimeout.count()) * 1000;
    int r = sd_bus_call_async(bus(), &slot, m, onReply, call, usec);
    sd_bus_message_unref(m);
    if (r < 0) {
      delete call;
      return false;
    }
    sd_bus_slot_set_destroy_callback(slot, destroyCall);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    connection->wake();
    return true;
  }

  sd_bus_message* newCall(const std::string& destination, const char* path, const char* iface,
                          const char* member) {
    sd_bus_message* m = nullptr;
    if (!bus() ||
        sd_bus_message_new_method_call(bus(), &m, destination.c_str(), path, iface, member) < 0) {
      return nullptr;
    }
    return m;
  }

  // The connection cannot be dropped from inside sd_bus_process.
  static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->later([self] { self->busLost(); });
    return 0;
  }

  // Connects, or tries again after reconnectInterval (and then once per
  // interval until a bus is there).
  bool start() {
    if (connect()) return true;
    scheduleRetry();
    return false;
  }

  void scheduleRetry() {
    if (retryPending) return;
    retryPending = true;
    retryTimer.expires_after(options.reconnectInterval);
    std::weak_ptr<bool> guard = alive;
    retryTimer.async_wait([this, guard](const boost::system::error_code& ec) {
      if (ec || !guard.lock()) return;
      retryPending = false;
      start();
    });
  }

  // One connect attempt; true when connected (already or now).
  bool connect() {
    if (connection && connection->connected()) return true;
    connection.reset();
    int error = 0;
    connection = platform::BusConnection::open(io, options.address, &error);
    if (!connection) return false;
    connection->setOnDisconnected([this] { later([this] { busLost(); }); });
    sd_bus* b = bus();
    if ((options.addMatches && !options.addMatches(b)) ||
        sd_bus_match_signal(b, nullptr, "org.freedesktop.DBus.Local", nullptr,
                            "org.freedesktop.DBus.Local", "Disconnected", onDisconnected,
                            this) < 0) {
      connection.reset();
      return false;
    }
    retryTimer.cancel();
    retryPending = false;
    if (options.onConnected) options.onConnected();
    connection->wake();
    return true;
  }

  void busLost() {
    if (!connection) return;
    connection.reset();
    if (options.onLost) options.onLost();
    scheduleRetry();
  }
};

BusLink::BusLink(asio::io_context& io, Options options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

BusLink::~BusLink() {
  impl_->retryTimer.cancel();
  impl_->connection.reset();
}

bool BusLink::start() { return impl_->start(); }
bool BusLink::connect() { return impl_->connect(); }
sd_bus* BusLink::bus() const { return impl_->bus(); }
std::chrono::milliseconds BusLink::replyTimeout() const { return impl_->options.replyTimeout; }

void BusLink::wake() {
  if (impl_->connection) impl_->connection->wake();
}

sd_bus_message* BusLink::newCall(const std::string& destination, const char* path,
                                 const char* iface, const char* member) {
  return impl_->newCall(destination, path, iface, member);
}

bool BusLink::send(sd_bus_message* m, std::function<void(sd_bus_message*)> done) {
  return impl_->send(m, std::move(done));
}

}  // namespace platform
