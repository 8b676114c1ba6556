// The worker's six timers and the shared list-retry interval. Times are the
// clock's unsigned 32-bit millisecond ticks; a timer compares elapsed time
// (now - since, modulo 2^32), so the tick count's wrap never fires one early,
// and whether it is running is a flag of its own, never a special tick value.
#ifndef NATTER_WORKER_TIMERS_H_
#define NATTER_WORKER_TIMERS_H_

#include <stdint.h>

namespace natter {

struct Timer {
  bool on = false;
  uint32_t since = 0;

  void Arm(uint32_t now) {
    on = true;
    since = now;
  }
  void Disable() { on = false; }
  // Running and more than limit ms have passed since it was armed.
  bool Expired(uint32_t now, uint32_t limit) const { return on && static_cast<uint32_t>(now - since) > limit; }
};

constexpr uint32_t kSilenceLimitMs = 150000;
constexpr uint32_t kKeepAliveMs = 120000;
constexpr uint32_t kMemberRequestDelayMs = 3000;
constexpr uint32_t kPeriodicMs = 600000;
constexpr uint32_t kListRetryStartMs = 10000;
constexpr uint32_t kListRetryStepMs = 10000;
constexpr uint32_t kListRetryMaxMs = 300000;

// Worker state; touched by the worker thread only (the dispatcher runs there).
extern Timer silenceTimer;
extern Timer keepAliveTimer;
extern Timer friendListRetryTimer;
extern Timer groupListRetryTimer;
extern Timer memberRequestTimer;
extern Timer periodicTimer;
extern uint32_t listRetryInterval;

// True from the moment the group list is requested after a login that loads
// the lists until the first group-list answer has been taken in: that answer
// is taken in even if lookups created groups before it.
extern bool groupListAwaited;

}  // namespace natter

#endif  // NATTER_WORKER_TIMERS_H_
