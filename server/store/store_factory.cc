#include "server/store/store_factory.h"

#include <string.h>

#include <utility>
#include <vector>

#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"

namespace natter {
namespace server {

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The [begin, end) spans of a URL that hold a password.
std::vector<std::pair<size_t, size_t>> PasswordSpans(const std::string& url) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (!IsPostgresLocation(url)) return spans;
  const size_t authority = url.find("://") + 3;
  size_t authorityEnd = url.find_first_of("/?", authority);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // user:password@host — the last '@' ends the user part (a password may hold '@' only percent-encoded,
  // but be safe with a raw one too).
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at >= authority) {
    const size_t colon = url.find(':', authority);
    if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at);
  }
  const size_t query = url.find('?', authority);
  if (query != std::string::npos) {
    size_t p = query + 1;
    while (p < url.size()) {
      size_t end = url.find('&', p);
      if (end == std::string::npos) end = url.size();
      if (url.compare(p, 9, "password=") == 0 && p + 9 <= end) spans.emplace_back(p + 9, end);
      p = end + 1;
    }
  }
  return spans;
}

}  // namespace

bool IsPostgresLocation(const std::string& location) {
  return StartsWith(location, "postgresql://") || StartsWith(location, "postgres://");
}

std::unique_ptr<Store> MakeEngine(const std::string& location, bool fullSync) {
  if (IsPostgresLocation(location)) return std::unique_ptr<Store>(new PgStore());
  return std::unique_ptr<Store>(new SqliteStore(fullSync));
}

std::unique_ptr<StoreView> MakeStore(const std::string& location, bool fullSync, size_t maxUsers, size_t maxGroups) {
  std::unique_ptr<StoreView> view(new StoreView(MakeEngine(location, fullSync), maxUsers, maxGroups));
  // On PostgreSQL a second connection serves the reads made beside the
  // writer's batches, which hold the first one until their commit. (A SQLite
  // database is one file this process alone writes, each batch a local
  // transaction that ends without a round trip.)
  if (IsPostgresLocation(location)) view->UseReader(MakeEngine(location, fullSync));
  return view;
}

std::string MaskSpans(const std::string& text, const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string masked = text;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) masked.replace(it->first, it->second - it->first, "***");
  return masked;
}

void ScrubSpans(char* text, const std::vector<std::pair<size_t, size_t>>& spans) {
  for (const auto& span : spans) {
    for (size_t i = span.first; i < span.second; ++i) text[i] = '*';
  }
}

std::string MaskedLocation(const std::string& location) { return MaskSpans(location, PasswordSpans(location)); }

void ScrubPassword(char* location) { ScrubSpans(location, PasswordSpans(location)); }

}  // namespace server
}  // namespace natter
