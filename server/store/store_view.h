// StoreView: a Store in front of an engine (SqliteStore, PgStore) that keeps
// in memory what the hot paths read, so that a text to an online user or to
// a group reads nothing from the database.
//
// Held in memory:
//   users     the row, found by id or by name; and, once asked for, the
//             user's relations both ways: the kind he gave each other user
//             and the kind each other user gave him (RelationKind,
//             CountRelations, Watchers and Relations come from these);
//   groups    the row and the member ids (FindGroup, IsMember, CountMembers,
//             MemberIds, Members);
//   sanctions every ban, mute and key end, whole: loaded at Open, changed
//             by the view's own writes, read again for a user by Forget
//             (FindSanction, MutedUntil: a login and a text read nothing
//             from the database for them). Ends are not cleared by time:
//             the caller compares them with its clock.
// Everything else (keys, kept texts, invitations, groups of a user, failed
// logins, the lists of sanctions) goes to the engine every time.
//
// Loading and coherence: an entry is read from the engine on first use.
// Every write that passes through the view goes to the engine first and
// changes memory only when the engine took it, so a failed write leaves
// memory as it was. Changes made by somebody else (another node of a
// cluster on the same database) reach memory only through Forget and
// ForgetAll: the server calls them when it hears of such a change.
//
// Bounds: at most maxUsers users and maxGroups groups (0: none; every read
// of them, and of bans and key ends, goes to the engine, for a database
// others change unannounced). A new entry beyond the
// bound pushes an old one out, chosen by a clock sweep (second chance): every
// read marks its entry as used; the sweep clears marks until it meets an
// entry unmarked since its last pass, and drops that one. A new entry starts
// unmarked: one read that loads it (a scan over many users) does not push
// out entries read again and again.
//
// Threads: any number may call at once. Reads that find their entry share a
// reader lock and touch nothing else. Misses, writes and everything that goes
// to the engine run one at a time under the engine mutex, which is held from
// the engine call to the change in memory: a load can never put back rows
// older than a write that finished before it, and the engine is only ever
// called by one thread at a time.
//
// Reads apart from the writes (UseReader): with a second connection to the
// same database, a miss of a thread other than the one writing a batch
// (BeginBatch) loads the user or group through that connection, and key
// hashes and failed-login counts are read and written there: none of them
// waits behind a batch of writes, which holds the engine until its commit.
// Such a load sees what is committed; it is kept in memory only when no
// write of the open batch touched the entry (else the read goes to the
// engine, after the batch). Every change to memory, and every such load from
// its read to its keeping, takes the load mutex: a write whose change to
// memory comes after a load corrects the entry the load kept, and one before
// it was either committed before the load read or is in the open batch.
#ifndef NATTER_SERVER_STORE_STORE_VIEW_H_
#define NATTER_SERVER_STORE_STORE_VIEW_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/store/store.h"

namespace natter {
namespace server {

class StoreView final : public Store, public SharedLoginFailures {
 public:
  static constexpr size_t kDefaultMaxUsers = 100000;
  static constexpr size_t kDefaultMaxGroups = 20000;

  explicit StoreView(std::unique_ptr<Store> engine, size_t maxUsers = kDefaultMaxUsers,
                     size_t maxGroups = kDefaultMaxGroups);
  ~StoreView() override;
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;

  // A second connection to the engine's database for the reads made outside
  // the writer's batch (see Threads above); opened and closed with the view.
  // Before Open.
  void UseReader(std::unique_ptr<Store> reader);

  // Called, on the writer's thread and outside every lock of the view, after
  // each write that changed a user or a group.
  void SetChangeListener(std::function<void(const StoreChange&)> listener);
  // Group commit (StoreWriter): when the engine batches, BeginBatch takes
  // the engine for the calling thread until EndBatch, and every write made
  // through the view meanwhile goes into one transaction, committed by
  // EndBatch. Others' calls that need the engine wait until then; reads that
  // memory answers do not. False from BeginBatch: the engine does not batch
  // (nothing is taken; each write commits on its own). False from EndBatch:
  // the commit failed, none of the batch was kept, and memory is dropped.
  bool BeginBatch() override;
  bool EndBatch() override;

  // A kind a loop has set and posted to the store's writer, not yet written:
  // memory holds it from now on (every read of relations answers it: a
  // block holds for the very next text), until ExpectedDone, which the loop
  // calls once the write has been answered: written, memory keeps it; not
  // written, the two users' entries are dropped and read again. Several may
  // be under way for one pair: the latest kind counts.
  void Expect(int32_t owner, int32_t other, int kind);
  void ExpectedDone(int32_t owner, int32_t other, bool written);

  // Drops what memory holds of one user or group, or of everything: it was
  // changed elsewhere. The next read loads it again.
  void Forget(const StoreChange& change);
  void ForgetAll();

  // Whether reading the user's row and relations would go to the engine: he
  // is not held with his relations (false too when memory holds no users:
  // then every read goes there anyway, and loading ahead would not help).
  bool MustLoadUser(int32_t id) const;

