#include "image/scanline_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxCodeBits = 15;       // literal/length and distance codes
constexpr int kMaxLengthCodeBits = 7;  // the code-length code
constexpr int kMinMatch = 4;
constexpr int kMaxMatch = 258;
constexpr size_t kBlockBytes = size_t{1} << 17;  // input bytes per deflate block
constexpr int kEndOfBlock = 256;

// Length symbols 257..285: base lengths and extra bits (RFC 1951, 3.2.5).
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// The length symbol index (0..28) of every match length 3..258.
constexpr std::array<uint8_t, 259> makeLengthIndex() {
  std::array<uint8_t, 259> index{};
  for (int len = 3; len <= 258; ++len) {
    int s = 28;
    while (kLengthBase[s] > len) --s;
    index[len] = static_cast<uint8_t>(s);
  }
  return index;
}
constexpr std::array<uint8_t, 259> kLengthIndex = makeLengthIndex();

// Order in which the code-length code's lengths are sent.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Writes bits least significant first into memory the caller has sized.
class BitWriter {
 public:
  explicit BitWriter(char* at) : at_(at) {}
  // Appends the low `count` (at most 32) bits of `bits`.
  void put(uint32_t bits, int count) {
    buffer_ |= uint64_t{bits} << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      at_[0] = char(buffer_), at_[1] = char(buffer_ >> 8);
      at_[2] = char(buffer_ >> 16), at_[3] = char(buffer_ >> 24);
      at_ += 4;
      buffer_ >>= 32;
      filled_ -= 32;
    }
  }
  void alignToByte() {
    for (; filled_ > 0; filled_ -= 8, buffer_ >>= 8) *at_++ = char(buffer_);
    filled_ = 0;
    buffer_ = 0;
  }
  // REQUIRES: aligned to a byte.
  void putBytes(const void* data, size_t n) {
    if (n == 0) return;  // `data` may then be null
    std::memcpy(at_, data, n);
    at_ += n;
  }
  char* position() const { return at_; }

 private:
  char* at_;
  uint64_t buffer_ = 0;
  int filled_ = 0;
};

