/*
 * Keeps users, their relation kinds, groups with their sorted member ids, and every user's
 * sanctions in memory in front of one database engine, with an optional second connection for
 * reads. A read tries memory under a shared lock; on a miss it loads through the reader when it
 * can (PreloadUser, PreloadGroup) and otherwise through the engine (LoadUser, LoadRelations,
 * LoadGroup), evicting by a clock sweep once a table reaches its bound. Every write goes to the
 * engine first and, only when that succeeds, patches or drops the matching entry and then tells
 * the change listener. Locks are taken in the order engineMu_, loadMu_, cacheMu_, with readerMu_
 * inside loadMu_. A batch holds engineMu_ from BeginBatch to EndBatch and records what it touched,
 * so that the reader, which sees only committed rows, is not trusted for those rows.
 */
#include "server/store/store_view.h"

#include <algorithm>
#include <utility>

namespace natter {
namespace server {

namespace {

using Kinds = std::vector<std::pair<int32_t, int>>;

// Orders an (id, kind) list by id for lower_bound; the gave and given lists are kept ascending by
// the other user's id, and every lookup below depends on that order.
bool ById(const std::pair<int32_t, int>& a, int32_t id) { return a.first < id; }

// The key of the kind owner gives other.
uint64_t PairKey(int32_t owner, int32_t other) {
  // Owner goes in the high 32 bits and other in the low 32, each passed through uint32_t so that a
  // negative id does not spread its sign. Owner 1 with other 2 gives 0x0000000100000002, and
  // ApplyExpected splits the key back the same way.
  return (static_cast<uint64_t>(static_cast<uint32_t>(owner)) << 32) | static_cast<uint32_t>(other);
}

// The kind for other in a list ascending by id; -1 when there is none.
int KindFor(const Kinds& kinds, int32_t other) {
  // lower_bound stops at the first entry whose id is not below other. For [(3,1),(7,2)], other 7
  // stops at (7,2) and gives 2; other 5 also stops at (7,2), but the ids differ, so the answer is
  // -1.
  auto it = std::lower_bound(kinds.begin(), kinds.end(), other, ById);
  return it != kinds.end() && it->first == other ? it->second : -1;
}

// Overwrites other's kind, or inserts it where lower_bound points, so the list stays ascending and
// holds each id once.
void SetKind(Kinds* kinds, int32_t other, int kind) {
  auto it = std::lower_bound(kinds->begin(), kinds->end(), other, ById);
  if (it != kinds->end() && it->first == other) {
    it->second = kind;
  } else {
    kinds->insert(it, std::make_pair(other, kind));
  }
}

// Makes room for one more entry in a table at its bound: the clock sweep goes
// round from where it stopped, clears the marks of entries used since its
// last pass and drops the first one it finds unmarked.
template <typename Map, typename OnDrop>
void MakeRoom(Map* entries, typename Map::iterator* hand, size_t max, OnDrop onDrop) {
  // Loops until the table is below its bound; the empty check ends the loop when the bound is 0.
  // An entry the hand finds marked loses its mark and is passed over, so an entry read since the
  // last pass survives one more round.
  while (!entries->empty() && entries->size() >= max) {
    // The hand wraps from end() to the start; it is also parked at end() by DropAll, by a rehash
    // in Add, or by erasing the last entry.
    if (*hand == entries->end()) *hand = entries->begin();
    auto& used = (*hand)->second.used;
    if (used.load(std::memory_order_relaxed)) {
      used.store(false, std::memory_order_relaxed);
      ++*hand;
      continue;
    }
    // onDrop sees the entry before it goes: the user table erases the name index entry, the group
    // table does nothing. erase returns the following iterator, so the hand stays usable.
    onDrop((*hand)->second);
    *hand = entries->erase(*hand);
  }
}

}  // namespace

template <typename Entry>
StoreView::Table<Entry>::Table(size_t cap) : max(cap) {
  // end() here means "start the sweep from the beginning" to MakeRoom.
  hand = entries.end();
}

template <typename Entry>
Entry& StoreView::Table<Entry>::Add(int32_t id) {
  // Remembers the bucket count to tell whether this emplace rehashed, since a rehash invalidates
  // every iterator of the map, the hand included.
  const size_t buckets = entries.bucket_count();
  // emplace leaves an existing entry with this id in place and returns it; each caller reaches
  // here only after finding the id absent.
  Entry& e = entries.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple()).first->second;
  // The map grew its buckets, which moves every entry: the sweep starts
  // over. (Buckets for the whole bound up front would spare that, but spread
  // a small roster's lookups over far more memory.)
  if (entries.bucket_count() != buckets) hand = entries.end();
  return e;
}

// A bound of 0 turns memory off for that table, and its reads then go through Direct. The reader
// is attached later by UseReader.
StoreView::StoreView(std::unique_ptr<Store> engine, size_t maxUsers, size_t maxGroups)
    : engine_(std::move(engine)), users_(maxUsers), groups_(maxGroups) {}

StoreView::~StoreView() = default;

// Guarded by listenerMu_ alone, so the listener can be replaced while other threads write.
void StoreView::SetChangeListener(std::function<void(const StoreChange&)> listener) {
  std::lock_guard<std::mutex> lock(listenerMu_);
  listener_ = std::move(listener);
}

// The listener is copied under listenerMu_ and called outside it, so a slow listener, or one that
// replaces itself, does not block SetChangeListener. Writers call this after closing the scope
// that held their locks.
void StoreView::Announce(const std::vector<StoreChange>& changes) {
  std::function<void(const StoreChange&)> listener;
  {
    std::lock_guard<std::mutex> lock(listenerMu_);
    listener = listener_;
  }
  if (!listener) return;
  for (const StoreChange& change : changes) listener(change);
}

// Applies a change that another holder of the database announced: the entry is dropped, and the
// next read loads it anew.
void StoreView::Forget(const StoreChange& change) {
  if (change.kind == StoreChange::kEverything) {
    ForgetAll();
    return;
  }
  // Another node's change: dropping the entry needs only the load mutex
  // (no load is under way meanwhile), and a user's sanctions are read again
  // through the reader when there is one, so that the loop that heard of it
  // does not wait behind a batch of this node's writes.
  {
    // loadMu_ is taken before cacheMu_, as everywhere else, so a load that already holds loadMu_
    // never finds its entry gone midway.
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    if (change.kind == StoreChange::kUser) {
      DropUserEntry(change.id);
    } else {
      DropGroupEntry(change.id);
    }
  }
  // Only users carry sanctions, so a group change ends here.
  if (change.kind != StoreChange::kUser) return;
  // The reader is tried first; if it has closed meanwhile, the engine answers instead.
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load()) {
      LoadSanctionsOf(reader_.get(), change.id);
      return;
    }
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  LoadSanctionsOf(engine_.get(), change.id);
}

