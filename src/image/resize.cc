// resizeImage: a separable resampler on premultiplied RGBA.
//
// The kernels and sample geometry are those of stb_image_resize's defaults
// (Mitchell-Netravali for shrinking, Catmull-Rom for enlarging, edges
// clamped), except that an axis keeping its size is copied rather than
// filtered. The four channels of a pixel travel as one float vector, so
// each filter tap is a single multiply-add (GCC and Clang vector extensions:
// SSE on x86, NEON on ARM), several times faster than stb's scalar loops.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/image.h"

namespace platform {
namespace {

typedef float v4f __attribute__((vector_size(16)));
typedef uint8_t v4u8 __attribute__((vector_size(4)));

double mitchell(double x) {
  x = std::fabs(x);
  if (x < 1) return (16 + x * x * (21 * x - 36)) / 18;
  if (x < 2) return (32 + x * (-60 + x * (36 - 7 * x))) / 18;
  return 0;
}

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1 - x * x * (2.5 - 1.5 * x);
  if (x < 2) return 2 - x * (4 + x * (0.5 * x - 2.5));
  return 0;
}

// For each output sample, the first input sample it reads and its weights,
// which sum to 1.
struct Taps {
  int stride = 0;  // room for weights per output sample
  std::vector<int> first;
  std::vector<int> count;
  std::vector<v4f> weights;  // each weight in all four lanes
  long total = 0;            // taps of all output samples together
};

Taps makeTaps(int inSize, int outSize) {
  const double scale = double(outSize) / inSize;
  const bool shrink = scale < 1;
  const double radius = shrink ? 2 / scale : 2;  // in input samples
  Taps taps;
  taps.stride = int(std::ceil(2 * radius)) + 3;
  taps.first.resize(outSize);
  taps.count.resize(outSize);
  taps.weights.assign(size_t(outSize) * taps.stride, v4f{0, 0, 0, 0});
  std::vector<double> w(taps.stride);
  for (int o = 0; o < outSize; ++o) {
    const double center = (o + 0.5) / scale;  // in input coordinates
    const int lo = int(std::floor(center - radius)), hi = int(std::ceil(center + radius));
    // Clamped edges: samples beyond the picture repeat the edge sample, so
    // their weight goes to it.
    const int first = std::max(lo, 0), last = std::min(hi, inSize - 1);
    std::fill(w.begin(), w.end(), 0);
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      const double x = (i + 0.5) - center;
      const double v = shrink ? mitchell(x * scale) : catmullRom(x);
      w[std::clamp(i, first, last) - first] += v;
      sum += v;
    }
    int begin = 0, end = std::min(last - first + 1, taps.stride);
    while (end > 1 && w[end - 1] == 0) --end;
    while (begin < end - 1 && w[begin] == 0) ++begin;
    taps.first[o] = first + begin;
    taps.count[o] = end - begin;
    taps.total += end - begin;
    v4f* out = &taps.weights[size_t(o) * taps.stride];
    for (int k = begin; k < end; ++k) {
      const float v = float(w[k] / sum);
      out[k - begin] = v4f{v, v, v, v};
    }
  }
  return taps;
}

// Bytes to float pixels, n pixels.
void pixelsToFloats(const uint8_t* in, int n, v4f* out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= n; x += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    out[x] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    out[x + 1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    out[x + 2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    out[x + 3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  }
#endif
  for (; x < n; ++x) {
    v4u8 bytes;
    std::memcpy(&bytes, in + 4 * x, 4);
    out[x] = __builtin_convertvector(bytes, v4f);
  }
}

// Float pixels to bytes, rounded and clamped, each colour kept at most its
// alpha (the kernels' negative lobes can ring a colour above it).
void floatsToPixels(const v4f* in, int n, uint8_t* out) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= n; x += 4) {
    const __m128i p01 = _mm_packs_epi32(_mm_cvtps_epi32(in[x]), _mm_cvtps_epi32(in[x + 1]));
    const __m128i p23 = _mm_packs_epi32(_mm_cvtps_epi32(in[x + 2]), _mm_cvtps_epi32(in[x + 3]));
    auto capByAlpha = [](__m128i p) {
      const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
      p = _mm_min_epi16(_mm_max_epi16(p, zero), max);
      const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 3, 3, 3)),
                                                _MM_SHUFFLE(3, 3, 3, 3));
      return _mm_min_epi16(p, alpha);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm_packus_epi16(capByAlpha(p01), capByAlpha(p23)));
  }
#endif
  for (; x < n; ++x) {
    uint8_t px[4];
    for (int c = 0; c < 4; ++c) px[c] = uint8_t(std::clamp(std::nearbyint(in[x][c]), 0.0f, 255.0f));
    for (int c = 0; c < 3; ++c) px[c] = std::min(px[c], px[3]);
    std::memcpy(out + 4 * x, px, 4);
  }
}

