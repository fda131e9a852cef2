// Scaled decoding of progressive JPEGs without the scans it does not need.
//
// At 1/8 scale libjpeg gives some components (all of them in 4:4:4 and
// grayscale files, the luma in 4:2:0 files) a 1 x 1 inverse DCT, which reads
// only the DC coefficient of each block. The AC scans of such components,
// most of a photo's bytes, are then wasted work. Every scan's entropy-coded
// data runs to the next marker, so those scans can be cut out by looking for
// markers, without Huffman-decoding them; what remains is a valid
// progressive stream that decodes to the same pixels, provided block
// smoothing (which would invent AC terms for the missing scans) is off.
//
// The libjpeg decode that both the shortcut and the normal path use lives
// here too, with the scan limits it enforces.
#ifndef APPLEMUSIC_IMAGE_PROGRESSIVE_JPEG_H_
#define APPLEMUSIC_IMAGE_PROGRESSIVE_JPEG_H_

#include <string>
#include <string_view>

#include "image/image.h"

namespace platform {

// libjpeg-turbo's scan limit for hostile progressive files (TJFLAG_LIMITSCANS).
constexpr int kMaxJpegScans = 500;

// Each scan reads every block of its components again, so a few hundred
// scans over a large picture cost seconds even when each is nearly empty.
// Real encoders write scans that read each block 5 to 10 times in total;
// files beyond kMaxJpegPasses times the picture's blocks (and beyond
// kMinJpegBlockReads, so small pictures keep any script) are refused.
constexpr uint64_t kMaxJpegPasses = 32;
constexpr uint64_t kMinJpegBlockReads = uint64_t{1} << 22;

struct ReducedJpeg {
  enum Status {
    kNotApplicable,  // not a case the shortcut handles exactly; decode normally
    kRefused,        // a scan bomb: too many scans or block reads
    kReduced,        // `bytes` holds the reduced stream
  };
  Status status = kNotApplicable;
  std::string bytes;
};

// Walks the scans of a progressive JPEG and cuts every AC scan whose
// component libjpeg decodes with a 1 x 1 IDCT at a scale of 1/scaleDenom.
// Reduces only well-formed Huffman-coded files whose scans complete every
// coefficient (so that a full decode would not smooth either) and from
// which something can be cut; refuses scan bombs, arithmetic-coded ones
// too, whatever the scale. Other files, baseline ones included, are
// kNotApplicable.
ReducedJpeg reduceProgressiveJpeg(std::string_view jpeg, int scaleDenom);

enum class JpegOutput { kRgba, kCmyk };

struct JpegDecodeOptions {
  // TurboJPEG smooths the DC terms of blocks whose AC scans are missing;
  // a reduced stream must be decoded without it.
  bool blockSmoothing = true;
  // Refuse files that decode only with warnings (stray bytes, corrupt
  // data, premature end). When false, libjpeg fills in what is missing and
  // only fatal errors refuse.
  bool stopOnWarning = false;
};

// Decodes `jpeg` with libjpeg at 1/scaleDenom with TurboJPEG's settings
// (accurate integer IDCT, fancy upsampling), as `output` pixels. Applies
// kMaxJpegScans and the block-read limit while reading, whatever the file's
// state, and refuses a file with no coded data after its first scan header
// (it would give only the fill colour). Absent on any fatal error or when
// the size is not expectWidth x expectHeight.
std::optional<Image> decodeJpegScaled(std::string_view jpeg, int scaleDenom, JpegOutput output,
                                      int expectWidth, int expectHeight, JpegDecodeOptions options);

}  // namespace platform

#endif  // APPLEMUSIC_IMAGE_PROGRESSIVE_JPEG_H_
