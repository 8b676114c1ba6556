// The server's notion of time: a monotonic millisecond count. The event loop,
// the rate limits and every deadline read it through this interface so that
// tests can drive time by hand.
#ifndef NATTER_SERVER_NET_CLOCK_H_
#define NATTER_SERVER_NET_CLOCK_H_

#include <stdint.h>

namespace natter {
namespace server {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; never goes backwards.
  virtual uint64_t NowMs() = 0;
};

// The system's tick count, widened to 64 bits so that it never wraps.
class TickClock : public Clock {
 public:
  uint64_t NowMs() override;

 private:
  uint32_t last_ = 0;
  uint64_t high_ = 0;
  bool started_ = false;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_CLOCK_H_