// engineMu_ stays locked from here until EndBatch on this thread. Other threads' engine calls wait
// for it, and calls with a reader path take that path (ReadsApart). When the engine refuses, the
// lock is released at once and each write commits on its own.
bool StoreView::BeginBatch() {
  engineMu_.lock();
  if (engine_->BeginBatch()) {
    // batchOwner_ names the thread whose writes are uncommitted: that thread keeps reading through
    // the engine, which sees those writes, and Touched records changes only for it.
    batchOwner_.store(std::this_thread::get_id());
    return true;
  }
  engineMu_.unlock();
  return false;
}

// Needs a true BeginBatch on this same thread: it calls the engine without locking and releases
// engineMu_ at its end.
bool StoreView::EndBatch() {
  const bool ok = engine_->EndBatch();
  // Memory took each write as the engine did; the engine has now dropped
  // them all.
  if (!ok) DropAll();
  {
    // Committed (or dropped, and memory with them): the reader sees it all.
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    // Cleared under loadMu_ only after the commit. A preload holding loadMu_ therefore either
    // still sees the id listed and falls back to the engine, or reads rows that are already
    // committed.
    batchUsers_.clear();
    batchGroups_.clear();
    batchTouchedAll_ = false;
    batchOwner_.store(std::thread::id());
  }
  engineMu_.unlock();
  return ok;
}

// Must come before Open, which opens the reader only when one is set; readerOpen_ stays false
// otherwise.
void StoreView::UseReader(std::unique_ptr<Store> reader) { reader_ = std::move(reader); }

bool StoreView::ReadsApart() const {
  // True when a reader is open and the caller is not the thread with an open batch; that thread
  // must read through the engine to see its own uncommitted writes.
  return readerOpen_.load(std::memory_order_acquire) && batchOwner_.load() != std::this_thread::get_id();
}

// Records a changed user only during a batch and only on its thread. Outside a batch, every write
// is committed by the time it returns, so the reader already sees it.
void StoreView::Touched(int32_t user) {
  if (batchOwner_.load() == std::this_thread::get_id()) batchUsers_.insert(user);
}

void StoreView::TouchedGroup(int32_t group) {
  if (batchOwner_.load() == std::this_thread::get_id()) batchGroups_.insert(group);
}

// Marks a change too broad for single ids to name, so every preload from the reader is refused
// until EndBatch.
void StoreView::TouchedAll() {
  if (batchOwner_.load() == std::this_thread::get_id()) batchTouchedAll_ = true;
}

// Returns holding loadMu_. The engine lock, when taken, lives in the caller's *engine, which the
// caller declares first so that it outlives the returned lock. preload runs with loadMu_ held and
// returns true once the reader has put the entry in memory.
std::unique_lock<std::recursive_mutex> StoreView::LockForLoad(std::unique_lock<std::recursive_mutex>* engine,
                                                              const std::function<bool()>& preload) {
  std::unique_lock<std::recursive_mutex> loading(loadMu_);
  // Held from the load through the reader on: nothing changes memory's
  // tables until the caller is done with the entry.
  if (preload()) return loading;
  // The engine, then: taken in the order every writer takes them.
  loading.unlock();
  // loadMu_ was released before this: waiting for a batch's engineMu_ while holding it would
  // invert the order writers use (engineMu_, then loadMu_) and could deadlock.
  engine->lock();
  loading.lock();
  return loading;
}

// Loads a user from the reader, and with relations true his lists as well; false sends the caller
// to the engine. It also returns false at once when memory is off, no reader is open, or this
// thread owns the batch.
bool StoreView::PreloadUser(int32_t id, bool relations) {
  if (users_.max == 0 || !ReadsApart()) return false;
  // Recursive: LockForLoad already holds it. It stays held across the reader query, so no batch
  // write can be recorded, or the batch sets cleared, in between.
  std::lock_guard<std::recursive_mutex> loading(loadMu_);
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(id);
    // Already in memory, with relations when they were asked for: there is nothing to read.
    if (it != users_.entries.end() && (!relations || it->second.relationsLoaded)) return true;
  }
  UserRow row;
  Kinds gave, given;
  bool found = false;
  {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (!readerOpen_.load()) return false;
    found = reader_->FindUser(id, &row);
    if (found && relations) {
      for (const RelationRow& r : reader_->Relations(id)) gave.emplace_back(r.user.id, r.kind);
      for (const Watcher& w : reader_->Watchers(id)) given.emplace_back(w.owner, w.kind);
    }
  }
  // Unknown (to what is committed), or changed by the open batch: the
  // engine answers, after the batch.
  if (!found || batchTouchedAll_ || batchUsers_.count(id) != 0) return false;
  // Taken unique only after the reader's round trip, so memory's readers are not held up during
  // it.
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  auto it = users_.entries.find(id);
  // An entry already present without relations keeps its row and only gets the lists.
  UserEntry& e = it != users_.entries.end() ? it->second : InsertUser(row);
  if (relations && !e.relationsLoaded) {
    e.gave = std::move(gave);
    e.given = std::move(given);
    // Kinds that are set but not yet written override what the reader returned for any pair that
    // names id.
    if (!expected_.empty()) ApplyExpected(id, &e);
    e.relationsLoaded = true;
  }
  return true;
}

