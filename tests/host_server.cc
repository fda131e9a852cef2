/*
 * Runs a WebSocket server on a loopback port, with one background thread doing all the network
 * work. Each accepted connection reads the HTTP request, has Beast answer it, and from then on
 * splits the incoming bytes into frames itself. What it sees is stored under a mutex, and the
 * test's thread waits on a condition variable until the record it wants is there. In the other
 * direction, the send and drop calls post work to the server thread, where it goes into the write
 * queue of the latest connection.
 */
#include "host_server.h"

#include <strings.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;


}  // namespace

// Returns the first match, ignoring case. The lengths are compared first because strncasecmp()
// looks at key.size() characters only: without that, "Host" would match "Hostname", and a shorter
// `name` could be read past its end.
std::optional<std::string> HostServer::Handshake::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}


// Holds two kinds of state: what only the server thread touches, and the records below `mu`, which
// test threads read too. A connection's index is its place in `handshakes`, `clientCloses` and
// `disconnected`, which grow together in accept().
struct HostServer::Impl {
  // One accepted connection; lives on the server thread only.
  struct Conn : std::enable_shared_from_this<Conn> {
    // Ending the connection is a queue item like the bytes, so it happens only after everything
    // queued before it has been written.
    enum class Out { kBytes, kDrop, kReset };
    struct Item {
      Out what;
      std::string bytes;
    };

    Conn(Impl* impl, int index, tcp::socket socket)
        : impl(impl), index(index), socket(std::move(socket)) {}

    void readHandshake() {
      // The captured shared pointer keeps the connection alive while the read is pending. Bytes
      // that arrive after the request stay in `buffer`, where readFrames() finds them.
      http::async_read(socket, buffer, request, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->ended();
        self->onHandshake();
      });
    }

    void onHandshake() {
      Handshake h;
      h.method = std::string(request.method_string());
      h.target = std::string(request.target());
      for (const auto& field : request) {
        h.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      error_code ec;
      if (impl->mode == HandshakeMode::kReject) {
        asio::write(
            socket,
            asio::buffer(std::string_view(
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
            ec);
        impl->recordHandshake(index, std::move(h));
        return drop(false);
      }
      if (impl->mode == HandshakeMode::kAccept) {
        // Beast writes the 101 answer; the frames that follow are parsed here
        // by hand so that their exact form can be recorded.
        websocket::stream<tcp::socket> ws(std::move(socket));
        // Answers the request already read, without reading more. The socket is only lent to the
        // Beast stream and must be moved back, since all later reads and writes use the member.
        ws.accept(request, ec);
        socket = std::move(ws.next_layer());
      }
      // Recorded before the error check, so a request Beast turned down can still be examined, and
      // before any frame of this connection is recorded.
      impl->recordHandshake(index, std::move(h));
      if (ec) return drop(false);
      readFrames();
    }

    void readFrames() {
      if (impl->mode == HandshakeMode::kAccept) {
        // One read can bring several frames or part of one. The loop takes the complete ones and
        // stops early if handling a frame ended the connection.
        while (!gone && parseFrame()) {
        }
      } else {
        buffer.consume(buffer.size());  // silent: listen only for the end
      }
      if (gone) return;
      socket.async_read_some(buffer.prepare(64 * 1024),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec) return self->ended();
                               self->buffer.commit(n);
                               self->readFrames();
                             });
    }

    // Takes one complete frame off the front of the buffer, if there is one.
    bool parseFrame() {
      Frame f;
      const size_t used = takeFrame(
          std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), &f);
      // Zero means the frame is still incomplete; its bytes stay in the buffer until the next read
      // adds to them.
      if (used == 0) return false;
      buffer.consume(used);
      onFrame(std::move(f));
      return true;
    }

