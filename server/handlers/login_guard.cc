/*
 * Counts failed logins per key and checks login keys on threads off the event loop. LoginThrottle
 * keeps, under one mutex, a map from key to failure count, time of last failure and end of lock.
 * StoreLoginThrottle passes each call to a shared store with the key under its prefix, and ignores
 * the caller's now. FailedLogins adds a per-key count of checks under way, which MustWait adds to
 * the failures already counted. KeyCheckPool's threads take jobs from a queue, run the store reads
 * and the key comparison, and collect results in done_, which the loop drains with TakeResults
 * after wake.
 */
#include "server/handlers/login_guard.h"

#include <algorithm>

namespace natter {
namespace server {

uint64_t LoginThrottle::LockedFor(const std::string& key, uint64_t now) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  // A lock that has ended reads as 0, and this test also keeps the subtraction from wrapping:
  // lockedUntil 5000 and now 3000 give 2000.
  if (it == entries_.end() || it->second.lockedUntil <= now) return 0;
  return it->second.lockedUntil - now;
}

int LoginThrottle::Failures(const std::string& key, uint64_t now) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  const Entry& e = it->second;
  // This is the same test Expire uses. lastFailure <= now keeps now - lastFailure from wrapping
  // when another thread counted a failure at a later time. With forgetMs 60000, lastFailure 10000
  // and now 70000, the count reads as 0 even though the entry is still kept.
  const bool stale = e.lockedUntil <= now && e.lastFailure <= now && now - e.lastFailure >= policy_.forgetMs;
  return stale ? 0 : e.failures;
}

uint64_t LoginThrottle::Failed(const std::string& key, uint64_t now) {
  std::lock_guard<std::mutex> guard(mutex_);
  // operator[] creates a zeroed Entry for a new key, so the reset below leaves its count at 0.
  Entry& e = entries_[key];
  // A count without a failure for forgetMs, and not locked, starts again.
  if (e.lockedUntil <= now && e.lastFailure <= now && now - e.lastFailure >= policy_.forgetMs) e.failures = 0;
  ++e.failures;
  e.lastFailure = now;
  // A result of 0 leaves lockedUntil at its earlier value. Otherwise the new lock replaces the old
  // one, timed from this failure.
  const uint64_t lock = policy_.LockAfter(e.failures);
  if (lock == 0) return 0;
  e.lockedUntil = now + lock;
  return lock;
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Erasing the entry drops both the count and any lock still running for the key.
  entries_.erase(key);
}

size_t LoginThrottle::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

void LoginThrottle::Expire(uint64_t now) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // Another loop may have counted a failure at a moment later than now.
    const bool stale = e.lockedUntil <= now && e.lastFailure <= now && now - e.lastFailure >= policy_.forgetMs;
    // erase returns the following element, so the loop moves on whether or not it erased.
    it = stale ? entries_.erase(it) : std::next(it);
  }
}

// The store's clock is used, so now is not read.
uint64_t StoreLoginThrottle::LockedFor(const std::string& key, uint64_t) const {
  return store_->LoginLockedFor(prefix_ + key);
}

int StoreLoginThrottle::Failures(const std::string& key, uint64_t) const {
  return store_->LoginFailureCount(prefix_ + key, policy_.forgetMs);
}

uint64_t StoreLoginThrottle::Failed(const std::string& key, uint64_t) {
  return store_->CountLoginFailure(prefix_ + key, policy_);
}

void StoreLoginThrottle::Succeeded(const std::string& key) { store_->ClearLoginFailures(prefix_ + key); }

// Only keys under this prefix are forgotten, so throttles that share a store each clean their own
// keys.
void StoreLoginThrottle::Expire(uint64_t) { store_->ForgetLoginFailures(prefix_, policy_.forgetMs); }

void FailedLogins::CheckStarted(const std::string& key) {
  std::lock_guard<std::mutex> guard(underWayMutex_);
  ++underWay_[key];
}

