// What the settings make before a loop runs: the store a server (or the loops
// of one) stores through, and the default log.
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "server/server.h"
#include "server/store/store_factory.h"

namespace natter {
namespace server {

std::unique_ptr<StoreView> MakeServerStore(const ServerOptions& o, const TestHooks& hooks) {
  // A PostgreSQL database without a bus may be shared with servers whose
  // changes this one would never hear of: nothing is held in memory then.
  const bool unannounced = IsPostgresLocation(o.dbPath) && o.natsUrl.empty();
  const size_t users = unannounced ? 0 : o.viewUsers;
  const size_t groups = unannounced ? 0 : o.viewGroups;
  if (hooks.makeEngine) {
    std::unique_ptr<StoreView> view(new StoreView(hooks.makeEngine(), users, groups));
    if (hooks.makeReader) view->UseReader(hooks.makeReader());
    return view;
  }
  return MakeStore(o.dbPath, o.fullSync, users, groups);
}

namespace {

// The soft descriptor limit (what the process may open now).
long DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

// The kernel caps every listen backlog at net.core.somaxconn: asking for it
// gives the longest queue there is (4096 when it cannot be read).
int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(in >> value) || value <= 0) return 4096;
  return static_cast<int>(std::min<long>(value, 1 << 30));
}

}  // namespace

int ReservedDescriptors(int loops) { return 48 + 8 * std::max(1, loops); }

void ResolveBudgets(ServerOptions* o) {
  const int loops = std::max(1, o->loops);
  if (o->maxConnections <= 0) {
    o->maxConnections = static_cast<int>(std::max<long>(loops, DescriptorLimit() - ReservedDescriptors(loops)));
  }
  if (o->maxPreLogin <= 0) o->maxPreLogin = o->maxConnections;
  if (o->maxPreLoginPerAddress <= 0) o->maxPreLoginPerAddress = std::max(64, o->maxPreLogin / 64);
  if (o->listenBacklog <= 0) o->listenBacklog = SystemBacklog();
  if (o->keyCheckThreads <= 0) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o->keyCheckThreads = std::max(1, cores / loops);
  }
}

std::string DescriptorWarning(const ServerOptions& o) {
  const long limit = DescriptorLimit();
  const long wanted = static_cast<long>(o.maxConnections) + ReservedDescriptors(o.loops);
  if (limit >= wanted) return std::string();
  return "warning: the descriptor limit (" + std::to_string(limit) + ") is below the budgets: " +
         std::to_string(o.maxConnections) + " connections want " + std::to_string(wanted) +
         " descriptors; at the limit the oldest connections not logged in are closed to make room "
         "(raise it with ulimit -n or LimitNOFILE=, or lower --max-connections)";
}

void LogToStderr(const std::string& line) {
  char stamp[32];
  const time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s %s\n", stamp, line.c_str());
  fflush(stderr);
}

}  // namespace server
}  // namespace natter