    void onFrame(Frame f) {
      if (f.opcode == 8) {
        // The code is the first two payload bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232
        // = 1000. A shorter payload counts as 1005, the code for "no status received".
        int code = f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8) |
                                               static_cast<unsigned char>(f.payload[1])
                                         : 1005;
        impl->recordClientClose(index, code);
        // Answers only if no close frame has gone out yet, so a close begun by the test is not
        // answered twice. The echo carries the code without the reason.
        if (!sentClose) {
          sentClose = true;
          std::string echo = f.payload.substr(0, 2);
          enqueue({Out::kBytes, buildFrame(kOpClose, echo)});
        }
        if (impl->closeTcpAfterCloseFrame) enqueue({Out::kDrop, {}});
      } else if (f.opcode == 9) {
        enqueue({Out::kBytes, buildFrame(kOpPong, f.payload)});
      } else if (f.opcode < 8) {
        // Data frames are recorded one by one, fragments included, not joined into messages. A
        // pong reaches none of these branches and is dropped.
        impl->recordFrame(std::move(f));
      }
    }

    void enqueue(Item item) {
      if (gone) return;
      // Looks at the opcode in the low four bits of the first byte, 0x88 for a final close frame,
      // so that a close frame sent as raw bytes is noticed too. Only the first frame in `bytes` is
      // examined.
      if (item.what == Out::kBytes && item.bytes.size() >= 2 &&
          (static_cast<unsigned char>(item.bytes[0]) & 0x0F) == 8) {
        sentClose = true;
      }
      out.push_back(std::move(item));
      // A single item means nothing was being written. Otherwise the running write goes on to this
      // item when it finishes, which keeps two writes from overlapping.
      if (out.size() == 1) writeNext();
    }

    void writeNext() {
      if (out.empty()) return;
      if (out.front().what != Out::kBytes) {
        bool reset = out.front().what == Out::kReset;
        // Emptied before drop(), because ended() takes a non-empty queue to mean that a write is
        // still using the front item.
        out.clear();
        return drop(reset);
      }
      asio::async_write(socket, asio::buffer(out.front().bytes),
                        [self = shared_from_this()](error_code ec, size_t) {
                          self->out.pop_front();
                          if (ec || self->gone) return self->out.clear();
                          self->writeNext();
                        });
    }

    void drop(bool reset) {
      if (gone) return;
      error_code ignored;
      if (reset) {
        // Lingering for zero seconds makes close() send a reset; the other branch sends a normal
        // end of stream.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      socket.close(ignored);
      ended();
    }

    // Reached from a failed read as well as from drop(). Closing the socket makes a pending read
    // fail and call this again; `gone` lets the disconnect be recorded just once.
    void ended() {
      if (gone) return;
      gone = true;
      // Keep the item being written: the write still reads its bytes.
      if (!out.empty()) out.erase(out.begin() + 1, out.end());
      error_code ignored;
      socket.close(ignored);
      impl->recordDisconnect(index);
    }

    Impl* impl;
    int index;
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A deque because push_back() leaves existing items in place, and the running write refers to
    // the bytes of the front one.
    std::deque<Item> out;  // front: being written
    bool sentClose = false;
    bool gone = false;
  };

  explicit Impl(HandshakeMode m) : mode(m) {}

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // An error ends the accept loop for good; otherwise accept() is called again below for the
      // next client.
      if (ec) return;
      int index;
      {
        // The slots are made before the connection starts reading, so the record functions can
        // index them without a check.
        std::lock_guard<std::mutex> lock(mu);
        index = connectionCount++;
        handshakes.emplace_back();
        clientCloses.emplace_back();
        disconnected.push_back(false);
      }
      auto conn = std::make_shared<Conn>(this, index, std::move(socket));
      conns.push_back(conn);
      conn->readHandshake();
      accept();
    });
  }

  // Runs `f` on the latest connection, on the server thread.
  void onLatest(std::function<void(Conn&)> f) {
    asio::post(io, [this, f = std::move(f)] {
      // With no connection yet, `f` is dropped silently, so a test must wait for the client before
      // it sends. If the latest connection has ended, it is still the one chosen, and enqueue()
      // ignores the item.
      if (!conns.empty()) f(*conns.back());
    });
  }

  void recordHandshake(int index, Handshake h) {
    std::lock_guard<std::mutex> lock(mu);
    handshakes[index] = std::move(h);
    cv.notify_all();
  }
  void recordFrame(Frame f) {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  }
  void recordClientClose(int index, int code) {
    std::lock_guard<std::mutex> lock(mu);
    clientCloses[index] = code;
    cv.notify_all();
  }
  void recordDisconnect(int index) {
    std::lock_guard<std::mutex> lock(mu);
    disconnected[index] = true;
    cv.notify_all();
  }

  template <class Pred>
  bool waitUntil(Timeout timeout, Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  const HandshakeMode mode;
  asio::io_context io;
  // Keeps io.run() from returning when no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<Conn>> conns;  // server thread only
  bool closeTcpAfterCloseFrame = true;       // server thread only
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  int connectionCount = 0;
  std::vector<std::optional<Handshake>> handshakes;
  std::vector<std::optional<int>> clientCloses;
  std::vector<bool> disconnected;
  std::vector<Frame> frames;
};

