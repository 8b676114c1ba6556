// Seams for tests and benchmarks, kept apart from ServerOptions (what an
// operator sets): a real server runs with none of them. Handed to Server,
// ServerGroup and MakeServerStore beside the options, as the plug-in takes
// its clock and test hooks beside its configuration.
#ifndef NATTER_SERVER_TEST_HOOKS_H_
#define NATTER_SERVER_TEST_HOOKS_H_

#include <functional>
#include <memory>

namespace natter {
namespace server {

class Store;
struct KeyCheck;

struct TestHooks {
  // Each loop of a ServerGroup listens on a port of its own instead of
  // sharing one (ServerGroup::ports), so that a client chooses its loop.
  bool loopPortsApart = false;
  // The engine behind the view, instead of the one options.dbPath names.
  std::function<std::unique_ptr<Store>()> makeEngine;
  // With makeEngine: the second connection reads go through beside the
  // writer's batches (StoreView::UseReader); null: none.
  std::function<std::unique_ptr<Store>()> makeReader;
  // Runs on the checking thread before each key check.
  std::function<void(const KeyCheck&)> keyCheckHook;
  // Runs on the store's writer thread before each batch of writes.
  std::function<void()> beforeStoreBatch;
  // The wall clock in Unix seconds (bans, mutes, expiring keys, the audit
  // table); null: the system's.
  std::function<int64_t()> unixNow;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_TEST_HOOKS_H_
