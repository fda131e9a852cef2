#include "platform/png_codec.h"

#include <libdeflate.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <new>

namespace platform {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Deflate cannot expand more than 1032:1 (a 258-byte match in two bits), so
// a file of n bytes never holds more than about 1032 * n bytes of filtered
// image data. Headers that claim more are truncated or hostile.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Ancillary chunks we keep in memory are small; larger ones are refused.
constexpr png_alloc_size_t kMaxChunkBytes = 4 << 20;
constexpr png_uint_32 kMaxCachedChunks = 256;

// ---- Reading ----
//
// libpng reports errors by longjmp. The frames it can jump over (readPng and
// the callbacks) hold only trivially destructible locals; everything owned
// lives in PngReadState, in the caller's frame.

struct PngReadState {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::vector<uint8_t>* pixels = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  int width = 0;
  int height = 0;
};

void readBytes(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (n > st->size - st->pos) png_error(png, "truncated");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

// Allocates the RGBA buffer and its row pointers; false when memory is short.
bool allocatePixels(PngReadState* st, png_uint_32 width, png_uint_32 height) {
  try {
    st->pixels->assign(size_t{width} * height * 4, 0);
    st->rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
      (*st->rows)[y] = st->pixels->data() + size_t{y} * width * 4;
  } catch (const std::bad_alloc&) {
    return false;
  }
  st->width = static_cast<int>(width);
  st->height = static_cast<int>(height);
  return true;
}

// Reads the whole image as 8-bit straight RGBA into st->pixels.
bool readPng(PngReadState* st) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  png_set_read_fn(png, st, readBytes);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  if (!png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr)) {
    png_error(png, "no header");
  }
  const uint64_t channels = png_get_channels(png, info);
  const uint64_t rawBytes = uint64_t{height} * (1 + (uint64_t{width} * channels * depth + 7) / 8);
  if (uint64_t{width} * height > kMaxImagePixels || rawBytes > kMaxDeflateRatio * st->size + 1024) {
    png_error(png, "too large");
  }

  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);  // no effect when alpha is present
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) png_error(png, "unexpected layout");

  if (!allocatePixels(st, width, height)) png_error(png, "out of memory");
  png_read_image(png, st->rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void premultiply(std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

// ---- Writing ----

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// libdeflate's level 6 gives files a little smaller than zlib's default
// level with libpng's adaptive filtering, at several times the speed.
constexpr int kDeflateLevel = 6;

void putU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// Appends a chunk whose data already sits at out[start + 8 ...]: fills in
// the length and type written as placeholders and appends the CRC.
void finishChunk(std::string& out, size_t start) {
  const uint32_t length = static_cast<uint32_t>(out.size() - start - 8);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (24 - 8 * i));
  putU32(out, libdeflate_crc32(0, out.data() + start + 4, length + 4));
}

void beginChunk(std::string& out, const char type[4]) {
  putU32(out, 0);
  out.append(type, 4);
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row with all five PNG filters and keeps the one whose output,
// read as signed bytes, has the smallest sum of magnitudes (libpng's
// adaptive heuristic). `out` receives the filter byte and the row.
void filterRow(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out,
               uint8_t* scratch /* 4 * n bytes */) {
  constexpr size_t bpp = 4;
  uint8_t* sub = scratch;
  uint8_t* up = scratch + n;
  uint8_t* avg = scratch + 2 * n;
  uint8_t* pth = scratch + 3 * n;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = prev ? prev[i] : 0;
    const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
    sub[i] = static_cast<uint8_t>(row[i] - a);
    up[i] = static_cast<uint8_t>(row[i] - b);
    avg[i] = static_cast<uint8_t>(row[i] - ((a + b) >> 1));
    pth[i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
  }
  const uint8_t* candidates[5] = {row, sub, up, avg, pth};
  uint64_t best = UINT64_MAX;
  int bestFilter = 0;
  for (int f = 0; f < 5; ++f) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
      sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(candidates[f][i])));
    if (sum < best) {
      best = sum;
      bestFilter = f;
    }
  }
  out[0] = static_cast<uint8_t>(bestFilter);
  std::memcpy(out + 1, candidates[bestFilter], n);
}

}  // namespace

bool hasPngSignature(std::string_view bytes) {
  return bytes.size() >= sizeof(kSignature) &&
         std::memcmp(bytes.data(), kSignature, sizeof(kSignature)) == 0;
}

std::optional<Image> decodePng(std::string_view bytes) {
  if (!hasPngSignature(bytes)) return std::nullopt;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  PngReadState st;
  st.data = reinterpret_cast<const unsigned char*>(bytes.data());
  st.size = bytes.size();
  st.pixels = &pixels;
  st.rows = &rows;
  if (!readPng(&st)) return std::nullopt;
  premultiply(pixels);
  return Image{st.width, st.height, std::move(pixels)};
}

std::optional<std::string> encodePng(const Image& image) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxImageSide) ||
      h > static_cast<int>(kMaxImageSide) || image.pixels.size() != size_t{4} * w * h) {
    return std::nullopt;
  }
  try {
    // The file stores straight alpha.
    const size_t stride = size_t{4} * w;
    std::vector<uint8_t> straight(image.pixels.size());
    for (size_t i = 0; i < straight.size(); i += 4) {
      const unsigned a = image.pixels[i + 3];
      straight[i + 3] = static_cast<uint8_t>(a);
      for (int c = 0; c < 3; ++c) {
        const unsigned v = a == 0 ? 0 : (image.pixels[i + c] * 255u + a / 2) / a;
        straight[i + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
    std::vector<uint8_t> filtered((stride + 1) * h);
    std::vector<uint8_t> scratch(4 * stride);
    for (int y = 0; y < h; ++y) {
      filterRow(&straight[y * stride], y > 0 ? &straight[(y - 1) * stride] : nullptr, stride,
                &filtered[y * (stride + 1)], scratch.data());
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) return std::nullopt;
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());

    std::string out;
    out.reserve(8 + 25 + 12 + bound + 12);
    out.append(reinterpret_cast<const char*>(kSignature), sizeof(kSignature));

    size_t start = out.size();
    beginChunk(out, "IHDR");
    putU32(out, static_cast<uint32_t>(w));
    putU32(out, static_cast<uint32_t>(h));
    const char ihdrTail[5] = {8, 6, 0, 0, 0};  // 8-bit RGBA, deflate, adaptive, no interlace
    out.append(ihdrTail, 5);
    finishChunk(out, start);

    start = out.size();
    beginChunk(out, "IDAT");
    const size_t dataAt = out.size();
    out.resize(dataAt + bound);
    const size_t n = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(),
                                              out.data() + dataAt, bound);
    if (n == 0) return std::nullopt;
    out.resize(dataAt + n);
    finishChunk(out, start);

    start = out.size();
    beginChunk(out, "IEND");
    finishChunk(out, start);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace platform
