// A token bucket: up to `burst` events at once, refilled at `perSecond` events
// per second of the server's clock.
#ifndef NATTER_SERVER_NET_RATE_LIMIT_H_
#define NATTER_SERVER_NET_RATE_LIMIT_H_

#include <stdint.h>

namespace natter {
namespace server {

class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(uint32_t burst, uint32_t perSecond, uint64_t nowMs);

  // Takes one token if there is one; false when the bucket is empty.
  bool Take(uint64_t nowMs);
  // The server stood still for stallMs (its loop stuck or the process
  // stopped): what the client sent meanwhile waited unread and now arrives
  // at once. The bucket grants, until nowMs + graceMs, the tokens the stall
  // would have refilled beyond its burst, so that the client is judged by
  // when he sent, not by when the server got round to reading.
  void Credit(uint64_t stallMs, uint64_t nowMs, uint64_t graceMs);

  // The state as a live upgrade hands it over: the level in thousandths of
  // a token, and the last refill's time.
  uint64_t level() const { return level_; }
  uint64_t last() const { return last_; }
  void Restore(uint64_t level, uint64_t last) {
    level_ = level < capacity_ ? level : capacity_;
    last_ = last;
  }

 private:
  void Refill(uint64_t nowMs);

  // In thousandths of a token, so that slow refill rates stay exact.
  uint64_t capacity_ = 0;
  uint64_t level_ = 0;
  uint64_t perSecond_ = 0;
  uint64_t last_ = 0;
  uint64_t credit_ = 0;  // thousandths of a token, usable until creditUntil_
  uint64_t creditUntil_ = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_RATE_LIMIT_H_
