// The operations: everything an operator (or the game's backend) can make a
// running natter-server do to its users, groups and sessions, whichever door
// he comes in by: the admin socket (ops/admin.cc), the HTTP API, the CLI over
// it. Each operation has one implementation (LoopOperations,
// ops/operations.cc), which checks its input, changes the store, sends the
// online users the frames they would have got had it happened in play (on
// every loop and node), records the change in the audit table and logs it.
// Operations (below) is the door for other threads: it runs the store's part
// of the operation on the calling thread, so that the loop's players never
// wait for the database, and only what must happen on the loop (frames,
// sessions, who is online) there, waiting for it, bounded.
//
// Results: OpStatus carries a stable code (OpCodeName: what an API answers
// with) and a message for people; nothing is changed when the code is not
// kOk, except for kTimeout (the operation may still run) and the per-batch
// outcome of an import. Times are Unix seconds; texts are UTF-8 and must
// convert to GBK (names at most 23 GBK bytes, group names 31, status texts
// 31, group texts 127, server texts 1023).
#ifndef NATTER_SERVER_OPS_OPERATIONS_H_
#define NATTER_SERVER_OPS_OPERATIONS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "text/gbk.h"

namespace natter {
namespace server {

class Server;
struct UserRow;
struct GroupRow;

enum class OpCode {
  kOk,
  kBadInput,     // malformed or out of range: ids, names, texts, times
  kNotFound,     // no such user or group
  kConflict,     // exists already (id or name), or not in the state asked
  kLimit,        // a list or group is full
  kStoreFailed,  // the database refused or failed
  kTimeout,      // the loop did not answer in time (the operation may still run)
  kUnavailable,  // the server is stopping
};
// "ok", "bad_input", "not_found", "conflict", "limit", "store_failed",
// "timeout", "unavailable": stable, for API answers.
const char* OpCodeName(OpCode code);

struct OpStatus {
  OpCode code = OpCode::kOk;
  std::string message;
  bool ok() const { return code == OpCode::kOk; }
  static OpStatus Fail(OpCode code, std::string message) { return OpStatus{code, std::move(message)}; }
};

template <typename T>
struct OpResult {
  OpStatus status;
  T value{};
  bool ok() const { return status.ok(); }
};

// Who asks: an API token's name, "admin-socket", "console", ... and why (the
// reason the operator gave, empty when none). Both recorded in the audit
// table with every change; a ban's or a mute's own reason is the one
// recorded for it.
struct Actor {
  Actor(std::string name = std::string(), std::string reason = std::string())  // NOLINT: Actor{"name"} reads well
      : name(std::move(name)), reason(std::move(reason)) {}
  std::string name;
  std::string reason;  // UTF-8
};

constexpr int32_t kMaxUserId = 2147483647;  // ids are 1 .. kMaxUserId
constexpr int kMaxPage = 1000;              // rows one list call returns at most

// A user as the operations show him.
struct UserInfo {
  int32_t id = 0;
  std::string name;
  std::string statusText;
  int status = 0;
  bool online = false;
  std::string where;          // online: " on node a", " on loop 1", or empty (this server)
  int64_t bannedUntil = -1;   // -1: not banned; 0: for good; else Unix seconds
  std::string banReason;
  int64_t mutedUntil = -1;    // as bannedUntil
  std::string muteReason;
  int64_t keyExpiresAt = 0;   // 0: the key does not expire
  int keptTexts = 0;          // texts kept for him while offline
};

// A new user. key: his login value in decimal (0 .. 4294967295), or
// "generate" for a random one, answered once (CreatedUser::key) and never
// stored but as a hash. expiresIn: seconds the key works (0: for good).
struct NewUser {
  int32_t id = 0;
  std::string name;
  std::string key;
  int64_t expiresIn = 0;
};
struct CreatedUser {
  UserInfo user;
  std::string key;  // the generated key; empty when it was given
};

struct UserPage {
  std::vector<UserInfo> users;
  int32_t next = 0;  // the after of the next page; 0: this was the last
};

struct RelationInfo {
  int32_t other = 0;
  std::string otherName;
  int kind = 0;       // the kind the owner gave other (1..127)
  int backKind = -1;  // the kind other gave the owner (-1: none)
};

struct GroupInfo {
  int32_t id = 0;
  int32_t owner = 0;
  std::string name;
  std::string text;
  std::vector<int32_t> members;  // ascending
};
struct GroupPage {
  std::vector<GroupInfo> groups;  // members left empty in lists
  int32_t next = 0;
};

struct KeptTextInfo {
  int64_t seq = 0;
  int32_t sender = 0;
  int32_t groupId = 0;  // 0: a private text
  std::string text;
};

struct InvitationInfo {
  int kind = 0;  // 1 friend, 2 join request, 3 group invitation
  int32_t inviter = 0;
  int32_t invitee = 0;
  int32_t groupId = 0;
};

struct SanctionInfo {
  int32_t user = 0;
  int64_t until = 0;  // 0: for good
  std::string reason;
  int64_t at = 0;
};

// Everything stored about a user (for a request of his, before an erasure).
struct UserExport {
  UserInfo user;
  std::string profileHex;  // the 168-byte profile, hex
  std::vector<RelationInfo> relations;      // the kinds he gave
  std::vector<RelationInfo> relatedBy;      // the kinds others gave him (other = the giver)
  std::vector<GroupInfo> groups;            // the groups he is in
  std::vector<KeptTextInfo> keptTexts;      // kept for him
  std::vector<InvitationInfo> invitations;  // sent or received
};

struct SessionInfo {
  int32_t user = 0;
  std::string name;
  std::string where;    // " on node a" / " on loop 1" / empty: this server
  std::string line;     // as the admin command "who" shows it
};

struct AuditInfo {
  int64_t seq = 0;
  int64_t at = 0;
  std::string actor, operation, target, result;
  std::string reason;  // empty: none given
};
struct AuditPage {
  std::vector<AuditInfo> rows;  // newest first
  int64_t next = 0;             // the before of the next page; 0: no more
};

// One line of a bulk import, with its line number for the errors.
struct ImportLine {
  int line = 0;
  NewUser user;
};
struct ImportOutcome {
  int imported = 0;  // users written (a batch is written whole or not at all)
  std::vector<std::pair<int, std::string>> errors;  // line, why
  std::vector<std::pair<int32_t, std::string>> generatedKeys;  // id, key, for "generate"
};

// The operations themselves. Built without live, on the server's loop thread
// (the admin commands): everything happens at once. Built with live, on
// another thread (Operations): the store is read and written there, and what
// must happen on the loop (frames to players, sessions, the log) is put in
// *live, in order, for the loop to run once the store's part is done; where a
// user is online is left for FillPresence. The signatures are Operations'
// below; ImportHashed takes the keys already hashed.
struct HashedImport;
class LoopOperations {
 public:
  explicit LoopOperations(Server* server, std::vector<std::function<void()>>* live = nullptr)
      : server_(server), live_(live) {}

