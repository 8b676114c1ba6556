#include "server/ops/server_group.h"

#include <chrono>
#include <utility>

#include "server/handlers/login_guard.h"
#include "server/net/loop.h"
#include "server/store/store_factory.h"

namespace natter {
namespace server {

namespace {

// A budget split among loops, each loop's share rounded up.
int Share(int budget, int loops) { return (budget + loops - 1) / loops; }

// One loop's part of a hand-over, with only its own descriptors (the
// indices rewritten to match).
void LoopPart(const HandedLoop& all, const std::vector<int>& fds, HandedLoop* part, std::vector<int>* partFds) {
  auto take = [&](int index) {
    if (index < 0 || static_cast<size_t>(index) >= fds.size()) return -1;
    partFds->push_back(fds[static_cast<size_t>(index)]);
    return static_cast<int>(partFds->size() - 1);
  };
  *part = all;
  part->listenFd = take(all.listenFd);
  for (HandedConn& c : part->conns) c.fd = take(c.fd);
}

}  // namespace

ServerGroup::ServerGroup(ServerOptions options, Clock* clock, TestHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), clock_(clock) {
  if (options_.loops < 1) options_.loops = 1;
  // One set of word lists for every loop.
  if (!options_.wordFilters) options_.wordFilters = std::make_shared<WordFilters>(options_.wordLists);
  ResolveBudgets(&options_);
}

ServerGroup::~ServerGroup() { Stop(); }

bool ServerGroup::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    for (auto& loop : loops_) loop->Shutdown();
    loops_.clear();
    ports_.clear();
    CloseStore();
    return false;
  };
  Stop();
  stopAsked_ = false;
  const int n = options_.loops;
  if (adopting_ && adopted_.loops.size() != static_cast<size_t>(n)) {
    return fail("the old process ran " + std::to_string(adopted_.loops.size()) + " loops, this one would run " +
                std::to_string(n) + ": change --loops with a restart");
  }
  // Each loop's part of what the old process handed over.
  std::vector<HandedLoop> parts(adopting_ ? static_cast<size_t>(n) : 0);
  std::vector<std::vector<int>> partFds(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) LoopPart(adopted_.loops[i], adoptedFds_, &parts[i], &partFds[i]);
  if (adopting_) {
    adopting_ = false;
    adopted_ = HandedState();
    adoptedFds_.clear();
  }
  if (n == 1) {
    loops_.emplace_back(new Server(options_, clock_, hooks_));
    if (!parts.empty()) loops_[0]->Adopt(std::move(parts[0]), partFds[0]);
    if (upgradeOffered_) loops_[0]->SetUpgrade([this] { return RequestUpgrade(); });
    std::string why;
    if (!loops_[0]->Start(&why)) return fail(why);
    ports_.push_back(loops_[0]->port());
    loops_[0]->TakeAdopted();
    return true;
  }
  if (!options_.natsUrl.empty()) return fail("several loops in one process do not join a cluster: run a node per core");

  std::string why;
  if (!options_.wordFilters->Load(&why)) return fail("word lists: " + why);
  store_ = MakeServerStore(options_, hooks_);
  if (!store_->Open(options_.dbPath, options_.seed, &why)) return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
  if (options_.loadUsers > 0) {
    if (!store_->created()) return fail("database " + MaskedLocation(options_.dbPath) + ": load users are only added to a new database");
    if (!store_->AddLoadUsers(options_.loadUsers, &why)) return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
  }
  throttles_ = MakeThrottles(options_, store_->loginFailures());
  hub_.reset(new LoopHub(n));
  counts_.reset(new ConnectionCounts());
  counts_->maxConnections = options_.maxConnections;
  counts_->maxPreLogin = options_.maxPreLogin;
  writer_.reset(new StoreWriter(store_.get(), hooks_.beforeStoreBatch));

