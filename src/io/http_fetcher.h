// HttpFetcher: downloads over http(s) without blocking the main thread.
//
// libcurl's multi-socket interface on the main thread's io_context: curl
// says which sockets to wait on and when its timer falls due, the io_context
// waits, and curl does the transfer in small steps between other handlers,
// so a slow or stalling server never delays a key press or a poll. Every
// fetch is bounded by a byte cap (a body that grows past it ends the fetch,
// whatever Content-Length said), a total time limit and a low-speed limit;
// redirects are followed a few times, to http(s) only. Certificates are
// checked against the system's CA store, or `caFile` when given (tests hand
// a test CA). Main thread only; nothing throws.
#ifndef APPLEMUSIC_IO_HTTP_FETCHER_H_
#define APPLEMUSIC_IO_HTTP_FETCHER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace platform {

struct HttpFetchLimits {
  size_t maxBytes = size_t{8} << 20;
  std::chrono::milliseconds timeLimit{10000};
  std::optional<std::string> caFile;
};

class HttpFetcher {
 public:
  // The body of a 2xx answer, or absent when the fetch failed for any reason.
  using Done = std::function<void(std::optional<std::string> body)>;

  // Null when libcurl cannot be set up.
  static std::unique_ptr<HttpFetcher> create(boost::asio::io_context& io, HttpFetchLimits limits);
  // The same, set up (and libcurl loaded) only at the first fetch; never
  // null. A fetch that finds libcurl missing fails.
  static std::unique_ptr<HttpFetcher> createOnFirstUse(boost::asio::io_context& io,
                                                       HttpFetchLimits limits);
  virtual ~HttpFetcher() = default;

  // Starts fetching `url`; `done` runs once, later, on the main thread (never
  // inside this call). Destroying the fetcher drops unfinished fetches
  // without calling their `done`.
  virtual void fetch(const std::string& url, Done done) = 0;
  // Fetches started and not yet done.
  virtual size_t inFlight() const = 0;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_HTTP_FETCHER_H_
