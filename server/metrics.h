// Counters worth graphing, kept by the loop and rendered in the Prometheus
// text exposition format (counters end in _total, durations are _seconds
// histograms).
#ifndef NATTER_SERVER_METRICS_H_
#define NATTER_SERVER_METRICS_H_

#include <stdint.h>

#include <string>

namespace natter {
namespace server {

// Upper bounds of the loop latency histogram, in seconds.
constexpr double kLatencyBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                      0.01,   0.025,   0.05,   0.1,   0.25,   1.0};
constexpr int kLatencyBucketCount = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];

struct Metrics {
  uint64_t connectionsAccepted = 0;
  uint64_t connectionsRefused = 0;   // closed at once: budgets, out of descriptors
  uint64_t loginsOk = 0;
  uint64_t loginsRefused = 0;
  uint64_t textsDelivered = 0;       // handed to a recipient's connection (kept ones too)
  uint64_t textsKept = 0;            // stored for an offline recipient
  uint64_t textsDropped = 0;         // neither: box full, not GBK, blocked
  uint64_t framesRefused = 0;
  uint64_t latencyCounts[kLatencyBucketCount + 1] = {};  // the last one: above every bound
  double latencySum = 0;
  uint64_t latencyCount = 0;

  void ObserveLatency(double seconds);
  // The exposition text; gauges are passed in.
  std::string Render(size_t connectionsOpen, size_t usersOnline) const;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_METRICS_H_
