// Draws the plugin's key icons: 144 x 144 PNGs, light shapes on a
// transparent background.
//
//   make_key_icons OUTPUT.png...
//
// Each output's file name picks its picture (see kIcons); parent directories
// are created. Exits 1 on an unknown name or a failed write.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "canvas.h"

namespace {

using canvas::Canvas;
using canvas::Color;
using canvas::Point;

// The drawing functions below use absolute pixel coordinates laid out for this size, so changing
// it alone crops or pads the pictures instead of scaling them.
constexpr int kSize = 144;
const Color kLight = canvas::rgb(0xF5F5F7);
const Color kDim = canvas::rgb(0x8E8E93);
const Color kAccent = canvas::rgb(0xFA2D55);

// A speaker (box and cone) whose left edge is at x = left.
auto speaker(double left) {
  // The polygon is grown by 4, so paint reaches 4 pixels beyond these corners: speaker(20) covers
  // x from 16 to 64, clear of the minus bar, whose round cap begins at 80.
  double x = left;
  return canvas::polygon(
      {{x, 60}, {x + 18, 60}, {x + 40, 40}, {x + 40, 104}, {x + 18, 84}, {x, 84}}, 4);
}

void volumeStep(Canvas& c, bool up) {
  c.fill(speaker(20), kLight);
  c.fill(canvas::stroke({86, 72}, {126, 72}, 12), kLight);
  if (up) c.fill(canvas::stroke({106, 52}, {106, 92}, 12), kLight);
}

void volume(Canvas& c) {
  c.fill(speaker(16), kLight);
  // Angle 0 points right, so each wave opens about 43 to 46 degrees up and down from the
  // horizontal. canvas::arc compares against atan2, so the bounds must stay in order within -pi to
  // pi.
  c.fill(canvas::arc({58, 72}, 28, -0.75, 0.75, 9), kLight);
  c.fill(canvas::arc({58, 72}, 50, -0.8, 0.8, 9), kLight);
}

void play(Canvas& c) { c.fill(canvas::polygon({{52, 40}, {52, 104}, {106, 72}}, 5), kLight); }

void pause(Canvas& c) {
  c.fill(canvas::box(42, 38, 64, 106, 5), kLight);
  c.fill(canvas::box(80, 38, 102, 106, 5), kLight);
}

auto skipForward() {
  auto first = canvas::polygon({{30, 48}, {30, 96}, {64, 72}}, 3);
  auto second = canvas::polygon({{64, 48}, {64, 96}, {98, 72}}, 3);
  return canvas::unite(canvas::unite(first, second), canvas::box(102, 45, 114, 99, 4));
}

// Two arrows that cross, the rising one passing under the falling one.
void shuffle(Canvas& c, Color color) {
  // The curve is flat up to x = 42 and from x = 88, with a smoothstep between. For curve(46, 98),
  // x = 65 gives t = 0.5 and y = 72, the crossing point.
  auto curve = [](double y0, double y1) {
    std::vector<Point> pts;
    for (int i = 0; i <= 48; ++i) {
      double x = 24 + i * (104 - 24) / 48.0;
      double t = std::clamp((x - 42) / 46, 0.0, 1.0);
      pts.push_back({x, y0 + (y1 - y0) * t * t * (3 - 2 * t)});
    }
    return canvas::polyline(pts, 9);
  };
  // The head starts at x = 102 while the line runs to 104, so the two overlap and join without a
  // seam.
  auto falling =
      canvas::unite(curve(46, 98), canvas::polygon({{102, 85}, {102, 111}, {124, 98}}, 2));
  auto rising = canvas::unite(curve(98, 46), canvas::polygon({{102, 33}, {102, 59}, {124, 46}}, 2));
  // Subtracting 6 from the distance widens the falling arrow by 6 pixels all round. Fills can only
  // add paint, so the transparent margin at the crossing has to be cut out of the rising arrow
  // before it is drawn.
  auto gap = [falling](Point p) { return falling(p) - 6; };
  c.fill(canvas::subtract(rising, gap), color);
  c.fill(falling, color);
}

void love(Canvas& c, bool on) {
  auto shape = canvas::heart({72, 74}, 100);
  if (on) {
    c.fill(shape, kAccent);
  } else {
    // The outline straddles the edge, 4.5 pixels to each side, so this heart is about 109 wide
    // against 100 for the filled one.
    c.fill(canvas::outline(shape, 9), kDim);
  }
}

struct Icon {
  const char* name;
  std::function<void(Canvas&)> draw;
};

const Icon kIcons[] = {
    {"btn_music_volume_up.png", [](Canvas& c) { volumeStep(c, true); }},
    {"btn_music_volume_down.png", [](Canvas& c) { volumeStep(c, false); }},
    {"play-paused.png", play},
    {"play-playing.png", pause},
    {"shuffle-off.png", [](Canvas& c) { shuffle(c, kDim); }},
    {"shuffle-on.png", [](Canvas& c) { shuffle(c, kAccent); }},
    {"love-off.png", [](Canvas& c) { love(c, false); }},
    {"love-on.png", [](Canvas& c) { love(c, true); }},
    {"next.png", [](Canvas& c) { c.fill(skipForward(), kLight); }},
    {"previous.png", [](Canvas& c) { c.fill(canvas::mirrored(skipForward(), 72), kLight); }},
    {"volume.png", volume},
};

bool writePng(const Canvas& c, const std::string& path) {
  std::vector<uint8_t> rgba = c.rgba8();
  png_image image;
  // libpng requires the control structure to be zeroed and its version set before the write call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = c.width();
  image.height = c.height();
  image.format = PNG_FORMAT_RGBA;
  bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
  if (!ok) std::fprintf(stderr, "make_key_icons: %s: %s\n", path.c_str(), image.message);
  png_image_free(&image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_key_icons OUTPUT.png...\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path out(argv[i]);
    const Icon* icon = nullptr;
    // Only the last path component is compared, exactly and with case, so the directory is free to
    // vary.
    for (const Icon& candidate : kIcons) {
      if (out.filename() == candidate.name) icon = &candidate;
    }
    if (!icon) {
      std::fprintf(stderr, "make_key_icons: no icon is called %s\n", out.filename().c_str());
      return 1;
    }
    // The error code is not examined: if the directory could not be made, the write below fails
    // and reports it.
    std::error_code ec;
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
    Canvas c(kSize, kSize);
    icon->draw(c);
    if (!writePng(c, out.string())) return 1;
  }
  return 0;
}
