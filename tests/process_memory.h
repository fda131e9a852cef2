// This process's resident memory, from /proc/self/status (Linux), for tests
// that show how much memory an operation needs at its peak.
#ifndef APPLEMUSIC_TESTS_PROCESS_MEMORY_H_
#define APPLEMUSIC_TESTS_PROCESS_MEMORY_H_

#include <cstdint>
#include <fstream>
#include <string>

// Whether the build counts memory as the system does; AddressSanitizer keeps
// freed blocks in quarantine and adds shadow memory, so peaks mean little.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresAreMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryFiguresAreMeaningful = false;
#else
constexpr bool kMemoryFiguresAreMeaningful = true;
#endif
#else
constexpr bool kMemoryFiguresAreMeaningful = true;
#endif

// A "Vm...:" figure of /proc/self/status in bytes, or -1.
inline int64_t processStatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

inline int64_t residentBytes() { return processStatusBytes("VmRSS"); }
inline int64_t peakResidentBytes() { return processStatusBytes("VmHWM"); }

// Lowers the recorded peak to the current resident size. Returns false
// where the system does not allow it.
inline bool resetPeakResidentBytes() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

#endif  // APPLEMUSIC_TESTS_PROCESS_MEMORY_H_
