// Defences of the login: a throttle of failed logins per key (a source
// address, a user id), and a small thread pool that checks login keys off the
// event loop so that a guessing run never stalls other clients.
#ifndef NATTER_SERVER_HANDLERS_LOGIN_GUARD_H_
#define NATTER_SERVER_HANDLERS_LOGIN_GUARD_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/store/key_hash.h"
#include "server/store/store.h"
#include "wire/frame.h"

namespace natter {
namespace server {

// Failed logins counted per key (a source address, a user id). One pair of
// them serves every loop of a process, so implementations are safe to call
// from several threads.
class FailedLogins {
 public:
  virtual ~FailedLogins() = default;
  virtual const LockPolicy& policy() const = 0;
  // Milliseconds the key stays locked from now; 0 when it is not locked.
  virtual uint64_t LockedFor(const std::string& key, uint64_t now) const = 0;
  // The failures the key counts now (0 once forgotten).
  virtual int Failures(const std::string& key, uint64_t now) const = 0;
  // Counts a failure; returns the lock it now carries (0: none).
  virtual uint64_t Failed(const std::string& key, uint64_t now) = 0;
  virtual void Succeeded(const std::string& key) = 0;
  // Forgets keys whose last failure is older than forgetMs and that are not
  // locked.
  virtual void Expire(uint64_t now) = 0;

  // Key checks under way for the key in this process: a login that arrives
  // meanwhile counts them as failures still to come, so that logins sent at
  // once get no more checks than logins sent one after the other.
  void CheckStarted(const std::string& key);
  void CheckEnded(const std::string& key);
  int ChecksUnderWay(const std::string& key) const;
  // Whether a login for the key must wait for the checks under way: were
  // they all to fail, the key would be locked by then.
  bool MustWait(const std::string& key, uint64_t now) const;

 private:
  mutable std::mutex underWayMutex_;
  std::unordered_map<std::string, int> underWay_;
};

// Failed logins in the server's memory; times are the server clock's. One
// mutex guards the counts: the loops of a process meet one budget.
class LoginThrottle final : public FailedLogins {
 public:
  LoginThrottle(int freeFailures, uint64_t baseMs, uint64_t maxMs, uint64_t forgetMs)
      : policy_{freeFailures, baseMs, maxMs, forgetMs} {}

  const LockPolicy& policy() const override { return policy_; }
  uint64_t LockedFor(const std::string& key, uint64_t now) const override;
  int Failures(const std::string& key, uint64_t now) const override;
  uint64_t Failed(const std::string& key, uint64_t now) override;
  void Succeeded(const std::string& key) override;
  void Expire(uint64_t now) override;
  size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    uint64_t lastFailure = 0;
    uint64_t lockedUntil = 0;
  };
  LockPolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Failed logins kept in a database that several servers share
// (Store::loginFailures), in the database's clock, so that a guesser
// who spreads his guesses over the nodes of a cluster meets one count. Keys
// are put under prefix ("address:", "user:"). A database that cannot be
// reached locks nothing (its logins fail anyway: no key can be checked).
class StoreLoginThrottle final : public FailedLogins {
 public:
  StoreLoginThrottle(SharedLoginFailures* store, std::string prefix, const LockPolicy& policy)
      : store_(store), prefix_(std::move(prefix)), policy_(policy) {}

  const LockPolicy& policy() const override { return policy_; }
  uint64_t LockedFor(const std::string& key, uint64_t now) const override;
  int Failures(const std::string& key, uint64_t now) const override;
  uint64_t Failed(const std::string& key, uint64_t now) override;
  void Succeeded(const std::string& key) override;
  void Expire(uint64_t now) override;

 private:
  SharedLoginFailures* store_;
  std::string prefix_;
  LockPolicy policy_;
};

// The counts behind the server's lock-outs and cool-downs, shared by the
// loops of a process (or, on a shared database, by every server on it).
struct Throttles {
  FailedLogins* byAddress = nullptr;  // failed logins per source address
  FailedLogins* byUser = nullptr;     // per user id, and per user id at an address
  FailedLogins* refusals = nullptr;   // "no" answers per asker and answerer
};

// Owns a set of them.
struct OwnedThrottles {
  std::unique_ptr<FailedLogins> byAddress, byUser, refusals;
  Throttles get() const { return Throttles{byAddress.get(), byUser.get(), refusals.get()}; }
};

// One login waiting for its key to be checked.
struct KeyCheck {
  uint64_t connId = 0;
  std::string address;     // the session's, for the failed-login counts
  MsgHeader header{};      // the login frame's header
  bool relogin = false;
  bool known = false;      // the user exists; else `stored` is the dummy hash
  uint32_t key = 0;
  KeyHash stored;
  bool matched = false;    // filled in by the pool
  std::chrono::steady_clock::time_point submitted;  // set by Submit
};

// Threads that run KeyMatches. Results are collected by the loop with
// TakeResults, which takes all of them, after `wake` (called on a pool
// thread) has told it one is ready; a result that finds others not yet taken
// does not wake it again.
class KeyCheckPool {
 public:
  // beforeCheck, when set, runs on the pool thread before each check (tests
  // hold a check there to show the loop goes on meanwhile).
  KeyCheckPool(int threads, std::function<void()> wake, std::function<void(const KeyCheck&)> beforeCheck = nullptr);
  // Finishes the checks already taken, drops those still waiting, joins.
  ~KeyCheckPool();
  KeyCheckPool(const KeyCheckPool&) = delete;
  KeyCheckPool& operator=(const KeyCheckPool&) = delete;

  void Submit(KeyCheck check);
  std::vector<KeyCheck> TakeResults();
  // Checks submitted and not taken by a thread yet.
  size_t waiting() const;

 private:
  void Work();

  std::function<void()> wake_;
  std::function<void(const KeyCheck&)> beforeCheck_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::deque<KeyCheck> waiting_;
  std::vector<KeyCheck> done_;
  std::vector<std::thread> threads_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_LOGIN_GUARD_H_
