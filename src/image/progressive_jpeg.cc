#include "image/progressive_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <cstring>
#include <new>

#include <jpeglib.h>

namespace platform {
namespace {

// ---- libjpeg plumbing ----
//
// libjpeg reports errors through error_exit, which must not return; we
// longjmp back to the function that started the work. Those functions keep
// only trivially destructible locals; owned memory lives with their callers.

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void errorExit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (corrupt data, premature end) are errors for the header probe.
void emitMessageStrict(j_common_ptr cinfo, int level) {
  if (level < 0) errorExit(cinfo);
}

// libjpeg goes on after a warning: a premature end is filled in, stray
// bytes are skipped, bad Huffman codes decode as zeros.
void emitMessageTolerant(j_common_ptr, int) {}

void outputMessage(j_common_ptr) {}

// The scan limits, applied while libjpeg reads the file, so that they hold
// for whatever it accepts (damaged files included), not only for files the
// marker walk below understands. libjpeg calls the monitor before each
// iMCU row of input, so it sees every scan at least once.
struct ScanLimiter {
  jpeg_progress_mgr pub;
  int lastScan = 0;
  uint64_t blockReads = 0;
  uint64_t maxBlockReads = 0;  // set once the frame header is read
};

uint64_t maxBlockReadsFor(uint64_t totalBlocks) {
  return std::max(kMaxJpegPasses * totalBlocks, kMinJpegBlockReads);
}

void progressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* limiter = reinterpret_cast<ScanLimiter*>(cinfo->progress);
  if (d->input_scan_number > kMaxJpegScans) errorExit(cinfo);
  if (limiter->maxBlockReads == 0) return;  // still in the header read
  if (d->input_scan_number == limiter->lastScan || d->comps_in_scan <= 0) return;
  limiter->lastScan = d->input_scan_number;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const jpeg_component_info* comp = d->cur_comp_info[i];
    if (comp != nullptr)
      limiter->blockReads += uint64_t{comp->width_in_blocks} * comp->height_in_blocks;
  }
  if (limiter->blockReads > limiter->maxBlockReads) errorExit(cinfo);
}

void installErrorManager(jpeg_decompress_struct* cinfo, JpegErrorManager* err,
                         bool stopOnWarning = true) {
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = errorExit;
  err->pub.emit_message = stopOnWarning ? emitMessageStrict : emitMessageTolerant;
  err->pub.output_message = outputMessage;
}

struct HeaderInfo {
  bool arithmetic = false;
  int numComponents = 0;
  int componentId[MAX_COMPONENTS] = {};
  int idctSize[MAX_COMPONENTS] = {};
  uint64_t blocks[MAX_COMPONENTS] = {};
};

