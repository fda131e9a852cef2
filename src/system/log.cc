/*
 * Builds the whole line in memory from local time, program name, process id, thread number and the
 * cleaned text, then passes it to a write loop on standard error.
 */
#include "system/log.h"

#include <sys/time.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <pthread.h>
#include <stdlib.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "text/utf8.h"

#if defined(__GLIBC__)
extern char* program_invocation_short_name;
#endif

namespace platform {
namespace {

// The program's name and the calling thread's number, as NSLog shows them.
const char* programName() {
#if defined(__GLIBC__)
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

unsigned long long threadNumber() {
#if defined(__APPLE__)
  uint64_t id = 0;
  // A null thread asks for the calling thread's own id.
  pthread_threadid_np(nullptr, &id);
  return id;
#else
  return static_cast<unsigned long long>(gettid());
#endif
}

// Continues after a short write and retries on EINTR; any other failure drops the rest of the line
// without telling the caller.
void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string body = toValidUtf8(text);
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  size_t len = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // strftime's count leaves out the terminator, so the milliseconds overwrite it: after the 19
  // characters of date and time, 123456 microseconds add ".123".
  std::snprintf(stamp + len, sizeof stamp - len, ".%03ld", static_cast<long>(now.tv_usec / 1000));
  std::string line = std::string(stamp) + " " + programName() + "[" + std::to_string(getpid()) +
                     ":" + std::to_string(threadNumber()) + "] " + body + "\n";
  // One write per line, so lines of concurrent writers do not interleave.
  writeAll(STDERR_FILENO, line);
}

}  // namespace platform