  const std::function<void(const std::string&)> log = options_.log ? options_.log : LogToStderr;
  const std::string warning = DescriptorWarning(options_);
  if (!warning.empty()) log(warning);
  for (int i = 0; i < n; ++i) {
    ServerOptions o = options_;
    o.maxConnections = Share(options_.maxConnections, n);
    o.maxPreLogin = Share(options_.maxPreLogin, n);
    o.maxPreLoginPerAddress = Share(options_.maxPreLoginPerAddress, n);
    const std::string prefix = LoopName(i) + ": ";
    o.log = [log, prefix](const std::string& line) { log(prefix + line); };
    if (i > 0) {
      o.adminSocket.clear();
      o.metricsAddress.clear();
      o.healthAddress.clear();  // loop 0 answers for all (othersTurn)
      o.adminIn = -1;
      o.adminOut = -1;
      // The first loop has bound the port (a free one, when 0 was asked).
      o.port = hooks_.loopPortsApart ? 0 : ports_[0];
    }
    LoopShare share;
    share.index = i;
    share.store = store_.get();
    share.writer = writer_.get();
    share.throttles = throttles_.get();
    share.router.reset(new HubRouter(hub_.get(), i));
    share.reusePort = !hooks_.loopPortsApart;
    share.counts = counts_.get();
    if (i == 0) {
      share.metrics = [this] { return Totals().Render(); };
      // Loop 0 answers the health port for the process: a pass of another
      // loop's that has lasted over a second is a loop that is stuck (a
      // pass is milliseconds; the API's /healthz waits as long).
      share.othersTurn = [this] {
        constexpr uint64_t kStuckMs = 1000;
        for (size_t j = 1; j < loops_.size(); ++j) {
          if (loops_[j]->BusyMs() > kStuckMs) return false;
        }
        return true;
      };
    }
    loops_.emplace_back(new Server(o, clock_, std::move(share), hooks_));
    if (!parts.empty()) loops_.back()->Adopt(std::move(parts[static_cast<size_t>(i)]), partFds[static_cast<size_t>(i)]);
    if (i == 0 && upgradeOffered_) loops_[0]->SetUpgrade([this] { return RequestUpgrade(); });
    if (!loops_.back()->Start(&why)) return fail(LoopName(i) + ": " + why);
    ports_.push_back(loops_.back()->port());
  }
  // Once every loop has started: nothing fails after this.
  for (auto& loop : loops_) loop->TakeAdopted();
  return true;
}

void ServerGroup::RunLoop(size_t index) {
  loops_[index]->RunUntilStop();
  // A loop that stops (the admin command quit) stops them all, unless the
  // stop is the hand-over's.
  if (!handover_.load()) RequestStop();
}

