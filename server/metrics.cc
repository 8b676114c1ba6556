/*
 * Turns each loop's counters into Prometheus text exposition. The two Observe methods file a
 * duration into the first bucket whose bound it does not exceed, and add it to a nanosecond sum
 * and a count. AddTo adds every counter into a MetricsTotals, so several loops can be summed into
 * one. MetricsTotals::Render writes the HELP and TYPE lines and the values, turning per-bucket
 * counts into cumulative ones. Metrics::Render covers one loop alone, with the two gauges supplied
 * by the caller.
 */
#include "server/metrics.h"

#include <stdio.h>

namespace natter {
namespace server {

namespace {

// Appends the text unchanged, so each caller supplies its own newlines.
void Line(std::string* out, const char* text) { *out += text; }

// The name may carry a label set, as in natter_logins_total{result="ok"}.
void Value(std::string* out, const std::string& name, uint64_t value) {
  *out += name + " " + std::to_string(value) + "\n";
}

std::string Seconds(double v) {
  char buffer[32];
  // "%.6g" prints bounds compactly, for example 0.00025 as "0.00025" and 1.0 as "1", and any
  // double fits the 32 bytes.
  snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

}  // namespace

void Metrics::ObserveLatency(double seconds) {
  // A value equal to a bound belongs to that bucket. For example, 0.0003 passes 0.0001 and 0.00025
  // and stops at index 2. Anything above 1.0 runs to kLatencyBucketCount, the extra overflow slot.
  int i = 0;
  while (i < kLatencyBucketCount && seconds > kLatencyBuckets[i]) ++i;
  ++latencyCounts[i];
  // The sum is kept in whole nanoseconds, rounded to the nearest, so it fits an integer Counter.
  latencySumNs += static_cast<uint64_t>(seconds * 1e9 + 0.5);
  ++latencyCount;
}

// Uses the same bucket search and nanosecond sum as ObserveLatency, over the key check bounds.
void Metrics::ObserveKeyCheck(double seconds) {
  int i = 0;
  while (i < kKeyCheckBucketCount && seconds > kKeyCheckBuckets[i]) ++i;
  ++keyCheckCounts[i];
  keyCheckSumNs += static_cast<uint64_t>(seconds * 1e9 + 0.5);
  ++keyCheckCount;
}

// Adds instead of assigning, so one totals can gather every loop. Each field is a separate relaxed
// load, so a sum taken while a loop runs can mix moments.
void Metrics::AddTo(MetricsTotals* t) const {
  t->connectionsOpen += connectionsOpen;
  t->usersOnline += usersOnline;
  t->connectionsAccepted += connectionsAccepted;
  t->connectionsRefused += connectionsRefused;
  t->loginsOk += loginsOk;
  t->loginsRefused += loginsRefused;
  t->textsDelivered += textsDelivered;
  t->textsKept += textsKept;
  t->textsDropped += textsDropped;
  t->textsNotKept += textsNotKept;
  t->framesRefused += framesRefused;
  t->preLoginEvicted += preLoginEvicted;
  t->loginQueue += loginQueue;
  // The loop bound is <= so that it also copies the overflow slot past the last bound.
  for (int i = 0; i <= kKeyCheckBucketCount; ++i) t->keyCheckCounts[i] += keyCheckCounts[i];
  t->keyCheckSumNs += keyCheckSumNs;
  t->keyCheckCount += keyCheckCount;
  for (int i = 0; i <= kLatencyBucketCount; ++i) t->latencyCounts[i] += latencyCounts[i];
  t->latencySumNs += latencySumNs;
  t->latencyCount += latencyCount;
}

std::string Metrics::Render(size_t openNow, size_t onlineNow) const {
  MetricsTotals totals;
  AddTo(&totals);
  // The stored gauges are set only after each pass, so the caller's current values replace them
  // here.
  totals.connectionsOpen = openNow;
  totals.usersOnline = onlineNow;
  return totals.Render();
}

std::string MetricsTotals::Render() const {
  std::string out;
  Line(&out, "# HELP natter_connections Client connections open now.\n# TYPE natter_connections gauge\n");
  Value(&out, "natter_connections", connectionsOpen);
  Line(&out, "# HELP natter_users_online Users logged in now.\n# TYPE natter_users_online gauge\n");
  Value(&out, "natter_users_online", usersOnline);
  Line(&out, "# HELP natter_connections_accepted_total Client connections accepted.\n"
             "# TYPE natter_connections_accepted_total counter\n");
  Value(&out, "natter_connections_accepted_total", connectionsAccepted);
  Line(&out, "# HELP natter_connections_refused_total Client connections closed at once (budgets, descriptors).\n"
             "# TYPE natter_connections_refused_total counter\n");
  Value(&out, "natter_connections_refused_total", connectionsRefused);
  Line(&out, "# HELP natter_logins_total Logins and re-logins answered, by result.\n"
             "# TYPE natter_logins_total counter\n");
  Value(&out, "natter_logins_total{result=\"ok\"}", loginsOk);
  Value(&out, "natter_logins_total{result=\"refused\"}", loginsRefused);
  Line(&out, "# HELP natter_texts_total Chat texts by what became of them.\n# TYPE natter_texts_total counter\n");
  Value(&out, "natter_texts_total{outcome=\"delivered\"}", textsDelivered);
  Value(&out, "natter_texts_total{outcome=\"kept\"}", textsKept);
  Value(&out, "natter_texts_total{outcome=\"dropped\"}", textsDropped);
  Line(&out, "# HELP natter_texts_not_kept_total Texts for offline users dropped as their box of kept texts was "
             "full (or could not be written); also counted as dropped.\n"
             "# TYPE natter_texts_not_kept_total counter\n");
  Value(&out, "natter_texts_not_kept_total", textsNotKept);
  Line(&out, "# HELP natter_frames_refused_total Client frames refused.\n# TYPE natter_frames_refused_total counter\n");
  Value(&out, "natter_frames_refused_total", framesRefused);
  Line(&out, "# HELP natter_prelogin_evictions_total Connections not logged in closed to make room at a bound "
             "(connections, descriptors, memory).\n# TYPE natter_prelogin_evictions_total counter\n");
  Value(&out, "natter_prelogin_evictions_total", preLoginEvicted);
  Line(&out, "# HELP natter_login_queue Logins waiting for their key check now.\n# TYPE natter_login_queue gauge\n");
  Value(&out, "natter_login_queue", loginQueue);
  Line(&out, "# HELP natter_key_check_seconds Time from a login's arrival to its key's verdict.\n"
             "# TYPE natter_key_check_seconds histogram\n");
  uint64_t checks = 0;
  // Prometheus buckets are cumulative. Per-bucket counts of 3 and 1 are printed as 3 and 4.
  for (int i = 0; i < kKeyCheckBucketCount; ++i) {
    checks += keyCheckCounts[i];
    Value(&out, "natter_key_check_seconds_bucket{le=\"" + Seconds(kKeyCheckBuckets[i]) + "\"}", checks);
  }
  // Adding the overflow slot makes +Inf equal to every observation, matching _count.
  checks += keyCheckCounts[kKeyCheckBucketCount];
  Value(&out, "natter_key_check_seconds_bucket{le=\"+Inf\"}", checks);
  // Converts the nanosecond sum back to seconds for the _sum line.
  out += "natter_key_check_seconds_sum " + Seconds(static_cast<double>(keyCheckSumNs) / 1e9) + "\n";
  Value(&out, "natter_key_check_seconds_count", keyCheckCount);
  Line(&out, "# HELP natter_loop_latency_seconds Time the event loop spent on the events of one pass.\n"
             "# TYPE natter_loop_latency_seconds histogram\n");
  uint64_t cumulative = 0;
  for (int i = 0; i < kLatencyBucketCount; ++i) {
    cumulative += latencyCounts[i];
    Value(&out, "natter_loop_latency_seconds_bucket{le=\"" + Seconds(kLatencyBuckets[i]) + "\"}", cumulative);
  }
  cumulative += latencyCounts[kLatencyBucketCount];
  Value(&out, "natter_loop_latency_seconds_bucket{le=\"+Inf\"}", cumulative);
  // Uses the same cumulative rendering as the key check histogram above.
  out += "natter_loop_latency_seconds_sum " + Seconds(static_cast<double>(latencySumNs) / 1e9) + "\n";
  Value(&out, "natter_loop_latency_seconds_count", latencyCount);
  return out;
}

}  // namespace server
}  // namespace natter
