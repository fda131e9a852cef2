#include "mpris/art_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace {

TEST(ArtUrlTest, KindsAndFilePaths) {
  // An empty URL has its own kind, apart from a scheme that is not handled. Only the prefix is
  // looked at, so none of these files need exist.
  EXPECT_EQ(artUrlKind(""), ArtUrlKind::kNone);
  EXPECT_EQ(artUrlKind("file:///a.jpg"), ArtUrlKind::kFile);
  EXPECT_EQ(artUrlKind("data:image/png;base64,AAAA"), ArtUrlKind::kData);
  EXPECT_EQ(artUrlKind("http://x/a.jpg"), ArtUrlKind::kHttp);
  EXPECT_EQ(artUrlKind("https://x/a.jpg"), ArtUrlKind::kHttp);
  EXPECT_EQ(artUrlKind("ftp://x/a.jpg"), ArtUrlKind::kUnsupported);
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///music/cover.jpg", "/music/cover.jpg"},
      {"file://localhost/music/a%20b.jpg", "/music/a b.jpg"},
      {"file:///music/x.jpg?v=2", "/music/x.jpg"},
      {"file://otherhost/music/x.jpg", std::nullopt},
      {"file://relative.jpg", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"http://x/y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pathFromFileUrl(c.url), c.path) << c.url;
}

TEST(ArtUrlTest, FilesAreReadOnlyWhenRegularAndSmallEnough) {
  testimg::TempDir dir;
  testimg::writeFile(dir.file("cover.jpg"), "JPEGBYTES");
  testimg::writeFile(dir.file("empty.jpg"), "");
  testimg::writeFile(dir.file("big.jpg"), std::string(2000, 'x'));
  // The FIFO has to exist: were it missing, its case below would still give no bytes and prove
  // nothing.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_symlink(dir.file("cover.jpg"), dir.file("link.jpg"));
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"file://" + dir.file("cover.jpg"), "JPEGBYTES"},
      {"file://" + dir.file("link.jpg"), "JPEGBYTES"},
      {"file://" + dir.file("missing.jpg"), std::nullopt},
      {"file://" + dir.file("empty.jpg"), std::nullopt},
      {"file://" + dir.file("big.jpg"), std::nullopt},  // over the cap of 1000 below
      {"file://" + dir.file("fifo"), std::nullopt},     // would wait for a writer
      {"file://" + dir.file("folder"), std::nullopt},
      {"file:///dev/zero", std::nullopt},  // would never end
      {"file:///dev/null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readFileArtUrl(c.url, 1000), c.bytes) << c.url;
}

// Bridges that build "file://" + path and never encode it, beside proper
// URLs: real folders whose names hold what a proper URL would have escaped.
TEST(ArtUrlTest, UnencodedPathsAreTriedAsTheyStand) {
  testimg::TempDir dir;
  namespace fs = std::filesystem;
  auto put = [&](const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(dir.file(relative)).parent_path());
    testimg::writeFile(dir.file(relative), bytes);
  };
  put("Vol. #2 (50% live)/folder.png", "LIVE");
  put("a%20b/cover.jpg", "LITERAL");  // "%20" is part of the name
  put("What?/cover.jpg", "WHAT");
  fs::create_directory(dir.file("What"));  // what "What?/cover.jpg" decodes to
  put("both%20/cover.jpg", "RAW");
  put("both /cover.jpg", "DECODED");  // a proper reading wins over the raw one
  put("My Music/cover.jpg", "SPACES");
  put("Caf\u00e9 \u00dcber/\u00e5.jpg", "UTF8");
  put("big#/cover.jpg", std::string(2000, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo#1").c_str(), 0600), 0);
  fs::create_directory(dir.file("folder#1"));
  const std::string& d = dir.path();
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
  };
  // The decoded path is tried first. The unencoded "/Vol. #2 (50% live)/folder.png" is cut at "#"
  // to "/Vol. ", which does not exist, so the raw text is opened. "/a%20b" decodes to "/a b", also
  // missing, and falls back, while "/a%2520b" decodes straight to the name "a%20b".
  const Case cases[] = {
      {"file://" + d + "/Vol. #2 (50% live)/folder.png", "LIVE"},
      {"file://" + d + "/Vol.%20%232%20(50%25%20live)/folder.png", "LIVE"},
      {"file://localhost" + d + "/Vol.%20%232%20(50%25%20live)/folder.png", "LIVE"},
      {"file://" + d + "/a%20b/cover.jpg", "LITERAL"},
      {"file://" + d + "/a%2520b/cover.jpg", "LITERAL"},
      {"file://" + d + "/What?/cover.jpg", "WHAT"},
      {"file://" + d + "/What%3F/cover.jpg", "WHAT"},
      {"file://" + d + "/both%20/cover.jpg", "DECODED"},
      {"file://" + d + "/My Music/cover.jpg", "SPACES"},
      {"file://" + d + "/My%20Music/cover.jpg", "SPACES"},
      {"file://" + d + "/Caf\u00e9 \u00dcber/\u00e5.jpg", "UTF8"},
      {"file://" + d + "/Caf%C3%A9%20%C3%9Cber/%C3%A5.jpg", "UTF8"},
      {"file://" + d + "/missing#/cover.jpg", std::nullopt},
      // The limits hold for the raw path too.
      {"file://" + d + "/big#/cover.jpg", std::nullopt},
      {"file://" + d + "/fifo#1", std::nullopt},
      {"file://" + d + "/folder#1", std::nullopt},
      {"file:///dev/zero#", std::nullopt},
      {"file://localhost/x.jpg%", std::nullopt},  // the raw text is no absolute path
  };
  for (const Case& c : cases) EXPECT_EQ(readFileArtUrl(c.url, 1000), c.bytes) << c.url;
  EXPECT_EQ(rawPathFromFileUrl("file:///a%2#b?c"), "/a%2#b?c");
  EXPECT_EQ(rawPathFromFileUrl("file://host/a"), std::nullopt);
  // The NUL is added as a string of its own because a plain literal would end at it when
  // converted.
  EXPECT_EQ(rawPathFromFileUrl("file:///a" + std::string(1, '\0') + "b"), std::nullopt);
}

TEST(ArtUrlTest, DataUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
  };
  // A line break inside the payload is skipped and missing padding is accepted. A lone "S" carries
  // six bits, less than a byte, and an empty payload counts as no artwork. The 1400 characters
  // stand for 1400 / 4 * 3 = 1050 bytes, just past the cap of 1000.
  const Case cases[] = {
      {"data:image/png;base64,SGVsbG8=", "Hello"},
      {"data:image/png;base64,SGVsbG8", "Hello"},
      {"data:image/jpeg;base64,SGVs\nbG8h", "Hell" "o!"},
      {"data:,a%20b", "a b"},
      {"data:image/png;base64,", std::nullopt},
      {"data:image/png;base64,S", std::nullopt},
      {"data:image/png;base64,***", std::nullopt},
      {"data:image/png;base64", std::nullopt},  // no comma
      {"data:image/png;base64," + std::string(1400, 'A'), std::nullopt},  // over the cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeDataArtUrl(c.url, 1000), c.bytes) << c.url.substr(0, 40);
  }
}

}  // namespace
