// Checks the code signature of a Mach-O executable, thin or universal, the
// way a Mac does before it runs a page: for each slice, reads
// LC_CODE_SIGNATURE's super blob, and in each CodeDirectory recomputes the
// hash of every page up to its code limit, with the directory's hash type and
// page size, and of every special slot whose blob is present, and compares
// them with the stored ones. No codesign exists on Linux; an Apple-silicon
// Mac kills an arm64 process whose ad-hoc signature does not match.
//
//   check_macho_signature FILE [ARCH_THAT_MUST_BE_SIGNED...]
//
// Prints one line per slice. Exits 0 when every signature present matches
// and every named architecture (arm64, x86_64) has one; 1 otherwise (also
// for a file it cannot read as Mach-O). Only SHA-256 directories (what
// Apple's and Zig's linkers write) can be recomputed; any other hash type is
// reported and fails.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "text/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 1]} << 8 | b[at];
}

constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kLcCodeSignature = 0x1d;
constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr std::uint32_t kSlotCodeDirectory = 0;
constexpr std::uint32_t kSlotAlternateFirst = 0x1000;
constexpr std::uint8_t kHashSha256 = 2;

std::string archName(std::uint32_t cputype) {
  switch (cputype) {
    case 0x0100000c: return "arm64";
    case 0x01000007: return "x86_64";
    default: return "cputype " + std::to_string(cputype);
  }
}

struct Slice {
  std::string arch;
  std::size_t offset;
  std::size_t size;
};

// Checks one CodeDirectory of a slice; adds what is wrong to `problems`.
void checkDirectory(const Bytes& file, const Slice& slice, std::size_t superBlob,
                    std::size_t directory, std::vector<std::string>& problems, std::string& summary) {
  const std::uint32_t length = be32(file, directory + 4);
  const std::uint32_t version = be32(file, directory + 8);
  const std::uint32_t hashOffset = be32(file, directory + 16);
  const std::uint32_t specialSlots = be32(file, directory + 24);
  const std::uint32_t codeSlots = be32(file, directory + 28);
  const std::uint32_t codeLimit = be32(file, directory + 32);
  const std::uint8_t hashSize = file[directory + 36];
  const std::uint8_t hashType = file[directory + 37];
  const std::uint8_t pageShift = file[directory + 39];
  char line[160];
  std::snprintf(line, sizeof line, "CodeDirectory v0x%x, hash type %u, %u-byte pages, %u pages up to %u",
                version, hashType, 1u << pageShift, codeSlots, codeLimit);
  summary = line;
  if (hashType != kHashSha256 || hashSize != 32) {
    problems.push_back("hash type " + std::to_string(hashType) + " cannot be recomputed here");
    return;
  }
  if (codeLimit > slice.size || directory + hashOffset + std::size_t{codeSlots} * 32 > file.size() ||
      hashOffset < std::size_t{specialSlots} * 32 || hashOffset > length) {
    problems.push_back("CodeDirectory out of bounds");
    return;
  }
  const std::size_t pageSize = pageShift == 0 ? codeLimit : std::size_t{1} << pageShift;
  if (codeSlots != (codeLimit + pageSize - 1) / pageSize) {
    problems.push_back("code slots do not cover the code limit");
  }
  int bad = 0;
  for (std::uint32_t page = 0; page < codeSlots; ++page) {
    const std::size_t begin = std::size_t{page} * pageSize;
    const std::size_t end = std::min<std::size_t>(begin + pageSize, codeLimit);
    const Sha256Digest digest = sha256(file.data() + slice.offset + begin, end - begin);
    if (!std::equal(digest.begin(), digest.end(), file.begin() + directory + hashOffset + page * 32)) {
      if (bad++ < 5) problems.push_back("page " + std::to_string(page) + " does not match its hash");
    }
  }
  if (bad > 5) problems.push_back(std::to_string(bad) + " pages in all do not match");
  // Special slot k (at hashOffset - 32k) holds the hash of the super blob's
  // blob of type k, or zeros where there is none.
  const std::uint32_t count = be32(file, superBlob + 8);
  for (std::uint32_t k = 1; k <= specialSlots; ++k) {
    Sha256Digest expected{};
    for (std::uint32_t i = 0; i < count; ++i) {
      if (be32(file, superBlob + 12 + i * 8) != k) continue;
      const std::size_t blob = superBlob + be32(file, superBlob + 16 + i * 8);
      expected = sha256(file.data() + blob, be32(file, blob + 4));
    }
    if (!std::equal(expected.begin(), expected.end(),
                    file.begin() + directory + hashOffset - std::size_t{k} * 32)) {
      problems.push_back("special slot " + std::to_string(k) + " does not match");
    }
  }
}

