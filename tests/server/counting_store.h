// A Store that forwards every call to a real engine and counts them: reads
// and writes apart. It can also refuse writes without passing them on, as an
// engine does whose database has gone away, to see what a refused write
// leaves behind in the layers above; and hold every write until released, as
// a disk or a database that stalls does, to see who waits for it.
#ifndef NATTER_TESTS_SERVER_COUNTING_STORE_H_
#define NATTER_TESTS_SERVER_COUNTING_STORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/store.h"

namespace natter {
namespace server_test {

// StoreCounts is state shared between a test and a CountingStore: counters, a flag that refuses
// writes, and a gate that can block writes. CountingStore owns an engine Store and forwards each
// data call to it. Before forwarding, it bumps the read or write counter in the shared
// StoreCounts, and a write must also get through the gate and the refusal check. Login-failure
// calls go through a CountingFailures wrapper, made on first use, which bumps failureCounts. A
// stall test calls HoldWrites, starts a writer, waits in WaitWriteHeld, checks what else blocked,
// then calls ReleaseWrites.
struct StoreCounts {
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> failureCounts{0};  // questions and counts of failed logins (SharedLoginFailures)
  // Write reads this only after passing the hold gate. A test can set it while a write is held,
  // and the refusal still applies to that write once it is released.
  std::atomic<bool> refuseWrites{false};
  // Only the three counters are cleared. refuseWrites, hold and heldWrites keep their values, so a
  // test that set them must undo them itself.
  void Reset() {
    reads = 0;
    writes = 0;
    failureCounts = 0;
  }

  // From now on every write waits in the store until ReleaseWrites.
  void HoldWrites() {
    std::lock_guard<std::mutex> lock(holdMu);
    hold = true;
  }
  void ReleaseWrites() {
    std::lock_guard<std::mutex> lock(holdMu);
    hold = false;
    // notify_all wakes every write blocked in PassHold at once, and any WaitWriteHeld caller. Each
    // rechecks its own predicate, so a waiter with nothing to do goes back to sleep.
    holdChanged.notify_all();
  }
  // Waits (10 s at most) until a write is held.
  bool WaitWriteHeld() {
    std::unique_lock<std::mutex> lock(holdMu);
    // The predicate is tested before any sleep, so this returns true at once if a write is already
    // held. It returns false only if no write arrived within 10 seconds.
    return holdChanged.wait_for(lock, std::chrono::seconds(10), [this] { return heldWrites > 0; });
  }
  // Called by a write: waits while writes are held.
  void PassHold() {
    std::unique_lock<std::mutex> lock(holdMu);
    // An unheld write returns without touching heldWrites or notifying, so it never wakes
    // WaitWriteHeld.
    if (!hold) return;
    ++heldWrites;
    // The notify must happen before the wait below, which releases holdMu; a WaitWriteHeld caller
    // can then see heldWrites above zero.
    holdChanged.notify_all();
    // The wait gives up holdMu while blocked, so ReleaseWrites can take it. The predicate also
    // absorbs spurious wakeups.
    holdChanged.wait(lock, [this] { return !hold; });
    // Each write decrements its own increment, so for example two held writers give 2, and the
    // count is back to 0 after both pass.
    --heldWrites;
  }

  // holdMu guards hold and heldWrites, which are plain fields and must only be read or changed
  // under it.
  std::mutex holdMu;
  std::condition_variable holdChanged;
  bool hold = false;
  int heldWrites = 0;  // writes waiting in the store now
};

// Open, Close, LastError and created pass straight through. They touch no counter and never wait,
// so the counts reflect only data calls.
class CountingStore final : public server::Store {
 public:
  // counts: owned by the caller, outliving the store.
  CountingStore(std::unique_ptr<server::Store> engine, StoreCounts* counts)
      : engine_(std::move(engine)), counts_(counts) {}

  bool Open(const std::string& location, bool seed, std::string* error) override {
    return engine_->Open(location, seed, error);
  }
  void Close() override { engine_->Close(); }
  const std::string& LastError() const override { return engine_->LastError(); }
  bool created() const override { return engine_->created(); }
  bool AddLoadUsers(int count, std::string* error = nullptr) override {
    // Write() runs first and && short-circuits. A refused write is still counted and may have
    // waited, but the engine never sees it, the call returns false and error is left untouched.
    return Write() && engine_->AddLoadUsers(count, error);
  }

