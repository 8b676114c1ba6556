// Counters worth graphing, kept by the loop and rendered in the Prometheus
// text exposition format (counters end in _total, durations are _seconds
// histograms). Each loop of a process keeps its own; the metrics endpoint
// renders their sum, read from another loop's thread.
#ifndef NATTER_SERVER_METRICS_H_
#define NATTER_SERVER_METRICS_H_

#include <stdint.h>

#include <atomic>
#include <string>

namespace natter {
namespace server {

// Upper bounds of the loop latency histogram, in seconds.
constexpr double kLatencyBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                      0.01,   0.025,   0.05,   0.1,   0.25,   1.0};
constexpr int kLatencyBucketCount = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];
// Upper bounds of the key check histogram (from the login's arrival to its
// key's verdict, the wait for a checking thread included), in seconds.
constexpr double kKeyCheckBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                       0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
constexpr int kKeyCheckBucketCount = sizeof kKeyCheckBuckets / sizeof kKeyCheckBuckets[0];

// A count written by one thread (its loop) and read by any: relaxed loads and
// stores, so counting costs no locked instruction on the loop.
class Counter {
 public:
  Counter& operator++() { return *this += 1; }
  Counter& operator+=(uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return *this;
  }
  void Set(uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }
  operator uint64_t() const { return get(); }  // NOLINT: reads like the plain count it replaces

 private:
  std::atomic<uint64_t> value_{0};
};

// Plain numbers of one or several loops' Metrics, added up.
struct MetricsTotals {
  uint64_t connectionsOpen = 0;
  uint64_t usersOnline = 0;
  uint64_t connectionsAccepted = 0;
  uint64_t connectionsRefused = 0;
  uint64_t loginsOk = 0;
  uint64_t loginsRefused = 0;
  uint64_t textsDelivered = 0;
  uint64_t textsKept = 0;
  uint64_t textsDropped = 0;
  uint64_t textsNotKept = 0;
  uint64_t framesRefused = 0;
  uint64_t preLoginEvicted = 0;
  uint64_t loginQueue = 0;
  uint64_t keyCheckCounts[kKeyCheckBucketCount + 1] = {};
  uint64_t keyCheckSumNs = 0;
  uint64_t keyCheckCount = 0;
  uint64_t latencyCounts[kLatencyBucketCount + 1] = {};
  uint64_t latencySumNs = 0;
  uint64_t latencyCount = 0;

  // The exposition text.
  std::string Render() const;
};

struct Metrics {
  Counter connectionsOpen;           // gauges, set by the loop after each pass
  Counter usersOnline;
  Counter connectionsAccepted;
  Counter connectionsRefused;        // closed at once: budgets, out of descriptors
  Counter loginsOk;
  Counter loginsRefused;
  Counter textsDelivered;            // handed to a recipient's connection (kept ones too)
  Counter textsKept;                 // stored for an offline recipient
  Counter textsDropped;              // neither: box full, not GBK, blocked
  Counter textsNotKept;              // of those, for an offline user whose box was full
  Counter framesRefused;
  Counter preLoginEvicted;           // not logged in, closed to make room at a bound
  Counter loginQueue;                // gauge: logins waiting for their key check
  Counter keyCheckCounts[kKeyCheckBucketCount + 1];  // the last one: above every bound
  Counter keyCheckSumNs;
  Counter keyCheckCount;
  Counter latencyCounts[kLatencyBucketCount + 1];  // the last one: above every bound
  Counter latencySumNs;
  Counter latencyCount;

  void ObserveLatency(double seconds);
  void ObserveKeyCheck(double seconds);
  // Adds this loop's numbers to totals (from any thread).
  void AddTo(MetricsTotals* totals) const;
  // The exposition text of this loop alone; gauges are passed in.
  std::string Render(size_t openNow, size_t onlineNow) const;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_METRICS_H_