// Same path for a group: the row and member ids come from the reader, and the preload is refused
// when the open batch touched this group or everything.
bool StoreView::PreloadGroup(int32_t id) {
  if (groups_.max == 0 || !ReadsApart()) return false;
  std::lock_guard<std::recursive_mutex> loading(loadMu_);
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    if (groups_.entries.count(id) != 0) return true;
  }
  GroupRow row;
  std::vector<int32_t> members;
  bool found = false;
  {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (!readerOpen_.load()) return false;
    found = reader_->FindGroup(id, &row);
    if (found) members = reader_->MemberIds(id);
  }
  if (!found || batchTouchedAll_ || batchGroups_.count(id) != 0) return false;
  // Sorted because IsMember searches with binary_search and AddMember inserts with lower_bound.
  std::sort(members.begin(), members.end());
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  if (groups_.entries.count(id) != 0) return true;
  GroupEntry& e = InsertGroup(row);
  e.members = std::move(members);
  return true;
}

// Used for kEverything. engineMu_ is taken first, so no write or batch runs while memory is
// emptied and the sanctions are read again.
void StoreView::ForgetAll() {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  DropAll();
  LoadSanctions();
}

void StoreView::LoadSanctions() {
  // The new maps are filled outside cacheMu_ and swapped in under it, so FindSanction and
  // MutedUntil see either the whole old set or the whole new one. Kind k goes to index k-1.
  SanctionMap loaded[kSanctionKinds];
  for (int kind = 1; kind <= kSanctionKinds; ++kind) {
    for (Sanction& s : engine_->Sanctions(kind)) {
      const int32_t user = s.user;
      // Keyed by user, so each kind holds one sanction per user.
      loaded[kind - 1][user] = std::move(s);
    }
  }
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  for (int i = 0; i < kSanctionKinds; ++i) sanctions_[i].swap(loaded[i]);
}

void StoreView::LoadSanctionsOf(Store* from, int32_t user) {
  // One read for all kinds: a change notice about a user costs one round
  // trip, not one per kind.
  Sanction found[kSanctionKinds];
  bool has[kSanctionKinds] = {};
  for (Sanction& s : from->SanctionsOf(user)) {
    // Kinds outside 1..kSanctionKinds are skipped. A kind missing from the answer is erased below,
    // so a sanction cleared elsewhere does not linger here.
    if (s.kind < 1 || s.kind > kSanctionKinds) continue;
    has[s.kind - 1] = true;
    found[s.kind - 1] = std::move(s);
  }
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  for (int i = 0; i < kSanctionKinds; ++i) {
    if (has[i]) {
      sanctions_[i][user] = std::move(found[i]);
    } else {
      sanctions_[i].erase(user);
    }
  }
}

// Sanctions are answered from memory only while the user table is on; otherwise FindSanction goes
// to Direct.
bool StoreView::HoldsSanctions() const { return users_.max > 0; }

// -1 when memory holds no mute for the user; otherwise its until value, where 0 means for good.
int64_t StoreView::MutedUntil(int32_t user) const {
  std::shared_lock<std::shared_mutex> lock(cacheMu_);
  const SanctionMap& mutes = sanctions_[Sanction::kMute - 1];
  auto it = mutes.find(user);
  return it == mutes.end() ? -1 : it->second.until;
}

// Empties users, the name index and groups, and parks both hands at end(). sanctions_ and
// expected_ stay, because their own methods keep them up to date.
void StoreView::DropAll() {
  std::lock_guard<std::recursive_mutex> loading(loadMu_);
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  users_.entries.clear();
  users_.hand = users_.entries.end();
  names_.clear();
  groups_.entries.clear();
  groups_.hand = groups_.entries.end();
}

// True when a relations read would go past memory. With the user table off it is false, since
// nothing would be loaded.
bool StoreView::MustLoadUser(int32_t id) const {
  if (users_.max == 0) return false;
  std::shared_lock<std::shared_mutex> lock(cacheMu_);
  auto it = users_.entries.find(id);
  return it == users_.entries.end() || !it->second.relationsLoaded;
}

size_t StoreView::cachedUsers() const {
  std::shared_lock<std::shared_mutex> lock(cacheMu_);
  return users_.entries.size();
}

size_t StoreView::cachedGroups() const {
  std::shared_lock<std::shared_mutex> lock(cacheMu_);
  return groups_.entries.size();
}

// ---- Memory -----------------------------------------------------------------

StoreView::UserEntry& StoreView::InsertUser(const UserRow& row) {
  // Evicts first, so the table never holds more than max entries; an evicted user's name leaves
  // the index with him.
  MakeRoom(&users_.entries, &users_.hand, users_.max, [this](const UserEntry& e) { names_.erase(e.row.name); });
  UserEntry& e = users_.Add(row.id);
  e.row = row;
  // Keeps every name in names_ pointing at an id present in the user table, which FindUserByName
  // relies on when it dereferences the lookup without an end check.
  names_[row.name] = row.id;
  return e;
}

StoreView::GroupEntry& StoreView::InsertGroup(const GroupRow& row) {
  MakeRoom(&groups_.entries, &groups_.hand, groups_.max, [](const GroupEntry&) {});
  GroupEntry& e = groups_.Add(row.id);
  e.row = row;
  return e;
}

