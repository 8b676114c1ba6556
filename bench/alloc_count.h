// A counting heap for bench programs: linking alloc_count.cc replaces malloc,
// calloc, realloc and free of the whole process (the plug-in loaded with
// dlopen included) with glibc's own behind counters.
#ifndef NATTER_BENCH_ALLOC_COUNT_H_
#define NATTER_BENCH_ALLOC_COUNT_H_

#include <stdint.h>

namespace natter {
namespace bench {

// Allocations (malloc, calloc, realloc) made on threads marked as tracked
// while counting is on.
void TrackThisThread(bool on);
void SetCounting(bool on);
uint64_t TrackedAllocations();
// Bytes in use on the whole heap, and the most since ResetPeak.
int64_t LiveBytes();
int64_t PeakBytes();
void ResetPeak();

}  // namespace bench
}  // namespace natter

#endif  // NATTER_BENCH_ALLOC_COUNT_H_