// Huffman code lengths for `freq`, none longer than `maxBits`. Symbols with
// frequency 0 get length 0; at least two symbols get a code, so that every
// decoder accepts the code as complete.
std::vector<uint8_t> codeLengths(std::vector<uint32_t> freq, int maxBits) {
  const int n = static_cast<int>(freq.size());
  int used = 0;
  for (uint32_t f : freq) used += f > 0;
  for (int s = 0; s < n && used < 2; ++s) {
    if (freq[s] == 0) freq[s] = 1, ++used;
  }
  // Optimal lengths from a plain Huffman tree.
  std::vector<int> parent(2 * n, -1);
  using Node = std::pair<uint64_t, int>;
  std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
  for (int s = 0; s < n; ++s) {
    if (freq[s] > 0) heap.push({freq[s], s});
  }
  int next = n;
  while (heap.size() > 1) {
    const Node a = heap.top();
    heap.pop();
    const Node b = heap.top();
    heap.pop();
    parent[a.second] = parent[b.second] = next;
    heap.push({a.first + b.first, next++});
  }
  std::vector<int> depth(2 * n, 0);
  for (int node = next - 2; node >= 0; --node) {
    if (parent[node] >= 0) depth[node] = depth[parent[node]] + 1;
  }
  // Count codes per length, fold those beyond maxBits in and restore the
  // Kraft sum by moving codes down one level at a time.
  std::vector<int> count(std::max(maxBits, 2 * n) + 1, 0);
  for (int s = 0; s < n; ++s) {
    if (freq[s] > 0) ++count[std::min(depth[s], maxBits)];
  }
  uint64_t kraft = 0;
  for (int len = 1; len <= maxBits; ++len) kraft += uint64_t(count[len]) << (maxBits - len);
  while (kraft > (uint64_t{1} << maxBits)) {
    --count[maxBits];
    for (int len = maxBits - 1; len > 0; --len) {
      if (count[len] > 0) {
        --count[len];
        count[len + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // Shortest lengths to the most frequent symbols.
  std::vector<int> order;
  for (int s = 0; s < n; ++s) {
    if (freq[s] > 0) order.push_back(s);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
  std::vector<uint8_t> lengths(n, 0);
  size_t at = 0;
  for (int len = 1; len <= maxBits; ++len) {
    for (int k = 0; k < count[len]; ++k) lengths[order[at++]] = static_cast<uint8_t>(len);
  }
  return lengths;
}

uint32_t reverseBits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// Canonical codes (RFC 1951, 3.2.2), bit-reversed for the LSB-first writer.
std::vector<uint32_t> canonicalCodes(const std::vector<uint8_t>& lengths) {
  int count[kMaxCodeBits + 1] = {};
  for (uint8_t len : lengths) ++count[len];
  count[0] = 0;
  uint32_t next[kMaxCodeBits + 2] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] > 0) codes[s] = reverseBits(next[lengths[s]]++, lengths[s]);
  }
  return codes;
}

// A match of `length` bytes at `position`, copied from `distance` (1 or 4)
// bytes back; the bytes between matches are literals.
struct Match {
  uint32_t position;
  uint16_t length;
  uint8_t distance;
};

size_t matchLength(const uint8_t* p, size_t at, size_t distance, size_t end) {
  const size_t limit = std::min(end - at, size_t{kMaxMatch});
  size_t len = 0;
  while (len < limit && p[at + len] == p[at + len - distance]) ++len;
  return len;
}

// Finds the matches of [begin, end) and counts every symbol.
void findMatches(const uint8_t* data, size_t begin, size_t end, std::vector<Match>* matches,
                 std::vector<uint32_t>* litFreq, std::vector<uint32_t>* distFreq) {
  matches->clear();
  uint32_t* lit = litFreq->data();
  size_t i = begin;
  // The tests read data[i - 4] .. data[i + 3].
  for (; i < std::min(end, size_t{4}); ++i) ++lit[data[i]];
  // A match needs its first four bytes equal to those 1 or 4 back: one
  // word comparison each, which almost every byte of a photo fails.
  for (; i + 4 <= end;) {
    uint32_t here, back1, back4;
    std::memcpy(&here, data + i, 4);
    std::memcpy(&back1, data + i - 1, 4);
    std::memcpy(&back4, data + i - 4, 4);
    size_t best = 0, distance = 0;
    if (here == back1) best = matchLength(data, i, 1, end), distance = 1;
    if (here == back4) {
      const size_t len = matchLength(data, i, 4, end);
      if (len > best) best = len, distance = 4;
    }
    if (best >= size_t{kMinMatch}) {
      matches->push_back({uint32_t(i), uint16_t(best), uint8_t(distance)});
      ++lit[257 + kLengthIndex[best]];
      ++(*distFreq)[distance - 1];  // distances 1..4 are codes 0..3
      i += best;
    } else {
      ++lit[data[i]];
      ++i;
    }
  }
  for (; i < end; ++i) ++lit[data[i]];
}

// The code lengths of both codes, run-length coded with symbols 16, 17, 18.
struct LengthRun {
  uint8_t symbol;
  uint8_t extra;
};

std::vector<LengthRun> runLengths(const std::vector<uint8_t>& lengths) {
  std::vector<LengthRun> runs;
  for (size_t i = 0; i < lengths.size();) {
    const uint8_t len = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == len) ++run;
    size_t left = run;
    if (len == 0) {
      while (left >= 11) {
        const size_t n = std::min(left, size_t{138});
        runs.push_back({18, uint8_t(n - 11)});
        left -= n;
      }
      if (left >= 3) {
        runs.push_back({17, uint8_t(left - 3)});
        left = 0;
      }
    } else {
      runs.push_back({len, 0});
      --left;
      while (left >= 3) {
        const size_t n = std::min(left, size_t{6});
        runs.push_back({16, uint8_t(n - 3)});
        left -= n;
      }
    }
    for (; left > 0; --left) runs.push_back({len, 0});
    i += run;
  }
  return runs;
}

void writeStored(const uint8_t* data, size_t begin, size_t end, bool last, BitWriter* bits) {
  size_t at = begin;
  do {
    const size_t n = std::min(end - at, size_t{65535});
    bits->put(last && at + n == end ? 1 : 0, 3);  // BFINAL, BTYPE 00
    bits->alignToByte();
    const char header[4] = {char(n), char(n >> 8), char(~n), char(~n >> 8)};
    bits->putBytes(header, 4);
    bits->putBytes(data + at, n);
    at += n;
  } while (at < end);
}

// The most a block of n input bytes can take: it is stored when coding
// would take more.
size_t blockBound(size_t n) { return n + 5 * (n / 65535 + 1) + 1; }

void writeBlock(const uint8_t* data, size_t begin, size_t end, bool last,
                std::vector<Match>* matches, BitWriter* bits) {
  std::vector<uint32_t> litFreq(286, 0), distFreq(30, 0);
  findMatches(data, begin, end, matches, &litFreq, &distFreq);
  litFreq[kEndOfBlock] = 1;
  const std::vector<uint8_t> litLengths = codeLengths(litFreq, kMaxCodeBits);
  const std::vector<uint8_t> distLengths = codeLengths(distFreq, kMaxCodeBits);

  int hlit = 286, hdist = 30;
  while (hlit > 257 && litLengths[hlit - 1] == 0) --hlit;
  while (hdist > 1 && distLengths[hdist - 1] == 0) --hdist;
  std::vector<uint8_t> all(litLengths.begin(), litLengths.begin() + hlit);
  all.insert(all.end(), distLengths.begin(), distLengths.begin() + hdist);
  const std::vector<LengthRun> runs = runLengths(all);
  std::vector<uint32_t> runFreq(19, 0);
  for (const LengthRun& r : runs) ++runFreq[r.symbol];
  const std::vector<uint8_t> runLengthsCode = codeLengths(runFreq, kMaxLengthCodeBits);
  int hclen = 19;
  while (hclen > 4 && runLengthsCode[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  // Stored blocks where coding would not pay (random bytes).
  static constexpr int kRunExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 7};
  uint64_t cost = 3 + 5 + 5 + 4 + 3 * uint64_t(hclen);
  for (int s = 0; s < 19; ++s)
    cost += uint64_t(runFreq[s]) * (runLengthsCode[s] + kRunExtraBits[s]);
  for (int s = 0; s < 286; ++s) cost += uint64_t(litFreq[s]) * litLengths[s];
  for (int s = 0; s < 29; ++s) cost += uint64_t(litFreq[257 + s]) * kLengthExtra[s];
  for (int s = 0; s < 30; ++s) cost += uint64_t(distFreq[s]) * distLengths[s];
  if (cost >= 8 * uint64_t(blockBound(end - begin) - 1)) {
    writeStored(data, begin, end, last, bits);
    return;
  }

  const std::vector<uint32_t> litCodes = canonicalCodes(litLengths);
  const std::vector<uint32_t> distCodes = canonicalCodes(distLengths);
  const std::vector<uint32_t> runCodes = canonicalCodes(runLengthsCode);
  bits->put(last ? 1 : 0, 1);
  bits->put(2, 2);  // dynamic Huffman codes
  bits->put(hlit - 257, 5);
  bits->put(hdist - 1, 5);
  bits->put(hclen - 4, 4);
  for (int i = 0; i < hclen; ++i) bits->put(runLengthsCode[kCodeLengthOrder[i]], 3);
  for (const LengthRun& r : runs) {
    bits->put(runCodes[r.symbol], runLengthsCode[r.symbol]);
    if (r.symbol >= 16) bits->put(r.extra, kRunExtraBits[r.symbol]);
  }
  // Each literal as one table entry: code in the low bits, length above.
  uint32_t literal[256];
  for (int b = 0; b < 256; ++b) literal[b] = litCodes[b] | uint32_t(litLengths[b]) << 24;
  auto putLiterals = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const uint32_t e = literal[data[i]];
      bits->put(e & 0xffffff, int(e >> 24));
    }
  };
  size_t at = begin;
  for (const Match& m : *matches) {
    putLiterals(at, m.position);
    const int index = kLengthIndex[m.length];
    bits->put(litCodes[257 + index], litLengths[257 + index]);
    if (kLengthExtra[index] > 0) bits->put(m.length - kLengthBase[index], kLengthExtra[index]);
    bits->put(distCodes[m.distance - 1], distLengths[m.distance - 1]);
    at = m.position + m.length;
  }
  putLiterals(at, end);
  bits->put(litCodes[kEndOfBlock], litLengths[kEndOfBlock]);
}

}  // namespace