void StoreView::DropUserEntry(int32_t id) {
  auto it = users_.entries.find(id);
  if (it == users_.entries.end()) return;
  names_.erase(it->second.row.name);
  // Erasing the entry under the hand moves the hand to the following entry. An unordered_map erase
  // invalidates only the erased iterator, so any other erase leaves the hand as it was.
  if (users_.hand == it) {
    users_.hand = users_.entries.erase(it);
  } else {
    users_.entries.erase(it);
  }
}

void StoreView::DropGroupEntry(int32_t id) {
  auto it = groups_.entries.find(id);
  if (it == groups_.entries.end()) return;
  if (groups_.hand == it) {
    groups_.hand = groups_.entries.erase(it);
  } else {
    groups_.entries.erase(it);
  }
}

// Called with loadMu_ held and, unless a preload already placed the entry, engineMu_ too. Returns
// null for an unknown user, whom memory does not keep.
const StoreView::UserEntry* StoreView::LoadUser(int32_t id) {
  // Under engineMu_ nobody else changes memory: reading it needs no lock.
  auto it = users_.entries.find(id);
  if (it != users_.entries.end()) return &it->second;
  UserRow row;
  if (!engine_->FindUser(id, &row)) return nullptr;
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  return &InsertUser(row);
}

const StoreView::UserEntry* StoreView::LoadRelations(int32_t id) {
  auto it = users_.entries.find(id);
  if (it != users_.entries.end() && it->second.relationsLoaded) return &it->second;
  UserRow row;
  // Only a missing entry needs its row; an entry that is present but lacks relations keeps the row
  // it has.
  if (it == users_.entries.end() && !engine_->FindUser(id, &row)) return nullptr;
  Kinds gave, given;
  // gave holds what the owner gave each user on his list (from Relations); given holds what each
  // watcher gave him (from Watchers). The interface returns both ascending by id, which KindFor
  // needs.
  for (const RelationRow& r : engine_->Relations(id)) gave.emplace_back(r.user.id, r.kind);
  for (const Watcher& w : engine_->Watchers(id)) given.emplace_back(w.owner, w.kind);
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  UserEntry& e = it != users_.entries.end() ? it->second : InsertUser(row);
  e.gave = std::move(gave);
  e.given = std::move(given);
  // Kinds set and not yet written hold in memory from the moment they were.
  if (!expected_.empty()) ApplyExpected(id, &e);
  e.relationsLoaded = true;
  return &e;
}

const StoreView::GroupEntry* StoreView::LoadGroup(int32_t id) {
  auto it = groups_.entries.find(id);
  if (it != groups_.entries.end()) return &it->second;
  GroupRow row;
  if (!engine_->FindGroup(id, &row)) return nullptr;
  // Sorted here as well, since the searches and the insert on members need ascending order.
  std::vector<int32_t> members = engine_->MemberIds(id);
  std::sort(members.begin(), members.end());
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  GroupEntry& e = InsertGroup(row);
  e.members = std::move(members);
  return &e;
}

// ---- Life cycle ---------------------------------------------------------------

bool StoreView::Open(const std::string& location, bool seed, std::string* error) {
  // Memory is emptied first, so nothing from an earlier database survives a reopen.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  DropAll();
  if (!engine_->Open(location, seed, error)) return false;
  if (reader_) {
    // After the engine, which has made the database when it was missing.
    std::lock_guard<std::mutex> reader(readerMu_);
    // The reader never seeds. If it fails to open, the engine is closed again so the view is not
    // left half open.
    if (!reader_->Open(location, false, error)) {
      engine_->Close();
      return false;
    }
    // Release pairs with the acquire in ReadsApart, so a thread that sees true also sees the
    // opened reader.
    readerOpen_.store(true, std::memory_order_release);
  }
  // Every sanction is read into memory once at open; after that, the writes and change notices
  // keep it current.
  LoadSanctions();
  return true;
}

void StoreView::Close() {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  DropAll();
  if (reader_) {
    std::lock_guard<std::mutex> reader(readerMu_);
    // Set false under readerMu_ before the reader closes: a reader call already past its check
    // finishes first, and later calls find false and go to the engine.
    readerOpen_.store(false, std::memory_order_release);
    reader_->Close();
  }
  engine_->Close();
}

const std::string& StoreView::LastError() const {
  // The calling thread's copy: another thread may change the engine's own
  // while the caller reads it.
  thread_local std::string copy;
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  copy = engine_->LastError();
  return copy;
}

bool StoreView::created() const { return engine_->created(); }

bool StoreView::AddLoadUsers(int count, std::string* error) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->AddLoadUsers(count, error);
}

// ---- Users ----------------------------------------------------------------------

bool StoreView::AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error) {
  // Memory holds no word of users that do not exist: nothing to change.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->AddUser(id, name, key, error);
}