  bool AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error = nullptr) override {
    return Write() && engine_->AddUser(id, name, key, error);
  }
  // The comma operator calls Read() for its side effect and returns the engine's result. Reads are
  // only counted: they never block and are never refused.
  bool FindUser(int32_t id, server::UserRow* out) override { return Read(), engine_->FindUser(id, out); }
  bool FindUserByName(const std::string& name, server::UserRow* out) override {
    return Read(), engine_->FindUserByName(name, out);
  }
  bool CheckKey(int32_t id, uint32_t key) override { return Read(), engine_->CheckKey(id, key); }
  bool FindKeyHash(int32_t id, server::KeyHash* out) override { return Read(), engine_->FindKeyHash(id, out); }
  bool SetProfile(int32_t id, const std::string& profile) override {
    return Write() && engine_->SetProfile(id, profile);
  }
  bool SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) override {
    return Write() && engine_->SetStatus(id, status, detail, text);
  }

  int RelationKind(int32_t owner, int32_t other) override { return Read(), engine_->RelationKind(owner, other); }
  bool SetRelation(int32_t owner, int32_t other, int kind) override {
    return Write() && engine_->SetRelation(owner, other, kind);
  }
  int CountRelations(int32_t owner) override { return Read(), engine_->CountRelations(owner); }
  // A read returning a vector is counted once per call, however many rows come back.
  std::vector<server::RelationRow> Relations(int32_t owner) override { return Read(), engine_->Relations(owner); }
  std::vector<server::Watcher> Watchers(int32_t other) override { return Read(), engine_->Watchers(other); }

