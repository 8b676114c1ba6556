// The one extra entry point of test builds of the library
// (natter_test_hooks), through which tests drive the virtual clock. Product
// builds neither compile nor export it.
#ifndef NATTER_PLATFORM_TEST_HOOKS_H_
#define NATTER_PLATFORM_TEST_HOOKS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NatterTestHooks {
  uint32_t (*now)(void);             // the virtual tick count
  void (*set_now)(uint32_t tick);    // jump to a tick (for wrap tests)
  void (*advance)(uint32_t ms);      // move the tick count forward
  // Real milliseconds per virtual millisecond are 1/divisor for sleeps and
  // timed-out waits, rounded down (default 100: a 100 ms wait takes 1 ms of
  // real time; with a divisor above 100 the worker's passes only poll).
  void (*set_divisor)(uint32_t divisor);
  // While frozen, sleeps and waits take their shortened real time but the
  // virtual tick count does not move.
  void (*set_frozen)(int frozen);
  int (*live_workers)(void);         // worker threads that have not yet ended
  // Waits for room to send that ended without room, since load: a send is
  // waiting for a peer that does not read.
  uint32_t (*writable_timeouts)(void);
} NatterTestHooks;

typedef const NatterTestHooks* (*NatterTestHooksFn)(void);

#ifdef __cplusplus
}
#endif

#endif  // NATTER_PLATFORM_TEST_HOOKS_H_
