#include "mpris/art_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "text/base64.h"

namespace {

constexpr size_t kMaxPathBytes = 4096;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; absent on a broken escape, on more than `maxBytes`
// bytes, or on a NUL byte unless `allowNul` (a path cannot hold one).
std::optional<std::string> percentDecoded(std::string_view s, size_t maxBytes, bool allowNul) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' && !allowNul) return std::nullopt;
    if (out.size() >= maxBytes) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

struct RegularFile {
  bool isRegular = false;             // the path names a regular file
  std::optional<std::string> bytes;  // its bytes, when 1..maxBytes of them
};

RegularFile readIfRegular(const std::string& path, size_t maxBytes) {
  RegularFile file;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is
  // checked on the open descriptor, so a swap after a stat cannot fool it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return file;
  struct stat st;
  file.isRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (file.isRegular && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= maxBytes) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);  // a file that shrank meanwhile gives what it held
    if (got > 0) file.bytes = std::move(data);
  }
  ::close(fd);
  return file;
}

}  // namespace

ArtUrlKind artUrlKind(std::string_view url) {
  if (url.empty()) return ArtUrlKind::kNone;
  if (startsWith(url, "file://")) return ArtUrlKind::kFile;
  if (startsWith(url, "data:")) return ArtUrlKind::kData;
  if (startsWith(url, "http://") || startsWith(url, "https://")) return ArtUrlKind::kHttp;
  return ArtUrlKind::kUnsupported;
}

std::optional<std::string> pathFromFileUrl(std::string_view url) {
  if (!startsWith(url, "file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  if (startsWith(rest, "localhost/")) rest.remove_prefix(9);
  if (!startsWith(rest, "/")) return std::nullopt;
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return percentDecoded(rest, kMaxPathBytes, false);
}

std::optional<std::string> rawPathFromFileUrl(std::string_view url) {
  if (!startsWith(url, "file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  if (!startsWith(rest, "/") || rest.size() > kMaxPathBytes ||
      rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(rest);
}

std::optional<std::string> readFileArtUrl(std::string_view url, size_t maxBytes) {
  std::optional<std::string> decoded = pathFromFileUrl(url);
  if (decoded) {
    RegularFile read = readIfRegular(*decoded, maxBytes);
    // A regular file settles it, even one over the cap: the raw path is
    // only for a URL whose proper reading leads nowhere.
    if (read.isRegular) return std::move(read.bytes);
  }
  std::optional<std::string> raw = rawPathFromFileUrl(url);
  if (!raw || raw == decoded) return std::nullopt;
  return readIfRegular(*raw, maxBytes).bytes;
}

std::optional<std::string> decodeDataArtUrl(std::string_view url, size_t maxBytes) {
  if (!startsWith(url, "data:")) return std::nullopt;
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(5, comma - 5);
  std::string_view payload = url.substr(comma + 1);
  bool isBase64 = header.size() >= 7 && header.substr(header.size() - 7) == ";base64";
  std::optional<std::string> bytes =
      isBase64 ? platform::base64Decode(payload, maxBytes) : percentDecoded(payload, maxBytes, true);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}
