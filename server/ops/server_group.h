// The event loops of one natter-server process. With one loop (the default)
// the group is a plain Server, exactly as a process had before loops came.
// With several, each loop is a Server on its own thread with its own epoll
// and its own listening socket on the same address and port (SO_REUSEPORT:
// the kernel spreads new connections over the loops), and the loops share
//   - the store: one engine behind one StoreView (store_view.h), which
//     several threads may call at once,
//   - the failed-login counts: one pair of throttles for the process,
//   - a LoopHub through which each loop's HubRouter reaches the users of the
//     others.
// Connections, deadlines, key-check threads and metrics are each loop's own;
// the metrics endpoint renders the sum. Loop 0 alone serves the admin socket,
// the admin commands on standard input, the metrics and health listeners (its
// /healthz asks whether the others turn). The budgets
// of connections (in all, not logged in, not logged in from one address) are
// divided among the loops, each loop getting its share rounded up.
#ifndef NATTER_SERVER_OPS_SERVER_GROUP_H_
#define NATTER_SERVER_OPS_SERVER_GROUP_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics.h"
#include "server/net/handover.h"
#include "server/ops/upgrade.h"
#include "server/route/hub_router.h"
#include "server/server.h"

namespace natter {
namespace server {

class ServerGroup {
 public:
  // options.loops loops; clock: null for the system's tick count; otherwise
  // not owned, and read from every loop's thread.
  explicit ServerGroup(ServerOptions options, Clock* clock = nullptr, TestHooks hooks = TestHooks());
  ~ServerGroup();
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

  // Opens the database and starts every loop listening; none runs yet.
  bool Start(std::string* error);
  // Runs loop 0 on the calling thread and the others on threads of their
  // own, until a stop; returns once every loop has closed its connections
  // (kStopped), or once a new process has taken every connection over
  // (kHandedOver: the caller ends the process at once, touching nothing;
  // the connections are the new process's).
  enum class Ended { kStopped, kHandedOver };
  Ended Run();
  // Runs every loop on a thread of its own (tests, benchmarks); Stop ends them.
  void RunInBackground();
  // Any thread, and a signal handler: every loop stops.
  void RequestStop();

  // Live upgrades (ops/upgrade.h). The arguments the new process is to run
  // with (Run's process's own); without them no upgrade is offered.
  void SetUpgradeArguments(std::vector<std::string> args);
  // Any thread but a signal handler: starts the new binary; the hand-over
  // follows once it is ready, while this process serves on. The answer
  // says what happened (the outcome is logged).
  std::string RequestUpgrade();
  // What beside the loops serves from the listening sockets of its own (the
  // HTTP API): release, before the loops stop for a hand-over (on another
  // thread than Run's), and retake, when it failed and the loops go on.
  void SetUpgradeServices(std::function<void()> release, std::function<bool(std::string*)> retake) {
    releaseServices_ = std::move(release);
    retakeServices_ = std::move(retake);
  }
  // Before Start, in the new process: what the old one handed over (one
  // HandedLoop per loop; fds: the descriptors that came with it).
  void Adopt(HandedState state, std::vector<int> fds);
  // Stops every loop, waits for its thread, and closes the database.
  void Stop();

  int loops() const { return static_cast<int>(loops_.size()); }
  Server& loop(int index) { return *loops_[static_cast<size_t>(index)]; }
  // The port clients connect to (loop 0's; with hooks.loopPortsApart each loop's).
  uint16_t port() const { return ports_.empty() ? 0 : ports_[0]; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  uint16_t metricsPort() const;
  // An admin command, run on loop 0.
  std::future<std::string> PostAdmin(const std::string& line);
  // Every loop's counts added up; any thread.
  MetricsTotals Totals() const;
  Store& store();
  // The word lists every loop applies; any thread.
  WordFilters& wordFilters() { return *options_.wordFilters; }

 private:
  void RunLoop(size_t index);
  void CloseStore();
  // On the thread of Run, every loop stopped: hands everything to the new
  // process; false when it failed and the loops are to run on.
  bool HandOver();

  ServerOptions options_;
  TestHooks hooks_;
  Clock* clock_;
  std::unique_ptr<StoreView> store_;              // several loops: shared by them
  std::unique_ptr<StoreWriter> writer_;           // and its writer
  OwnedThrottles throttles_;
  std::unique_ptr<LoopHub> hub_;
  std::unique_ptr<ConnectionCounts> counts_;      // the loops' connections against the process's budgets
  std::vector<std::unique_ptr<Server>> loops_;    // after what they share: destroyed first
  std::vector<uint16_t> ports_;
  std::vector<std::thread> threads_;

  std::vector<std::string> upgradeArgs_;
  std::function<void()> releaseServices_;
  std::function<bool(std::string*)> retakeServices_;
  bool upgradeOffered_ = false;
  std::mutex upgradeMutex_;
  std::unique_ptr<Upgrader> upgrader_;
  std::atomic<bool> handover_{false};   // the new process is ready: the loops stop for the hand-over
  std::atomic<bool> stopAsked_{false};  // a stop was asked for (no hand-over then)
  HandedState adopted_;
  std::vector<int> adoptedFds_;
  bool adopting_ = false;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_OPS_SERVER_GROUP_H_
