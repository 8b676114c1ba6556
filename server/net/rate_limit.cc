/*
 * The level is kept in thousandths of a token. Take and Credit first call Refill, which adds the
 * elapsed milliseconds times perSecond, capped at capacity. Take then spends 1000 from the level,
 * or failing that from stall credit that is valid until creditUntil_.
 */
#include "server/net/rate_limit.h"

namespace natter {
namespace server {

namespace {
constexpr uint64_t kMilli = 1000;
}  // namespace

TokenBucket::TokenBucket(uint32_t burst, uint32_t perSecond, uint64_t nowMs)
    : capacity_(burst * kMilli), level_(burst * kMilli), perSecond_(perSecond), last_(nowMs) {}

void TokenBucket::Refill(uint64_t nowMs) {
  // A clock that stands still or steps back adds nothing, and last_ stays put.
  if (nowMs <= last_) return;
  // perSecond tokens per 1000 ms is perSecond thousandths of a token per ms.
  const uint64_t gained = (nowMs - last_) * perSecond_;
  // The room left is compared with the gain rather than added to it, so the sum never overflows:
  // capacity 5000, level 4200, gain 1000 gives 5000.
  level_ = (capacity_ - level_ <= gained) ? capacity_ : level_ + gained;
  last_ = nowMs;
}

bool TokenBucket::Take(uint64_t nowMs) {
  Refill(nowMs);
  if (level_ >= kMilli) {
    level_ -= kMilli;
    return true;
  }
  if (nowMs <= creditUntil_ && credit_ >= kMilli) {
    credit_ -= kMilli;
    return true;
  }
  return false;
}

void TokenBucket::Credit(uint64_t stallMs, uint64_t nowMs, uint64_t graceMs) {
  Refill(nowMs);
  // Expired credit is dropped before adding; unexpired credit accumulates. A 2000 ms stall at 3
  // per second grants 6000, which is six tokens.
  if (nowMs > creditUntil_) credit_ = 0;
  credit_ += stallMs * perSecond_;
  creditUntil_ = nowMs + graceMs;
}

}  // namespace server
}  // namespace natter
