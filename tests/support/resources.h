// What the test process holds, for tests that bound the plug-in's memory and
// threads over long runs: live heap bytes (the loaded library's included),
// resident and virtual size, threads. Under a sanitizer the heap figure comes
// from the sanitizer's allocator, whose freed memory sits in quarantine and
// would swell every resident-size figure; otherwise from glibc's counters.
#ifndef NATTER_TESTS_SUPPORT_RESOURCES_H_
#define NATTER_TESTS_SUPPORT_RESOURCES_H_

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define NATTER_TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define NATTER_TEST_SANITIZED 1
#  endif
#endif
#ifdef NATTER_TEST_SANITIZED
#  include <sanitizer/allocator_interface.h>
#endif

namespace natter {
namespace testing {

constexpr size_t kMiB = size_t{1} << 20;

// True when the tests run under AddressSanitizer or ThreadSanitizer.
inline bool Sanitized() {
#ifdef NATTER_TEST_SANITIZED
  return true;
#else
  return false;
#endif
}

// Bytes currently allocated through malloc and new by the whole process.
inline size_t LiveHeapBytes() {
#ifdef NATTER_TEST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A "Name:   value kB" line of /proc/self/status, in bytes (or the plain
// count for lines without a unit); 0 when absent.
inline size_t ProcStatus(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t value = 0;
  const size_t n = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, n) == 0 && line[n] == ':') {
      value = strtoull(line + n + 1, nullptr, 10);
      if (strstr(line, "kB") != nullptr) value *= 1024;
      break;
    }
  }
  fclose(f);
  return value;
}

inline size_t ResidentBytes() { return ProcStatus("VmRSS"); }
inline size_t PeakResidentBytes() { return ProcStatus("VmHWM"); }
inline size_t VirtualBytes() { return ProcStatus("VmSize"); }
inline int ThreadCount() { return static_cast<int>(ProcStatus("Threads")); }

// The thread count once it has come down to at most `expected`, or after
// `timeoutMs`: a thread whose work is done (the one behind a std::async, say)
// may still be on its way out for a moment, more so under emulation. A thread
// truly left behind stays and shows in the result.
inline int SettledThreadCount(int expected, int timeoutMs = 2000) {
  int count = ThreadCount();
  for (int waited = 0; count > expected && waited < timeoutMs; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = ThreadCount();
  }
  return count;
}

// The thread count for later counts to be compared with: taken once a first
// thread has come and gone (a sanitizer's runtime may start a thread of its
// own at the first thread the process creates) and has left the count (under
// emulation a joined thread may stay in it for a moment).
inline int BaselineThreadCount() {
  const int before = ThreadCount();
  std::thread([] {}).join();
  return SettledThreadCount(before);
}

// A positive count from the environment, or fallback: lets a run under a slow
// sanitizer, or a long run by hand, choose how many cycles a test makes.
inline int EnvCount(const char* name, int fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  long v = strtol(text, nullptr, 10);
  return v > 0 ? static_cast<int>(v) : fallback;
}

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_SUPPORT_RESOURCES_H_