// One row through the horizontal taps: `width` samples from `row`.
void filterRow(const v4f* row, const Taps& across, int width, v4f* dst) {
  const int* first = across.first.data();
  const int* count = across.count.data();
  const v4f* weights = across.weights.data();
  for (int o = 0; o < width; ++o) {
    const v4f* p = row + first[o];
    const v4f* w = weights + size_t(o) * across.stride;
    v4f acc = {0, 0, 0, 0};
    for (int k = 0, n = count[o]; k < n; ++k) acc += p[k] * w[k];
    dst[o] = acc;
  }
}

// Horizontal pass over every input row, then the vertical pass a whole
// output row at a time. (The horizontal loop is filterRow's, written out:
// the sanitizers' checks cost this pass twice as much through the helper.)
void resizeAcrossFirst(const Image& image, const Taps& across, const Taps& down, Image& out) {
  const int inW = image.width, inH = image.height, width = out.width, height = out.height;
  std::vector<v4f> row(inW);
  std::vector<v4f> middle(size_t(width) * inH);
  for (int y = 0; y < inH; ++y) {
    pixelsToFloats(&image.pixels[size_t{4} * inW * y], inW, row.data());
    v4f* dst = &middle[size_t(width) * y];
    for (int o = 0; o < width; ++o) {
      const v4f* p = &row[across.first[o]];
      const v4f* w = &across.weights[size_t(o) * across.stride];
      v4f acc = {0, 0, 0, 0};
      for (int k = 0, n = across.count[o]; k < n; ++k) acc += p[k] * w[k];
      dst[o] = acc;
    }
  }
  std::vector<v4f> result(width);
  for (int o = 0; o < height; ++o) {
    const v4f* w = &down.weights[size_t(o) * down.stride];
    const v4f* src = &middle[size_t(width) * down.first[o]];
    const int n = down.count[o];
    for (int x = 0; x < width; ++x) {
      v4f acc = {0, 0, 0, 0};
      for (int k = 0; k < n; ++k) acc += src[size_t(width) * k + x] * w[k];
      result[x] = acc;
    }
    floatsToPixels(result.data(), width, &out.pixels[size_t{4} * width * o]);
  }
}

// Vertical pass first, then the horizontal pass on each output row. Every
// input row is converted once and added to each output row that reads it;
// only the output rows under way hold a sum, a few rows of the input's
// width, finished in order as their last input row passes.
void resizeDownFirst(const Image& image, const Taps& across, const Taps& down, Image& out) {
  const int inW = image.width, width = out.width, height = out.height;
  auto end = [&](int o) { return down.first[o] + down.count[o]; };
  // The most output rows under way at once, by the same walk as below.
  int slots = 1;
  for (int next = 0, o = 0; next < height; ++next) {
    o = std::max(o, next);
    while (o + 1 < height && down.first[o + 1] < end(next)) ++o;
    slots = std::max(slots, o - next + 1);
  }
  std::vector<v4f> row(inW), result(width);
  std::vector<v4f> sums(size_t(slots) * inW, v4f{0, 0, 0, 0});
  auto sumOf = [&](int o) { return &sums[size_t(o % slots) * inW]; };
  int next = 0;  // the first output row not finished
  for (int y = down.first[0]; next < height; ++y) {
    pixelsToFloats(&image.pixels[size_t{4} * inW * y], inW, row.data());
    for (int o = next; o < height && down.first[o] <= y; ++o) {
      if (y >= end(o)) continue;
      const v4f w = down.weights[size_t(o) * down.stride + (y - down.first[o])];
      v4f* sum = sumOf(o);
      for (int x = 0; x < inW; ++x) sum[x] += row[x] * w;
    }
    for (; next < height && end(next) <= y + 1; ++next) {
      v4f* sum = sumOf(next);
      filterRow(sum, across, width, result.data());
      floatsToPixels(result.data(), width, &out.pixels[size_t{4} * width * next]);
      std::fill(sum, sum + inW, v4f{0, 0, 0, 0});
    }
  }
}

}  // namespace

Image resizeImage(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0) return Image{};
  Image out{width, height, std::vector<uint8_t>(size_t{4} * width * height)};
  const int inW = image.width, inH = image.height;
  if (inW <= 0 || inH <= 0 || image.pixels.size() != size_t{4} * inW * inH) {
    return out;  // nothing to draw: fully transparent
  }
  if (inW == width && inH == height) {
    out.pixels = image.pixels;
    return out;
  }
  const Taps across = makeTaps(inW, width);
  const Taps down = makeTaps(inH, height);
  // The pass that shrinks most goes first, so that the second runs on few
  // samples: a tall strip filtered across first would widen every one of
  // its rows before the vertical pass threw most of them away, several
  // times the work (and memory) of the same strip on its side. Each pass
  // costs its taps times the lines it runs over.
  const double acrossFirst = double(inH) * across.total + double(width) * down.total;
  const double downFirst = double(inW) * down.total + double(height) * across.total;
  if (downFirst < acrossFirst) {
    resizeDownFirst(image, across, down, out);
  } else {
    resizeAcrossFirst(image, across, down, out);
  }
  return out;
}

}  // namespace platform