ServerGroup::Ended ServerGroup::Run() {
  for (;;) {
    for (size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back([this, i] { RunLoop(i); });
    if (!loops_.empty()) RunLoop(0);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (!handover_.load() || stopAsked_.load()) break;
    if (HandOver()) return Ended::kHandedOver;
  }
  Stop();
  return Ended::kStopped;
}

void ServerGroup::RunInBackground() {
  for (size_t i = 0; i < loops_.size(); ++i) threads_.emplace_back([this, i] { RunLoop(i); });
}

void ServerGroup::RequestStop() {
  stopAsked_ = true;
  for (auto& loop : loops_) loop->RequestStop();
}

void ServerGroup::SetUpgradeArguments(std::vector<std::string> args) {
  upgradeArgs_ = std::move(args);
  upgradeOffered_ = true;
}

void ServerGroup::Adopt(HandedState state, std::vector<int> fds) {
  adopted_ = std::move(state);
  adoptedFds_ = std::move(fds);
  adopting_ = true;
}

std::string ServerGroup::RequestUpgrade() {
  std::lock_guard<std::mutex> lock(upgradeMutex_);
  if (loops_.empty() || stopAsked_.load()) return "not upgrading: the server is stopping";
  if (upgrader_ && upgrader_->pending()) {
    return "an upgrade is under way already (process " + std::to_string(upgrader_->pid()) + ")";
  }
  upgrader_.reset();  // the last one, failed: its process is gone
  const std::function<void(const std::string&)> log = options_.log ? options_.log : LogToStderr;
  const std::string binary = options_.upgradeBinary.empty() ? OwnBinary() : options_.upgradeBinary;
  if (binary.empty()) return "not upgrading: this process cannot tell which binary it runs (use --upgrade-binary)";
  upgrader_.reset(new Upgrader(binary, upgradeArgs_, options_.upgradeTimeoutMs, log));
  std::string why;
  const bool started = upgrader_->Launch(
      [this] {
        // The new process is ready: every loop stops where it is, and Run
        // hands everything over.
        if (releaseServices_) releaseServices_();
        handover_ = true;
        for (auto& loop : loops_) loop->RequestStop();
      },
      &why);
  if (!started) {
    log("upgrade: " + why + "; this process serves on");
    return "not upgrading: " + why;
  }
  log("upgrade: started " + binary + " as process " + std::to_string(upgrader_->pid()));
  return "upgrading: started " + binary + " as process " + std::to_string(upgrader_->pid()) +
         "; the log tells when it has taken over";
}

bool ServerGroup::HandOver() {
  handover_ = false;
  const std::function<void(const std::string&)> log = options_.log ? options_.log : LogToStderr;
  const auto started = std::chrono::steady_clock::now();
  // What the loops sent one another, and what key checks finished, is taken
  // now; what is queued goes out as far as the clients read it.
  for (int round = 0; round < 2; ++round) {
    for (auto& loop : loops_) loop->Settle();
  }
  // Writes under way are committed and answered before the store closes: a
  // session handed over still waiting for a write's answer would never get
  // one, and its further frames would wait for ever. Answers may let frames
  // held behind them run and write again, so this goes on until nothing
  // is left (bounded: the loops read nothing new now).
  for (int round = 0; round < 16; ++round) {
    bool any = false;
    if (writer_) {
      any = writer_->waiting() > 0;
      writer_->Drain();
    }
    for (auto& loop : loops_) any = loop->DrainWrites() || any;
    for (auto& loop : loops_) loop->Settle();
    if (!any) break;
  }
  loops_[0]->ReleaseSides();
  // The new process writes to the store only once this one has closed it.
  if (store_) {
    store_->Close();
  } else {
    loops_[0]->ReleaseStore();
  }
  HandedState state;
  std::vector<int> fds;
  size_t sessions = 0;
  for (auto& loop : loops_) {
    state.loops.emplace_back();
    loop->Export(&state.loops.back(), &fds);
    sessions += state.loops.back().conns.size();
  }
  std::string why;
  if (upgrader_->HandOver(state, fds, &why)) {
    {
      // Launch may still be storing the waiter (the new process can be ready
      // before it returns): it does so under this lock.
      std::lock_guard<std::mutex> lock(upgradeMutex_);
      upgrader_->JoinWaiter();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log("upgrade: " + std::to_string(sessions) + " connections handed over to process " +
        std::to_string(upgrader_->pid()) + " in " + std::to_string(ms.count()) + " ms; this process ends");
    return true;
  }
  log("upgrade: process " + std::to_string(upgrader_->pid()) + " failed: " + why + "; this process serves on");
  upgrader_->Abort();
  if (!(store_ ? store_->Open(options_.dbPath, false, &why) : loops_[0]->RetakeStore(&why))) {
    log("upgrade: the database cannot be opened again: " + why + "; stopping");
    RequestStop();
    return false;
  }
  if (!loops_[0]->RetakeSides(&why)) log("upgrade: " + why);
  if (retakeServices_ && !retakeServices_(&why)) log("upgrade: " + why);
  for (auto& loop : loops_) loop->Resume();
  return false;
}

void ServerGroup::Stop() {
  RequestStop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  {
    std::lock_guard<std::mutex> lock(upgradeMutex_);
    upgrader_.reset();  // a new process that has not taken over is ended
  }
  for (auto& loop : loops_) loop->Shutdown();
  loops_.clear();
  ports_.clear();
  CloseStore();
}

void ServerGroup::CloseStore() {
  writer_.reset();  // writes what is posted
  if (store_) store_->Close();
  store_.reset();
  throttles_ = OwnedThrottles();
  hub_.reset();
}

uint16_t ServerGroup::metricsPort() const { return loops_.empty() ? 0 : loops_[0]->metricsPort(); }

std::future<std::string> ServerGroup::PostAdmin(const std::string& line) { return loops_[0]->PostAdmin(line); }

MetricsTotals ServerGroup::Totals() const {
  MetricsTotals totals;
  for (const auto& loop : loops_) loop->metrics().AddTo(&totals);
  return totals;
}

Store& ServerGroup::store() { return store_ ? *store_ : loops_[0]->store(); }

}  // namespace server
}  // namespace natter
