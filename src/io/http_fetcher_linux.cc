// HttpFetcher on libcurl's multi-socket interface and the main io_context.
// The older protocol options are the only ones libcurl before 7.85 has;
// their deprecation is no fault here.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "io/http_fetcher.h"

namespace platform {
namespace {
namespace asio = boost::asio;

// Owns one curl multi handle and turns its callbacks into Asio waits. fetch() hands curl an easy
// handle, curl answers through onTimer and onSocket, and the waits these start end in act(), which
// lets curl work and collects finished transfers. Handlers queued on the io_context can outlive
// this object, so each checks a weak_ptr to alive_ before touching it.
class CurlHttpFetcher : public HttpFetcher {
 public:
  CurlHttpFetcher(asio::io_context& io, HttpFetchLimits limits, CURLM* multi)
      : io_(io), limits_(std::move(limits)), multi_(multi), timer_(io),
        alive_(std::make_shared<bool>(true)) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlHttpFetcher::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlHttpFetcher::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
  }

  // The order matters. alive_ goes first, so queued handlers, and any timer curl sets during the
  // teardown, find their guard expired. The sockets are let go before curl_multi_cleanup, because
  // curl closes its remaining connections there and Asio must no longer hold those descriptors.
  ~CurlHttpFetcher() override {
    alive_.reset();
    timer_.cancel();
    for (auto& [easy, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    transfers_.clear();
    for (auto& [fd, socket] : sockets_) socket->drop();
    sockets_.clear();
    curl_multi_cleanup(multi_);
  }

  void fetch(const std::string& url, Done done) override {
    CURL* easy = curl_easy_init();
    if (!easy) return finishLater(std::move(done), std::nullopt);
    auto transfer = std::make_unique<Transfer>();
    transfer->done = std::move(done);
    transfer->cap = limits_.maxBytes;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!onlyHttp(easy)) {
      curl_easy_cleanup(easy);
      return finishLater(std::move(transfer->done), std::nullopt);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L);
    // Without this, libcurl may use SIGALRM to time out name lookups, and signals act on the whole
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeLimit.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits_.timeLimit.count()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpFetcher::onData);
    // curl keeps this raw pointer. Moving the unique_ptr into transfers_ leaves the Transfer at
    // the same address, so the pointer holds until the handle is removed.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "applemusic-plugin");
    if (limits_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, limits_.caFile->c_str());
    // Adding the handle makes curl call onTimer, and the transfer starts when that timer fires, so
    // nothing more is needed to set it going.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      return finishLater(std::move(transfer->done), std::nullopt);
    }
    transfers_[easy] = std::move(transfer);
  }

  size_t inFlight() const override { return transfers_.size(); }