void appendZlibStream(const uint8_t* data, size_t n, std::string* out) {
  // Header, blocks, final byte alignment, Adler-32.
  size_t bound = 2 + blockBound(0) + 1 + 4;
  for (size_t begin = 0; begin < n; begin += kBlockBytes)
    bound += blockBound(std::min(n - begin, kBlockBytes));
  const size_t start = out->size();
  out->resize(start + bound);
  char* header = out->data() + start;
  header[0] = char(0x78);  // deflate, 32 KiB window
  header[1] = char(0x01);  // no dictionary, fastest-level hint; header checksum
  BitWriter bits(header + 2);
  std::vector<Match> matches;
  if (n == 0) writeStored(data, 0, 0, true, &bits);
  for (size_t begin = 0; begin < n; begin += kBlockBytes) {
    const size_t end = std::min(n, begin + kBlockBytes);
    writeBlock(data, begin, end, end == n, &matches, &bits);
  }
  bits.alignToByte();
  const uint32_t adler = libdeflate_adler32(1, data, n);
  const char trailer[4] = {char(adler >> 24), char(adler >> 16), char(adler >> 8), char(adler)};
  bits.putBytes(trailer, 4);
  out->resize(static_cast<size_t>(bits.position() - out->data()));
}

}  // namespace platform
