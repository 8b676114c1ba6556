// The server's storage: users, their relations, groups with their members,
// texts kept for offline users and invitations that wait for an answer,
// behind one narrow interface. Texts are stored as UTF-8.
#ifndef NATTER_SERVER_STORE_STORE_H_
#define NATTER_SERVER_STORE_STORE_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "server/store/key_hash.h"

namespace natter {
namespace server {

// How failed logins lock a key out: the first `freeFailures` failures cost
// nothing; failure n beyond them locks the key for baseMs * 2^(n-1), at most
// maxMs. A success clears the key; a key without a failure for forgetMs is
// forgotten.
struct LockPolicy {
  int freeFailures = 0;
  uint64_t baseMs = 0, maxMs = 0, forgetMs = 0;
  // The lock the failures-th failure brings (0: none).
  uint64_t LockAfter(int failures) const;
};

constexpr size_t kProfileSize = 168;
constexpr int32_t kLoadUserBase = 30000;  // load-test users are kLoadUserBase + 1 ...
constexpr int kMaxLoadUsers = 10000;

struct UserRow {
  int32_t id = 0;
  std::string name;        // UTF-8
  int16_t attribute = 0;
  int16_t status = 0;
  uint8_t statusDetail = 0;
  std::string statusText;  // UTF-8
  std::string profile;     // kProfileSize opaque bytes
};

struct GroupRow {
  int32_t id = 0;
  int32_t owner = 0;
  std::string name;  // UTF-8
  std::string text;  // UTF-8
};

// One entry of a user's list: the other user and the kind the owner gave him,
// and the kind the other user gave the owner (-1: none).
struct RelationRow {
  UserRow user;
  int kind = 0;
  int backKind = -1;
};

// A user who lists another: his id, the kind he gave the other, and the kind
// the other gave him (-1: none).
struct Watcher {
  int32_t owner = 0;
  int kind = 0;
  int backKind = -1;
};

struct StoredText {
  int64_t seq = 0;      // ascending in the order the texts were kept
  int32_t sender = 0;
  int32_t groupId = 0;  // 0 for a private text
  std::string text;     // UTF-8
};

// Kinds of invitation; the numbers are those of the prompt shown for them.
enum InvitationKind : int {
  kFriendInvitation = 1,   // inviter asks invitee to become friends
  kJoinRequest = 2,        // inviter asks the group's owner (invitee) to let him in
  kGroupInvitation = 3,    // inviter asks invitee into a group
};

struct Invitation {
  int kind = 0;
  int32_t inviter = 0;
  int32_t invitee = 0;
  int32_t groupId = 0;  // 0 for a friend invitation
};

// A time-bound measure against a user, or his key's end: a ban (no login), a
// mute (his texts are dropped) or the time his login key stops working.
// Times are Unix seconds; until 0: for good.
struct Sanction {
  enum Kind : int { kBan = 1, kMute = 2, kKeyExpiry = 3 };
  int kind = kBan;
  int32_t user = 0;
  int64_t until = 0;
  std::string reason;  // UTF-8
  int64_t at = 0;      // when it was set
};

// One line of the audit trail: who changed what, when, why (the reason the
// operator gave; empty when none), with what outcome.
struct AuditRow {
  int64_t seq = 0;  // ascending in the order the lines were written
  int64_t at = 0;   // Unix seconds
  std::string actor, operation, target, result;
  std::string reason;  // UTF-8
};

// A user as a bulk import writes him: his key already hashed.
struct ImportedUser {
  int32_t id = 0;
  std::string name;  // UTF-8
  KeyHash hash;
};

// A user (his row or his relations) or a group (its row or its members) that
// a write changed, as the other holders of the same database must hear of it
// to drop what they keep of it in memory (StoreView); kEverything: all of it.
struct StoreChange {
  enum Kind { kUser, kGroup, kEverything } kind = kUser;
  int32_t id = 0;
};

// Failed logins shared by every server on a database, counted in the
// database's own clock (StoreLoginThrottle): the login guard's, apart from
// the storage the handlers use.
class SharedLoginFailures {
 public:
  virtual ~SharedLoginFailures() = default;
  // Counts a failure of key; the lock in ms it now carries under policy (0:
  // none, also when the count could not be written).
  virtual uint64_t CountLoginFailure(const std::string& key, const LockPolicy& policy) = 0;
  // Ms that key stays locked (0: not locked, or not known).
  virtual uint64_t LoginLockedFor(const std::string& key) = 0;
  // The failures key counts now (0: none, not known, or forgotten: not locked
  // and without a failure for forgetMs).
  virtual int LoginFailureCount(const std::string& key, uint64_t forgetMs) = 0;
  virtual void ClearLoginFailures(const std::string& key) = 0;
  // Forgets the keys under prefix not locked and without a failure for forgetMs.
  virtual void ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) = 0;
};

// The storage interface the server's handlers use, one implementation per
// database engine (SqliteStore, PgStore), and StoreView (store_view.h), which
// keeps what the hot paths read in memory in front of an engine. An engine is
// called by one thread at a time; StoreView may be called from several.
// Every method of a store that is not open fails (false, -1, empty).
class Store {
 public:
  virtual ~Store() = default;

