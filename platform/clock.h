// The plug-in's clock: every tick read, sleep and socket wait of the worker
// goes through these four functions (and a worker's way out through a fifth). The product links clock_real.cc, which
// forwards to the raw platform calls. Test builds link clock_virtual.cc: a
// virtual tick count that jumps forward by the full amount whenever the code
// sleeps or a wait times out, while the real waits are shortened, so hours of
// timers run in milliseconds.
#ifndef NATTER_PLATFORM_CLOCK_H_
#define NATTER_PLATFORM_CLOCK_H_

#include <stdint.h>

#include "platform/platform.h"

namespace natter {
namespace clock {

uint32_t TickCount();
void SleepMs(uint32_t ms);
// 1 ready, 0 timed out, -1 error.
int WaitReadable(platform::Socket s, uint32_t timeoutMs);
int WaitWritable(platform::Socket s, uint32_t timeoutMs);

// Called by a worker after its last use of plug-in state, on its way out of
// the module's code. Nothing in the product. A test build pauses here for as
// long as a test asked (set_exit_delay, hold_exits), holding the thread inside
// the module while shutdownchatclient may already have returned and the host
// may be unloading it.
void WorkerExitPause();

}  // namespace clock
}  // namespace natter

#endif  // NATTER_PLATFORM_CLOCK_H_
