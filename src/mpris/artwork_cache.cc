#include "mpris/artwork_cache.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "io/http_fetcher.h"
#include "mpris/art_url.h"

struct ArtworkCache::Impl {
  struct CachedArt {
    std::string url;
    std::optional<std::string> bytes;  // absent: the fetch failed
  };

  platform::HttpFetcher* fetcher;
  std::function<void(const std::string& url)> arrived;
  std::deque<CachedArt> artCache{};  // most recently used first
  std::vector<std::string> fetching{};
  // Guards the downloads' answers against a destroyed cache.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  std::optional<std::string> bytesFor(const std::string& url) {
    std::optional<std::string> bytes;
    switch (artUrlKind(url)) {
      case ArtUrlKind::kFile:
        bytes = readFileArtUrl(url);
        break;
      case ArtUrlKind::kData:
        bytes = decodeDataArtUrl(url);
        break;
      case ArtUrlKind::kHttp:
        bytes = cachedOrFetch(url);
        break;
      default:
        break;
    }
    return bytes;
  }

  std::optional<std::string> cachedOrFetch(const std::string& url) {
    for (auto it = artCache.begin(); it != artCache.end(); ++it) {
      if (it->url != url) continue;
      // The entry is moved out before erase, which invalidates the iterator, and put back in
      // front, so the back of the list holds the least recently used one.
      CachedArt hit = std::move(*it);
      artCache.erase(it);
      artCache.push_front(std::move(hit));
      return artCache.front().bytes;
    }
    if (!fetcher) return std::nullopt;
    if (std::find(fetching.begin(), fetching.end(), url) != fetching.end()) return std::nullopt;
    fetching.push_back(url);
    std::weak_ptr<bool> guard = alive;
    // url is captured by copy, since the caller's string may be gone when the answer comes.
    fetcher->fetch(url, [this, guard, url](std::optional<std::string> body) {
      if (!guard.lock()) return;
      fetching.erase(std::remove(fetching.begin(), fetching.end(), url), fetching.end());
      artCache.push_front(CachedArt{url, std::move(body)});
      if (artCache.size() > kEntries) artCache.pop_back();
      // Told last, so a bytesFor(url) made from inside arrived finds the entry instead of starting
      // a second download.
      if (arrived) arrived(url);
    });
    return std::nullopt;
  }
};

ArtworkCache::ArtworkCache(platform::HttpFetcher* fetcher,
                           std::function<void(const std::string&)> arrived)
    : impl_(new Impl{fetcher, std::move(arrived)}) {}

ArtworkCache::~ArtworkCache() = default;

std::optional<std::string> ArtworkCache::bytesFor(const std::string& url) {
  return impl_->bytesFor(url);
}
