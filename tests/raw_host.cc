/*
 * Each blocking call here starts or awaits asynchronous socket work, then turns one io_context
 * through runUntil() until a flag is set or the deadline passes; between calls no handler runs.
 * After accept() a standing read gathers whatever the client sends into one inbox during every
 * such wait. readRequest() and readFrame() both cut from the front of that inbox, so the handshake
 * has to be read before the first frame. Handlers share plain flags without locks, which works
 * because they run only on the calling thread.
 */
#include "raw_host.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct RawHost::Impl {
  asio::io_context io{1};
  // Keeps run_one_until() waiting for the deadline when nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  tcp::socket socket{io};
  bool connected = false;
  bool reading = false;  // a read is pending
  bool ended = false;    // the client's side ended (end of file or error)
  std::string inbox;     // bytes received and not yet consumed
  std::array<char, 64 * 1024> chunk;

  // Runs handlers until `done` holds or `timeout` has passed.
  template <class Done>
  bool runUntil(Done done, Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout. It is tested again after each single handler.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.run_one_until(deadline);
    }
    return true;
  }

  // Keeps one read pending for as long as the connection lasts, so what the
  // client sends is collected during every wait.
  void startReading() {
    // Every read fills the same chunk buffer, so a second one must not start while one is pending.
    if (reading || ended || !connected) return;
    reading = true;
    socket.async_read_some(asio::buffer(chunk), [this](boost::system::error_code ec, size_t n) {
      reading = false;
      inbox.append(chunk.data(), n);
      // A cancelled read leaves ended false, since the connection may still be usable, as after a
      // timed-out write().
      if (ec == asio::error::operation_aborted) return;  // restarted by whoever cancelled
      if (ec) {
        ended = true;
        return;
      }
      startReading();
    });
  }

  // A whole frame at the front of the inbox, removed from it.
  std::optional<Frame> takeFrame() {
    Frame f;
    const size_t used = ::takeFrame(inbox, &f);
    // Zero means no whole frame is there yet; the partial bytes stay for the next attempt.
    if (used == 0) return std::nullopt;
    inbox.erase(0, used);
    return f;
  }
};

RawHost::RawHost() : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(1, ec);
  // Port 0 in the endpoint lets the system choose, so the real number is read back here; that
  // lookup can fail too, hence the second check of ec.
  if (!ec) port_ = impl_->acceptor.local_endpoint(ec).port();
  if (ec) port_ = 0;
}

RawHost::~RawHost() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->socket.close(ignored);
  // Lets the cancelled handlers run while the buffers they use still exist.
  impl_->guard.reset();
  // With the guard gone, run_for() returns once no work is left; the second is only an upper
  // bound.
  impl_->io.restart();
  impl_->io.run_for(std::chrono::seconds(1));
}

bool RawHost::accept(Timeout timeout) {
  if (impl_->connected || port_ == 0) return impl_->connected;
  bool done = false;
  boost::system::error_code result;
  impl_->acceptor.async_accept(impl_->socket, [&](boost::system::error_code ec) {
    result = ec;
    done = true;
  });
  if (!impl_->runUntil([&] { return done; }, timeout)) {
    // The handler writes to locals of this call, so it is cancelled and given time to run before
    // they go out of scope.
    impl_->acceptor.cancel();
    impl_->runUntil([&] { return done; }, Timeout(1000));
    return false;
  }
  if (result) return false;
  impl_->connected = true;
  boost::system::error_code ignored;
  impl_->socket.set_option(tcp::no_delay(true), ignored);
  impl_->startReading();
  return true;
}

std::optional<std::string> RawHost::readRequest(Timeout timeout) {
  size_t end = std::string::npos;
  impl_->runUntil(
      [&] {
        end = impl_->inbox.find("\r\n\r\n");
        return end != std::string::npos || impl_->ended;
      },
      timeout);
  if (end == std::string::npos) return std::nullopt;
  // The 4 keeps the blank line in the result. Bytes behind it stay in the inbox for readFrame().
  std::string request = impl_->inbox.substr(0, end + 4);
  impl_->inbox.erase(0, end + 4);
  return request;
}

std::optional<std::string> RawHost::header(std::string_view request, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string wanted = lower(name);
  // Starting at the first line break skips the request line. The first matching header wins: "GET
  // / HTTP/1.1\r\nHost: a\r\n\r\n" with "host" gives "a".
  size_t at = request.find("\r\n");
  while (at != std::string_view::npos) {
    size_t start = at + 2;
    size_t stop = request.find("\r\n", start);
    std::string_view line = request.substr(start, stop - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = stop;
  }
  return std::nullopt;
}

std::string RawHost::handshakeResponse(std::string_view request,
                                       std::optional<std::string> acceptValue) {
  std::string accept = acceptValue
                           ? *acceptValue
                           : webSocketAcceptFor(header(request, "Sec-WebSocket-Key").value_or(""));
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

bool RawHost::write(std::string_view bytes, Timeout timeout) {
  if (!impl_->connected) return false;
  bool done = false;
  boost::system::error_code result;
  asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                    [&](boost::system::error_code ec, size_t) {
                      result = ec;
                      done = true;
                    });
  if (!impl_->runUntil([&] { return done; }, timeout)) {
    // Cancelling stops the read as well; it is started again afterwards.
    boost::system::error_code ignored;
    impl_->socket.cancel(ignored);
    // The aborted read must have finished first: while reading is still true startReading()
    // returns at once, and nothing would collect input afterwards.
    impl_->runUntil([&] { return done && !impl_->reading; }, Timeout(1000));
    impl_->startReading();
    return false;
  }
  return !result;
}

bool RawHost::writeSlowly(std::string_view bytes, size_t chunk, Timeout gap) {
  // A chunk of 0 would never advance the loop. Ten bytes in chunks of 4 go out as 4, 4 and 2, with
  // two pauses.
  chunk = std::max<size_t>(chunk, 1);
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    if (at > 0) pause(gap);
    if (!write(bytes.substr(at, chunk))) return false;
  }
  return true;
}

void RawHost::pause(Timeout duration) {
  // The condition never holds, so this lasts the full duration while the pending read keeps
  // running.
  impl_->runUntil([] { return false; }, duration);
}

std::optional<RawHost::Frame> RawHost::readFrame(Timeout timeout) {
  std::optional<Frame> frame;
  impl_->runUntil(
      [&] {
        // Taking a frame comes before the check for the end, so frames received before the client
        // closed are still handed out, one per call.
        frame = impl_->takeFrame();
        return frame || impl_->ended;
      },
      timeout);
  return frame;
}

bool RawHost::ended() const { return impl_->ended; }

void RawHost::shutdownTcp() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void RawHost::resetTcp() {
  boost::system::error_code ignored;
  // Linger with a zero timeout makes close() send RST instead of FIN, so it must be set first.
  impl_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  impl_->socket.close(ignored);
  // Set by hand, because the aborted read's handler returns before it would set it.
  impl_->ended = true;
  impl_->runUntil([&] { return !impl_->reading; }, Timeout(1000));
}