  // Opens (creating when needed) the database at location. A database created
  // by this call gets the schema and, when seed is true, the sample roster.
  virtual bool Open(const std::string& location, bool seed, std::string* error) = 0;
  // Writes out what is pending and closes; Open may follow.
  virtual void Close() = 0;
  virtual const std::string& LastError() const = 0;
  // Whether the last Open created the database.
  virtual bool created() const = 0;

  // Development and load tests: adds users kLoadUserBase + 1 .. + count, named
  // "load1".."loadN", each with his id as login key, in one transaction.
  virtual bool AddLoadUsers(int count, std::string* error = nullptr) = 0;

  // Users. Names must be unique and fit 23 bytes in GBK; status texts 31.
  virtual bool AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error = nullptr) = 0;
  virtual bool FindUser(int32_t id, UserRow* out) = 0;
  virtual bool FindUserByName(const std::string& name, UserRow* out) = 0;
  // True only for an existing user whose stored hash matches key.
  virtual bool CheckKey(int32_t id, uint32_t key) = 0;
  // The stored hash of a user's login key; false for an unknown user.
  virtual bool FindKeyHash(int32_t id, KeyHash* out) = 0;
  virtual bool SetProfile(int32_t id, const std::string& profile) = 0;
  virtual bool SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) = 0;

  // Relations: owner's list entry for other, with its kind (1..127).
  virtual int RelationKind(int32_t owner, int32_t other) = 0;  // -1 when there is none
  virtual bool SetRelation(int32_t owner, int32_t other, int kind) = 0;
  virtual int CountRelations(int32_t owner) = 0;
  virtual std::vector<RelationRow> Relations(int32_t owner) = 0;            // ascending by the other's id
  virtual std::vector<Watcher> Watchers(int32_t other) = 0;  // owners listing other, ascending

  // Groups.
  virtual bool CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                           std::string* error = nullptr) = 0;
  virtual bool FindGroup(int32_t id, GroupRow* out) = 0;
  virtual std::vector<GroupRow> GroupsOf(int32_t user) = 0;  // ascending by group id
  virtual std::vector<UserRow> Members(int32_t groupId) = 0;  // ascending by user id
  // The members' ids only, ascending: what delivering a group text needs.
  virtual std::vector<int32_t> MemberIds(int32_t groupId);
  virtual bool IsMember(int32_t groupId, int32_t user) = 0;
  virtual int CountMembers(int32_t groupId) = 0;
  virtual int CountGroupsOf(int32_t user) = 0;
  virtual bool AddMember(int32_t groupId, int32_t user) = 0;

  // Texts kept for offline users, at most limit per recipient. False when the
  // recipient's box is full or the write failed.
  virtual bool StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text,
                         int limit) = 0;
  // The recipient's kept texts in the order they were written. They stay
  // until DeleteTexts: a text is removed only once its delivery is proven.
  virtual std::vector<StoredText> KeptTexts(int32_t recipient) = 0;
  // Removes the recipient's kept texts up to and including seq.
  virtual bool DeleteTexts(int32_t recipient, int64_t upToSeq) = 0;
  // Removes the one kept text seq (to make room in a full box).
  virtual bool DeleteText(int32_t recipient, int64_t seq) = 0;
  virtual int CountTexts(int32_t recipient) = 0;

  // Invitations waiting for an answer. Add is false when the same invitation
  // is already waiting; Take is false when it is not waiting.
  virtual bool AddInvitation(const Invitation& invitation) = 0;
  virtual bool TakeInvitation(const Invitation& invitation) = 0;
  virtual std::vector<Invitation> InvitationsFor(int32_t invitee) = 0;  // oldest first

  // Group commit. Between BeginBatch and EndBatch, called on one thread,
  // every write goes into one transaction that EndBatch commits (one commit,
  // one flush to the disk, for all of them); a write's own transaction
  // becomes a savepoint within it. False from BeginBatch: the engine does
  // not batch, or could not begin (each write then commits on its own).
  // False from EndBatch: the commit failed and none of the writes was kept.
  virtual bool BeginBatch() { return false; }
  virtual bool EndBatch() { return true; }

  // ---- Administration (the operations of ops/): the engines implement all
  // of it; a store that does not fails every call.
  //
  // Adds the users in one transaction: all of them, or (false, *error says
  // which and why) none.
  virtual bool AddUsers(const std::vector<ImportedUser>& users, std::string* error);
  virtual bool RenameUser(int32_t id, const std::string& name, std::string* error);
  virtual bool SetKeyHash(int32_t id, const KeyHash& hash);
  // Users whose names start with prefix (UTF-8 bytes; empty: all) and whose
  // ids are above after, ascending by id, at most limit.
  virtual std::vector<UserRow> ListUsers(const std::string& prefix, int32_t after, int limit);
  // Removes the user and everything stored about him, in one transaction: his
  // relations both ways, kept texts to and from him, invitations he sent or
  // got, his memberships, the groups he owns (with their members and
  // invitations) and his sanctions.
  virtual bool EraseUser(int32_t id);
  // Sets (replacing) or clears one sanction of a user.
  virtual bool SetSanction(const Sanction& sanction);
  virtual bool ClearSanction(int kind, int32_t user);
  virtual bool FindSanction(int kind, int32_t user, Sanction* out);
  virtual std::vector<Sanction> Sanctions(int kind);  // ascending by user
  // Every sanction of one user, of whatever kind, in one read (ascending by kind).
  virtual std::vector<Sanction> SanctionsOf(int32_t user);
  // A group's name, text and owner (the owner must be a member).
  virtual bool UpdateGroup(const GroupRow& row, std::string* error);
  // The group with its members and the invitations into it.
  virtual bool DeleteGroup(int32_t id);
  virtual bool RemoveMember(int32_t groupId, int32_t user);
  virtual std::vector<GroupRow> ListGroups(int32_t after, int limit);  // ascending by id
  virtual bool ClearRelation(int32_t owner, int32_t other);
  // Invitations the user sent or got, oldest first.
  virtual std::vector<Invitation> InvitationsOf(int32_t user);
  virtual bool AddAudit(const AuditRow& row);
  // At most limit lines with seq below before (0: the newest), newest first.
  virtual std::vector<AuditRow> Audit(int64_t before, int limit);
  // A consistent copy of the whole database into a new file at path, while
  // serving (SQLite); false with the reason where the engine cannot.
  virtual bool Backup(const std::string& path, std::string* error);

  // The failed-login counts every server on the database shares. Null for
  // an engine whose database one server holds (SQLite): the server then
  // counts in its memory.
  virtual SharedLoginFailures* loginFailures() { return nullptr; }
};

// The sample roster written into a fresh database: users (with their login
// keys), friendships and groups. Exposed so tests can log in as them.
struct SampleUser {
  int32_t id;
  const char* name;
  uint32_t key;
  const char* statusText;
};
const std::vector<SampleUser>& SampleUsers();

// For the engines: writes the sample roster through store's own methods
// (inside the caller's transaction); false with the reason in *why.
bool SeedSampleRoster(Store* store, std::string* why);
// Whether a UTF-8 text converts to GBK in at most max bytes.
bool FitsGbk(const std::string& utf8, size_t max);
// The checks every engine makes of a new user and a new group before it
// writes them: an empty string when the values are acceptable, else why not.
std::string NewUserProblem(int32_t id, const std::string& name);
std::string NewGroupProblem(int32_t id, const std::string& name, const std::string& text);
// A new user's profile: the id (little-endian) and the GBK name, the rest zero.
std::string DefaultProfile(int32_t id, const std::string& name);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_STORE_H_
