#include "image/png_codec.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/scanline_deflate.h"

namespace platform {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Deflate cannot expand more than 1032:1 (a 258-byte match in two bits), so
// a file of n bytes never holds more than about 1032 * n bytes of filtered
// image data. Headers that claim more are truncated or hostile.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Ancillary chunks are small; larger ones (and text inflating beyond this)
// are skipped rather than held in memory.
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
//
// Photographs, noisy after filtering, go through our own fast encoder
// (scanline_deflate.h); pictures it finds very compressible are also given
// to libdeflate, whose general matcher wins there, and the smaller is kept.

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
constexpr int kGeneralDeflateLevel = 7;  // at or below zlib's default level's sizes

void putU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void beginChunk(std::string& out, const char type[4]) {
  putU32(out, 0);
  out.append(type, 4);
}

// Completes the chunk begun at out[start]: its length, then its CRC.
void finishChunk(std::string& out, size_t start) {
  const uint32_t length = static_cast<uint32_t>(out.size() - start - 8);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (24 - 8 * i));
  putU32(out, libdeflate_crc32(0, out.data() + start + 4, length + 4));
}

// Straight-alpha RGBA rows, each preceded by 4 zero bytes and the first by a
// zero row, so that the filters read their left and upper neighbours
// without edge tests.
constexpr size_t kPad = 4;

std::vector<uint8_t> paddedStraightRows(const Image& image) {
  const size_t stride = size_t{4} * image.width + kPad;
  std::vector<uint8_t> rows(stride * (image.height + 1), 0);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* src = &image.pixels[size_t{4} * image.width * y];
    uint8_t* dst = &rows[stride * (y + 1) + kPad];
    for (size_t i = 0; i < size_t{4} * image.width; i += 4) {
      const unsigned a = src[i + 3];
      if (a == 255) {
        std::memcpy(dst + i, src + i, 4);
      } else if (a != 0) {
        for (int c = 0; c < 3; ++c) {
          const unsigned v = (src[i + c] * 255u + a / 2) / a;
          dst[i + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
        dst[i + 3] = static_cast<uint8_t>(a);
      }
    }
  }
  return rows;
}

// In 16-bit lanes so that the compiler's vector code stays narrow.
inline uint8_t paethPredictor(int16_t a, int16_t b, int16_t c) {
  int16_t pa = int16_t(b - c), pb = int16_t(a - c), pc = int16_t(pa + pb);
  pa = pa < 0 ? int16_t(-pa) : pa;
  pb = pb < 0 ? int16_t(-pb) : pb;
  pc = pc < 0 ? int16_t(-pc) : pc;
  const int16_t bOrC = pb <= pc ? b : c;
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : bOrC);
}

// The sum of the bytes read as signed magnitudes: libpng's measure of how
// well a filtered row will compress. |int8(x)| is |(x ^ 0x80) - 128|, a sum
// of absolute differences, which SSE2 computes 16 bytes at a time.
uint32_t signedMagnitude(const uint8_t* v, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)), bias);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, bias));
  }
  // Each 64-bit lane holds at most 128 per byte summed, far below 2^32.
  sum = uint32_t(_mm_cvtsi128_si32(acc)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
#endif
  for (; i < n; ++i) sum += v[i] < 128 ? v[i] : 256 - v[i];
  return static_cast<uint32_t>(sum);
}

// Filters every row with the filter (of the five) whose output has the
// smallest signed magnitude, libpng's adaptive choice; writes the filter
// byte and the filtered row for each.
std::vector<uint8_t> filterRows(const std::vector<uint8_t>& padded, int width, int height) {
  const size_t n = size_t{4} * width, stride = n + kPad;
  std::vector<uint8_t> out((n + 1) * height);
  std::vector<uint8_t> candidates(4 * n);
  uint8_t* sub = candidates.data();
  uint8_t* up = sub + n;
  uint8_t* avg = up + n;
  uint8_t* paeth = avg + n;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = &padded[stride * (y + 1) + kPad];
    const uint8_t* prev = row - stride;
    const uint8_t* left = row - 4;  // the pixel before, zeros at the row's start
    const uint8_t* upLeft = prev - 4;
    // Blocks of 16 into locals (which alias nothing) vectorize at -O2.
    size_t i = 0;
    auto filterByte = [&](size_t k, uint8_t* s, uint8_t* u, uint8_t* v, uint8_t* p) {
      const int16_t x = row[k], a = left[k], b = prev[k], c = upLeft[k];
      *s = static_cast<uint8_t>(x - a);
      *u = static_cast<uint8_t>(x - b);
      *v = static_cast<uint8_t>(x - ((a + b) >> 1));
      *p = static_cast<uint8_t>(x - paethPredictor(a, b, c));
    };
    for (; i + 16 <= n; i += 16) {
      uint8_t s[16], u[16], v[16], p[16];
      for (size_t j = 0; j < 16; ++j) filterByte(i + j, &s[j], &u[j], &v[j], &p[j]);
      std::memcpy(sub + i, s, 16);
      std::memcpy(up + i, u, 16);
      std::memcpy(avg + i, v, 16);
      std::memcpy(paeth + i, p, 16);
    }
    for (; i < n; ++i) filterByte(i, sub + i, up + i, avg + i, paeth + i);
    const uint8_t* choices[5] = {row, sub, up, avg, paeth};
    int best = 0;
    uint32_t bestSum = signedMagnitude(row, n);
    for (int f = 1; f < 5; ++f) {
      const uint32_t sum = signedMagnitude(choices[f], n);
      if (sum < bestSum) bestSum = sum, best = f;
    }
    uint8_t* dst = &out[(n + 1) * y];
    dst[0] = static_cast<uint8_t>(best);
    std::memcpy(dst + 1, choices[best], n);
  }
  return out;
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
    const std::vector<uint8_t> filtered = filterRows(paddedStraightRows(image), w, h);
    std::string out;
    out.reserve(filtered.size() + filtered.size() / 64 + 256);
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
    appendZlibStream(filtered.data(), filtered.size(), &out);
    if ((out.size() - dataAt) * 5 < filtered.size() * 2) {
      // The picture compresses well (flat artwork, icons, graphics), which
      // is where a general LZ77 matcher pays, and runs fast.
      std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
          libdeflate_alloc_compressor(kGeneralDeflateLevel));
      if (compressor) {
        std::string general(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()),
                            '\0');
        const size_t n = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                                  filtered.size(), general.data(), general.size());
        if (n > 0 && n < out.size() - dataAt) {
          out.resize(dataAt);
          out.append(general.data(), n);
        }
      }
    }
    if (out.size() - start - 8 > 0x7fffffffu) return std::nullopt;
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