void FailedLogins::CheckEnded(const std::string& key) {
  std::lock_guard<std::mutex> guard(underWayMutex_);
  auto it = underWay_.find(key);
  // A key is removed when its count reaches 0, so the map holds only keys with checks under way. A
  // CheckEnded for an absent key does nothing.
  if (it != underWay_.end() && --it->second <= 0) underWay_.erase(it);
}

int FailedLogins::ChecksUnderWay(const std::string& key) const {
  std::lock_guard<std::mutex> guard(underWayMutex_);
  auto it = underWay_.find(key);
  return it == underWay_.end() ? 0 : it->second;
}

bool FailedLogins::MustWait(const std::string& key, uint64_t now) const {
  const int underWay = ChecksUnderWay(key);
  if (underWay == 0) return false;
  // Each check under way counts as a failure still to come. With 2 failures and 3 checks under
  // way, this asks LockAfter(5).
  return policy().LockAfter(Failures(key, now) + underWay) > 0;
}

bool FailedLogins::MustWaitWith(const std::string& key, int failures) const {
  const int underWay = ChecksUnderWay(key);
  if (underWay == 0) return false;
  // Not read (no check was under way then): wait for the next look.
  if (failures < 0) return true;
  return policy().LockAfter(failures + underWay) > 0;
}

KeyCheckPool::KeyCheckPool(int threads, std::function<void()> wake, std::function<void(const KeyCheck&)> beforeCheck,
                           KeyCheckReads reads)
    : wake_(std::move(wake)), beforeCheck_(std::move(beforeCheck)), reads_(std::move(reads)) {
  // At least one thread is started even when threads <= 0, so submitted jobs are always taken.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Work(); });
}

KeyCheckPool::~KeyCheckPool() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    // Jobs not yet taken are dropped. Threads already checking finish their job and see stopping_
    // at their next wait.
    waiting_.clear();
  }
  ready_.notify_all();
  // WaitLoads also accepts stopping_, because dropped kLoad jobs never bring loadsUnderWay_ back
  // to 0.
  loadsDone_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void KeyCheckPool::Submit(KeyCheck check) {
  check.submitted = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The count is raised under the same lock as the push, so WaitLoads never sees 0 while a load
    // is still queued.
    if (check.kind == KeyCheck::kLoad) ++loadsUnderWay_;
    waiting_.push_back(std::move(check));
  }
  ready_.notify_one();
}

void KeyCheckPool::WaitLoads() {
  std::unique_lock<std::mutex> lock(mutex_);
  loadsDone_.wait(lock, [this] { return loadsUnderWay_ == 0 || stopping_; });
}

size_t KeyCheckPool::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

std::vector<KeyCheck> KeyCheckPool::TakeResults() {
  std::vector<KeyCheck> results;
  std::lock_guard<std::mutex> guard(mutex_);
  // The swap leaves done_ empty, so the next result finds it empty and wakes the loop again.
  results.swap(done_);
  return results;
}

void KeyCheckPool::Work() {
  for (;;) {
    KeyCheck check;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      check = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // lookUp runs for every kind. Every kind but kKey is done by lookUp alone.
    if (reads_.lookUp) reads_.lookUp(&check);
    if (check.kind == KeyCheck::kKey) {
      if (beforeCheck_) beforeCheck_(check);
      // The dummy hash of an unknown user is checked all the same, so that an
      // unknown id costs what a wrong key costs.
      const bool matched = KeyMatches(check.key, check.stored);
      // An unknown user never matches, even if the key matches the dummy hash.
      check.matched = check.known && matched;
      if (reads_.checked) reads_.checked(&check);
    }
    // The loop takes every result at once: only the first of a batch wakes
    // it (a storm's checks end thousands a second, and a wake-up is a write
    // and a turn of the loop).
    bool first;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The last kLoad to finish releases WaitLoads.
      if (check.kind == KeyCheck::kLoad && --loadsUnderWay_ == 0) loadsDone_.notify_all();
      first = done_.empty();
      done_.push_back(std::move(check));
    }
    if (first) wake_();
  }
}

}  // namespace server
}  // namespace natter
