// The log lines a remote party can cause (connections, logins, refused
// frames), rate-limited per source address: each address writes a few lines
// at once and then a couple a second; the rest are counted and summarised
// once a minute ("and 12,345 like it from 203.0.113.7 in the last minute").
// Connections that are only a balancer's health checks are never logged one
// by one, only counted and summarised. On the loop's thread.
#ifndef NATTER_SERVER_NET_LOG_GATE_H_
#define NATTER_SERVER_NET_LOG_GATE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>

#include "server/net/rate_limit.h"

namespace natter {
namespace server {

class LogGate {
 public:
  static constexpr uint32_t kBurst = 20;         // lines one address writes at once,
  static constexpr uint32_t kPerSecond = 2;      //   and then on average (the defaults)
  static constexpr uint64_t kSummaryMs = 60000;  // counts are summarised this often
  static constexpr size_t kMaxAddresses = 10000;  // beyond, new addresses share one count

  explicit LogGate(std::function<void(const std::string&)> log, uint32_t burst = kBurst,
                   uint32_t perSecond = kPerSecond)
      : log_(std::move(log)), burst_(burst), perSecond_(perSecond) {}

  // A line about a connection from address: written, or counted.
  void Line(const std::string& address, uint64_t now, const std::string& line);
  // A balancer's health check from address: counted only.
  void HealthCheck(const std::string& address, uint64_t now);
  // Writes the summaries whose minute is over (and, with all, every one).
  void Flush(uint64_t now, bool all = false);

 private:
  struct Source {
    TokenBucket lines;
    uint64_t since = 0;        // the start of the minute being counted
    uint64_t suppressed = 0;   // lines not written in it
    uint64_t healthChecks = 0;
  };
  Source& SourceOf(const std::string& address, uint64_t now, std::string* key);

  std::function<void(const std::string&)> log_;
  uint32_t burst_;
  uint32_t perSecond_;
  std::unordered_map<std::string, Source> sources_;
  uint64_t nextFlush_ = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_LOG_GATE_H_
