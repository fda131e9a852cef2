// Paints the simulated player's album artwork: one 600 x 600 JPEG per track,
// each a different colourful picture (a gradient, a few shapes, film grain).
//
//   make_artwork OUTPUT.jpg...
//
// The n-th output gets picture n; the same n always gives the same bytes.
// Parent directories are created. Exits 1 when a file cannot be written.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "canvas.h"

namespace {

using canvas::Canvas;
using canvas::Color;
using canvas::Point;

constexpr int kSize = 600;

// Hue in degrees, saturation and value 0..1.
Color hsv(double h, double s, double v, double a = 1) {
  h = std::fmod(std::fmod(h, 360) + 360, 360) / 60;
  double c = v * s, x = c * (1 - std::abs(std::fmod(h, 2) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  switch (int(h)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  return {r + m, g + m, b + m, a};
}

// xorshift32: a fixed sequence per seed, so builds are reproducible.
struct Random {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  double uniform() { return next() / 4294967296.0; }
};

void paintPicture(Canvas& c, int n) {
  Random random{0x9E3779B9u * uint32_t(n + 1)};
  double hue = 20 + n * 67;
  Color top = hsv(hue, 0.75, 0.95), bottom = hsv(hue + 55, 0.85, 0.45);
  double angle = 0.3 + n * 0.9;
  Point dir{std::cos(angle), std::sin(angle)};
  c.paint([&](Point p) {
    double t = (canvas::dot(p - Point{kSize / 2.0, kSize / 2.0}, dir) / kSize) + 0.5;
    return canvas::mix(top, bottom, std::clamp(t, 0.0, 1.0));
  });

  switch (n % 5) {
    case 0:  // a low sun over stripes
      c.fill(canvas::circle({300, 330}, 170), hsv(hue + 30, 0.5, 1.0, 0.9), 3);
      for (int i = 0; i < 6; ++i) {
        double y = 360 + i * 40;
        c.fill(canvas::box(-10, y, 610, y + 14 + i * 3), hsv(hue + 200, 0.6, 0.35, 0.85));
      }
      break;
    case 1:  // soft overlapping discs
      for (int i = 0; i < 14; ++i) {
        Point at{random.uniform() * 600, random.uniform() * 600};
        double r = 40 + random.uniform() * 110;
        c.fill(canvas::circle(at, r), hsv(hue + random.uniform() * 120 - 60, 0.6, 1, 0.35), 8);
      }
      break;
    case 2:  // diagonal bands
      for (int i = -6; i < 12; i += 2) {
        double x = i * 60.0;
        c.fill(canvas::polygon({{x, 0}, {x + 60, 0}, {x + 360, 600}, {x + 300, 600}}),
               hsv(hue + 150 + i * 8, 0.7, 0.9, 0.55));
      }
      break;
    case 3:  // mountains under a moon
      c.fill(canvas::circle({430, 150}, 60), hsv(hue + 180, 0.15, 1.0), 2);
      c.fill(canvas::polygon({{-50, 600}, {180, 250}, {400, 600}}), hsv(hue + 200, 0.5, 0.3));
      c.fill(canvas::polygon({{180, 600}, {420, 300}, {660, 600}}), hsv(hue + 220, 0.6, 0.2));
      break;
    default:  // rings
      for (int i = 0; i < 7; ++i) {
        c.fill(canvas::outline(canvas::circle({300, 300}, 40 + i * 38), 14),
               hsv(hue + i * 25, 0.8, 1.0, 0.7), 2);
      }
      break;
  }

  // Film grain, the same amount on all three components.
  c.paint([&](Point) {
    double g = random.uniform();
    return Color{g, g, g, 0.06};
  });
}

bool writeJpeg(const Canvas& c, const std::string& path) {
  std::vector<uint8_t> rgba = c.rgba8();
  tjhandle handle = tjInitCompress();
  if (!handle) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  bool ok = tjCompress2(handle, rgba.data(), c.width(), 0, c.height(), TJPF_RGBA, &jpeg, &size,
                        TJSAMP_420, 85, TJFLAG_ACCURATEDCT) == 0;
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ok = f && std::fwrite(jpeg, 1, size, f) == size;
    if (f && std::fclose(f) != 0) ok = false;
  }
  if (!ok) std::fprintf(stderr, "make_artwork: cannot write %s\n", path.c_str());
  tjFree(jpeg);
  tjDestroy(handle);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_artwork OUTPUT.jpg...\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path out(argv[i]);
    std::error_code ec;
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
    Canvas c(kSize, kSize);
    paintPicture(c, i - 1);
    if (!writeJpeg(c, out.string())) return 1;
  }
  return 0;
}