  OpResult<CreatedUser> CreateUser(const Actor& actor, const NewUser& user);
  OpResult<UserInfo> GetUser(int32_t id);
  OpResult<UserPage> ListUsers(const std::string& prefix, int32_t after, int limit);
  OpStatus RenameUser(const Actor& actor, int32_t id, const std::string& name);
  OpStatus SetStatusText(const Actor& actor, int32_t id, const std::string& text);
  OpResult<std::string> GetProfile(int32_t id);
  OpResult<std::string> SetProfile(const Actor& actor, int32_t id, const std::string& profile);
  OpResult<std::string> SetKey(const Actor& actor, int32_t id, const std::string& key, int64_t expiresIn);
  OpStatus DeleteUser(const Actor& actor, int32_t id);
  OpResult<UserExport> ExportUser(int32_t id);
  OpResult<ImportOutcome> ImportHashed(const Actor& actor, const HashedImport& batch);
  OpStatus Ban(const Actor& actor, int32_t id, int64_t until, const std::string& reason);
  OpStatus Unban(const Actor& actor, int32_t id);
  OpResult<std::vector<SanctionInfo>> ListBans();
  OpStatus Mute(const Actor& actor, int32_t id, int64_t until, const std::string& reason);
  OpStatus Unmute(const Actor& actor, int32_t id);
  OpResult<std::vector<SanctionInfo>> ListMutes();
  OpStatus Kick(const Actor& actor, int32_t id);
  OpResult<size_t> Say(const Actor& actor, int32_t id, const std::string& text);
  OpStatus CreateGroup(const Actor& actor, const GroupInfo& group);
  OpResult<GroupInfo> GetGroup(int32_t id);
  OpResult<GroupPage> ListGroups(int32_t after, int limit);
  OpStatus RenameGroup(const Actor& actor, int32_t id, const std::string& name);
  OpStatus SetGroupText(const Actor& actor, int32_t id, const std::string& text);
  OpStatus DeleteGroup(const Actor& actor, int32_t id);
  OpStatus TransferGroup(const Actor& actor, int32_t id, int32_t newOwner);
  OpStatus AddMember(const Actor& actor, int32_t id, int32_t user);
  OpStatus RemoveMember(const Actor& actor, int32_t id, int32_t user);
  OpStatus SetRelation(const Actor& actor, int32_t owner, int32_t other, int kind);
  OpResult<std::vector<RelationInfo>> ListRelations(int32_t owner);
  OpResult<std::vector<InvitationInfo>> ListInvitations(int32_t id);
  OpStatus CancelInvitation(const Actor& actor, const InvitationInfo& invitation);
  OpResult<int> CountKeptTexts(int32_t id);
  OpResult<std::vector<KeptTextInfo>> ListKeptTexts(int32_t id);
  OpResult<int> PurgeKeptTexts(const Actor& actor, int32_t id);
  OpResult<std::vector<SessionInfo>> ListSessions();
  OpResult<size_t> CountSessions();
  OpResult<AuditPage> ListAudit(int64_t before, int limit);
  OpStatus Backup(const Actor& actor, const std::string& path);

