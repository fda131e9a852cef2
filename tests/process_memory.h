// Memory figures for tests that show how much memory an operation needs:
// resident sizes from /proc/PID/status (Linux) and the heap the allocator
// in use holds (the sanitizer's in sanitizer builds, glibc's otherwise).
#ifndef APPLEMUSIC_TESTS_PROCESS_MEMORY_H_
#define APPLEMUSIC_TESTS_PROCESS_MEMORY_H_

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APPLEMUSIC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define APPLEMUSIC_ASAN 1
#endif

// Whether the build counts memory as the system does; AddressSanitizer keeps
// freed blocks in quarantine and adds shadow memory, so peaks mean little.
#ifdef APPLEMUSIC_ASAN
constexpr bool kMemoryFiguresAreMeaningful = false;
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
constexpr bool kMemoryFiguresAreMeaningful = true;
#endif

// A "Vm...:" figure of /proc/PID/status in bytes (PID "self": this
// process), or -1 when there is none, as for a process that has ended.
inline int64_t processStatusBytes(const std::string& key, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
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

// How many heap bytes this process holds right now.
inline size_t currentHeapBytes() {
#ifdef APPLEMUSIC_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

#endif  // APPLEMUSIC_TESTS_PROCESS_MEMORY_H_
