// The SQLite implementation of Store: one database file; every statement is
// prepared once when the store is opened and run with bound values.
#ifndef NATTER_SERVER_STORE_SQLITE_STORE_H_
#define NATTER_SERVER_STORE_SQLITE_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "server/store/store.h"

// Opaque forward declarations keep the SQLite header out of this one; the store only ever holds
// pointers to these types.
struct sqlite3;
struct sqlite3_stmt;

namespace natter {
namespace server {

// Each method runs one of the statements held in statements_, with its arguments bound as values
// rather than spliced into the SQL text.
class SqliteStore final : public Store {
 public:
  // fullSync: every commit waits until the data is on the disk
  // (synchronous = FULL); otherwise WAL with synchronous = NORMAL, where a
  // power loss may take the last commits back (a crash of the process never
  // does).
  explicit SqliteStore(bool fullSync = false);
  ~SqliteStore() override;
  // The store owns the db_ handle and the statements prepared on it, so a copy would hold the same
  // handle and statements as the original; copying and assignment are therefore disabled.
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool Open(const std::string& path, bool seed, std::string* error) override;
  void Close() override;
  // The reference points into the store and stays readable as long as the store exists; a later
  // failure may overwrite the text it shows.
  const std::string& LastError() const override { return error_; }
  bool created() const override { return created_; }
  // Default arguments on an override bind by the static type of the call, so calls made through a
  // Store pointer use the defaults declared in Store, not these.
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

  bool AddUsers(const std::vector<ImportedUser>& users, std::string* error) override;
  bool RenameUser(int32_t id, const std::string& name, std::string* error) override;
  bool SetKeyHash(int32_t id, const KeyHash& hash) override;
  std::vector<UserRow> ListUsers(const std::string& prefix, int32_t after, int limit) override;
  bool EraseUser(int32_t id) override;
  bool SetSanction(const Sanction& sanction) override;
  bool ClearSanction(int kind, int32_t user) override;
  bool FindSanction(int kind, int32_t user, Sanction* out) override;
  std::vector<Sanction> Sanctions(int kind) override;
  std::vector<Sanction> SanctionsOf(int32_t user) override;
  bool UpdateGroup(const GroupRow& row, std::string* error) override;
  bool DeleteGroup(int32_t id) override;
  bool RemoveMember(int32_t groupId, int32_t user) override;
  std::vector<GroupRow> ListGroups(int32_t after, int limit) override;
  bool ClearRelation(int32_t owner, int32_t other) override;
  std::vector<Invitation> InvitationsOf(int32_t user) override;
  bool AddAudit(const AuditRow& row) override;
  std::vector<AuditRow> Audit(int64_t before, int limit) override;
  bool Backup(const std::string& path, std::string* error) override;

  // Between these two calls, each Begin sets a savepoint instead of opening a new transaction (see
  // batch_), so many writes can share one outer transaction.
  bool BeginBatch() override;
  bool EndBatch() override;

 private:
  // Wraps one prepared sqlite3_stmt; instances are owned by statements_ and reached through Stmt.
  class Statement;
  bool Exec(const char* sql);
  // Columns added to a table after its first layout, added to an older
  // database in place.
  bool AddMissingColumns();
  bool Prepare();
  bool CreateSchema();
  bool Seed();
  // Begin, Commit and Rollback bracket a write that takes more than one statement, so either all
  // of its rows land or none do.
  bool Begin();
  bool Commit();
  void Rollback();
  bool Fail(const char* what);
  // The column offset lets a query that selects other columns before the user columns still read a
  // UserRow starting at any position in the result row.
  static UserRow ReadUser(sqlite3_stmt* stmt, int first);

  // Null until Open succeeds.
  sqlite3* db_ = nullptr;
  bool created_ = false;
  bool fullSync_ = false;
  // The flag is consulted by Begin, so BeginBatch and EndBatch must be called in matching pairs.
  bool batch_ = false;  // within BeginBatch .. EndBatch: Begin makes a savepoint
  std::string error_;
  // Filled once when the store is opened and indexed by position, so each index used with Stmt
  // must match the order in which Prepare adds its statement.
  std::vector<std::unique_ptr<Statement>> statements_;
  Statement* Stmt(int index);
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_SQLITE_STORE_H_