// On a hit the row is copied under the shared lock and the entry is marked used for the sweep. On
// a miss it is loaded through LockForLoad. out may be null to test existence only.
bool StoreView::FindUser(int32_t id, UserRow* out) {
  if (users_.max == 0) {
    return Direct([&](Store& from) { return from.FindUser(id, out); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(id);
    if (it != users_.entries.end()) {
      Touch(it->second.used);
      if (out != nullptr) *out = it->second.row;
      return true;
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  // The returned loadMu_ lock, and the engine lock if one was taken, are released when this
  // function returns, after the row has been copied out of the entry.
  const auto loading = LockForLoad(&engine, [&] { return PreloadUser(id, false); });
  const UserEntry* e = LoadUser(id);
  if (e == nullptr) return false;
  if (out != nullptr) *out = e->row;
  return true;
}

// names_ holds only the names of users in memory. A name missing there goes to the engine, after a
// second look under engineMu_ and loadMu_ in case another thread loaded that user meanwhile.
bool StoreView::FindUserByName(const std::string& name, UserRow* out) {
  if (users_.max == 0) {
    return Direct([&](Store& from) { return from.FindUserByName(name, out); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto n = names_.find(name);
    if (n != names_.end()) {
      // No end check is needed here, because names_ and the user table change together under
      // cacheMu_: InsertUser and every drop keep them in step.
      const UserEntry& e = users_.entries.find(n->second)->second;
      Touch(e.used);
      if (out != nullptr) *out = e.row;
      return true;
    }
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  std::lock_guard<std::recursive_mutex> loading(loadMu_);
  auto n = names_.find(name);
  if (n != names_.end()) {
    if (out != nullptr) *out = users_.entries.find(n->second)->second.row;
    return true;
  }
  UserRow row;
  // Names are never looked up through the reader, so this goes to the engine even outside a batch.
  if (!engine_->FindUserByName(name, &row)) return false;
  if (out != nullptr) *out = row;
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  // An entry already present for this id is left as it is rather than inserted twice.
  if (users_.entries.count(row.id) == 0) InsertUser(row);
  return true;
}

// Login keys are not held in memory: the reader answers when reads are apart, and the engine
// otherwise.
bool StoreView::CheckKey(int32_t id, uint32_t key) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load()) return reader_->CheckKey(id, key);
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->CheckKey(id, key);
}

bool StoreView::FindKeyHash(int32_t id, KeyHash* out) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load()) return reader_->FindKeyHash(id, out);
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->FindKeyHash(id, out);
}

// The engine write comes first and memory changes only after it succeeds, so a failed write leaves
// memory matching the database.
bool StoreView::SetProfile(int32_t id, const std::string& profile) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->SetProfile(id, profile)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    // Inside a batch, records the user so the reader's committed copy is not cached before
    // EndBatch.
    Touched(id);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(id);
    if (it != users_.entries.end()) it->second.row.profile = profile;
  }
  // Announced after this scope's locks are released.
  Announce({{StoreChange::kUser, id}});
  return true;
}

bool StoreView::SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->SetStatus(id, status, detail, text)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    Touched(id);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(id);
    if (it != users_.entries.end()) {
      it->second.row.status = status;
      it->second.row.statusDetail = detail;
      it->second.row.statusText = text;
    }
  }
  Announce({{StoreChange::kUser, id}});
  return true;
}

// ---- Relations ------------------------------------------------------------------

void StoreView::Expect(int32_t owner, int32_t other, int kind) {
  // Records a kind that a later write will store for the pair, so reads answer it at once; the
  // second field counts such pending writes. Example: Expect(1,2,3) then Expect(1,2,4) leaves (4,
  // 2), and the pair stays until ExpectedDone has been called twice.
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  std::pair<int, int>& e = expected_[PairKey(owner, other)];
  e.first = kind;
  ++e.second;
  // Published so that RelationKind and Relations can skip the map, and its lock, while nothing is
  // pending.
  expectedCount_.store(expected_.size(), std::memory_order_release);
  auto it = users_.entries.find(owner);
  // Only entries with loaded lists are patched here; the others pick the kind up through
  // ApplyExpected when they load.
  if (it != users_.entries.end() && it->second.relationsLoaded) SetKind(&it->second.gave, other, kind);
  it = users_.entries.find(other);
  if (it != users_.entries.end() && it->second.relationsLoaded) SetKind(&it->second.given, owner, kind);
}

// Ends one pending write of the pair. On success memory already holds the kind, so only cacheMu_
// is needed; on failure engineMu_ and loadMu_ are taken as well, because both entries are dropped.
void StoreView::ExpectedDone(int32_t owner, int32_t other, bool written) {
  // Taken before cacheMu_ as everywhere: a load under way must not find its
  // entry gone.
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  std::unique_lock<std::recursive_mutex> loading(loadMu_, std::defer_lock);
  if (!written) {
    engine.lock();
    loading.lock();
  }
  std::unique_lock<std::shared_mutex> lock(cacheMu_);
  auto it = expected_.find(PairKey(owner, other));
  // The pair is forgotten only when its last pending write ends, so a newer kind still waiting
  // behind it keeps answering.
  if (it != expected_.end() && --it->second.second <= 0) expected_.erase(it);
  expectedCount_.store(expected_.size(), std::memory_order_release);
  if (written) return;
  // Memory took a kind the database did not: both are read again.
  DropUserEntry(owner);
  DropUserEntry(other);
}

// Walks every pending pair and applies each one that names id on either side. The callers hold
// cacheMu_ exclusively while it runs.
void StoreView::ApplyExpected(int32_t id, UserEntry* e) const {
  for (const auto& x : expected_) {
    const int32_t owner = static_cast<int32_t>(x.first >> 32);
    const int32_t other = static_cast<int32_t>(static_cast<uint32_t>(x.first));
    if (owner == id) SetKind(&e->gave, other, x.second.first);
    if (other == id) SetKind(&e->given, owner, x.second.first);
  }
}

// For rows read from the engine: replaces kind (owner to other) and backKind (other to owner) with
// pending values. It only changes kinds on rows already present.
void StoreView::ApplyExpected(int32_t owner, std::vector<RelationRow>* rows) const {
  std::shared_lock<std::shared_mutex> lock(cacheMu_);
  for (RelationRow& r : *rows) {
    auto it = expected_.find(PairKey(owner, r.user.id));
    if (it != expected_.end()) r.kind = it->second.first;
    it = expected_.find(PairKey(r.user.id, owner));
    if (it != expected_.end()) r.backKind = it->second.first;
  }
}

