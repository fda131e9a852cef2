// The artwork script's bytes by URL kind, over a recording fetcher: what is
// read at once, what is downloaded once and kept, and what is told when a
// download arrives.
#include "mpris/artwork_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "io/http_fetcher.h"
#include "temp_dir.h"

namespace {

// Records each fetch; a test answers them in the order it likes.
class RecordingFetcher : public platform::HttpFetcher {
 public:
  void fetch(const std::string& url, Done done) override {
    urls.push_back(url);
    pending.emplace(url, std::move(done));
  }
  size_t inFlight() const override { return pending.size(); }
  void answer(const std::string& url, std::optional<std::string> body) {
    auto it = pending.find(url);
    ASSERT_NE(it, pending.end()) << url;
    Done done = std::move(it->second);
    pending.erase(it);
    done(std::move(body));
  }
  std::vector<std::string> urls;
  std::multimap<std::string, Done> pending;
};

class ArtworkCacheTest : public ::testing::Test {
 protected:
  RecordingFetcher fetcher;
  std::vector<std::string> arrived;
  ArtworkCache cache{&fetcher, [this](const std::string& url) { arrived.push_back(url); }};
};

TEST_F(ArtworkCacheTest, FileAndDataUrlsAreReadAtOnceWithoutDownloading) {
  testimg::TempDir dir;
  std::string path = dir.file("cover.jpg");
  testimg::writeFile(path, "file bytes");
  EXPECT_EQ(cache.bytesFor("file://" + path), "file bytes");
  EXPECT_EQ(cache.bytesFor("data:image/png;base64,aGVsbG8="), "hello");
  EXPECT_EQ(cache.bytesFor(""), std::nullopt);
  EXPECT_EQ(cache.bytesFor("ftp://example.invalid/cover.jpg"), std::nullopt);
  EXPECT_TRUE(fetcher.urls.empty());
}

TEST_F(ArtworkCacheTest, ADownloadIsAskedOnceThenKeptFailuresIncluded) {
  const std::string a = "https://example.invalid/a.jpg";
  const std::string b = "http://example.invalid/b.jpg";
  EXPECT_EQ(cache.bytesFor(a), std::nullopt);
  EXPECT_EQ(cache.bytesFor(a), std::nullopt);  // under way: not asked again
  EXPECT_EQ(cache.bytesFor(b), std::nullopt);
  EXPECT_EQ(fetcher.urls, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(arrived.empty());
  fetcher.answer(b, std::nullopt);
  fetcher.answer(a, "a bytes");
  EXPECT_EQ(arrived, (std::vector<std::string>{b, a}));
  EXPECT_EQ(cache.bytesFor(a), "a bytes");
  EXPECT_EQ(cache.bytesFor(b), std::nullopt);  // the failure is kept, not tried again
  EXPECT_EQ(fetcher.urls.size(), 2u);
}

TEST_F(ArtworkCacheTest, TheLastFourUsedAreKept) {
  auto url = [](int i) { return "https://example.invalid/" + std::to_string(i) + ".jpg"; };
  for (int i = 0; i < 4; ++i) {
    cache.bytesFor(url(i));
    fetcher.answer(url(i), "bytes " + std::to_string(i));
  }
  EXPECT_EQ(cache.bytesFor(url(0)), "bytes 0");  // now the most recently used
  cache.bytesFor(url(4));
  fetcher.answer(url(4), "bytes 4");  // drops the least recently used: 1
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(cache.bytesFor(url(i)), "bytes " + std::to_string(i)) << i;
  EXPECT_EQ(fetcher.urls.size(), 5u);
  EXPECT_EQ(cache.bytesFor(url(1)), std::nullopt);
  EXPECT_EQ(fetcher.urls.size(), 6u);
  EXPECT_EQ(fetcher.urls.back(), url(1));
}

TEST(ArtworkCacheLifetimeTest, WithoutAFetcherOrAfterTheCacheIsGone) {
  ArtworkCache none(nullptr, nullptr);
  EXPECT_EQ(none.bytesFor("https://example.invalid/a.jpg"), std::nullopt);
  RecordingFetcher fetcher;
  int arrived = 0;
  {
    ArtworkCache cache(&fetcher, [&](const std::string&) { ++arrived; });
    cache.bytesFor("https://example.invalid/a.jpg");
  }
  fetcher.answer("https://example.invalid/a.jpg", "late");
  EXPECT_EQ(arrived, 0);
}

}  // namespace
