// A small drawing surface for the build-time picture generators.
//
// Shapes are signed distance functions: a callable taking a point (pixel
// units, y down, pixel centres at +0.5) and giving its distance to the
// shape's edge, negative inside. Filling turns the distance into coverage,
// clamp(0.5 - d, 0, 1) scaled by a feather width, which anti-aliases every edge
// by its exact position instead of by supersampling. Pixels are premultiplied
// floating-point RGBA, composited "over"; the canvas starts fully transparent.
#ifndef APPLEMUSIC_TOOLS_GENERATORS_CANVAS_H_
#define APPLEMUSIC_TOOLS_GENERATORS_CANVAS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace canvas {

struct Point {
  double x = 0, y = 0;
};

inline Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
inline Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
inline Point operator*(Point a, double s) { return {a.x * s, a.y * s}; }
inline double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
inline double length(Point a) { return std::sqrt(dot(a, a)); }

// Straight (not premultiplied) colour with alpha, components 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 1;
};

inline Color rgb(uint32_t hex, double alpha = 1) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

inline Color mix(Color a, Color b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), px_(size_t(width) * height * 4) {}

  int width() const { return width_; }
  int height() const { return height_; }

  // Composites `color` over every pixel the shape covers. `feather` widens
  // the soft edge (1 = one pixel, the crisp anti-aliased edge).
  template <typename Shape>
  void fill(const Shape& shape, Color color, double feather = 1) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        double d = shape(Point{x + 0.5, y + 0.5});
        double coverage = std::clamp(0.5 - d / feather, 0.0, 1.0);
        if (coverage > 0) blend(x, y, color, coverage);
      }
    }
  }

  // Composites a colour chosen per pixel: paint(point) gives a straight colour.
  template <typename Paint>
  void paint(const Paint& paint) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) blend(x, y, paint(Point{x + 0.5, y + 0.5}), 1);
    }
  }

  // Straight-alpha 8-bit RGBA, rows packed.
  std::vector<uint8_t> rgba8() const {
    std::vector<uint8_t> out(px_.size());
    for (size_t i = 0; i < px_.size(); i += 4) {
      double a = px_[i + 3];
      for (int c = 0; c < 3; ++c) {
        double v = a > 0 ? px_[i + c] / a : 0;
        out[i + c] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      }
      out[i + 3] = uint8_t(std::lround(std::clamp(a, 0.0, 1.0) * 255));
    }
    return out;
  }

 private:
  void blend(int x, int y, Color c, double coverage) {
    double a = c.a * coverage;
    float* p = &px_[(size_t(y) * width_ + x) * 4];
    p[0] = float(c.r * a + p[0] * (1 - a));
    p[1] = float(c.g * a + p[1] * (1 - a));
    p[2] = float(c.b * a + p[2] * (1 - a));
    p[3] = float(a + p[3] * (1 - a));
  }

  int width_, height_;
  std::vector<float> px_;  // premultiplied RGBA
};

// Signed distance functions.

inline auto circle(Point c, double r) {
  return [=](Point p) { return length(p - c) - r; };
}

// Axis-aligned box from (x0, y0) to (x1, y1) with corners rounded by `r`.
inline auto box(double x0, double y0, double x1, double y1, double r = 0) {
  return [=](Point p) {
    Point c{(x0 + x1) / 2, (y0 + y1) / 2};
    Point q{std::abs(p.x - c.x) - (x1 - x0) / 2 + r, std::abs(p.y - c.y) - (y1 - y0) / 2 + r};
    Point outside{std::max(q.x, 0.0), std::max(q.y, 0.0)};
    return length(outside) + std::min(std::max(q.x, q.y), 0.0) - r;
  };
}

// Distance from p to the segment from a to b.
inline double segmentDistance(Point p, Point a, Point b) {
  Point pa = p - a, ba = b - a;
  double len2 = dot(ba, ba);
  double h = len2 > 0 ? std::clamp(dot(pa, ba) / len2, 0.0, 1.0) : 0;
  return length(pa - ba * h);
}

// A stroke of width `w` from a to b with round caps.
inline auto stroke(Point a, Point b, double w) {
  return [=](Point p) { return segmentDistance(p, a, b) - w / 2; };
}

// A stroke along a polyline.
inline auto polyline(std::vector<Point> pts, double w) {
  return [pts = std::move(pts), w](Point p) {
    double d = 1e9;
    for (size_t i = 1; i < pts.size(); ++i) d = std::min(d, segmentDistance(p, pts[i - 1], pts[i]));
    return d - w / 2;
  };
}

// A simple polygon (any winding), grown by `r` for rounded corners.
inline auto polygon(std::vector<Point> v, double r = 0) {
  return [v = std::move(v), r](Point p) {
    double d = dot(p - v[0], p - v[0]);
    double s = 1;
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
      Point e = v[j] - v[i], w = p - v[i];
      double h = std::clamp(dot(w, e) / dot(e, e), 0.0, 1.0);
      Point b = w - e * h;
      d = std::min(d, dot(b, b));
      bool c1 = p.y >= v[i].y, c2 = p.y<v[j].y, c3 = e.x * w.y> e.y * w.x;
      if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
    }
    return s * std::sqrt(d) - r;
  };
}

// A stroked arc of radius `radius` about `c`, from angle a0 to a1 (radians,
// clockwise on screen since y points down), round caps.
inline auto arc(Point c, double radius, double a0, double a1, double w) {
  return [=](Point p) {
    Point q = p - c;
    double angle = std::atan2(q.y, q.x);
    if (angle >= a0 && angle <= a1) return std::abs(length(q) - radius) - w / 2;
    Point e0 = c + Point{std::cos(a0), std::sin(a0)} * radius;
    Point e1 = c + Point{std::cos(a1), std::sin(a1)} * radius;
    return std::min(length(p - e0), length(p - e1)) - w / 2;
  };
}

// A heart `width` wide, centred on `center`.
inline auto heart(Point center, double width) {
  // The exact distance to a unit heart whose point is at the origin (y up):
  // two lobes of radius sqrt(2)/4 about (+-0.25, 0.75), 1.207 wide and 1.104
  // high, scaled and moved into place.
  double s = width / 1.2071;
  Point tip{center.x, center.y + 1.1036 * s / 2};
  return [=](Point p) {
    Point q{std::abs(p.x - tip.x) / s, (tip.y - p.y) / s};
    double d;
    if (q.y + q.x > 1) {
      d = length(q - Point{0.25, 0.75}) - std::sqrt(2.0) / 4;
    } else {
      double m = 0.5 * std::max(q.x + q.y, 0.0);
      d = std::sqrt(std::min(dot(q - Point{0, 1}, q - Point{0, 1}),
                             dot(q - Point{m, m}, q - Point{m, m}))) *
          (q.x - q.y > 0 ? 1 : -1);
    }
    return d * s;
  };
}

// Boolean combinations and outlines.
template <typename A, typename B>
auto unite(A a, B b) {
  return [=](Point p) { return std::min(a(p), b(p)); };
}
template <typename A, typename B>
auto subtract(A a, B b) {
  return [=](Point p) { return std::max(a(p), -b(p)); };
}
template <typename A>
auto outline(A a, double w) {
  return [=](Point p) { return std::abs(a(p)) - w / 2; };
}
// The shape mirrored about the vertical line x = axis.
template <typename A>
auto mirrored(A a, double axis) {
  return [=](Point p) { return a(Point{2 * axis - p.x, p.y}); };
}

}  // namespace canvas

#endif  // APPLEMUSIC_TOOLS_GENERATORS_CANVAS_H_
