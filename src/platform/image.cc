#include "platform/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/jpeg_decoder.h"
#include "platform/png_codec.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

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

Image resizeImage(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0) return Image{};
  Image out{width, height, std::vector<uint8_t>(size_t{4} * width * height)};
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t{4} * image.width * image.height) {
    return out;  // nothing to draw: fully transparent
  }
  if (image.width == width && image.height == height) {
    out.pixels = image.pixels;
    return out;
  }
  // The pixels are premultiplied already, so every channel is filtered alike
  // and transparent pixels add no colour to their neighbours.
  if (!stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, 0,
                                  out.pixels.data(), width, height, 0, 4, 3,
                                  STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr)) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return out;
  }
  // The filter's negative lobes can ring a colour above its alpha.
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    const uint8_t a = out.pixels[i + 3];
    for (int c = 0; c < 3; ++c) out.pixels[i + c] = std::min(out.pixels[i + c], a);
  }
  return out;
}

}  // namespace platform
