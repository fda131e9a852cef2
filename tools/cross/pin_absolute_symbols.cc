// Rewrites the local absolute symbols of 64-bit Mach-O object files in
// place as local symbols at the start of the file's first section, for Zig
// 0.11's Mach-O linker, which stops at any absolute symbol ("unhandled
// symbol type: absolute"). nasm writes one for every `equ` constant and
// `struc` field of libjpeg-turbo's x86-64 SIMD sources. Such a symbol names
// a number the assembler has already folded into the code: no relocation
// refers to it (this tool checks that) and nothing in a link resolves
// against it, so where it points does not matter. External absolute
// symbols are left alone and reported; none are expected.
//
//   pin_absolute_symbols OBJECT.o...
//
// Prints how many symbols each file had rewritten. Exits 1 on a file that is
// no 64-bit Mach-O object, or whose relocations name an absolute symbol.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace {

constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMachObject = 1;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcSymtab = 0x2;
constexpr std::uint8_t kStab = 0xe0;
constexpr std::uint8_t kTypeMask = 0x0e;
constexpr std::uint8_t kExternal = 0x01;
constexpr std::uint8_t kAbsolute = 0x2;
constexpr std::uint8_t kSection = 0xe;

std::uint32_t u32(const std::vector<char>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);  // the build machine, like the Mac, is little-endian
  return v;
}
std::uint64_t u64(const std::vector<char>& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

bool pin(const char* path) {
  std::vector<char> file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (file.size() < 32 || u32(file, 0) != kMachMagic64 || u32(file, 12) != kMachObject) {
    std::fprintf(stderr, "%s: not a 64-bit Mach-O object\n", path);
    return false;
  }
  const std::uint32_t commands = u32(file, 16);
  std::size_t symtab = 0;
  std::uint64_t firstSectionAddress = 0;
  bool haveSection = false;
  // Relocation tables: (offset, count) of every section.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> relocations;
  std::size_t command = 32;
  for (std::uint32_t i = 0; i < commands && command + 8 <= file.size(); ++i) {
    const std::uint32_t cmd = u32(file, command);
    if (cmd == kLcSymtab) symtab = command;
    if (cmd == kLcSegment64) {
      const std::uint32_t sections = u32(file, command + 64);
      for (std::uint32_t s = 0; s < sections; ++s) {
        const std::size_t section = command + 72 + s * 80;
        if (!haveSection) {
          firstSectionAddress = u64(file, section + 32);
          haveSection = true;
        }
        relocations.emplace_back(u32(file, section + 56), u32(file, section + 60));
      }
    }
    command += u32(file, command + 4);
  }
  if (symtab == 0 || !haveSection) return true;  // nothing to rewrite
  const std::uint32_t symbols = u32(file, symtab + 12);
  const std::uint32_t table = u32(file, symtab + 8);
  std::set<std::uint32_t> pinned;
  for (std::uint32_t s = 0; s < symbols; ++s) {
    const std::size_t entry = table + std::size_t{s} * 16;
    std::uint8_t type = static_cast<std::uint8_t>(file[entry + 4]);
    if ((type & kStab) || (type & kTypeMask) != kAbsolute) continue;
    if (type & kExternal) {
      std::fprintf(stderr, "%s: external absolute symbol %u left alone\n", path, s);
      continue;
    }
    type = static_cast<std::uint8_t>((type & ~kTypeMask) | kSection);
    file[entry + 4] = static_cast<char>(type);
    file[entry + 5] = 1;  // n_sect: the first section
    std::memcpy(file.data() + entry + 8, &firstSectionAddress, 8);
    pinned.insert(s);
  }
  for (const auto& [offset, count] : relocations) {
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint32_t info = u32(file, offset + r * 8 + 4);
      const bool external = (info >> 27) & 1;
      if (external && pinned.count(info & 0xffffff)) {
        std::fprintf(stderr, "%s: a relocation names absolute symbol %u\n", path, info & 0xffffff);
        return false;
      }
    }
  }
  if (!pinned.empty()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", path);
      return false;
    }
  }
  std::printf("%s: %zu absolute symbols pinned\n", path, pinned.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = pin(argv[i]) && ok;
  return ok ? 0 : 1;
}
