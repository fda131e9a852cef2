// Helpers for tests that need real image files: pictures made with libpng,
// libjpeg and TurboJPEG (or the libjpeg-turbo command-line tools), kept in
// the temporary directories of temp_dir.h.
#ifndef APPLEMUSIC_TESTS_IMAGE_FILES_H_
#define APPLEMUSIC_TESTS_IMAGE_FILES_H_

#include <libdeflate.h>
#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "temp_dir.h"

namespace testimg {

// The bytes of standard Base64 `text` (padding optional); absent when a
// character is outside the alphabet.
inline std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const size_t at = kAlphabet.find(ch);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += char(acc >> bits);
    }
  }
  return bytes;
}

// Width and height as a PNG file's IHDR chunk gives them; {0, 0} for bytes
// too short to hold one.
inline std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

// Photo-like RGB: smooth colour gradients under per-pixel noise of the
// given amplitude (0 gives a smooth picture).
inline std::vector<uint8_t> photoRgb(int width, int height, int noise, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-noise, noise);
  std::vector<uint8_t> rgb(size_t(3) * width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int base[3] = {255 * x / width, 255 * y / height, 255 * (x + y) / (width + height)};
      for (int c = 0; c < 3; ++c) {
        const int v = base[c] + (noise ? dist(rng) : 0);
        rgb[(size_t(y) * width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return rgb;
}

// A JPEG of packed pixels in TurboJPEG's `pixelFormat` (TJPF_RGB, TJPF_GRAY,
// TJPF_CMYK, ...), made with TurboJPEG.
inline std::string turboJpeg(const std::vector<uint8_t>& pixels, int width, int height,
                             int pixelFormat, int subsampling, int quality,
                             bool progressive = false) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  std::string result;
  if (tjCompress2(tj, pixels.data(), width, 0, height, pixelFormat, &out, &size, subsampling,
                  quality, flags) == 0) {
    result.assign(reinterpret_cast<char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return result;
}

inline std::string rgbJpeg(const std::vector<uint8_t>& rgb, int width, int height,
                           bool progressive = false, int subsampling = TJSAMP_420,
                           int quality = 90) {
  return turboJpeg(rgb, width, height, TJPF_RGB, subsampling, quality, progressive);
}

// A JPEG made with libjpeg from `pixels` (rows of `components` bytes per
// pixel in `inSpace`); `configure` adjusts the settings after the defaults.
template <class Configure>
std::string libjpegCompress(const std::vector<uint8_t>& pixels, int width, int height,
                            int components, J_COLOR_SPACE inSpace, Configure configure) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = inSpace;
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[size_t(cinfo.next_scanline) * width * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string result(reinterpret_cast<char*>(out), size);
  free(out);
  return result;
}

// A CMYK JPEG (Adobe's inverted convention), YCCK-transformed or stored as
// plain CMYK.
inline std::string cmykJpeg(const std::vector<uint8_t>& cmyk, int width, int height, bool ycck) {
  return libjpegCompress(cmyk, width, height, 4, JCS_CMYK, [&](jpeg_compress_struct& cinfo) {
    jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&cinfo, 95, TRUE);
  });
}

// A progressive JPEG of packed RGB following `scans`, a scan script of any
// length (cjpeg and jpegtran read at most 100 scans from a file), or
// libjpeg's standard script when `scans` is empty.
inline std::string jpegWithScans(const std::vector<uint8_t>& rgb, int width, int height,
                                 const std::vector<jpeg_scan_info>& scans,
                                 bool arithmetic = false) {
  return libjpegCompress(rgb, width, height, 3, JCS_RGB, [&](jpeg_compress_struct& cinfo) {
    if (scans.empty()) {
      jpeg_simple_progression(&cinfo);  // libjpeg's standard ten scans
    } else {
      cinfo.scan_info = scans.data();
      cinfo.num_scans = static_cast<int>(scans.size());
    }
    cinfo.arith_code = arithmetic ? TRUE : FALSE;
  });
}

// A valid progressive scan script for three components that sends every
// AC coefficient in a band of its own, in `lumaSteps` (component 0) or
// `chromaSteps` successive-approximation steps, after `dcSteps` DC scans.
inline std::vector<jpeg_scan_info> bandByBandScans(int dcSteps, int lumaSteps, int chromaSteps) {
  std::vector<jpeg_scan_info> scans;
  auto add = [&](std::vector<int> components, int ss, int se, int steps) {
    for (int step = 0; step < steps; ++step) {
      jpeg_scan_info scan{};
      scan.comps_in_scan = int(components.size());
      for (size_t i = 0; i < components.size(); ++i) scan.component_index[i] = components[i];
      scan.Ss = ss, scan.Se = se;
      scan.Ah = step == 0 ? 0 : steps - step;
      scan.Al = steps - step - 1;
      scans.push_back(scan);
    }
  };
  add({0, 1, 2}, 0, 0, dcSteps);
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < 64; ++k) add({c}, k, k, c == 0 ? lumaSteps : chromaSteps);
  }
  return scans;
}

// A PNG from rows already packed in the file's layout for `colorType` and
// `bitDepth` (16-bit samples big-endian), made with libpng.
struct PngSpec {
  int width = 0;
  int height = 0;
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;  // palette alpha values
  png_color_16 trnsColor{};   // for gray and RGB
  bool hasTrnsColor = false;
  std::vector<std::vector<uint8_t>> rows;
};

namespace detail {
inline void appendBytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
inline void flushNothing(png_structp) {}
// libpng longjmps on errors; keep this frame free of destructors.
inline bool writePngInto(const PngSpec* spec, std::string* out, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendBytes, flushNothing);
  png_set_IHDR(png, info, spec->width, spec->height, spec->bitDepth, spec->colorType,
               spec->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec->palette.empty()) {
    png_set_PLTE(png, info, spec->palette.data(), static_cast<int>(spec->palette.size()));
  }
  if (!spec->trns.empty()) {
    png_set_tRNS(png, info, spec->trns.data(), static_cast<int>(spec->trns.size()), nullptr);
  }
  if (spec->hasTrnsColor) png_set_tRNS(png, info, nullptr, 0, &spec->trnsColor);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace detail

inline std::string pngFile(const PngSpec& spec) {
  std::string out;
  std::vector<png_bytep> rows;
  for (const auto& r : spec.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  if (!detail::writePngInto(&spec, &out, rows.data())) return {};
  return out;
}

// An 8-bit straight-alpha RGBA PNG.
inline std::string rgbaPng(const std::vector<uint8_t>& rgba, int width, int height) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  for (int y = 0; y < height; ++y) {
    spec.rows.emplace_back(rgba.begin() + size_t(y) * width * 4,
                           rgba.begin() + size_t(y + 1) * width * 4);
  }
  return pngFile(spec);
}

// An opaque `size` x `size` PNG of one colour.
inline std::string solidPng(int size, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < size * size; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
  return rgbaPng(rgba, size, size);
}

// `png` with a chunk of the given type and data inserted after IHDR.
inline std::string withChunkAfterHeader(const std::string& png, const char type[4],
                                        const std::string& data) {
  std::string chunk;
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) chunk += static_cast<char>(n >> (8 * i));
  chunk.append(type, 4);
  chunk += data;
  const uint32_t crc = libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4);
  for (int i = 3; i >= 0; --i) chunk += static_cast<char>(crc >> (8 * i));
  std::string out = png;
  out.insert(8 + 25, chunk);  // signature, then IHDR's 13 data bytes + 12
  return out;
}

