/*
 * Turns the page count that the kernel reports into bytes, with an absent value when the file
 * cannot be opened or parsed.
 */
#include "system/resident_set.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace platform {

std::optional<uint64_t> residentSetBytes(pid_t pid) {
  // statm: the sizes in pages, the resident set second.
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (read != 2) return std::nullopt;
  // With 4096-byte pages, 250 resident pages give 1024000 bytes.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace platform
