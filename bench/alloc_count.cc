/*
 * Replaces malloc, calloc, realloc and free with wrappers around glibc's __libc_ entry points that
 * keep process-wide counters. An allocation call adds to the count only on a thread marked with
 * TrackThisThread while SetCounting is on. Every block that comes or goes moves the live bytes by
 * its usable size, and a new high raises the peak. ResetPeak starts a new peak from the current
 * live bytes.
 */
#include "alloc_count.h"

#include <malloc.h>
#include <stddef.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace natter {
namespace bench {
namespace {

// thread_local, so TrackThisThread marks only the thread that calls it.
thread_local bool tracked = false;
std::atomic<bool> counting{false};
std::atomic<uint64_t> trackedAllocations{0};
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void Added(void* p) {
  if (p == nullptr) return;
  // fetch_add returns the value before the add, so the size is added again to get the total with
  // this block: live 100 plus a 32-byte block gives now = 132.
  const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop stops once another thread has
  // stored a value at least as large or this one stores now.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void Removed(void* p) {
  if (p != nullptr) liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

void Counted() {
  if (tracked && counting.load(std::memory_order_relaxed)) trackedAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void TrackThisThread(bool on) { tracked = on; }
void SetCounting(bool on) { counting.store(on); }
uint64_t TrackedAllocations() { return trackedAllocations.load(); }
int64_t LiveBytes() { return liveBytes.load(); }
int64_t PeakBytes() { return peakBytes.load(); }
void ResetPeak() { peakBytes.store(liveBytes.load()); }

}  // namespace bench
}  // namespace natter

using natter::bench::Added;
using natter::bench::Counted;
using natter::bench::Removed;

extern "C" {

void* malloc(size_t n) {
  Counted();
  void* p = __libc_malloc(n);
  Added(p);
  return p;
}

void* calloc(size_t count, size_t n) {
  Counted();
  void* p = __libc_calloc(count, n);
  Added(p);
  return p;
}

void* realloc(void* old, size_t n) {
  Counted();
  // The old block's size is taken before realloc, while old is still a valid block.
  Removed(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc keeps the old block.
  Added(p != nullptr || n == 0 ? p : old);
  return p;
}

// Counted is not called: frees change the live bytes but never the allocation count.
void free(void* p) {
  Removed(p);
  __libc_free(p);
}

}  // extern "C"