// Pending kinds answer first, then either side's loaded lists, and only then is the owner's list
// loaded. Returns -1 when there is no relation or no such user. The acquire load lets the common
// case skip the map's lock.
int StoreView::RelationKind(int32_t owner, int32_t other) {
  if (expectedCount_.load(std::memory_order_acquire) > 0) {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = expected_.find(PairKey(owner, other));
    if (it != expected_.end()) return it->second.first;
  }
  if (users_.max == 0) {
    return Direct([&](Store& from) { return from.RelationKind(owner, other); });
  }
  {
    // Either side's relations answer it.
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(owner);
    if (it != users_.entries.end() && it->second.relationsLoaded) {
      Touch(it->second.used);
      // The owner's gave holds what he gave other; failing that, other's given holds the same kind
      // seen from the other side.
      return KindFor(it->second.gave, other);
    }
    it = users_.entries.find(other);
    if (it != users_.entries.end() && it->second.relationsLoaded) {
      Touch(it->second.used);
      return KindFor(it->second.given, owner);
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadUser(owner, true); });
  const UserEntry* e = LoadRelations(owner);
  return e == nullptr ? -1 : KindFor(e->gave, other);
}

bool StoreView::SetRelation(int32_t owner, int32_t other, int kind) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->SetRelation(owner, other, kind)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    Touched(owner);
    Touched(other);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    // A later kind, set and not yet written, stays what memory answers.
    auto later = expected_.find(PairKey(owner, other));
    // Example: Expect(1,2,5) is pending and this call writes kind 3 for (1,2). Memory keeps 5, and
    // the database holds 3 until the pending write lands.
    if (later != expected_.end()) kind = later->second.first;
    auto it = users_.entries.find(owner);
    if (it != users_.entries.end() && it->second.relationsLoaded) SetKind(&it->second.gave, other, kind);
    it = users_.entries.find(other);
    if (it != users_.entries.end() && it->second.relationsLoaded) SetKind(&it->second.given, owner, kind);
  }
  // Both users are announced because both entries carry the kind, one in gave and one in given.
  Announce({{StoreChange::kUser, owner}, {StoreChange::kUser, other}});
  return true;
}

