#include "io/bus_connection.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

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

}  // namespace platform
