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
  // Whether the counts are a database's (each question a round trip, which
  // the loop leaves to the checking threads) rather than this process's
  // memory.
  virtual bool shared() const { return false; }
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
  // they all to fail, the key would be locked by then. MustWaitWith: the
  // key's failures already read (-1: not read; true while checks are under
  // way, to be safe).
  bool MustWait(const std::string& key, uint64_t now) const;
  bool MustWaitWith(const std::string& key, int failures) const;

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
  bool shared() const override { return true; }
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

// The counts a login is judged by (Handlers::TryLogin), read ahead by a
// checking thread when they are a database's.
struct LoginCounts {
  uint64_t lockedAddress = 0, lockedPair = 0, lockedUser = 0;  // ms locked for
  int failedAddress = 0, failedPair = 0, failedUser = 0;      // failures (-1: not read)
};

// One login waiting for its key to be checked, or for its counts to be read
// (kCounts), or a failed login to be counted (kCountFailure), or the counts'
// periodic forgetting (kExpire); or (kLoad) one request waiting for what it
// reads to be loaded into memory.
struct KeyCheck {
  enum Kind { kKey, kCounts, kCountFailure, kExpire, kLoad };
  Kind kind = kKey;
  uint64_t connId = 0;
  std::string address;     // the session's, for the failed-login counts
  MsgHeader header{};      // the login frame's header
  bool relogin = false;
  bool known = false;      // the user exists; else `stored` is the dummy hash
  uint32_t key = 0;
  KeyHash stored;
  bool matched = false;    // filled in by the pool
  // Shared counts (FailedLogins::shared), made by the pool: kKey: whether
  // the login is accepted as far as the store knows (key matched, user
  // found), the failure counted or the counts cleared, and the lock the
  // user now carries; kCounts: the counts read.
  bool counted = false;
  bool accepted = false;
  uint64_t lock = 0;
  LoginCounts counts;
  std::chrono::steady_clock::time_point submitted;  // set by Submit
  // kLoad: the users whose rows and relations the request reads, and its
  // body (the header is `header`), handled once they are loaded.
  std::vector<int32_t> users;
  std::string body;
};

// What the pool's threads read from the store, so that the loop does not:
// lookUp runs before each key check (it fills in known and stored) and
// runs each kCounts, kCountFailure and kLoad job; checked runs after each
// key check (it loads what an accepted login reads, and counts).
struct KeyCheckReads {
  std::function<void(KeyCheck*)> lookUp;
  std::function<void(KeyCheck*)> checked;
};

// Threads that run KeyMatches, and the store reads around it (reads).
// Results are collected by the loop with TakeResults, which takes all of
// them, after `wake` (called on a pool thread) has told it one is ready; a
// result that finds others not yet taken does not wake it again.
class KeyCheckPool {
 public:
  // beforeCheck, when set, runs on the pool thread before each key check
  // (tests hold a check there to show the loop goes on meanwhile).
  KeyCheckPool(int threads, std::function<void()> wake, std::function<void(const KeyCheck&)> beforeCheck = nullptr,
               KeyCheckReads reads = KeyCheckReads());
  // Finishes the checks already taken, drops those still waiting, joins.
  ~KeyCheckPool();
  KeyCheckPool(const KeyCheckPool&) = delete;
  KeyCheckPool& operator=(const KeyCheckPool&) = delete;

  void Submit(KeyCheck check);
  std::vector<KeyCheck> TakeResults();
  // Checks submitted and not taken by a thread yet.
  size_t waiting() const;
  // Waits until every kLoad job submitted has been done (its result may
  // still wait for TakeResults).
  void WaitLoads();

 private:
  void Work();

  std::function<void()> wake_;
  std::function<void(const KeyCheck&)> beforeCheck_;
  KeyCheckReads reads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::condition_variable loadsDone_;
  std::deque<KeyCheck> waiting_;
  std::vector<KeyCheck> done_;
  size_t loadsUnderWay_ = 0;  // kLoad jobs submitted and not done
  std::vector<std::thread> threads_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_LOGIN_GUARD_H_
