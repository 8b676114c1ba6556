// Chooses the storage engine from the --db location: a postgresql:// or
// postgres:// URL selects PostgreSQL, anything else is a SQLite file path.
#ifndef NATTER_SERVER_STORE_STORE_FACTORY_H_
#define NATTER_SERVER_STORE_STORE_FACTORY_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/store/store.h"
#include "server/store/store_view.h"

namespace natter {
namespace server {

bool IsPostgresLocation(const std::string& location);

// The engine for location, not opened yet. fullSync applies to SQLite; a
// PostgreSQL server's durability is its own setting (synchronous_commit).
std::unique_ptr<Store> MakeEngine(const std::string& location, bool fullSync);
// What a server stores through: the engine for location behind a StoreView
// holding at most maxUsers users and maxGroups groups in memory (on
// PostgreSQL with a second connection for reads, StoreView::UseReader).
std::unique_ptr<StoreView> MakeStore(const std::string& location, bool fullSync,
                                     size_t maxUsers = StoreView::kDefaultMaxUsers,
                                     size_t maxGroups = StoreView::kDefaultMaxGroups);

// The location as it may be logged: a password in a URL (user:PASSWORD@ or
// a password= parameter) is replaced by "***". Paths come back unchanged.
std::string MaskedLocation(const std::string& location);

// Overwrites, in place, the password characters of a URL held in a C string
// (an argv entry, so that process listings do not show it).
void ScrubPassword(char* location);

// Secrets inside a connection string, given as [begin, end) spans: replaced
// by "***" in a copy for the log, or overwritten with '*' in place (the
// process's own argument, so that ps does not show them).
std::string MaskSpans(const std::string& text, const std::vector<std::pair<size_t, size_t>>& spans);
void ScrubSpans(char* text, const std::vector<std::pair<size_t, size_t>>& spans);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_STORE_FACTORY_H_
