// The test builds' clock. The tick count is virtual: it jumps forward by the
// full amount whenever the code sleeps or a socket wait times out, while the
// real pause is the requested time divided by `divisor` (a yield when that
// rounds to 0), so
// a 20 s back-off or a 150 s silence passes in milliseconds. A wait that
// becomes ready returns at once without moving the clock. Tests drive it
// through natter_test_hooks.
#include <atomic>

#include "host/state.h"
#include "platform/clock.h"
#include "platform/test_hooks.h"

namespace natter {
namespace {

std::atomic<uint32_t> virtualNow{1000000};
std::atomic<uint32_t> divisor{100};
std::atomic<int> frozen{0};

// The real time a sleep or wait of ms virtual milliseconds takes; 0 (a mere
// yield or poll) when the divisor is larger than ms.
uint32_t RealPart(uint32_t ms) {
  uint32_t d = divisor.load();
  return ms / (d == 0 ? 1 : d);
}

void Advance(uint32_t ms) {
  if (!frozen.load()) virtualNow.fetch_add(ms);
}

int Wait(int (*rawWait)(platform::Socket, uint32_t), platform::Socket s, uint32_t timeoutMs) {
  int r = rawWait(s, RealPart(timeoutMs));
  if (r == 0) Advance(timeoutMs);
  return r;
}

uint32_t HookNow() { return virtualNow.load(); }
void HookSetNow(uint32_t tick) { virtualNow.store(tick); }
void HookAdvance(uint32_t ms) { virtualNow.fetch_add(ms); }
void HookSetDivisor(uint32_t d) { divisor.store(d == 0 ? 1 : d); }
void HookSetFrozen(int f) { frozen.store(f); }
int HookLiveWorkers() { return liveWorkers.load(); }

const NatterTestHooks hooks = {HookNow, HookSetNow, HookAdvance, HookSetDivisor, HookSetFrozen, HookLiveWorkers};

}  // namespace

namespace clock {

uint32_t TickCount() { return virtualNow.load(); }

void SleepMs(uint32_t ms) {
  platform::RawSleep(RealPart(ms));
  Advance(ms);
}

int WaitReadable(platform::Socket s, uint32_t timeoutMs) { return Wait(platform::RawWaitReadable, s, timeoutMs); }
int WaitWritable(platform::Socket s, uint32_t timeoutMs) { return Wait(platform::RawWaitWritable, s, timeoutMs); }

}  // namespace clock
}  // namespace natter

extern "C" __attribute__((visibility("default"))) const NatterTestHooks* natter_test_hooks(void) {
  return &natter::hooks;
}