// Counts the owner's list from memory when it is loaded, or after loading it; 0 for an unknown
// user.
int StoreView::CountRelations(int32_t owner) {
  if (users_.max == 0) {
    return Direct([&](Store& from) { return from.CountRelations(owner); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(owner);
    if (it != users_.entries.end() && it->second.relationsLoaded) {
      Touch(it->second.used);
      return static_cast<int>(it->second.gave.size());
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadUser(owner, true); });
  const UserEntry* e = LoadRelations(owner);
  return e == nullptr ? 0 : static_cast<int>(e->gave.size());
}

std::vector<RelationRow> StoreView::Relations(int32_t owner) {
  if (users_.max == 0) {
    std::vector<RelationRow> rows = Direct([&](Store& from) { return from.Relations(owner); });
    if (expectedCount_.load(std::memory_order_acquire) > 0) ApplyExpected(owner, &rows);
    return rows;
  }
  {
    // From memory when the owner's relations and every other user's row are
    // there; otherwise the engine's one query beats one load per row.
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(owner);
    if (it != users_.entries.end() && it->second.relationsLoaded) {
      const UserEntry& e = it->second;
      std::vector<RelationRow> rows;
      rows.reserve(e.gave.size());
      bool complete = true;
      for (const auto& g : e.gave) {
        auto other = users_.entries.find(g.first);
        if (other == users_.entries.end()) {
          complete = false;
          break;
        }
        RelationRow r;
        r.user = other->second.row;
        r.kind = g.second;
        // backKind is what the listed user gave the owner, looked up in the owner's given list.
        r.backKind = KindFor(e.given, g.first);
        rows.push_back(std::move(r));
      }
      if (complete) {
        Touch(e.used);
        return rows;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  std::vector<RelationRow> rows = engine_->Relations(owner);
  // Pending kinds are laid over the engine's rows, just as the memory path already has them in
  // gave.
  if (expectedCount_.load(std::memory_order_acquire) > 0) ApplyExpected(owner, &rows);
  return rows;
}

std::vector<Watcher> StoreView::Watchers(int32_t other) {
  if (users_.max == 0) {
    return Direct([&](Store& from) { return from.Watchers(other); });
  }
  // Builds Watcher rows from the loaded lists: each owner who lists this user, the kind he gave,
  // and from gave the kind this user gave back (-1 when none).
  auto watchers = [](const UserEntry& e) {
    std::vector<Watcher> list;
    list.reserve(e.given.size());
    for (const auto& g : e.given) list.push_back(Watcher{g.first, g.second, KindFor(e.gave, g.first)});
    return list;
  };
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = users_.entries.find(other);
    if (it != users_.entries.end() && it->second.relationsLoaded) {
      Touch(it->second.used);
      return watchers(it->second);
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadUser(other, true); });
  const UserEntry* e = LoadRelations(other);
  return e == nullptr ? std::vector<Watcher>() : watchers(*e);
}

// ---- Groups ---------------------------------------------------------------------

bool StoreView::CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                            std::string* error) {
  // A new group is in memory only once it is read.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->CreateGroup(id, owner, name, text, error);
}

bool StoreView::FindGroup(int32_t id, GroupRow* out) {
  if (groups_.max == 0) {
    return Direct([&](Store& from) { return from.FindGroup(id, out); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = groups_.entries.find(id);
    if (it != groups_.entries.end()) {
      Touch(it->second.used);
      if (out != nullptr) *out = it->second.row;
      return true;
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadGroup(id); });
  const GroupEntry* e = LoadGroup(id);
  if (e == nullptr) return false;
  if (out != nullptr) *out = e->row;
  return true;
}

// Not held in memory: a user's groups come from the engine every time.
std::vector<GroupRow> StoreView::GroupsOf(int32_t user) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->GroupsOf(user);
}

// Built from the member ids plus one FindUser per id, so rows come from memory where cached; an id
// with no user row is left out.
std::vector<UserRow> StoreView::Members(int32_t groupId) {
  if (groups_.max == 0) {
    return Direct([&](Store& from) { return from.Members(groupId); });
  }
  const std::vector<int32_t> ids = MemberIds(groupId);
  std::vector<UserRow> rows;
  rows.reserve(ids.size());
  for (int32_t id : ids) {
    UserRow row;
    if (FindUser(id, &row)) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<int32_t> StoreView::MemberIds(int32_t groupId) {
  if (groups_.max == 0) {
    return Direct([&](Store& from) { return from.MemberIds(groupId); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = groups_.entries.find(groupId);
    if (it != groups_.entries.end()) {
      Touch(it->second.used);
      // Returns a copy of the sorted ids, taken under the shared lock.
      return it->second.members;
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadGroup(groupId); });
  const GroupEntry* e = LoadGroup(groupId);
  return e == nullptr ? std::vector<int32_t>() : e->members;
}

bool StoreView::IsMember(int32_t groupId, int32_t user) {
  if (groups_.max == 0) {
    return Direct([&](Store& from) { return from.IsMember(groupId, user); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = groups_.entries.find(groupId);
    if (it != groups_.entries.end()) {
      Touch(it->second.used);
      // members is kept ascending, so a binary search answers membership.
      return std::binary_search(it->second.members.begin(), it->second.members.end(), user);
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadGroup(groupId); });
  const GroupEntry* e = LoadGroup(groupId);
  return e != nullptr && std::binary_search(e->members.begin(), e->members.end(), user);
}

int StoreView::CountMembers(int32_t groupId) {
  if (groups_.max == 0) {
    return Direct([&](Store& from) { return from.CountMembers(groupId); });
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    auto it = groups_.entries.find(groupId);
    if (it != groups_.entries.end()) {
      Touch(it->second.used);
      return static_cast<int>(it->second.members.size());
    }
  }
  std::unique_lock<std::recursive_mutex> engine(engineMu_, std::defer_lock);
  const auto loading = LockForLoad(&engine, [&] { return PreloadGroup(groupId); });
  const GroupEntry* e = LoadGroup(groupId);
  return e == nullptr ? 0 : static_cast<int>(e->members.size());
}

// Not held in memory, like GroupsOf.
int StoreView::CountGroupsOf(int32_t user) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->CountGroupsOf(user);
}

bool StoreView::AddMember(int32_t groupId, int32_t user) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    // On success a cached group gets the member inserted in order, without a duplicate; an
    // uncached group is loaded whole on its next read.
    if (!engine_->AddMember(groupId, user)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    TouchedGroup(groupId);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    auto it = groups_.entries.find(groupId);
    if (it != groups_.entries.end()) {
      std::vector<int32_t>& members = it->second.members;
      auto at = std::lower_bound(members.begin(), members.end(), user);
      if (at == members.end() || *at != user) members.insert(at, user);
    }
  }
  Announce({{StoreChange::kGroup, groupId}});
  return true;
}

// ---- Straight to the engine -------------------------------------------------------

bool StoreView::StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) {
  // Kept texts are never cached. Every call holds engineMu_, so during a batch it waits, unless it
  // runs on the batch's own thread.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->StoreText(recipient, sender, groupId, text, limit);
}

std::vector<StoredText> StoreView::KeptTexts(int32_t recipient) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->KeptTexts(recipient);
}

bool StoreView::DeleteTexts(int32_t recipient, int64_t upToSeq) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->DeleteTexts(recipient, upToSeq);
}

bool StoreView::DeleteText(int32_t recipient, int64_t seq) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->DeleteText(recipient, seq);
}

int StoreView::CountTexts(int32_t recipient) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->CountTexts(recipient);
}

// Invitations, like texts, are read and written only in the engine.
bool StoreView::AddInvitation(const Invitation& invitation) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->AddInvitation(invitation);
}

bool StoreView::TakeInvitation(const Invitation& invitation) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->TakeInvitation(invitation);
}

std::vector<Invitation> StoreView::InvitationsFor(int32_t invitee) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->InvitationsFor(invitee);
}

// Hands out the view itself, so the calls below get its locking and reader routing. Returns null
// when the engine keeps no shared counts, and the server then counts in its memory.
SharedLoginFailures* StoreView::loginFailures() { return engine_->loginFailures() != nullptr ? this : nullptr; }

// With reads apart, the reader's connection takes the count, so a failed login is not held up
// behind a batch. The engine path expects an engine with shared counts, the only case in which
// loginFailures() hands out this view.
uint64_t StoreView::CountLoginFailure(const std::string& key, const LockPolicy& policy) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load() && reader_->loginFailures() != nullptr) return reader_->loginFailures()->CountLoginFailure(key, policy);
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->loginFailures()->CountLoginFailure(key, policy);
}

int StoreView::LoginFailureCount(const std::string& key, uint64_t forgetMs) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load() && reader_->loginFailures() != nullptr) return reader_->loginFailures()->LoginFailureCount(key, forgetMs);
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->loginFailures()->LoginFailureCount(key, forgetMs);
}

uint64_t StoreView::LoginLockedFor(const std::string& key) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load() && reader_->loginFailures() != nullptr) return reader_->loginFailures()->LoginLockedFor(key);
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->loginFailures()->LoginLockedFor(key);
}

// A write too, sent through the reader like the count for the same reason.
void StoreView::ClearLoginFailures(const std::string& key) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load() && reader_->loginFailures() != nullptr) {
      reader_->loginFailures()->ClearLoginFailures(key);
      return;
    }
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  engine_->loginFailures()->ClearLoginFailures(key);
}

