// A fast zlib-stream encoder for filtered PNG scanlines.
//
// On filtered photographs, long-distance LZ77 matches are rare and short
// ones cost more than the literals they replace (zlib's Z_FILTERED strategy
// exists for that reason), so the bytes are Huffman-coded with matches at
// distances 1 and 4 only: runs, and repeats of a 4-byte pixel, which is what
// flat areas and gradients become after filtering. On photographs that
// beats zlib's default level at a fraction of the cost of any general
// matcher; on graphics, which repeat at other distances, it does not.
#ifndef APPLEMUSIC_IMAGE_SCANLINE_DEFLATE_H_
#define APPLEMUSIC_IMAGE_SCANLINE_DEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Appends to `out` a complete zlib stream (RFC 1950 around RFC 1951
// deflate) of the `n` bytes at `data`. Throws std::bad_alloc only.
void appendZlibStream(const uint8_t* data, size_t n, std::string* out);

}  // namespace platform

#endif  // APPLEMUSIC_IMAGE_SCANLINE_DEFLATE_H_
