// The test builds' clock. The tick count is virtual: it jumps forward by the
// full amount whenever the code sleeps or a socket wait times out, while the
// real pause is the requested time divided by `divisor` (a yield when that
// rounds to 0), so a 20 s back-off or a 150 s silence passes in milliseconds.
// A wait that becomes ready returns at once without moving the clock. Tests
// drive it through natter_test_hooks.
//
// A test's server runs on its own thread and stamps what it receives with
// this clock. Without more, a server thread that the machine schedules a few
// milliseconds late would see the clock hundreds of virtual milliseconds
// later than the moment the bytes were sent, and an answer it is slow to write
// would find the worker's wait already run out. So the clock passes a gate
// before it moves: while the server says it is busy (input not yet taken in,
// output not yet written) the tick count stays where it is.
#include <atomic>

#include "host/state.h"
#include "platform/clock.h"
#include "platform/test_hooks.h"

namespace natter {
namespace {

// A gate that is busy this long is taken to be stuck (a server blocked on
// the worker itself) and is passed anyway.
constexpr uint32_t kGateLimitMs = 2000;

std::atomic<uint32_t> virtualNow{1000000};
std::atomic<uint32_t> divisor{100};
std::atomic<uint32_t> waitDivisor{100};
std::atomic<int> frozen{0};
std::atomic<int (*)(void*)> gateBusy{nullptr};
std::atomic<void*> gateContext{nullptr};
std::atomic<uint32_t> writableTimeouts{0};
std::atomic<uint32_t> exitDelay{0};
std::atomic<int> exitHold{0};
std::atomic<int> exitsHeld{0};

// The real time a sleep of ms virtual milliseconds takes: ms divided by the
// divisor, rounded down; 0 (a mere yield) when the divisor is larger than ms.
uint32_t RealPart(uint32_t ms) {
  uint32_t d = divisor.load();
  return ms / (d == 0 ? 1 : d);
}

// The same for a socket wait (with its own divisor), with the remainder
// carried over to the thread's next wait: the worker waits in 100 ms steps,
// and a peer must get as much real time in all as one wait of the whole
// length would give it, also when the divisor is above 100.
uint32_t RealWaitPart(uint32_t ms) {
  thread_local uint64_t carry = 0;
  uint32_t d = waitDivisor.load();
  if (d == 0) d = 1;
  const uint64_t total = carry + ms;
  carry = total % d;
  return static_cast<uint32_t>(total / d);
}

// Waits while the gate is busy, at most kGateLimitMs; with a socket, returns
// 1 (or -1) as soon as the wait on it does, else 0.
int PassGate(int (*rawWait)(platform::Socket, uint32_t), platform::Socket s) {
  int (*busy)(void*) = gateBusy.load();
  if (busy == nullptr) return 0;
  void* context = gateContext.load();
  uint32_t start = platform::RawTickCount();
  while (busy(context) && platform::RawTickCount() - start < kGateLimitMs) {
    if (rawWait == nullptr) {
      platform::RawSleep(1);
      continue;
    }
    // The server may be writing to this very socket: take what it sends.
    int r = rawWait(s, 1);
    if (r != 0) return r;
  }
  return rawWait == nullptr ? 0 : rawWait(s, 0);
}

void Advance(uint32_t ms) {
  if (!frozen.load()) virtualNow.fetch_add(ms);
}

int Wait(int (*rawWait)(platform::Socket, uint32_t), platform::Socket s, uint32_t timeoutMs) {
  int r = rawWait(s, RealWaitPart(timeoutMs));
  if (r == 0) r = PassGate(rawWait, s);
  if (r == 0) Advance(timeoutMs);
  return r;
}

uint32_t HookNow() { return virtualNow.load(); }
void HookSetNow(uint32_t tick) { virtualNow.store(tick); }
void HookAdvance(uint32_t ms) { virtualNow.fetch_add(ms); }
void HookSetDivisor(uint32_t d) {
  divisor.store(d == 0 ? 1 : d);
  waitDivisor.store(d == 0 ? 1 : d);
}
void HookSetFrozen(int f) { frozen.store(f); }
int HookLiveWorkers() { return liveWorkers.load(); }
void HookSetWaitDivisor(uint32_t d) { waitDivisor.store(d == 0 ? 1 : d); }
void HookSetGate(int (*busy)(void*), void* context) {
  gateBusy.store(nullptr);
  gateContext.store(context);
  gateBusy.store(busy);
}

int HookRunning() { return running.load(); }
uint32_t HookWritableTimeouts() { return writableTimeouts.load(); }
void HookSetExitDelay(uint32_t ms) { exitDelay.store(ms); }
void HookHoldExits(int hold) { exitHold.store(hold); }
int HookHeldExits() { return exitsHeld.load(); }

const NatterTestHooks hooks = {HookNow,         HookSetNow,         HookAdvance,          HookSetDivisor,
                               HookSetFrozen,   HookLiveWorkers,    HookSetWaitDivisor,   HookSetGate,
                               HookRunning,     HookWritableTimeouts, HookSetExitDelay,     HookHoldExits,
                               HookHeldExits};

}  // namespace

namespace clock {

uint32_t TickCount() { return virtualNow.load(); }

void SleepMs(uint32_t ms) {
  const uint32_t real = RealPart(ms);
  // A sleep shorter than a real millisecond takes no real time at all: a
  // zero-length sleep would still cost the timer's slack (some 50 us), and a
  // yield costs a whole time slice on a busy machine, which the back-off's
  // 200 to 390 steps of 100 ms would pay at every reconnection.
  if (real != 0) platform::RawSleep(real);
  PassGate(nullptr, platform::kNoSocket);
  Advance(ms);
}

int WaitReadable(platform::Socket s, uint32_t timeoutMs) { return Wait(platform::RawWaitReadable, s, timeoutMs); }
int WaitWritable(platform::Socket s, uint32_t timeoutMs) {
  int r = Wait(platform::RawWaitWritable, s, timeoutMs);
  if (r == 0) writableTimeouts.fetch_add(1);
  return r;
}

// Real time on purpose: the pause stands for the instructions a worker still
// runs after it stopped counting, which the virtual clock knows nothing of.
void WorkerExitPause() {
  const uint32_t ms = exitDelay.load();
  if (ms != 0) platform::RawSleep(ms);
  if (exitHold.load() != 0) {
    exitsHeld.fetch_add(1);
    while (exitHold.load() != 0) platform::RawSleep(1);
    exitsHeld.fetch_sub(1);
  }
}

}  // namespace clock
}  // namespace natter

#ifdef _WIN32
// Windows test builds export it through their module definition file.
#define NATTER_TEST_EXPORT
#else
#define NATTER_TEST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" NATTER_TEST_EXPORT const NatterTestHooks* natter_test_hooks(void) {
  return &natter::hooks;
}
