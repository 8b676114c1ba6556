// The product's clock: the system's tick count, sleeps and socket waits.
#include "platform/clock.h"

namespace natter {
namespace clock {

uint32_t TickCount() { return platform::RawTickCount(); }
void SleepMs(uint32_t ms) { platform::RawSleep(ms); }
int WaitReadable(platform::Socket s, uint32_t timeoutMs) { return platform::RawWaitReadable(s, timeoutMs); }
int WaitWritable(platform::Socket s, uint32_t timeoutMs) { return platform::RawWaitWritable(s, timeoutMs); }
void WorkerExitPause() {}

}  // namespace clock
}  // namespace natter
