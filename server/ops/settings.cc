// What the settings make before a loop runs: the store a server (or the loops
// of one) stores through, and the default log.
#include <stdio.h>
#include <time.h>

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
  if (hooks.makeEngine) return std::unique_ptr<StoreView>(new StoreView(hooks.makeEngine(), users, groups));
  return MakeStore(o.dbPath, o.fullSync, users, groups);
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