  // The parts of Kick and Say that only the loop can do (who is online where);
  // SayChecked checks the text and converts it, on any thread.
  static OpStatus KickNow(Server* server, int32_t id);
  OpStatus SayChecked(int32_t id, const std::string& text, std::string* gbk);
  static OpResult<size_t> SayNow(Server* server, int32_t id, const std::string& gbk);
  // On the loop: whether and where the user is online.
  static void FillPresence(Server* server, UserInfo* user);

  // Records a change in the audit table and the log; returns status.
  OpStatus Record(const Actor& actor, const std::string& operation, const std::string& target, OpStatus status) {
    return Audited(actor, operation, target, status);
  }

 private:
  // Records a change in the audit table and the log, with the actor's reason
  // (or reason); returns status.
  OpStatus Audited(const Actor& actor, const std::string& operation, const std::string& target, OpStatus status);
  OpStatus Audited(const Actor& actor, const std::string& operation, const std::string& target,
                   const std::string& reason, OpStatus status);
  OpStatus CheckUser(int32_t id);
  OpStatus CheckGroup(int32_t id);
  // Ends a user's session wherever it is, with a server text first (now on
  // the loop, or once the store's part is done).
  void CloseSessionOf(int32_t id, const std::string& utf8Notice);
  static void CloseSessionNow(Server* server, int32_t id, const std::string& utf8Notice);
  // Runs effect on the loop: at once on it, else after the store's part.
  void Live(std::function<void()> effect);
  // A line for the server's log, written on the loop.
  void LogLine(const std::string& line);
  // From a thread other than the loop's: runs task on the loop and waits for
  // it (bounded); false when it did not run.
  static bool OnLoopNow(Server* server, std::function<void()> task);
  // A group's row changed through UpdateGroupRow: its members told as in play.
  OpStatus UpdatedGroup(const GroupRow& row, bool textOnly);
  // What the store holds of a user; where he is online too on the loop.
  UserInfo Info(const UserRow& row);
  Server* server_;
  std::vector<std::function<void()>>* live_;
  text::GbkConverter gbk_;  // this thread's
};

// The door for threads other than the loop's (the HTTP API): every call
// runs the operation's store work on the calling thread, after the writes the
// loops posted before it (so an operator's change to a user follows that
// user's own earlier writes), then hands what must happen on the loop to the
// loop and waits at most timeoutMs for it (kTimeout after that; kUnavailable
// when the loop is stopping). A call that needs nothing of the loop (most
// reads) never goes there. Thread-safe; the server must outlive it.
class Operations {
 public:
  explicit Operations(Server* server, int timeoutMs = 10000);