// Big-endian width and height as IHDR holds them, for forging headers.
inline void setPngSize(std::string& png, uint32_t width, uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  const uint32_t crc = libdeflate_crc32(0, png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// Rewrites the size in a JPEG's frame header (SOFn).
inline bool setJpegSize(std::string& jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size();) {
    const auto m = static_cast<uint8_t>(jpeg[i + 1]);
    const size_t len = size_t(uint8_t(jpeg[i + 2])) << 8 | uint8_t(jpeg[i + 3]);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width);
      return true;
    }
    i += 2 + len;
  }
  return false;
}

// The offset of the marker of a JPEG's first scan (SOS), found by walking
// the header segments; npos when there is none.
inline size_t jpegFirstScanOffset(const std::string& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[i]) != 0xFF) return std::string::npos;
    if (static_cast<uint8_t>(jpeg[i + 1]) == 0xDA) return i;
    i += 2 + (size_t(uint8_t(jpeg[i + 2])) << 8 | uint8_t(jpeg[i + 3]));
  }
  return std::string::npos;
}

// `jpeg` with two stray bytes before its first scan's marker, a flaw
// decoders warn of and skip.
inline std::string withStrayBytesBeforeScan(const std::string& jpeg) {
  std::string out = jpeg;
  const size_t at = jpegFirstScanOffset(jpeg);
  if (at != std::string::npos) out.insert(at, "\x12\x34");
  return out;
}

// Pixel bombs: small, well-formed files whose headers claim `side` x `side`
// pixels (a PNG, and a progressive JPEG).
inline std::string pngClaiming(uint32_t side) {
  std::string png = solidPng(16, 90, 90, 90);
  setPngSize(png, side, side);
  return png;
}
inline std::string progressiveJpegClaiming(uint16_t side) {
  std::string jpeg = jpegWithScans(photoRgb(64, 64, 10), 64, 64, {});
  setJpegSize(jpeg, side, side);
  return jpeg;
}

// A binary PPM (P6) of packed RGB, the input format of cjpeg.
inline std::string ppm(const std::vector<uint8_t>& rgb, int width, int height) {
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  return out;
}

// Runs a shell command; true when it exits with status 0.
inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace testimg

#endif  // APPLEMUSIC_TESTS_IMAGE_FILES_H_
