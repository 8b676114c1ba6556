// The PostgreSQL implementation of Store, for several natter-server nodes that
// share one database. Its location is a libpq URL (postgresql://... or
// postgres://...); a password may come in the URL, from PGPASSWORD or from
// ~/.pgpass, as libpq reads them. Every statement is prepared on each
// (re)connection and run with bound values, sent and received in binary form.
//
// A lost connection: the call that finds it broken fails (false, -1, empty,
// as for a store that is not open) and the next call reconnects first
// (PQreset, bounded by connect_timeout, 5 s unless the URL says otherwise);
// the server never stops for it. A transaction cut by the loss is rolled back
// by the database, so a failed call has changed nothing.
#ifndef NATTER_SERVER_STORE_PG_STORE_H_
#define NATTER_SERVER_STORE_PG_STORE_H_

#include <string>
#include <vector>

#include "server/store/store.h"

struct pg_conn;
struct pg_result;

namespace natter {
namespace server {

class PgStore final : public Store, public SharedLoginFailures {
 public:
  PgStore();
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  bool Open(const std::string& url, bool seed, std::string* error) override;
  void Close() override;
  const std::string& LastError() const override { return error_; }
  bool created() const override { return created_; }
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

  // Group commit: one transaction for the batch. A write's own transaction
  // (Begin .. Commit) becomes a savepoint, so that its Rollback undoes it
  // alone; a single statement runs as it is. A statement that fails outside
  // a savepoint, or a connection lost meanwhile, breaks the batch: every
  // later statement fails, and EndBatch rolls it all back (false).
  bool BeginBatch() override;
  bool EndBatch() override;

  SharedLoginFailures* loginFailures() override { return this; }
  uint64_t CountLoginFailure(const std::string& key, const LockPolicy& policy) override;
  uint64_t LoginLockedFor(const std::string& key) override;
  int LoginFailureCount(const std::string& key, uint64_t forgetMs) override;
  void ClearLoginFailures(const std::string& key) override;
  void ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) override;

 private:
  class Params;
  class Result;
  // Whether the connection can be used: reconnects a broken one first.
  bool Ready();
  bool Prepare();
  bool CreateSchemaAndSeed(bool seed);
  bool Seed();
  Result Run(int statement, const Params& params);
  bool RunScript(const char* sql, const char* what);
  // Transactions nest: only the outermost Begin/Commit reach the database;
  // a Rollback inside makes the outermost Commit roll back.
  bool Begin();
  bool Commit();
  void Rollback();
  bool Fail(const std::string& what);
  int64_t Scalar(int statement, const Params& params, int64_t fallback);
  bool Changed(int statement, const Params& params, const char* what, int* rows = nullptr);

  pg_conn* conn_ = nullptr;
  bool created_ = false;
  int depth_ = 0;
  bool rollbackOnly_ = false;
  bool batch_ = false;        // within BeginBatch .. EndBatch
  bool batchBroken_ = false;  // the batch's transaction is lost: it ends rolled back
  std::string error_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_STORE_PG_STORE_H_