// Same routing: forgets the keys under prefix that are unlocked and idle for longer than forgetMs.
void StoreView::ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) {
  if (ReadsApart()) {
    std::lock_guard<std::mutex> reader(readerMu_);
    if (readerOpen_.load() && reader_->loginFailures() != nullptr) {
      reader_->loginFailures()->ForgetLoginFailures(prefix, forgetMs);
      return;
    }
  }
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  engine_->loginFailures()->ForgetLoginFailures(prefix, forgetMs);
}

// ---- Administration ----------------------------------------------------------------

bool StoreView::AddUsers(const std::vector<ImportedUser>& users, std::string* error) {
  // Memory holds no word of users that do not exist yet.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->AddUsers(users, error);
}

bool StoreView::RenameUser(int32_t id, const std::string& name, std::string* error) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    // The renamed user's entry is dropped rather than patched, so names_ loses the old name with
    // it and the next read loads the new one.
    if (!engine_->RenameUser(id, name, error)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    Touched(id);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    DropUserEntry(id);
  }
  Announce({{StoreChange::kUser, id}});
  return true;
}

bool StoreView::SetKeyHash(int32_t id, const KeyHash& hash) {
  // Keys are never held in memory.
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->SetKeyHash(id, hash);
}

// Listing is not held in memory: the engine pages by id.
std::vector<UserRow> StoreView::ListUsers(const std::string& prefix, int32_t after, int limit) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->ListUsers(prefix, after, limit);
}

bool StoreView::EraseUser(int32_t id) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->EraseUser(id)) return false;
    // Other users' relations and groups named him: all of memory goes.
    {
      std::lock_guard<std::recursive_mutex> loading(loadMu_);
      // TouchedAll runs under loadMu_ and refuses every preload until the batch ends.
      TouchedAll();
    }
    // Sanctions are read back whole, since the erased user's sanctions are gone from the database.
    DropAll();
    LoadSanctions();
  }
  // Other holders drop everything as well: Forget turns kEverything into ForgetAll.
  Announce({{StoreChange::kEverything, 0}});
  return true;
}

bool StoreView::SetSanction(const Sanction& sanction) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    // Memory keeps one sanction per kind and user and replaces it here, as the engine does. A kind
    // outside the array reaches only the engine.
    if (!engine_->SetSanction(sanction)) return false;
    if (sanction.kind >= 1 && sanction.kind <= kSanctionKinds) {
      std::unique_lock<std::shared_mutex> lock(cacheMu_);
      sanctions_[sanction.kind - 1][sanction.user] = sanction;
    }
  }
  Announce({{StoreChange::kUser, sanction.user}});
  return true;
}

bool StoreView::ClearSanction(int kind, int32_t user) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->ClearSanction(kind, user)) return false;
    if (kind >= 1 && kind <= kSanctionKinds) {
      std::unique_lock<std::shared_mutex> lock(cacheMu_);
      sanctions_[kind - 1].erase(user);
    }
  }
  Announce({{StoreChange::kUser, user}});
  return true;
}

// From memory only for a known kind while the user table is on; a user missing from that map has
// no sanction of the kind, and no engine read is made.
bool StoreView::FindSanction(int kind, int32_t user, Sanction* out) {
  if (kind >= 1 && kind <= kSanctionKinds && HoldsSanctions()) {
    std::shared_lock<std::shared_mutex> lock(cacheMu_);
    const SanctionMap& held = sanctions_[kind - 1];
    auto it = held.find(user);
    if (it == held.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
  }
  return Direct([&](Store& from) { return from.FindSanction(kind, user, out); });
}

// The full list for a kind always comes from the engine.
std::vector<Sanction> StoreView::Sanctions(int kind) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->Sanctions(kind);
}

bool StoreView::UpdateGroup(const GroupRow& row, std::string* error) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->UpdateGroup(row, error)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    TouchedGroup(row.id);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    // The row (name, text, owner) is dropped rather than patched; the next read loads it together
    // with its members.
    DropGroupEntry(row.id);
  }
  Announce({{StoreChange::kGroup, row.id}});
  return true;
}

bool StoreView::DeleteGroup(int32_t id) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->DeleteGroup(id)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    TouchedGroup(id);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    DropGroupEntry(id);
  }
  Announce({{StoreChange::kGroup, id}});
  return true;
}

bool StoreView::RemoveMember(int32_t groupId, int32_t user) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    // Dropped, unlike AddMember's in-place insert; the next read loads the member ids again.
    if (!engine_->RemoveMember(groupId, user)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    TouchedGroup(groupId);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    DropGroupEntry(groupId);
  }
  Announce({{StoreChange::kGroup, groupId}});
  return true;
}

std::vector<GroupRow> StoreView::ListGroups(int32_t after, int limit) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->ListGroups(after, limit);
}

bool StoreView::ClearRelation(int32_t owner, int32_t other) {
  {
    std::lock_guard<std::recursive_mutex> engine(engineMu_);
    if (!engine_->ClearRelation(owner, other)) return false;
    std::lock_guard<std::recursive_mutex> loading(loadMu_);
    Touched(owner);
    Touched(other);
    std::unique_lock<std::shared_mutex> lock(cacheMu_);
    // Both entries go, since each holds the pair's kind on one side.
    DropUserEntry(owner);
    DropUserEntry(other);
  }
  Announce({{StoreChange::kUser, owner}, {StoreChange::kUser, other}});
  return true;
}

std::vector<Invitation> StoreView::InvitationsOf(int32_t user) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->InvitationsOf(user);
}

bool StoreView::AddAudit(const AuditRow& row) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->AddAudit(row);
}

std::vector<AuditRow> StoreView::Audit(int64_t before, int limit) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->Audit(before, limit);
}

// Backup holds engineMu_, so it waits for any open batch and keeps writers off while it runs.
bool StoreView::Backup(const std::string& path, std::string* error) {
  std::lock_guard<std::recursive_mutex> engine(engineMu_);
  return engine_->Backup(path, error);
}

}  // namespace server
}  // namespace natter