  // ---- Users
  OpResult<CreatedUser> CreateUser(const Actor& actor, const NewUser& user);
  OpResult<UserInfo> GetUser(int32_t id);
  // Names starting with prefix (empty: all), ids above after, at most limit
  // (1..kMaxPage).
  OpResult<UserPage> ListUsers(const std::string& prefix, int32_t after, int limit);
  OpStatus RenameUser(const Actor& actor, int32_t id, const std::string& name);
  OpStatus SetStatusText(const Actor& actor, int32_t id, const std::string& text);
  // The profile the game stores for him (the profile request's 168 bytes;
  // zeros until one is stored).
  OpResult<std::string> GetProfile(int32_t id);
  // profile: exactly 168 bytes; its texts go through the word lists as the
  // profile request's do. The profile as stored (masked).
  OpResult<std::string> SetProfile(const Actor& actor, int32_t id, const std::string& profile);
  // key as for NewUser; expiresIn seconds (0: for good). The generated key, or empty.
  OpResult<std::string> SetKey(const Actor& actor, int32_t id, const std::string& key, int64_t expiresIn);
  // Erasure: the user and everything stored about him; his friends and
  // groups online see him go; his session is closed.
  OpStatus DeleteUser(const Actor& actor, int32_t id);
  OpResult<UserExport> ExportUser(int32_t id);
  // One batch: every line checked, keys hashed off the loop (the calling
  // thread and as many helpers as a loop's key-check threads), then all
  // written in one transaction or, with any error, none.
  OpResult<ImportOutcome> ImportBatch(const Actor& actor, const std::vector<ImportLine>& lines);

  // ---- Moderation. until: Unix seconds in the future, or 0 for good.
  OpStatus Ban(const Actor& actor, int32_t id, int64_t until, const std::string& reason);
  OpStatus Unban(const Actor& actor, int32_t id);
  OpResult<std::vector<SanctionInfo>> ListBans();
  OpStatus Mute(const Actor& actor, int32_t id, int64_t until, const std::string& reason);
  OpStatus Unmute(const Actor& actor, int32_t id);
  OpResult<std::vector<SanctionInfo>> ListMutes();
  // The reconnect order; kNotFound when he is not online.
  OpStatus Kick(const Actor& actor, int32_t id);
  // A server text to one user (id > 0; kNotFound when not online) or to
  // everyone (id 0); how many got it.
  OpResult<size_t> Say(const Actor& actor, int32_t id, const std::string& text);

  // ---- Groups. The owner becomes a member; the member limit is the
  // server's maxGroupMembers.
  OpStatus CreateGroup(const Actor& actor, const GroupInfo& group);
  OpResult<GroupInfo> GetGroup(int32_t id);
  OpResult<GroupPage> ListGroups(int32_t after, int limit);
  OpStatus RenameGroup(const Actor& actor, int32_t id, const std::string& name);
  OpStatus SetGroupText(const Actor& actor, int32_t id, const std::string& text);
  OpStatus DeleteGroup(const Actor& actor, int32_t id);
  OpStatus TransferGroup(const Actor& actor, int32_t id, int32_t newOwner);
  OpStatus AddMember(const Actor& actor, int32_t id, int32_t user);
  OpStatus RemoveMember(const Actor& actor, int32_t id, int32_t user);

  // ---- Relations: kind 1..127 sets, 0 clears the entry owner has for other.
  OpStatus SetRelation(const Actor& actor, int32_t owner, int32_t other, int kind);
  OpResult<std::vector<RelationInfo>> ListRelations(int32_t owner);

  // ---- Invitations waiting for an answer: those a user sent or got, oldest
  // first; one withdrawn (kNotFound when it is not waiting). The invitee's
  // answer to a withdrawn one is refused as to one never sent.
  OpResult<std::vector<InvitationInfo>> ListInvitations(int32_t id);
  OpStatus CancelInvitation(const Actor& actor, const InvitationInfo& invitation);

  // ---- Kept texts
  OpResult<int> CountKeptTexts(int32_t id);
  OpResult<std::vector<KeptTextInfo>> ListKeptTexts(int32_t id);
  OpResult<int> PurgeKeptTexts(const Actor& actor, int32_t id);

  // ---- Sessions
  OpResult<std::vector<SessionInfo>> ListSessions();
  OpResult<size_t> CountSessions();

  // ---- Audit: newest first, seq below before (0: from the newest).
  OpResult<AuditPage> ListAudit(int64_t before, int limit);

  // ---- Backup: a consistent copy of a SQLite database into a new file.
  OpStatus Backup(const Actor& actor, const std::string& path);

 private:
  // The whole operation on the loop (what only the loop knows).
  template <typename R, typename Work>
  R OnLoop(Work work);
  // The store's part here (after the loops' earlier writes when write),
  // then what the operation left for the loop, and finish(result) there.
  template <typename R, typename Work, typename Finish>
  R OffLoop(bool write, Work work, Finish finish);

  Server* server_;
  int timeoutMs_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_OPS_OPERATIONS_H_
