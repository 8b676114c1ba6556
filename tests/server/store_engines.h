// The storage engines the store tests run against: whether each can run here
// (false with the reason: a PostgreSQL that cannot be started fails its
// tests, never skips them), how to make a store, and where a new database
// lives (a file in a test's temporary directory, or a new database in the
// test cluster).
#ifndef NATTER_TESTS_SERVER_STORE_ENGINES_H_
#define NATTER_TESTS_SERVER_STORE_ENGINES_H_

#include <memory>
#include <ostream>
#include <string>

#include "pg_cluster.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server/store/store.h"

namespace natter {
namespace server_test {

struct Engine {
  const char* name;
  bool (*ready)(std::string* why);
  std::unique_ptr<server::Store> (*make)();
  std::string (*location)(const std::string& dir);
};

inline void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

inline bool SqliteReady(std::string*) { return true; }
inline std::unique_ptr<server::Store> MakeSqlite() { return std::unique_ptr<server::Store>(new server::SqliteStore()); }
inline std::string SqliteLocation(const std::string& dir) { return dir + "/store.db"; }

inline bool PgReady(std::string* why) { return PgCluster::Shared().Ready(why); }
inline std::unique_ptr<server::Store> MakePg() { return std::unique_ptr<server::Store>(new server::PgStore()); }
inline std::string PgLocation(const std::string&) { return PgCluster::Shared().NewDatabase(); }

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_STORE_ENGINES_H_
