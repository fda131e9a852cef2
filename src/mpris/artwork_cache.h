// ArtworkCache: the bytes of the artwork a player names in mpris:artUrl, for
// the artwork script.
//
// file:// and data: artwork is read at once (art_url.h). http(s) artwork is
// downloaded in the background by the HttpFetcher: until it is done there
// are no bytes, then `arrived(url)` runs, on a later turn of the loop. The
// last kEntries URLs downloaded are kept, most recently used first, failed
// ones included (they are not tried again while kept); a URL is downloaded
// once at a time. Main thread only; nothing throws.
#ifndef APPLEMUSIC_MPRIS_ARTWORK_CACHE_H_
#define APPLEMUSIC_MPRIS_ARTWORK_CACHE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class HttpFetcher;
}

class ArtworkCache {
 public:
  static constexpr size_t kEntries = 4;

  // `fetcher` is not owned and must outlive this; null: http(s) artwork is
  // missing.
  ArtworkCache(platform::HttpFetcher* fetcher, std::function<void(const std::string& url)> arrived);
  ~ArtworkCache();
  ArtworkCache(const ArtworkCache&) = delete;
  ArtworkCache& operator=(const ArtworkCache&) = delete;

  // The bytes at `url`, undecoded; absent when there are none (yet).
  std::optional<std::string> bytesFor(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_ARTWORK_CACHE_H_