// Checks one slice; returns false when it has no signature.
bool checkSlice(const Bytes& file, const Slice& slice, std::vector<std::string>& problems,
                std::vector<std::string>& summaries) {
  const std::size_t header = slice.offset;
  if (slice.offset + slice.size > file.size() || le32(file, header) != kMachMagic64) {
    problems.push_back("not a 64-bit Mach-O slice");
    return true;
  }
  const std::uint32_t commands = le32(file, header + 16);
  std::size_t command = header + 32;
  for (std::uint32_t i = 0; i < commands && command + 8 <= file.size(); ++i) {
    if (le32(file, command) == kLcCodeSignature) {
      const std::size_t superBlob = slice.offset + le32(file, command + 8);
      if (superBlob + 12 > file.size() || be32(file, superBlob) != kSuperBlobMagic) {
        problems.push_back("LC_CODE_SIGNATURE points at no super blob");
        return true;
      }
      const std::uint32_t count = be32(file, superBlob + 8);
      for (std::uint32_t b = 0; b < count; ++b) {
        const std::uint32_t type = be32(file, superBlob + 12 + b * 8);
        const std::size_t blob = superBlob + be32(file, superBlob + 16 + b * 8);
        if (type != kSlotCodeDirectory && type < kSlotAlternateFirst) continue;
        if (be32(file, blob) != kCodeDirectoryMagic) continue;
        summaries.emplace_back();
        checkDirectory(file, slice, superBlob, blob, problems, summaries.back());
        if (le32(file, command + 8) != be32(file, blob + 32)) {
          problems.push_back("the code limit is not where the signature begins");
        }
      }
      if (summaries.empty()) problems.push_back("the signature holds no CodeDirectory");
      return true;
    }
    command += le32(file, command + 4);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_macho_signature FILE [ARCH_THAT_MUST_BE_SIGNED...]\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> mustBeSigned(argv + 2, argv + argc);
  if (file.size() < 32) {
    std::fprintf(stderr, "%s: not a Mach-O file\n", argv[1]);
    return 1;
  }
  std::vector<Slice> slices;
  if (be32(file, 0) == kFatMagic) {
    const std::uint32_t count = be32(file, 4);
    for (std::uint32_t i = 0; i < count && 8 + (i + 1) * 20 <= file.size(); ++i) {
      const std::size_t entry = 8 + i * 20;
      slices.push_back({archName(be32(file, entry)), be32(file, entry + 8), be32(file, entry + 12)});
    }
  } else if (le32(file, 0) == kMachMagic64) {
    slices.push_back({archName(le32(file, 4)), 0, file.size()});
  } else {
    std::fprintf(stderr, "%s: not a Mach-O file\n", argv[1]);
    return 1;
  }
  bool ok = true;
  for (const Slice& slice : slices) {
    std::vector<std::string> problems;
    std::vector<std::string> summaries;
    const bool signedSlice = checkSlice(file, slice, problems, summaries);
    if (!signedSlice) {
      const bool required = mustBeSigned.count(slice.arch) != 0;
      std::printf("%s: no LC_CODE_SIGNATURE%s\n", slice.arch.c_str(), required ? " (required)" : "");
      ok = ok && !required;
      continue;
    }
    for (const std::string& summary : summaries) {
      std::printf("%s: %s: %s\n", slice.arch.c_str(), summary.c_str(),
                  problems.empty() ? "every hash matches" : "MISMATCH");
    }
    for (const std::string& problem : problems) std::printf("%s:   %s\n", slice.arch.c_str(), problem.c_str());
    ok = ok && problems.empty();
  }
  return ok ? 0 : 1;
}