// Reads the frame header and asks libjpeg which IDCT size each component
// gets at 1/scaleDenom. False unless the file is a progressive JPEG of
// 8-bit samples.
bool readHeaderInfo(std::string_view jpeg, int scaleDenom, HeaderInfo* info) {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err;
  installErrorManager(&cinfo, &err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && cinfo.progressive_mode &&
            cinfo.data_precision == 8 && cinfo.num_components <= MAX_COMPONENTS;
  if (ok) {
    info->arithmetic = cinfo.arith_code;
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(scaleDenom);
    jpeg_calc_output_dimensions(&cinfo);
    info->numComponents = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components; ++c) {
      info->componentId[c] = cinfo.comp_info[c].component_id;
      info->idctSize[c] = cinfo.comp_info[c].DCT_scaled_size;
      info->blocks[c] =
          uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// ---- Marker walking ----

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDNL = 0xDC;
constexpr uint8_t kSOF2 = 0xC2, kSOF10 = 0xCA;  // progressive, Huffman or arithmetic

bool isRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

bool isFrameHeader(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The offset of the 0xFF that starts the marker ending the entropy-coded
// data at `from`, skipping stuffed bytes (FF 00) and restart markers; `n`
// when the data runs to the end.
size_t endOfEntropyData(const uint8_t* p, size_t n, size_t from) {
  size_t i = from;
  while (i < n) {
    const void* ff = std::memchr(p + i, 0xFF, n - i);
    if (ff == nullptr) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - p);
    size_t j = i + 1;
    while (j < n && p[j] == 0xFF) ++j;  // fill bytes
    if (j >= n) return n;
    if (p[j] != 0x00 && !isRestart(p[j])) return i;
    i = j + 1;
  }
  return n;
}

// ---- Decoding ----

struct DecodeState {
  std::vector<uint8_t>* pixels = nullptr;
  std::vector<JSAMPROW>* rows = nullptr;
};

bool allocateOutput(DecodeState* st, JDIMENSION width, JDIMENSION height) {
  try {
    st->pixels->assign(size_t{width} * height * 4, 0);
    st->rows->resize(height);
    for (JDIMENSION y = 0; y < height; ++y)
      (*st->rows)[y] = st->pixels->data() + size_t{y} * width * 4;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool decodeInto(std::string_view jpeg, int scaleDenom, JpegOutput output, int expectWidth,
                int expectHeight, JpegDecodeOptions options, DecodeState* st) {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err;
  ScanLimiter limiter{};
  installErrorManager(&cinfo, &err, options.stopOnWarning);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  limiter.pub.progress_monitor = progressMonitor;
  cinfo.progress = &limiter.pub;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  jpeg_mem_src(&cinfo, p, static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
    errorExit(reinterpret_cast<j_common_ptr>(&cinfo));
  // The header read stops after the first scan's header. A file that ends
  // there, or whose first scan holds no coded data, would only give the
  // fill colour: no picture at all.
  const unsigned char* next = cinfo.src->next_input_byte;
  const bool inFile = next >= p && next <= p + jpeg.size();  // not libjpeg's inserted EOI
  const size_t dataStart = inFile ? static_cast<size_t>(next - p) : jpeg.size();
  if (endOfEntropyData(p, jpeg.size(), dataStart) == dataStart)
    errorExit(reinterpret_cast<j_common_ptr>(&cinfo));
  uint64_t totalBlocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c)
    totalBlocks +=
        uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
  limiter.maxBlockReads = maxBlockReadsFor(totalBlocks);
  cinfo.out_color_space = output == JpegOutput::kCmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(scaleDenom);
  cinfo.do_block_smoothing = options.blockSmoothing ? TRUE : FALSE;
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_width != static_cast<JDIMENSION>(expectWidth) ||
      cinfo.output_height != static_cast<JDIMENSION>(expectHeight) ||
      cinfo.output_components != 4 ||
      !allocateOutput(st, cinfo.output_width, cinfo.output_height)) {
    errorExit(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY rows = st->rows->data();
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, rows + cinfo.output_scanline,
                        cinfo.output_height - cinfo.output_scanline);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

ReducedJpeg reduceProgressiveJpeg(std::string_view jpeg, int scaleDenom) {
  ReducedJpeg result;
  HeaderInfo info;
  if (!readHeaderInfo(jpeg, scaleDenom, &info)) return result;
  uint64_t totalBlocks = 0;
  for (int c = 0; c < info.numComponents; ++c) totalBlocks += info.blocks[c];
  const uint64_t maxBlockReads = maxBlockReadsFor(totalBlocks);

  // Only Huffman-coded scans are cut (the reduced stream then is a plain
  // progressive file); arithmetic-coded ones are walked for the limits.
  bool mayCut = false;
  for (int c = 0; c < info.numComponents; ++c) mayCut |= info.idctSize[c] == 1;
  mayCut = mayCut && !info.arithmetic;

  const auto* p = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t n = jpeg.size();
  if (n < 4 || p[0] != 0xFF || p[1] != kSOI) return result;

  // The lowest successive-approximation bit reached per component and
  // coefficient; 0 everywhere means the scans complete the picture.
  uint8_t lowestBit[MAX_COMPONENTS][DCTSIZE2];
  std::memset(lowestBit, 0xFF, sizeof(lowestBit));
  bool sawFrame = false, cutSomething = false, reachedEnd = false;
  int scans = 0;
  uint64_t blockReads = 0;
  std::string out;
  if (mayCut) {
    out.reserve(n / 4);
    out.append(jpeg.substr(0, 2));
  }
  size_t pos = 2;
  // Stops at EOI, or early (reachedEnd false) where the structure is not
  // one we cut exactly; scans up to there still count towards the limits.
  for (;;) {
    if (pos >= n || p[pos] != 0xFF) break;
    const size_t markerStart = pos;
    while (pos < n && p[pos] == 0xFF) ++pos;
    if (pos >= n) break;
    const uint8_t marker = p[pos++];
    if (marker == kEOI) {
      if (mayCut) out.append("\xFF\xD9", 2);
      reachedEnd = true;
      break;
    }
    if (marker == 0x00 || marker == 0x01 || isRestart(marker) || marker == kSOI || marker == kDNL) {
      break;
    }
    if (pos + 2 > n) break;
    const size_t length = size_t{p[pos]} << 8 | p[pos + 1];
    if (length < 2 || length > n - pos) break;
    const uint8_t* segment = p + pos + 2;
    const size_t segmentLength = length - 2;
    const size_t segmentEnd = pos + length;

    if (isFrameHeader(marker)) {
      if (sawFrame || (marker != kSOF2 && marker != kSOF10)) break;
      sawFrame = true;
    }
    if (marker != kSOS) {
      if (mayCut) out.append(jpeg.substr(markerStart, segmentEnd - markerStart));
      pos = segmentEnd;
      continue;
    }

    if (!sawFrame) break;
    const int count = segmentLength > 0 ? segment[0] : 0;
    if (count < 1 || count > MAX_COMPS_IN_SCAN || segmentLength != size_t(1 + 2 * count + 3)) {
      break;
    }
    int components[MAX_COMPS_IN_SCAN];
    bool known = true;
    for (int i = 0; i < count; ++i) {
      components[i] = -1;
      for (int c = 0; c < info.numComponents; ++c) {
        if (info.componentId[c] == segment[1 + 2 * i]) components[i] = c;
      }
      known = known && components[i] >= 0;
    }
    if (!known) break;
    ++scans;
    for (int i = 0; i < count; ++i) blockReads += info.blocks[components[i]];
    if (scans > kMaxJpegScans || blockReads > maxBlockReads) {
      result.status = ReducedJpeg::kRefused;
      return result;
    }
    const int ss = segment[1 + 2 * count], se = segment[2 + 2 * count];
    const int al = segment[3 + 2 * count] & 0x0F;
    if (ss > se || se >= DCTSIZE2 || (ss == 0) != (se == 0) || (ss > 0 && count != 1)) break;
    for (int i = 0; i < count; ++i) {
      for (int k = ss; k <= se; ++k) {
        uint8_t& lowest = lowestBit[components[i]][k];
        if (al < lowest) lowest = static_cast<uint8_t>(al);
      }
    }
    const size_t dataEnd = endOfEntropyData(p, n, segmentEnd);
    if (dataEnd >= n) break;  // no EOI: truncated, leave it to the normal path
    if (mayCut && ss > 0 && info.idctSize[components[0]] == 1) {
      cutSomething = true;
    } else if (mayCut) {
      out.append(jpeg.substr(markerStart, dataEnd - markerStart));
    }
    pos = dataEnd;
  }

  if (!reachedEnd || !cutSomething) return result;
  for (int c = 0; c < info.numComponents; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (lowestBit[c][k] != 0) return result;
    }
  }
  result.status = ReducedJpeg::kReduced;
  result.bytes = std::move(out);
  return result;
}

std::optional<Image> decodeJpegScaled(std::string_view jpeg, int scaleDenom, JpegOutput output,
                                      int expectWidth, int expectHeight,
                                      JpegDecodeOptions options) {
  std::vector<uint8_t> pixels;
  std::vector<JSAMPROW> rows;
  DecodeState st{&pixels, &rows};
  if (!decodeInto(jpeg, scaleDenom, output, expectWidth, expectHeight, options, &st))
    return std::nullopt;
  return Image{expectWidth, expectHeight, std::move(pixels)};
}

}  // namespace platform
