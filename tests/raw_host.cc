#include "raw_host.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <cctype>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string buildFrame(const FrameSpec& spec) {
  std::string out;
  out += static_cast<char>((spec.fin ? 0x80 : 0) | ((spec.rsv & 7) << 4) | (spec.opcode & 0x0f));
  uint64_t length = spec.declaredLength.value_or(spec.payload.size());
  char maskBit = spec.masked ? char(0x80) : char(0);
  if (length < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  if (!spec.masked) return out + spec.payload;
  std::array<char, 4> key = {char(spec.maskKey >> 24), char(spec.maskKey >> 16),
                             char(spec.maskKey >> 8), char(spec.maskKey)};
  out.append(key.data(), key.size());
  for (size_t i = 0; i < spec.payload.size(); ++i) out += char(spec.payload[i] ^ key[i % 4]);
  return out;
}

std::string buildFrame(int opcode, std::string_view payload, bool fin) {
  FrameSpec spec;
  spec.opcode = opcode;
  spec.payload = std::string(payload);
  spec.fin = fin;
  return buildFrame(spec);
}

std::string buildCloseFrame(std::optional<uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xff);
    payload += reason;
  }
  return buildFrame(kOpClose, payload);
}

std::string webSocketAcceptFor(std::string_view key) {
  namespace detail = boost::beast::detail;
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, kGuid.data(), kGuid.size());
  std::array<unsigned char, detail::sha1_context::digest_size> digest;
  detail::finish(ctx, digest.data());
  std::string out(detail::base64::encoded_size(digest.size()), '\0');
  out.resize(detail::base64::encode(out.data(), digest.data(), digest.size()));
  return out;
}

int RawHost::Frame::closeCode() const {
  if (payload.size() < 2) return 1005;
  return (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
}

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
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.run_one_until(deadline);
    }
    return true;
  }

  // Keeps one read pending for as long as the connection lasts, so what the
  // client sends is collected during every wait.
  void startReading() {
    if (reading || ended || !connected) return;
    reading = true;
    socket.async_read_some(asio::buffer(chunk), [this](boost::system::error_code ec, size_t n) {
      reading = false;
      inbox.append(chunk.data(), n);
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
    const auto* p = reinterpret_cast<const unsigned char*>(inbox.data());
    size_t n = inbox.size();
    if (n < 2) return std::nullopt;
    Frame f;
    f.fin = p[0] & 0x80;
    f.rsv = (p[0] >> 4) & 7;
    f.opcode = p[0] & 0x0f;
    f.masked = p[1] & 0x80;
    uint64_t length = p[1] & 0x7f;
    size_t at = 2;
    if (length == 126) {
      if (n < 4) return std::nullopt;
      length = (uint64_t(p[2]) << 8) | p[3];
      at = 4;
    } else if (length == 127) {
      if (n < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      at = 10;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (n < at + 4) return std::nullopt;
      std::copy(p + at, p + at + 4, key);
      at += 4;
    }
    if (n - at < length) return std::nullopt;
    f.payload.assign(inbox, at, length);
    if (f.masked) {
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= char(key[i % 4]);
    }
    inbox.erase(0, at + length);
    return f;
  }
};

RawHost::RawHost() : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(1, ec);
  if (!ec) port_ = impl_->acceptor.local_endpoint(ec).port();
  if (ec) port_ = 0;
}

RawHost::~RawHost() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->socket.close(ignored);
  // Lets the cancelled handlers run while the buffers they use still exist.
  impl_->guard.reset();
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
    impl_->runUntil([&] { return done && !impl_->reading; }, Timeout(1000));
    impl_->startReading();
    return false;
  }
  return !result;
}

bool RawHost::writeSlowly(std::string_view bytes, size_t chunk, Timeout gap) {
  chunk = std::max<size_t>(chunk, 1);
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    if (at > 0) pause(gap);
    if (!write(bytes.substr(at, chunk))) return false;
  }
  return true;
}

void RawHost::pause(Timeout duration) {
  impl_->runUntil([] { return false; }, duration);
}

std::optional<RawHost::Frame> RawHost::readFrame(Timeout timeout) {
  std::optional<Frame> frame;
  impl_->runUntil(
      [&] {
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
  impl_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  impl_->socket.close(ignored);
  impl_->ended = true;
  impl_->runUntil([&] { return !impl_->reading; }, Timeout(1000));
}
