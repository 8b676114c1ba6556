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
  // The divisor of socket waits alone (set_divisor sets both): 1 makes every
  // wait for a peer take its full real time while sleeps stay short.
  void (*set_wait_divisor)(uint32_t divisor);
  // A gate the clock passes before it moves forward: while busy(context)
  // returns non-zero (a test's server has input it has not yet taken in, or
  // output it has not yet written), a sleep or a timed-out wait holds the
  // tick count where it is; a wait whose socket became ready meanwhile
  // returns ready. Null busy removes the gate.
  void (*set_gate)(int (*busy)(void* context), void* context);
  int (*running)(void);              // the flag that shutdownchatclient clears
  // Waits for room to send that ended without room, since load: a send is
  // waiting for a peer that does not read.
  uint32_t (*writable_timeouts)(void);
  // Real milliseconds (not divided) each worker thread pauses after its last
  // use of plug-in state, before it leaves the module's code: widens the
  // window in which a host unloads the library under a worker on its way out.
  void (*set_exit_delay)(uint32_t ms);
  // While held (non-zero), every worker thread waits at that same point until
  // released; held_exits counts the threads waiting there.
  void (*hold_exits)(int hold);
  int (*held_exits)(void);
} NatterTestHooks;

typedef const NatterTestHooks* (*NatterTestHooksFn)(void);

#ifdef __cplusplus
}
#endif

#endif  // NATTER_PLATFORM_TEST_HOOKS_H_
