/*
 * Widens the 32-bit tick count to 64 bits: whenever a reading is below the previous one, the high
 * part gains 2^32.
 */
#include "server/net/clock.h"

#include "platform/clock.h"

namespace natter {
namespace server {

uint64_t TickClock::NowMs() {
  const uint32_t now = clock::TickCount();
  if (started_ && now < last_) high_ += uint64_t{1} << 32;
  started_ = true;
  last_ = now;
  return high_ | now;
}

}  // namespace server
}  // namespace natter