  // Limits a transfer and its redirects to http and https. libcurl before
  // 7.85 (Debian 11's 7.74, say) knows only the older bit-mask options; a
  // transfer that can be limited neither way is not made.
  static bool onlyHttp(CURL* easy) {
    // The return codes decide, since a library older than the headers refuses options it does not
    // know. If only the first is accepted, both limits are set again as bit masks.
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
      return true;
    }
    const long http = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    return curl_easy_setopt(easy, CURLOPT_PROTOCOLS, http) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, http) == CURLE_OK;
  }

 private:
  struct Transfer {
    std::string body;
    size_t cap = 0;
    Done done;
  };

  // One socket curl asked to be watched. The descriptor is curl's: it is
  // released, never closed, here.
  struct Socket : std::enable_shared_from_this<Socket> {
    Socket(asio::io_context& io, curl_socket_t fd) : stream(io), fd(fd) {
      boost::system::error_code ec;
      stream.assign(fd, ec);
      usable = !ec;
    }
    // Cancelling ends any wait still out; its handler shares ownership of this Socket, sees
    // `dropped` and leaves curl alone. Without release() the stream's destructor would close
    // curl's descriptor.
    void drop() {
      dropped = true;
      boost::system::error_code ec;
      stream.cancel(ec);
      if (stream.is_open()) stream.release();
    }
    asio::posix::stream_descriptor stream;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool usable = false;
    bool dropped = false;
  };

  // Taking fewer bytes than offered makes curl fail the transfer. With a cap of 102400 and 98304
  // bytes held, a chunk of 16384 would make 114688, so 0 is returned; a body of exactly 102400
  // passes.
  static size_t onData(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    size_t n = size * count;
    // A body growing past the cap ends the transfer, whatever it declared.
    if (transfer->body.size() + n > transfer->cap) return 0;
    transfer->body.append(data, n);
    return n;
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlHttpFetcher*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // The entry must go now: once curl closes the descriptor, the system may give the same
      // number to a new socket, which needs a fresh Socket.
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->drop();
        self->sockets_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket>& socket = self->sockets_[fd];
    if (!socket) socket = std::make_shared<Socket>(self->io_, fd);
    socket->wanted = what;
    self->watch(socket);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<CurlHttpFetcher*>(userp);
    if (timeoutMs < 0) {
      self->timer_.cancel();
      return 0;
    }
    // A new expiry cancels the earlier wait. Even a timeout of 0 goes through the timer, because
    // curl calls this from inside its own functions and curl_multi_socket_action must not be
    // entered again from there.
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    std::weak_ptr<bool> guard = self->alive_;
    self->timer_.async_wait([self, guard](const boost::system::error_code& ec) {
      if (ec || !guard.lock()) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void watch(const std::shared_ptr<Socket>& socket) {
    if (!socket->usable || socket->dropped) return;
    if (socket->wanted & CURL_POLL_IN) {
      waitFor(socket, asio::posix::stream_descriptor::wait_read, &Socket::reading, CURL_CSELECT_IN);
    }
    if (socket->wanted & CURL_POLL_OUT) {
      waitFor(socket, asio::posix::stream_descriptor::wait_write, &Socket::writing,
              CURL_CSELECT_OUT);
    }
  }

  // One wait of the kind `type` at a time (`pending` says one is out); when
  // it ends, curl acts on `ready` (or on the error) and the watch goes on.
  void waitFor(const std::shared_ptr<Socket>& socket, asio::posix::stream_descriptor::wait_type type,
               bool Socket::*pending, int ready) {
    if (socket.get()->*pending) return;
    socket.get()->*pending = true;
    std::weak_ptr<bool> guard = alive_;
    socket->stream.async_wait(type, [this, guard, socket, pending,
                                     ready](const boost::system::error_code& ec) {
      // Cleared first, so that watch() can start the next wait; an async_wait reports only once.
      // act() may drop this socket through onSocket, which watch() checks, but it cannot run a
      // `done` that destroys the fetcher, since those are posted.
      socket.get()->*pending = false;
      if (!guard.lock() || socket->dropped) return;
      act(socket->fd, ec ? CURL_CSELECT_ERR : ready);
      watch(socket);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied out first, because the message is no longer valid after curl_multi_remove_handle.
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      auto it = transfers_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      transfers_.erase(it);
      std::optional<std::string> body;
      // A 2xx answer with an empty body is also reported as absent.
      if (result == CURLE_OK && status >= 200 && status < 300 && !transfer->body.empty()) {
        body = std::move(transfer->body);
      }
      finishLater(std::move(transfer->done), std::move(body));
    }
  }

  // Posting lets `done` start another fetch or destroy the fetcher while neither act() nor curl is
  // on the stack.
  void finishLater(Done done, std::optional<std::string> body) {
    std::weak_ptr<bool> guard = alive_;
    asio::post(io_, [guard, done = std::move(done), body = std::move(body)]() mutable {
      if (guard.lock() && done) done(std::move(body));
    });
  }

  asio::io_context& io_;
  HttpFetchLimits limits_;
  CURLM* multi_;
  asio::steady_timer timer_;
  // Keyed by easy handle, which is how a finished message names its transfer. The map does not
  // free its keys: whoever erases an entry must also clean up the handle.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::shared_ptr<bool> alive_;
};

// Makes the real fetcher inside the first fetch() and passes fetches on to it. A failed attempt is
// remembered in failed_ and not repeated, so that fetch and later ones end with an absent body.
class FirstUseHttpFetcher : public HttpFetcher {
 public:
  FirstUseHttpFetcher(asio::io_context& io, HttpFetchLimits limits)
      : io_(io), limits_(std::move(limits)), alive_(std::make_shared<bool>(true)) {}

  void fetch(const std::string& url, Done done) override {
    if (!real_ && !failed_) {
      real_ = HttpFetcher::create(io_, limits_);
      failed_ = !real_;
    }
    if (real_) return real_->fetch(url, std::move(done));
    std::weak_ptr<bool> guard = alive_;
    asio::post(io_, [guard, done = std::move(done)] {
      if (guard.lock() && done) done(std::nullopt);
    });
  }
  size_t inFlight() const override { return real_ ? real_->inFlight() : 0; }

 private:
  asio::io_context& io_;
  HttpFetchLimits limits_;
  std::unique_ptr<HttpFetcher> real_;
  bool failed_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace

std::unique_ptr<HttpFetcher> HttpFetcher::createOnFirstUse(asio::io_context& io,
                                                          HttpFetchLimits limits) {
  return std::make_unique<FirstUseHttpFetcher>(io, std::move(limits));
}

std::unique_ptr<HttpFetcher> HttpFetcher::create(asio::io_context& io, HttpFetchLimits limits) {
  // A function-local static, so curl_global_init runs once however many fetchers are made, and a
  // failure lasts for the whole process.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return nullptr;
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  return std::make_unique<CurlHttpFetcher>(io, std::move(limits), multi);
}

}  // namespace platform
