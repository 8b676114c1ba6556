// The server's storage: one SQLite database holding users, their relations,
// groups with their members, texts kept for offline users and invitations
// that wait for an answer. Every statement is prepared once when the store is
// opened and run with bound values. Texts are stored as UTF-8.
#ifndef NATTER_SERVER_STORE_H_
#define NATTER_SERVER_STORE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace natter {
namespace server {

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

// One entry of a user's list: the other user and the kind the owner gave him.
struct RelationRow {
  UserRow user;
  int kind = 0;
};

struct StoredText {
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

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when needed) the database at path. A database created by
  // this call gets the schema and, when seed is true, the sample roster.
  bool Open(const std::string& path, bool seed, std::string* error);
  void Close();
  const std::string& LastError() const { return error_; }
  // Whether the last Open created the database.
  bool created() const { return created_; }

  // Development and load tests: adds users kLoadUserBase + 1 .. + count, named
  // "load1".."loadN", each with his id as login key, in one transaction.
  bool AddLoadUsers(int count, std::string* error = nullptr);

  // Users. Names must be unique and fit 23 bytes in GBK; status texts 31.
  bool AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error = nullptr);
  bool FindUser(int32_t id, UserRow* out);
  bool FindUserByName(const std::string& name, UserRow* out);
  // True only for an existing user whose stored hash matches key.
  bool CheckKey(int32_t id, uint32_t key);
  bool SetProfile(int32_t id, const std::string& profile);
  bool SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text);

  // Relations: owner's list entry for other, with its kind (1..127).
  int RelationKind(int32_t owner, int32_t other);  // -1 when there is none
  bool SetRelation(int32_t owner, int32_t other, int kind);
  int CountRelations(int32_t owner);
  std::vector<RelationRow> Relations(int32_t owner);          // ascending by the other's id
  std::vector<std::pair<int32_t, int>> Watchers(int32_t other);  // owners listing other, with kind

  // Groups.
  bool CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                   std::string* error = nullptr);
  bool FindGroup(int32_t id, GroupRow* out);
  std::vector<GroupRow> GroupsOf(int32_t user);  // ascending by group id
  std::vector<UserRow> Members(int32_t groupId);  // ascending by user id
  bool IsMember(int32_t groupId, int32_t user);
  int CountMembers(int32_t groupId);
  int CountGroupsOf(int32_t user);
  bool AddMember(int32_t groupId, int32_t user);

  // Texts kept for offline users, at most limit per recipient. False when the
  // recipient's box is full or the write failed.
  bool StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit);
  // The recipient's kept texts in the order they were written; they are
  // removed from the store.
  std::vector<StoredText> TakeTexts(int32_t recipient);
  int CountTexts(int32_t recipient);

  // Invitations waiting for an answer. Add is false when the same invitation
  // is already waiting; Take is false when it is not waiting.
  bool AddInvitation(const Invitation& invitation);
  bool TakeInvitation(const Invitation& invitation);
  std::vector<Invitation> InvitationsFor(int32_t invitee);  // oldest first

 private:
  class Statement;
  bool Exec(const char* sql);
  bool Prepare();
  bool CreateSchema();
  bool Seed();
  bool Begin();
  bool Commit();
  void Rollback();
  bool Fail(const char* what);
  static UserRow ReadUser(sqlite3_stmt* stmt, int first);

  sqlite3* db_ = nullptr;
  bool created_ = false;
  std::string error_;
  std::vector<std::unique_ptr<Statement>> statements_;
  Statement* Stmt(int index);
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

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_H_