  bool CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                   std::string* error = nullptr) override {
    return Write() && engine_->CreateGroup(id, owner, name, text, error);
  }
  bool FindGroup(int32_t id, server::GroupRow* out) override { return Read(), engine_->FindGroup(id, out); }
  std::vector<server::GroupRow> GroupsOf(int32_t user) override { return Read(), engine_->GroupsOf(user); }
  std::vector<server::UserRow> Members(int32_t groupId) override { return Read(), engine_->Members(groupId); }
  std::vector<int32_t> MemberIds(int32_t groupId) override { return Read(), engine_->MemberIds(groupId); }
  bool IsMember(int32_t groupId, int32_t user) override { return Read(), engine_->IsMember(groupId, user); }
  int CountMembers(int32_t groupId) override { return Read(), engine_->CountMembers(groupId); }
  int CountGroupsOf(int32_t user) override { return Read(), engine_->CountGroupsOf(user); }
  // A refused AddMember leaves membership unchanged in the engine while the caller sees false.
  bool AddMember(int32_t groupId, int32_t user) override { return Write() && engine_->AddMember(groupId, user); }

  bool StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) override {
    return Write() && engine_->StoreText(recipient, sender, groupId, text, limit);
  }
  std::vector<server::StoredText> KeptTexts(int32_t recipient) override {
    return Read(), engine_->KeptTexts(recipient);
  }
  bool DeleteTexts(int32_t recipient, int64_t upToSeq) override {
    return Write() && engine_->DeleteTexts(recipient, upToSeq);
  }
  // DeleteText and DeleteTexts each count as one write, however many rows they remove.
  bool DeleteText(int32_t recipient, int64_t seq) override { return Write() && engine_->DeleteText(recipient, seq); }
  int CountTexts(int32_t recipient) override { return Read(), engine_->CountTexts(recipient); }

  bool AddInvitation(const server::Invitation& invitation) override {
    return Write() && engine_->AddInvitation(invitation);
  }
  bool TakeInvitation(const server::Invitation& invitation) override {
    return Write() && engine_->TakeInvitation(invitation);
  }
  std::vector<server::Invitation> InvitationsFor(int32_t invitee) override {
    return Read(), engine_->InvitationsFor(invitee);
  }

  bool SetSanction(const server::Sanction& sanction) override {
    return Write() && engine_->SetSanction(sanction);
  }
  bool ClearSanction(int kind, int32_t user) override { return Write() && engine_->ClearSanction(kind, user); }
  bool FindSanction(int kind, int32_t user, server::Sanction* out) override {
    return Read(), engine_->FindSanction(kind, user, out);
  }
  std::vector<server::Sanction> Sanctions(int kind) override { return Read(), engine_->Sanctions(kind); }
  std::vector<server::Sanction> SanctionsOf(int32_t user) override { return Read(), engine_->SanctionsOf(user); }

  // The administration's.
  bool AddUsers(const std::vector<server::ImportedUser>& users, std::string* error) override {
    return Write() && engine_->AddUsers(users, error);
  }
  bool RenameUser(int32_t id, const std::string& name, std::string* error) override {
    return Write() && engine_->RenameUser(id, name, error);
  }
  bool SetKeyHash(int32_t id, const server::KeyHash& hash) override { return Write() && engine_->SetKeyHash(id, hash); }
  std::vector<server::UserRow> ListUsers(const std::string& prefix, int32_t after, int limit) override {
    return Read(), engine_->ListUsers(prefix, after, limit);
  }
  bool EraseUser(int32_t id) override { return Write() && engine_->EraseUser(id); }
  bool UpdateGroup(const server::GroupRow& row, std::string* error) override {
    return Write() && engine_->UpdateGroup(row, error);
  }
  bool DeleteGroup(int32_t id) override { return Write() && engine_->DeleteGroup(id); }
  bool RemoveMember(int32_t groupId, int32_t user) override { return Write() && engine_->RemoveMember(groupId, user); }
  std::vector<server::GroupRow> ListGroups(int32_t after, int limit) override {
    return Read(), engine_->ListGroups(after, limit);
  }
  bool ClearRelation(int32_t owner, int32_t other) override { return Write() && engine_->ClearRelation(owner, other); }
  std::vector<server::Invitation> InvitationsOf(int32_t user) override { return Read(), engine_->InvitationsOf(user); }
  bool AddAudit(const server::AuditRow& row) override { return Write() && engine_->AddAudit(row); }
  std::vector<server::AuditRow> Audit(int64_t before, int limit) override {
    return Read(), engine_->Audit(before, limit);
  }
  // Backup is counted as a read, so it neither waits at the hold gate nor fails when writes are
  // refused.
  bool Backup(const std::string& path, std::string* error) override { return Read(), engine_->Backup(path, error); }

  // The engine's shared failed-login counts (PostgreSQL's), each call counted.
  server::SharedLoginFailures* loginFailures() override {
    // With no engine counts this returns null and builds no wrapper, so failureCounts stays 0 for
    // such engines.
    if (engine_->loginFailures() == nullptr) return nullptr;
    // The wrapper is built once and reused. It keeps the engine pointer obtained on this line of
    // the first call, and later calls return that same wrapper.
    if (!failures_) failures_.reset(new CountingFailures(engine_->loginFailures(), counts_));
    return failures_.get();
  }

 private:
  // Each method bumps failureCounts before forwarding. None passes the hold gate or checks
  // refuseWrites, so these calls go on while writes are held.
  class CountingFailures final : public server::SharedLoginFailures {
   public:
    CountingFailures(server::SharedLoginFailures* engine, StoreCounts* counts) : engine_(engine), counts_(counts) {}
    uint64_t CountLoginFailure(const std::string& key, const server::LockPolicy& policy) override {
      return ++counts_->failureCounts, engine_->CountLoginFailure(key, policy);
    }
    uint64_t LoginLockedFor(const std::string& key) override {
      return ++counts_->failureCounts, engine_->LoginLockedFor(key);
    }
    int LoginFailureCount(const std::string& key, uint64_t forgetMs) override {
      return ++counts_->failureCounts, engine_->LoginFailureCount(key, forgetMs);
    }
    void ClearLoginFailures(const std::string& key) override {
      ++counts_->failureCounts;
      engine_->ClearLoginFailures(key);
    }
    void ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) override {
      ++counts_->failureCounts;
      engine_->ForgetLoginFailures(prefix, forgetMs);
    }

   private:
    // Not owned; it comes from the engine and must stay valid while the wrapper is used.
    server::SharedLoginFailures* engine_;
    StoreCounts* counts_;
  };

  void Read() { ++counts_->reads; }
  // Order matters: the count rises before any blocking. For example, after HoldWrites a SetProfile
  // call raises writes from 0 to 1 and then blocks; if the test then sets refuseWrites and
  // releases, the call returns false without reaching the engine.
  bool Write() {
    ++counts_->writes;
    counts_->PassHold();
    return !counts_->refuseWrites.load();
  }

  // engine_ is declared before failures_, so it is destroyed after it and outlives the wrapper
  // that points into it.
  std::unique_ptr<server::Store> engine_;
  std::unique_ptr<CountingFailures> failures_;
  // Not owned; the caller's StoreCounts must outlive this store and any wrapper it handed out.
  StoreCounts* counts_;
};

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_COUNTING_STORE_H_