  // What memory holds now (tests and metrics).
  size_t cachedUsers() const;
  size_t cachedGroups() const;
  Store& engine() { return *engine_; }

  bool Open(const std::string& location, bool seed, std::string* error) override;
  void Close() override;
  const std::string& LastError() const override;
  bool created() const override;
  bool AddLoadUsers(int count, std::string* error = nullptr) override;

  bool AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error = nullptr) override;
  bool FindUser(int32_t id, UserRow* out) override;
  bool FindUserByName(const std::string& name, UserRow* out) override;
  bool CheckKey(int32_t id, uint32_t key) override;
  bool FindKeyHash(int32_t id, KeyHash* out) override;
  bool SetProfile(int32_t id, const std::string& profile) override;
  bool SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) override;

  int RelationKind(int32_t owner, int32_t other) override;
  bool SetRelation(int32_t owner, int32_t other, int kind) override;
  int CountRelations(int32_t owner) override;
  std::vector<RelationRow> Relations(int32_t owner) override;
  std::vector<Watcher> Watchers(int32_t other) override;

  bool CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                   std::string* error = nullptr) override;
  bool FindGroup(int32_t id, GroupRow* out) override;
  std::vector<GroupRow> GroupsOf(int32_t user) override;
  std::vector<UserRow> Members(int32_t groupId) override;
  std::vector<int32_t> MemberIds(int32_t groupId) override;
  bool IsMember(int32_t groupId, int32_t user) override;
  int CountMembers(int32_t groupId) override;
  int CountGroupsOf(int32_t user) override;
  bool AddMember(int32_t groupId, int32_t user) override;

  bool StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) override;
  std::vector<StoredText> KeptTexts(int32_t recipient) override;
  bool DeleteTexts(int32_t recipient, int64_t upToSeq) override;
  bool DeleteText(int32_t recipient, int64_t seq) override;
  int CountTexts(int32_t recipient) override;

  bool AddInvitation(const Invitation& invitation) override;
  bool TakeInvitation(const Invitation& invitation) override;
  std::vector<Invitation> InvitationsFor(int32_t invitee) override;

  // The administration's: writes change memory as the others do, and are
  // announced (a user's rename, erasure or sanction as kUser, a group's
  // change as kGroup, an erasure also as kEverything for the relations and
  // groups of others that named him).
  bool AddUsers(const std::vector<ImportedUser>& users, std::string* error) override;
  bool RenameUser(int32_t id, const std::string& name, std::string* error) override;
  bool SetKeyHash(int32_t id, const KeyHash& hash) override;
  std::vector<UserRow> ListUsers(const std::string& prefix, int32_t after, int limit) override;
  bool EraseUser(int32_t id) override;
  bool SetSanction(const Sanction& sanction) override;
  bool ClearSanction(int kind, int32_t user) override;
  bool FindSanction(int kind, int32_t user, Sanction* out) override;
  std::vector<Sanction> Sanctions(int kind) override;
  bool UpdateGroup(const GroupRow& row, std::string* error) override;
  bool DeleteGroup(int32_t id) override;
  bool RemoveMember(int32_t groupId, int32_t user) override;
  std::vector<GroupRow> ListGroups(int32_t after, int limit) override;
  bool ClearRelation(int32_t owner, int32_t other) override;
  std::vector<Invitation> InvitationsOf(int32_t user) override;
  bool AddAudit(const AuditRow& row) override;
  std::vector<AuditRow> Audit(int64_t before, int limit) override;
  bool Backup(const std::string& path, std::string* error) override;

  // The end of user's mute from memory (every mute is held there): -1 when
  // he has none, 0 for good, else Unix seconds (maybe past: not cleared yet).
  int64_t MutedUntil(int32_t user) const;

  // Its engine's, the calls taking turns with the engine's other callers.
  SharedLoginFailures* loginFailures() override;
  uint64_t CountLoginFailure(const std::string& key, const LockPolicy& policy) override;
  uint64_t LoginLockedFor(const std::string& key) override;
  int LoginFailureCount(const std::string& key, uint64_t forgetMs) override;
  void ClearLoginFailures(const std::string& key) override;
  void ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) override;

 private:
  struct UserEntry {
    UserRow row;
    bool relationsLoaded = false;
    // (other user, kind), ascending by the other's id: the kinds this user
    // gave others, and the kinds others gave him.
    std::vector<std::pair<int32_t, int>> gave;
    std::vector<std::pair<int32_t, int>> given;
    mutable std::atomic<bool> used{false};  // read since the sweep last passed
  };
  struct GroupEntry {
    GroupRow row;
    std::vector<int32_t> members;  // ascending
    mutable std::atomic<bool> used{false};  // read since the sweep last passed
  };
  template <typename Entry>
  struct Table {
    explicit Table(size_t cap);
    Entry& Add(int32_t id);  // a new, empty entry for id
    size_t max;
    std::unordered_map<int32_t, Entry> entries;
    typename std::unordered_map<int32_t, Entry>::iterator hand;  // the clock sweep's position
  };

  // Marks an entry as used; under the reader lock, so by several threads at
  // once (written only when it changes, to keep the line shared).
  static void Touch(std::atomic<bool>& used) {
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }

  // REQUIRES engineMu_ and loadMu_ held (or only loadMu_, when memory holds
  // the entry: LockForLoad). Return the entry, loading it from the engine
  // when memory has none; null when the engine has none either.
  const UserEntry* LoadUser(int32_t id);
  const UserEntry* LoadRelations(int32_t id);
  const GroupEntry* LoadGroup(int32_t id);
  // REQUIRES engineMu_ and cacheMu_ (exclusive) held. Makes room for one
  // more entry, then adds it (replacing none: the caller found none).
  UserEntry& InsertUser(const UserRow& row);
  GroupEntry& InsertGroup(const GroupRow& row);
  void DropUserEntry(int32_t id);
  void DropGroupEntry(int32_t id);
  // REQUIRES engineMu_ held: reads the sanctions (all, or one user's) again;
  // one user's from the engine, or the reader (readerMu_ held then).
  void LoadSanctions();
  void LoadSanctionsOf(Store* from, int32_t user);
  // Whether FindSanction answers from memory (not for a database others
  // change unannounced, whose bans must be read where they are written).
  bool HoldsSanctions() const;
  // REQUIRES engineMu_ held (cacheMu_ not held).
  void DropAll();
  // Lay the kinds expected (Expect) over a user's entry (REQUIRES cacheMu_
  // held), or over an owner's rows read from the engine (takes cacheMu_).
  void ApplyExpected(int32_t id, UserEntry* e) const;
  void ApplyExpected(int32_t owner, std::vector<RelationRow>* rows) const;
  // A read memory does not take part in (a database others change
  // unannounced): through the reader when ReadsApart, else the engine.
  template <typename Read>
  auto Direct(Read read) -> decltype(read(std::declval<Store&>())) {
    if (ReadsApart()) {
      std::lock_guard<std::mutex> reader(readerMu_);
      if (readerOpen_.load()) return read(*reader_);
    }
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    return read(*engine_);
  }
  // Outside every lock.
  void Announce(const std::vector<StoreChange>& changes);
  // Whether this thread's reads go to the reader: it has one, and this
  // thread is not writing a batch.
  bool ReadsApart() const;
  // Load the user (with his relations) or the group into memory through the
  // reader (ReadsApart); true when memory holds it now. Takes loadMu_.
  bool PreloadUser(int32_t id, bool relations);
  bool PreloadGroup(int32_t id);
  // For a miss: loadMu_ held, memory holding the entry when preload (run
  // under it) says so; else engineMu_ (taken into *engine, made with
  // defer_lock) and loadMu_, for the engine to load it.
  std::unique_lock<std::recursive_mutex> LockForLoad(std::unique_lock<std::recursive_mutex>* engine,
                                                     const std::function<bool()>& preload);
  // REQUIRES loadMu_ held: a write of this thread touched the entry (or
  // everything); in an open batch, loads through the reader leave it alone
  // until the commit.
  void Touched(int32_t user);
  void TouchedGroup(int32_t group);
  void TouchedAll();

  std::unique_ptr<Store> engine_;
  // Held for every engine call and every change to memory; taken before
  // cacheMu_. Recursive: a batch (BeginBatch) holds it across the writes it
  // makes through the view.
  mutable std::recursive_mutex engineMu_;
  // Guards users_, names_ and groups_: shared by reads that hit, exclusive
  // for changes (which also hold engineMu_).
  mutable std::shared_mutex cacheMu_;
  Table<UserEntry> users_;
  std::unordered_map<std::string, int32_t> names_;  // of the users in users_
  Table<GroupEntry> groups_;
  // Every sanction in force or not yet cleared, whole, by kind (Sanction::Kind
  // - 1): user -> the row (until 0: for good).
  static constexpr int kSanctionKinds = Sanction::kKeyExpiry;
  using SanctionMap = std::unordered_map<int32_t, Sanction>;
  SanctionMap sanctions_[kSanctionKinds];
  // Kinds expected (Expect): (owner, other) -> (kind, writes under way).
  std::unordered_map<uint64_t, std::pair<int, int>> expected_;
  std::atomic<size_t> expectedCount_{0};  // expected_.size(), read without the lock

  std::mutex listenerMu_;
  std::function<void(const StoreChange&)> listener_;

  // Taken for every change to memory's tables (after engineMu_, before
  // cacheMu_), and by every load from its read to its keeping.
  mutable std::recursive_mutex loadMu_;
  std::unique_ptr<Store> reader_;
  std::mutex readerMu_;  // the reader is called by one thread at a time
  std::atomic<bool> readerOpen_{false};
  // The thread writing a batch (BeginBatch to EndBatch), if any.
  std::atomic<std::thread::id> batchOwner_{};
  // Entries the open batch's writes touched (under loadMu_).
  std::unordered_set<int32_t> batchUsers_, batchGroups_;
  bool batchTouchedAll_ = false;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_STORE_VIEW_H_
