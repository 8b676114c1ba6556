/*
 * Keeps a token bucket per source address: lines within it are written, the rest only counted.
 * Flush runs at most once a second, from Line and HealthCheck. It writes summaries for every
 * address whose counting window has run a minute and then starts that window anew. Once
 * kMaxAddresses entries exist, unknown addresses share one pooled entry.
 */
#include "server/net/log_gate.h"

namespace natter {
namespace server {

namespace {

// 12345 as "12,345".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, every three digits: "1234567" gets one at position 4, then at 1,
  // giving "1,234,567".
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

}  // namespace

LogGate::Source& LogGate::SourceOf(const std::string& address, uint64_t now, std::string* key) {
  *key = address;
  auto it = sources_.find(address);
  if (it == sources_.end() && sources_.size() >= kMaxAddresses) {
    // Very many addresses at once: the newcomers share one count.
    *key = "other addresses";
    it = sources_.find(*key);
  }
  if (it == sources_.end()) {
    Source fresh;
    fresh.lines = TokenBucket(burst_, perSecond_, now);
    fresh.since = now;
    it = sources_.emplace(*key, fresh).first;
  }
  return it->second;
}

void LogGate::Line(const std::string& address, uint64_t now, const std::string& line) {
  std::string key;
  Source& s = SourceOf(address, now, &key);
  if (s.lines.Take(now)) {
    log_(line);
  } else {
    ++s.suppressed;
  }
  Flush(now);
}

void LogGate::HealthCheck(const std::string& address, uint64_t now) {
  std::string key;
  ++SourceOf(address, now, &key).healthChecks;
  Flush(now);
}

void LogGate::Flush(uint64_t now, bool all) {
  if (!all && now < nextFlush_) return;
  nextFlush_ = now + 1000;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    // Without all, addresses whose window is under a minute old are left for a later flush.
    if (!all && now - s.since < kSummaryMs) {
      ++it;
      continue;
    }
    // Whole minutes are rounded down: 150000 ms since the window opened gives "the last 2
    // minutes", and anything under 120000 ms gives "the last minute".
    const std::string minutes = now - s.since < 2 * kSummaryMs ? "the last minute"
                                                               : "the last " + std::to_string((now - s.since) / kSummaryMs) + " minutes";
    if (s.suppressed > 0) log_("and " + Grouped(s.suppressed) + " like it from " + it->first + " in " + minutes);
    if (s.healthChecks > 0) {
      log_(Grouped(s.healthChecks) + " health checks (connections closed without a word, or the balancer's own) from " +
           it->first + " in " + minutes);
    }
    // An address with nothing to report this time is dropped from the map below.
    const bool idle = s.suppressed == 0 && s.healthChecks == 0;
    s.since = now;
    s.suppressed = 0;
    s.healthChecks = 0;
    // A quiet address is forgotten once its bucket would be full again.
    it = idle ? sources_.erase(it) : std::next(it);
  }
}

}  // namespace server
}  // namespace natter
