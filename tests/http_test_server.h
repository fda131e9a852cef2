// HttpTestServer: a loopback HTTP server for the artwork downloads, on a
// thread of its own. The path picks the answer:
//   /ok/NAME      200 with the body set by serve(NAME, body)
//   /redirect     302 to /ok/art
//   /missing      404
//   /stall        reads the request and never answers
//   /forever      200 without a length, then bytes without end
//   /huge         200 declaring 4 GB, then bytes until the client leaves
// Each connection is served on a thread of its own; the server stops and
// joins them all on destruction.
#ifndef APPLEMUSIC_TESTS_HTTP_TEST_SERVER_H_
#define APPLEMUSIC_TESTS_HTTP_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpTestServer {
 public:
  HttpTestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpTestServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void serve(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[name] = std::move(body);
  }
  int requests() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }

  bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size() && !stop_) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return !stop_;
  }

  void handle(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    ++requests_;
    std::string path;
    size_t start = request.find(' ');
    if (start != std::string::npos) path = request.substr(start + 1, request.find(' ', start + 1) - start - 1);
    if (path.rfind("/ok/", 0) == 0) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = bodies_[path.substr(4)];
      }
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    } else if (path == "/redirect") {
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /ok/art\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    } else if (path == "/stall") {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (path == "/forever" || path == "/huge") {
      std::string head = path == "/huge"
                             ? "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n"
                             : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      std::string chunk(64 * 1024, 'x');
      if (sendAll(fd, head)) {
        while (sendAll(fd, chunk)) {
        }
      }
    } else {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // acceptor thread only, then the destructor
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

#endif  // APPLEMUSIC_TESTS_HTTP_TEST_SERVER_H_
