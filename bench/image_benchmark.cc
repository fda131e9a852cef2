// Key-image conversion of photo-like JPEGs against TurboJPEG's scaled decode
// alone, the PNG sizes against libpng with zlib's default level, and a tall
// picture's cost against the same picture on its side.
//
// Prints, after Google Benchmark's own lines, one summary row per JPEG with
// the medians of the repetitions (default 15; --benchmark_repetitions=N
// overrides). With --table-rows, Google Benchmark's lines go to standard
// error and standard output gets only the figures against their goals, one
// tab-separated row each (figure, value, goal, met), for the plugin
// benchmark's table.
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/jpeg_decoder.h"
#include "image/progressive_jpeg.h"
#include "resources/key_image.h"
#include "text/base64.h"

namespace {

// Photo-like and noisy: gradients, blotches at about the key's pixel size
// (so the 144 x 144 picture is noisy too, the worst case for PNG), and fine
// per-pixel grain (so the JPEG carries many AC coefficients, as photos do).
std::vector<uint8_t> photoRgb(int size) {
  // The seed is the size alone and std::mt19937 is fully specified, so a given size yields the
  // same picture on every run. The blotches are drawn before the grain from this one generator;
  // swapping the two, or adding a draw between them, changes every test picture and the byte
  // counts with it.
  std::mt19937 rng(size);
  const int cells = 150;
  std::vector<int> blotch(size_t(cells) * cells * 3);
  for (int& v : blotch) v = int(rng() % 25) - 12;
  std::vector<uint8_t> rgb(size_t(size) * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Maps the pixel to one of 150 x 150 cells, so a blotch scales with the picture: 4 x 4
      // pixels at size 600, 20 x 20 at 3000. The multiplication must come before the division; at
      // size 600, y = 599 gives 599 * 150 / 600 = 149, the last row of cells.
      const int cell = (y * cells / size) * cells + x * cells / size;
      for (int c = 0; c < 3; ++c) {
        const int base = c == 0 ? 255 * x / size : c == 1 ? 255 * y / size : 128;
        // The base reaches 254, the blotch adds -12 to 12 and the grain -16 to 16, so v runs from
        // -28 to 282 and would wrap in a byte without the clamp on the next line.
        const int v = base + blotch[cell * 3 + c] + int(rng() % 33) - 16;
        rgb[(size_t(y) * size + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return rgb;
}

std::string jpegOf(const std::vector<uint8_t>& rgb, int size, bool progressive) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long length = 0;
  tjCompress2(tj, rgb.data(), size, 0, size, TJPF_RGB, &out, &length, TJSAMP_420, 90,
              progressive ? TJFLAG_PROGRESSIVE : 0);
  // The output pointer starts as null, so TurboJPEG allocates the buffer itself. The bytes are
  // copied into the string before tjFree gives that buffer back.
  std::string jpeg(reinterpret_cast<char*>(out), length);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// libpng with its defaults (zlib level 6, adaptive filtering), straight RGBA.
void appendPng(png_structp png, png_bytep data, size_t n) {
  // The io pointer is the std::string that writeReferencePng hands to png_set_write_fn; libpng
  // calls this once for each piece of output, so the pieces have to be appended.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
// The output string and the row array belong to the caller, so a longjmp out of libpng skips no
// destructor of a local here. Both vectors behind the pointers must stay in place until the write
// is over, as rows point straight into the pixels.
bool writeReferencePng(const std::vector<uint8_t>* straight, int w, int h, std::string* out,
                       png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point. png and info are assigned before setjmp
  // and left alone until they are destroyed, so their values still hold when the jump lands.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(straight->data() + size_t(y) * w * 4);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Encodes the same pixels as platform::encodePng does for the size comparison, after turning
// premultiplied colour into the straight alpha that PNG stores. Adding a / 2 rounds to nearest:
// colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 would divide by zero, so such
// pixels become 0. Colour must not exceed alpha, or the result would not fit a byte.
std::string referencePng(const platform::Image& image) {
  std::vector<uint8_t> straight = image.pixels;
  for (size_t i = 0; i < straight.size(); i += 4) {
    const unsigned a = straight[i + 3];
    for (int c = 0; c < 3; ++c)
      straight[i + c] = a ? uint8_t((straight[i + c] * 255 + a / 2) / a) : 0;
  }
  std::string out;
  std::vector<png_bytep> rows(image.height);
  writeReferencePng(&straight, image.width, image.height, &out, rows.data());
  return out;
}

// One JPEG under test. denom is the divisor of the scaled decode (8 means 1/8 in each direction),
// which scaledDecode, ratioGoal and the printed summary share.
struct Sample {
  int size;
  bool progressive;
  std::string jpeg;
  int denom;
};

// Builds the six JPEGs on the first call and returns the same vector ever after. The registered
// benchmarks keep pointers to its elements, so nothing may be added or removed once main has
// started registering. Both JPEGs of a size come from one photo, so they differ only in how they
// are coded.
std::vector<Sample>& samples() {
  static std::vector<Sample> all = [] {
    std::vector<Sample> s;
    for (int size : {600, 1200, 3000}) {
      const std::vector<uint8_t> rgb = photoRgb(size);
      for (bool progressive : {false, true}) {
        s.push_back({size, progressive, jpegOf(rgb, size, progressive),
                     platform::jpegScaleDenominator(size, size, kKeyImageSize, kKeyImageSize)});
      }
    }
    return s;
  }();
  return all;
}

// Gives names such as "600/baseline". With a prefix like "convert/" this is both the registered
// benchmark name and the key of its median, so registration and lookup have to build it the same
// way.
std::string label(const Sample& s) {
  return std::to_string(s.size) + (s.progressive ? "/progressive" : "/baseline");
}

// A long thin picture, tall (40 x 14,110) or the same turned on its side:
// the same pixels, so the same cost is due whichever way it stands.
struct Shape {
  std::string name;  // "tall JPEG", "wide PNG", ...
  int width, height;
  std::string bytes;
};

constexpr int kThin = 40, kLong = 14110;

// The tall strip: soft gradients along both axes. `onItsSide` gives the same
// picture turned a quarter (its rows are the tall one's columns).
std::vector<uint8_t> stripRgb(bool onItsSide) {
  std::vector<uint8_t> rgb(size_t(kThin) * kLong * 3);
  for (int y = 0; y < kLong; ++y) {
    for (int x = 0; x < kThin; ++x) {
      // Only the index depends on the orientation, not the colour. The pixel at x = 2, y = 3 lands
      // at 3 * 40 + 2 = 122 in the tall picture and at 2 * 14110 + 3 = 28223 in the one on its
      // side.
      uint8_t* px = &rgb[(onItsSide ? size_t(x) * kLong + y : size_t(y) * kThin + x) * 3];
      px[0] = uint8_t(255 * x / kThin);
      px[1] = uint8_t(255 * y / kLong);
      px[2] = uint8_t(64 + 128 * y / kLong);
    }
  }
  return rgb;
}

// The type of the third argument selects the overload: a bool means a square picture, progressive
// or not, while an int is a height. Passing 1 for "progressive" would therefore compile and encode
// a picture one row high.
std::string jpegOf(const std::vector<uint8_t>& rgb, int width, int height) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long length = 0;
  tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &length, TJSAMP_420, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(out), length);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Alpha is filled with 255 up front, so the loop copies only the colours, and premultiplied and
// straight values are the same.
std::string pngOf(const std::vector<uint8_t>& rgb, int width, int height) {
  platform::Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 255)};
  for (size_t i = 0; i < size_t(width) * height; ++i)
    for (int c = 0; c < 3; ++c) image.pixels[i * 4 + c] = rgb[i * 3 + c];
  return *platform::encodePng(image);
}

// Built once, like samples(), with benchmarks pointing into it. The names "tall JPEG", "wide PNG"
// and so on are looked up again by printTableRows, which pairs tall with wide by format.
std::vector<Shape>& shapes() {
  static std::vector<Shape> all = [] {
    std::vector<Shape> s;
    for (bool tall : {true, false}) {
      const int w = tall ? kThin : kLong, h = tall ? kLong : kThin;
      const std::vector<uint8_t> rgb = stripRgb(!tall);
      const std::string side = tall ? "tall" : "wide";
      s.push_back({side + " JPEG", w, h, jpegOf(rgb, w, h)});
      s.push_back({side + " PNG", w, h, pngOf(rgb, w, h)});
    }
    return s;
  }();
  return all;
}

void shapeDecode(benchmark::State& state, const Shape* s) {
  for (auto _ : state) {
    std::optional<platform::Image> image =
        platform::decodeImage(s->bytes, kKeyImageSize, kKeyImageSize);
    if (!image) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
}

// Scaling to the key and encoding, on the decoded picture.
void shapeScaleAndEncode(benchmark::State& state, const Shape* s) {
  // Decoded once before the loop, so the decode stays out of this time and shapeDecode's median
  // can be added to it without counting anything twice.
  const platform::Image image = *platform::decodeImage(s->bytes, kKeyImageSize, kKeyImageSize);
  for (auto _ : state) benchmark::DoNotOptimize(encodedKeyImage(&image));
}

// Times the whole way from JPEG bytes to the encoded key image. Its median over that of
// scaledDecode for the same sample is the ratio that ratioGoal sets a limit for.
void convert(benchmark::State& state, const Sample* s) {
  for (auto _ : state) {
    std::optional<platform::Image> image =
        platform::decodeImage(s->jpeg, kKeyImageSize, kKeyImageSize);
    std::optional<std::string> url = encodedKeyImage(image ? &*image : nullptr);
    if (!url) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(url);
  }
}

// The yardstick for convert: TurboJPEG alone, with the handle and the pixel buffer made outside
// the loop so that only decoding is timed.
void scaledDecode(benchmark::State& state, const Sample* s) {
  tjhandle tj = tjInitDecompress();
  // Rounds up, as TurboJPEG does for scaled sizes: 3000 at 1/8 gives 3007 / 8 = 375. tjDecompress2
  // picks the largest scale that fits the width and height it is given, so a value one too small
  // would time a smaller decode.
  const int w = (s->size + s->denom - 1) / s->denom;
  std::vector<uint8_t> pixels(size_t(w) * w * 4);
  for (auto _ : state) {
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(s->jpeg.data()), s->jpeg.size(),
                      pixels.data(), w, 0, w, TJPF_RGBA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  tjDestroy(tj);
}

// The stages after the decode, on the decoded picture of the sample.
void resizeStage(benchmark::State& state, const Sample* s) {
  const platform::Image image = *platform::decodeImage(s->jpeg, kKeyImageSize, kKeyImageSize);
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::resizeImage(image, kKeyImageSize, kKeyImageSize));
}

void pngStage(benchmark::State& state, const Sample* s) {
  const platform::Image square = platform::resizeImage(
      *platform::decodeImage(s->jpeg, kKeyImageSize, kKeyImageSize), kKeyImageSize, kKeyImageSize);
  for (auto _ : state) benchmark::DoNotOptimize(platform::encodePng(square));
}

// Works on the same square as pngStage, but the time also includes referencePng's pixel copy and
// its conversion to straight alpha, not libpng alone.
void referencePngStage(benchmark::State& state, const Sample* s) {
  const platform::Image square = platform::resizeImage(
      *platform::decodeImage(s->jpeg, kKeyImageSize, kKeyImageSize), kKeyImageSize, kKeyImageSize);
  for (auto _ : state) benchmark::DoNotOptimize(referencePng(square));
}

void base64Stage(benchmark::State& state, const Sample* s) {
  const std::string png = *platform::encodePng(platform::resizeImage(
      *platform::decodeImage(s->jpeg, kKeyImageSize, kKeyImageSize), kKeyImageSize, kKeyImageSize));
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64Encode(png));
}

// Keeps the median of each benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A median always overwrites what is stored, while a plain run is stored only if the name
      // has no entry yet. That covers a single repetition, for which the library computes no
      // median.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The adjusted time is in the run's own unit, and the multiplier is that unit's count per
        // second, so 250 us becomes 250 / 1e6 * 1e3 = 0.25 ms. function_name leaves out suffixes
        // such as the minimum time, which would break the lookups by name.
        medians[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      } else if (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.function_name)) {
        medians[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // milliseconds
};

// The goal of a sample's conversion against its scaled decode, or 0 for none.
double ratioGoal(const Sample& s) {
  // A goal of exactly 1 is a special value: ratioGoalText and printTableRows both read it as
  // strictly below 1, and other goals as "at most". A progressive JPEG has a goal only at 1/8.
  if (s.progressive) return s.denom != 8 ? 0 : s.size == 3000 ? 0.35 : 1;
  return s.size == 3000 ? 1.15 : s.size == 1200 ? 1.3 : 2;
}

// The goal as printed: "< 1", "<= 1.3", or "-" for none.
std::string ratioGoalText(const Sample& s) {
  const double goal = ratioGoal(s);
  if (goal == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, goal == 1 ? "< %g" : "<= %g", goal);
  return text;
}

// The plugin benchmark's imageRows splits each line at its tabs into four fields, so a row needs
// exactly three tabs. A missed goal still returns 0, because imageRows takes any other exit status
// as a failed run.
int printTableRows(const std::map<std::string, double>& medians) {
  auto median = [&](const std::string& name) {
    auto it = medians.find(name);
    // A benchmark that did not run, say because of a filter, counts as 0 here. The ratio then
    // becomes 0 instead of a division by zero, and the ratio > 0 tests below keep it from passing
    // as met.
    return it == medians.end() ? 0.0 : it->second;
  };
  for (const Sample& s : samples()) {
    const std::string name = label(s);
    const double decodeMs = median("decode/" + name);
    const double ratio = decodeMs > 0 ? median("convert/" + name) / decodeMs : 0;
    const double goal = ratioGoal(s);
    const bool met = ratio > 0 && (goal == 1 ? ratio < 1 : ratio <= goal);
    std::printf("artwork %s: convert / scaled decode\t%.3f\t%s\t%s\n", name.c_str(), ratio,
                ratioGoalText(s).c_str(), goal > 0 ? (met ? "yes" : "no") : "-");
  }
  for (const Sample& s : samples()) {
    // The progressive JPEG of a size holds the same photo, so one PNG row per size is enough.
    if (s.progressive) continue;
    const platform::Image square = platform::resizeImage(
        *platform::decodeImage(s.jpeg, kKeyImageSize, kKeyImageSize), kKeyImageSize, kKeyImageSize);
    const double ratio =
        double(platform::encodePng(square)->size()) / double(referencePng(square).size());
    std::printf("artwork %s: PNG bytes / libpng zlib 6\t%.3f\t<= 1.05\t%s\n", label(s).c_str(),
                ratio, ratio <= 1.05 ? "yes" : "no");
  }
  // Each long thin picture's decode plus scale and encode, in ms; a tall
  // one's against the same picture on its side.
  std::map<std::string, double> total;
  for (const Shape& s : shapes()) {
    total[s.name] = median("shape_decode/" + s.name) + median("shape_scale_encode/" + s.name);
    std::printf("artwork %s %d x %d: decode, scale and encode (ms)\t%.3f\t-\t-\n",
                s.name.c_str(), s.width, s.height, total[s.name]);
  }
  for (const char* format : {"JPEG", "PNG"}) {
    const double wide = total[std::string("wide ") + format];
    const double ratio = wide > 0 ? total[std::string("tall ") + format] / wide : 0;
    std::printf("artwork tall %s: time / the same on its side\t%.3f\t<= 1.5\t%s\n", format, ratio,
                ratio > 0 && ratio <= 1.5 ? "yes" : "no");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool repetitionsGiven = false;
  bool smokeRun = false;  // a minimum time given: the smoke run's
  bool tableRows = false;
  for (int i = 0; i < argc; ++i) {
    // Taken out before the arguments reach Google Benchmark, as it is this program's flag and not
    // the library's.
    if (i > 0 && std::string(argv[i]) == "--table-rows") {
      tableRows = true;
      continue;
    }
    repetitionsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    smokeRun |= std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0;
    args.push_back(argv[i]);
  }
  // Writable arrays, because Initialize takes char** and a string literal cannot be passed as
  // char*.
  static char repetitions[] = "--benchmark_repetitions=15";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  // A caller who sets the repetitions also gets the line of each one; only the default of 15 comes
  // with aggregates alone.
  if (!repetitionsGiven) {
    args.push_back(repetitions);
    args.push_back(aggregatesOnly);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  // The loop must bind by reference: &s is kept until the benchmarks run, and a copy would be gone
  // by then. Each conversion is registered right before its decode, so the two times of a ratio
  // are taken close together.
  for (const Sample& s : samples()) {
    const std::string name = label(s);
    benchmark::RegisterBenchmark(("convert/" + name).c_str(), convert, &s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), scaledDecode, &s)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Sample& s : samples()) {
    if (s.progressive) continue;
    const std::string name = label(s);
    benchmark::RegisterBenchmark(("stage_resize/" + name).c_str(), resizeStage, &s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("stage_png/" + name).c_str(), pngStage, &s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("stage_libpng_zlib6/" + name).c_str(), referencePngStage, &s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("stage_base64/" + name).c_str(), base64Stage, &s)
        ->Unit(benchmark::kMicrosecond);
  }
  // A few milliseconds each: a tenth of a second per repetition is plenty.
  const double shapeMinTime = smokeRun ? 0.01 : 0.1;
  for (const Shape& s : shapes()) {
    benchmark::RegisterBenchmark(("shape_decode/" + s.name).c_str(), shapeDecode, &s)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(shapeMinTime);
    benchmark::RegisterBenchmark(("shape_scale_encode/" + s.name).c_str(), shapeScaleAndEncode, &s)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(shapeMinTime);
  }
  MedianReporter reporter;
  // Both streams have to be moved before the run starts, since imageRows turns every line of
  // standard output into a table row.
  if (tableRows) {
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (tableRows) return printTableRows(reporter.medians);

  std::printf("\n%-17s %9s %6s %11s %10s %6s %7s %9s %9s %6s %9s\n", "jpeg", "bytes", "scale",
              "convert ms", "decode ms", "ratio", "goal", "png bytes", "libpng", "size", "kept");
  for (const Sample& s : samples()) {
    const std::string name = label(s);
    // When either time is missing, 0 and 1 stand in for the two, so the row shows a ratio of 0.000
    // rather than dividing by zero.
    const bool timed =
        reporter.medians.count("convert/" + name) && reporter.medians.count("decode/" + name);
    const double convertMs = timed ? reporter.medians["convert/" + name] : 0;
    const double decodeMs = timed ? reporter.medians["decode/" + name] : 1;
    const platform::Image square = platform::resizeImage(
        *platform::decodeImage(s.jpeg, kKeyImageSize, kKeyImageSize), kKeyImageSize, kKeyImageSize);
    const size_t ours = platform::encodePng(square)->size();
    const size_t reference = referencePng(square).size();
    // The "kept" column is the reduced JPEG's share of the original bytes, cut to a whole percent:
    // 255 of 1,000 bytes prints 25%. Any status other than kReduced prints "-".
    const platform::ReducedJpeg reduced = platform::reduceProgressiveJpeg(s.jpeg, s.denom);
    const std::string kept = reduced.status == platform::ReducedJpeg::kReduced
                                 ? std::to_string(reduced.bytes.size() * 100 / s.jpeg.size()) + "%"
                                 : "-";
    std::printf("%-17s %9zu %6s %11.3f %10.3f %6.3f %7s %9zu %9zu %6.3f %9s\n", name.c_str(),
                s.jpeg.size(), ("1/" + std::to_string(s.denom)).c_str(), convertMs, decodeMs,
                convertMs / decodeMs, ratioGoalText(s).c_str(), ours, reference, double(ours) / reference,
                kept.c_str());
  }
  std::printf("\n%-10s %13s %7s %10s %16s\n", "picture", "size", "bytes", "decode ms",
              "scale+encode ms");
  for (const Shape& s : shapes()) {
    const std::string size = std::to_string(s.width) + " x " + std::to_string(s.height);
    // operator[] adds a 0 for a name with no median, so a shape that was filtered out prints
    // 0.000.
    std::printf("%-10s %13s %7zu %10.3f %16.3f\n", s.name.c_str(), size.c_str(), s.bytes.size(),
                reporter.medians["shape_decode/" + s.name],
                reporter.medians["shape_scale_encode/" + s.name]);
  }
  return 0;
}
