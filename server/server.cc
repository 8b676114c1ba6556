// The Server of one loop put together: the loop's connections (net/) and the
// handlers (handlers/) it hands their frames to, over the store, the router
// and the failed-login counts; what the operations (ops/) act through.
#include "server/server.h"

#include <time.h>

#include "server/handlers/handlers.h"
#include "server/net/loop.h"
#include "server/route/make_router.h"
#include "server/store/store_factory.h"

namespace natter {
namespace server {

// ---- Life cycle ------------------------------------------------------------

OwnedThrottles MakeThrottles(const ServerOptions& options, SharedLoginFailures* shared) {
  const LockPolicy byAddress{options.loginFreeFailuresPerAddress, options.loginLockBaseMs, options.loginLockMaxMs,
                             options.loginForgetMs};
  const LockPolicy byUser{options.loginFreeFailuresPerUser, options.loginLockBaseMs, options.loginLockMaxMs,
                          options.loginForgetMs};
  // Every "no" counts: the first already brings a cool-down.
  const LockPolicy refusals{0, options.inviteCoolDownBaseMs, options.inviteCoolDownMaxMs,
                            options.inviteCoolDownForgetMs};
  auto make = [shared](const char* prefix, const LockPolicy& policy) -> std::unique_ptr<FailedLogins> {
    if (shared != nullptr) return std::unique_ptr<FailedLogins>(new StoreLoginThrottle(shared, prefix, policy));
    return std::unique_ptr<FailedLogins>(
        new LoginThrottle(policy.freeFailures, policy.baseMs, policy.maxMs, policy.forgetMs));
  };
  OwnedThrottles t;
  t.byAddress = make("address:", byAddress);
  t.byUser = make("user:", byUser);
  t.refusals = make("refusal:", refusals);
  return t;
}

Server::Server(ServerOptions options, Clock* clock, TestHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(clock),
      shared_(false),
      ownStore_(MakeServerStore(options_, hooks_)),
      store_(ownStore_.get()),
      ownThrottles_(MakeThrottles(options_, nullptr)),
      throttles_(ownThrottles_.get()) {
  NatsSettings nats;
  nats.url = options_.natsUrl;
  nats.node = options_.node;
  nats.beatMs = options_.clusterBeatMs;
  nats.nodeTimeoutMs = options_.clusterNodeTimeoutMs;
  router_ = MakeRouter(nats);
  peers_ = router_->peers();
  // What this server changes, the other nodes on the same database drop from
  // their memory (written on the loop's thread, as the router expects).
  if (peers_ != nullptr) {
    store_->SetChangeListener([this](const StoreChange& change) { peers_->AnnounceChange(change); });
  }
  if (clock_ == nullptr) {
    ownClock_.reset(new TickClock());
    clock_ = ownClock_.get();
  }
  if (!options_.log) options_.log = LogToStderr;
  if (!options_.wordFilters) options_.wordFilters = std::make_shared<WordFilters>(options_.wordLists);
  ResolveBudgets(&options_);
  MakeHandlers(false);
}

Server::Server(ServerOptions options, Clock* clock, LoopShare share, TestHooks hooks)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(clock),
      shared_(true),
      allMetrics_(std::move(share.metrics)),
      othersTurn_(std::move(share.othersTurn)),
      counts_(share.counts),
      store_(share.store),
      writer_(share.writer),
      router_(std::move(share.router)),
      throttles_(share.throttles) {
  peers_ = router_->peers();
  if (clock_ == nullptr) {
    ownClock_.reset(new TickClock());
    clock_ = ownClock_.get();
  }
  if (!options_.log) options_.log = LogToStderr;
  if (!options_.wordFilters) options_.wordFilters = std::make_shared<WordFilters>(options_.wordLists);
  ResolveBudgets(&options_);  // the group's, shared out already
  MakeHandlers(share.reusePort);
}

Server::~Server() {
  Shutdown();
}

void Server::MakeHandlers(bool reusePort) {
  loop_.reset(new Loop(options_, clock_, &metrics_, reusePort));
  handlers_.reset(new Handlers(options_, loop_.get(), &metrics_, store_, router_.get(), throttles_, hooks_));
  loop_->SetFrameHandler(handlers_.get());
  loop_->SetAdmin([this](const std::string& line) { return Admin(line); });
  loop_->SetMetricsText([this] { return MetricsText(); });
  if (othersTurn_) loop_->SetOthersTurn(othersTurn_);
  if (counts_ != nullptr) loop_->ShareCounts(counts_);
}

size_t Server::onlineCount() const { return handlers_->onlineCount(); }

uint64_t Server::BusyMs() const { return loop_->BusyMs(); }

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::string why;
  if (!shared_ && !options_.wordFilters->Load(&why)) return fail("word lists: " + why);
  if (!shared_ && !store_->Open(options_.dbPath, options_.seed, &why)) return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
  if (!shared_ && options_.loadUsers > 0) {
    if (!store_->created()) {
      store_->Close();
      return fail("database " + MaskedLocation(options_.dbPath) + ": load users are only added to a new database");
    }
    if (!store_->AddLoadUsers(options_.loadUsers, &why)) {
      store_->Close();
      return fail("database " + MaskedLocation(options_.dbPath) + ": " + why);
    }
  }

  SharedLoginFailures* sharedFailures = shared_ ? nullptr : store_->loginFailures();
  if (sharedFailures != nullptr) {
    // Every server on the database meets the same counts: guesses spread
    // over the nodes of a cluster add up.
    ownThrottles_ = MakeThrottles(options_, sharedFailures);
    throttles_ = ownThrottles_.get();
    handlers_->UseThrottles(throttles_);
  }

  if (!shared_) {
    const std::string warning = DescriptorWarning(options_);
    if (!warning.empty()) Log(warning);
  }
  if (!shared_) {
    ownWriter_.reset(new StoreWriter(store_, hooks_.beforeStoreBatch));
    writer_ = ownWriter_.get();
  }
  handlers_->UseWriter(writer_);
  if (!loop_->Listen(&why)) return fail(why);
  if (!handlers_->Start(&why)) return fail(why);
  if (!loop_->StartSides(&why)) {
    loop_->StopSides();
    return fail(why);
  }
  if (peers_ != nullptr && !peers_->Start(handlers_.get(), &Server::WakeLoop, loop_.get(), &why)) {
    loop_->StopSides();
    return fail(why);
  }
  loop_->ClearStop();
  Log("listening on " + options_.listenAddress + ":" + std::to_string(loop_->port()) + ", database " + MaskedLocation(options_.dbPath));
  return true;
}

size_t Server::TakeAdopted() {
  if (!adopting_) return 0;
  adopting_ = false;
  const size_t n = loop_->TakeAdopted();
  Log("took over " + std::to_string(n) + " connections");
  return n;
}

void Server::Adopt(HandedLoop handed, const std::vector<int>& fds) {
  if (peers_ != nullptr && !handed.peers.empty()) peers_->Adopt(handed.peers);
  loop_->Adopt(std::move(handed), fds);
  adopting_ = true;
}

void Server::Settle() { loop_->Settle(); }

bool Server::DrainWrites() {
  // Requests waiting for their reads are handled (and may write).
  bool any = handlers_->DrainLoads();
  if (!ownWriter_) return any;
  any = ownWriter_->waiting() > 0 || any;
  ownWriter_->Drain();
  return any;
}

void Server::Export(HandedLoop* out, std::vector<int>* fds) {
  loop_->Export(out, fds);
  if (peers_ != nullptr) out->peers = peers_->Export();
}

void Server::Resume() { loop_->ClearStop(); }

void Server::ReleaseSides() { loop_->StopSides(); }

bool Server::RetakeSides(std::string* why) { return loop_->StartSides(why); }

void Server::ReleaseStore() {
  if (!shared_) store_->Close();
}

bool Server::RetakeStore(std::string* why) {
  return shared_ || store_->Open(options_.dbPath, false, why);
}

void Server::Shutdown() {
  handlers_->StopKeyChecks();  // logins still being checked end with their connections
  const bool any = loop_->CloseAll();
  // What the connections changed is written, and its answers run (to
  // sessions that are gone: they only count and log now).
  if (writer_ != nullptr) writer_->Drain();
  handlers_->RunWrites();
  // After the connections: their users' watchers on other nodes heard of
  // their going.
  if (peers_ != nullptr) peers_->Stop();
  loop_->StopListening(any);
  // The loops of a process share the store; their owner closes it.
  if (!shared_) {
    handlers_->UseWriter(nullptr);
    writer_ = nullptr;
    ownWriter_.reset();
    store_->Close();
  }
}

uint16_t Server::port() const { return loop_->port(); }
uint16_t Server::metricsPort() const { return loop_->metricsPort(); }
bool Server::stopping() const { return loop_->stopping(); }
size_t Server::connectionCount() const { return loop_->connectionCount(); }
void Server::Step(int timeoutMs) { loop_->Step(timeoutMs); }
void Server::RequestStop() { loop_->RequestStop(); }
std::future<std::string> Server::PostAdmin(const std::string& line) { return loop_->PostAdmin(line); }
void Server::Post(std::function<void()> task) { loop_->Post(std::move(task)); }
int64_t Server::UnixNow() const { return hooks_.unixNow ? hooks_.unixNow() : static_cast<int64_t>(time(nullptr)); }
void Server::Log(const std::string& line) { options_.log(line); }

void Server::Run() {
  RunUntilStop();
  Shutdown();
}

void Server::RunUntilStop() {
  while (!loop_->stopping()) loop_->Step(100);
}

std::string Server::MetricsText() const {
  // The word lists are the process's: rendered once, whatever the loops.
  return (allMetrics_ ? allMetrics_() : metrics_.Render(connectionCount(), onlineCount())) +
         options_.wordFilters->RenderMetrics();
}

void Server::WakeLoop(void* loop) { static_cast<Loop*>(loop)->Wake(); }

}  // namespace server
}  // namespace natter
