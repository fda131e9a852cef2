#include "platform/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/jpeg_decoder.h"
#include "platform/png_codec.h"

namespace platform {
namespace {

// Image files are read whole; anything larger is not a picture we show.
constexpr off_t kMaxImageFileBytes = off_t{128} << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::optional<std::string> readSmallFile(const std::string& path) {
  Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageFileBytes) {
    return std::nullopt;
  }
  try {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(file.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Image> decodeImage(std::string_view bytes, int minWidth, int minHeight) {
  if (hasPngSignature(bytes)) return decodePng(bytes);
  if (hasJpegSignature(bytes)) return decodeJpeg(bytes, minWidth, minHeight);
  return std::nullopt;
}

std::optional<Image> decodeImageFile(const std::string& path, int minWidth, int minHeight) {
  std::optional<std::string> bytes = readSmallFile(path);
  if (!bytes) return std::nullopt;
  return decodeImage(*bytes, minWidth, minHeight);
}

}  // namespace platform
