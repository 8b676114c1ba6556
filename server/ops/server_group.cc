#include "server/ops/server_group.h"

#include <utility>

#include "server/handlers/login_guard.h"
#include "server/store/store_factory.h"

namespace natter {
namespace server {

namespace {

// A budget split among loops, each loop's share rounded up.
int Share(int budget, int loops) { return (budget + loops - 1) / loops; }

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
  const int n = options_.loops;
  if (n == 1) {
    loops_.emplace_back(new Server(options_, clock_, hooks_));
    std::string why;
    if (!loops_[0]->Start(&why)) return fail(why);
    ports_.push_back(loops_[0]->port());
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
      o.adminIn = -1;
      o.adminOut = -1;
      // The first loop has bound the port (a free one, when 0 was asked).
      o.port = hooks_.loopPortsApart ? 0 : ports_[0];
    }
    LoopShare share;
    share.index = i;
    share.store = store_.get();
    share.throttles = throttles_.get();
    share.router.reset(new HubRouter(hub_.get(), i));
    share.reusePort = !hooks_.loopPortsApart;
    if (i == 0) {
      share.metrics = [this] { return Totals().Render(); };
    }
    loops_.emplace_back(new Server(o, clock_, std::move(share), hooks_));
    if (!loops_.back()->Start(&why)) return fail(LoopName(i) + ": " + why);
    ports_.push_back(loops_.back()->port());
  }
  return true;
}

void ServerGroup::RunLoop(size_t index) {
  loops_[index]->Run();
  // A loop that stops (the admin command quit) stops them all.
  RequestStop();
}

void ServerGroup::Run() {
  for (size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back([this, i] { RunLoop(i); });
  if (!loops_.empty()) RunLoop(0);
  Stop();
}

void ServerGroup::RunInBackground() {
  for (size_t i = 0; i < loops_.size(); ++i) threads_.emplace_back([this, i] { RunLoop(i); });
}

void ServerGroup::RequestStop() {
  for (auto& loop : loops_) loop->RequestStop();
}

void ServerGroup::Stop() {
  RequestStop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (auto& loop : loops_) loop->Shutdown();
  loops_.clear();
  ports_.clear();
  CloseStore();
}

void ServerGroup::CloseStore() {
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
