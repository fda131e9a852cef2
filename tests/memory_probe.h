// How many heap bytes the process holds right now, from the allocator in use:
// the sanitizer's allocator in sanitizer builds, glibc's otherwise.
#ifndef APPLEMUSIC_TESTS_MEMORY_PROBE_H_
#define APPLEMUSIC_TESTS_MEMORY_PROBE_H_

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APPLEMUSIC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define APPLEMUSIC_ASAN 1
#endif

#ifdef APPLEMUSIC_ASAN
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

inline size_t currentHeapBytes() {
#ifdef APPLEMUSIC_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

#endif  // APPLEMUSIC_TESTS_MEMORY_PROBE_H_