double HostServer::timeScale() {
  const char* text = std::getenv("PLUGIN_TIME_SCALE");
  // Text that is not a number gives 0, and anything below 1 counts as 1, so the variable can only
  // lengthen the waits: "3" turns ten seconds into 30,000 ms.
  double scale = text ? std::atof(text) : 1.0;
  return scale >= 1.0 ? scale : 1.0;
}

HostServer::Timeout HostServer::defaultTimeout() {
  return Timeout(static_cast<int64_t>(10'000 * timeScale()));
}

HostServer::HostServer(HandshakeMode mode) : impl_(std::make_unique<Impl>(mode)) {
  // Port 0 lets the system pick a free one, which is read back below. Listening starts before the
  // thread does, so a client may connect as soon as the constructor returns.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HostServer::~HostServer() {
  // Makes run() return without finishing queued writes. The join must come before `impl_` is
  // destroyed, as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::optional<HostServer::Handshake> HostServer::waitForHandshake(int connection, Timeout timeout) {
  std::optional<Handshake> h;
  impl_->waitUntil(timeout, [&] {
    // Connections count from 0 in the order accepted. A slot exists from then on but stays empty
    // until the request has been read.
    if (connection < static_cast<int>(impl_->handshakes.size()) && impl_->handshakes[connection]) {
      h = impl_->handshakes[connection];
      return true;
    }
    return false;
  });
  return h;
}

int HostServer::unusedPort() {
  asio::io_context io;
  // The acceptor binds a port chosen by the system and releases it on return.
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::vector<HostServer::Frame> HostServer::frames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->frames;
}

std::optional<HostServer::Frame> HostServer::waitForFrame(size_t index, Timeout timeout) {
  std::optional<Frame> f;
  impl_->waitUntil(timeout, [&] {
    // `index` counts frames over all connections, in the order recorded. The frame is copied while
    // the lock is held.
    if (index < impl_->frames.size()) f = impl_->frames[index];
    return f.has_value();
  });
  return f;
}

std::optional<int> HostServer::waitForClientClose(Timeout timeout) {
  std::optional<int> code;
  impl_->waitUntil(timeout, [&] {
    if (impl_->clientCloses.empty()) return false;
    // Looks at the newest connection each time it is woken, so a client that connects during the
    // wait becomes the one waited for.
    code = impl_->clientCloses.back();
    return code.has_value();
  });
  return code;
}

bool HostServer::waitForDisconnect(Timeout timeout) {
  return impl_->waitUntil(
      timeout, [&] { return !impl_->disconnected.empty() && impl_->disconnected.back(); });
}

void HostServer::sendFrame(int opcode, std::string payload, bool fin) {
  sendRaw(buildFrame(opcode, payload, fin));
}

void HostServer::sendRaw(std::string bytes) {
  // Returns before anything is written; the bytes are queued later, on the server thread.
  impl_->onLatest([bytes = std::move(bytes)](Impl::Conn& c) {
    c.enqueue({Impl::Conn::Out::kBytes, bytes});
  });
}

void HostServer::sendClose(uint16_t code, std::string reason) {
  sendRaw(buildCloseFrame(code, reason));
}

void HostServer::dropConnection(bool reset) {
  impl_->onLatest([reset](Impl::Conn& c) {
    c.enqueue({reset ? Impl::Conn::Out::kReset : Impl::Conn::Out::kDrop, {}});
  });
}

void HostServer::setCloseTcpAfterCloseFrame(bool close) {
  // Posted because only the server thread may touch the flag. It is read when a client's close
  // frame arrives, so it has to be set before that.
  asio::post(impl_->io, [this, close] { impl_->closeTcpAfterCloseFrame = close; });
}
