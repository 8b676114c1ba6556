#include "server/store/sqlite_store.h"

#include <sqlite3.h>

#include "text/gbk.h"
#include "server/store/key_hash.h"

namespace natter {
namespace server {

namespace {

constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE users("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE,"
    "  key_salt BLOB NOT NULL,"
    "  key_hash BLOB NOT NULL,"
    "  key_rounds INTEGER NOT NULL,"
    "  attribute INTEGER NOT NULL DEFAULT 0,"
    "  status INTEGER NOT NULL DEFAULT 0,"
    "  status_detail INTEGER NOT NULL DEFAULT 0,"
    "  status_text TEXT NOT NULL DEFAULT '',"
    "  profile BLOB NOT NULL);"
    "CREATE TABLE relations("
    "  owner INTEGER NOT NULL REFERENCES users(id),"
    "  other INTEGER NOT NULL REFERENCES users(id),"
    "  kind INTEGER NOT NULL CHECK(kind BETWEEN 1 AND 127),"
    "  PRIMARY KEY(owner, other)) WITHOUT ROWID;"
    "CREATE INDEX relations_by_other ON relations(other);"
    "CREATE TABLE chat_groups("
    "  id INTEGER PRIMARY KEY,"
    "  owner INTEGER NOT NULL REFERENCES users(id),"
    "  name TEXT NOT NULL,"
    "  text TEXT NOT NULL);"
    "CREATE TABLE group_members("
    "  group_id INTEGER NOT NULL REFERENCES chat_groups(id),"
    "  user_id INTEGER NOT NULL REFERENCES users(id),"
    "  PRIMARY KEY(group_id, user_id)) WITHOUT ROWID;"
    "CREATE INDEX group_members_by_user ON group_members(user_id);"
    "CREATE TABLE offline_texts("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  recipient INTEGER NOT NULL REFERENCES users(id),"
    "  sender INTEGER NOT NULL REFERENCES users(id),"
    "  group_id INTEGER NOT NULL,"
    "  text TEXT NOT NULL);"
    "CREATE INDEX offline_texts_by_recipient ON offline_texts(recipient, seq);"
    "CREATE TABLE invitations("
    "  kind INTEGER NOT NULL,"
    "  inviter INTEGER NOT NULL REFERENCES users(id),"
    "  invitee INTEGER NOT NULL REFERENCES users(id),"
    "  group_id INTEGER NOT NULL,"
    "  UNIQUE(kind, inviter, invitee, group_id));"
    "CREATE INDEX invitations_by_invitee ON invitations(invitee);"
    "PRAGMA user_version = 1;";

enum StatementId {
  kBegin,
  kCommit,
  kRollback,
  kAddUser,
  kFindUser,
  kFindUserByName,
  kUserKey,
  kSetProfile,
  kSetStatus,
  kRelationKind,
  kSetRelation,
  kCountRelations,
  kRelations,
  kWatchers,
  kCreateGroup,
  kFindGroup,
  kGroupsOf,
  kMembers,
  kIsMember,
  kCountMembers,
  kCountGroupsOf,
  kAddMember,
  kCountTexts,
  kStoreText,
  kSelectTexts,
  kDeleteTexts,
  kDeleteText,
  kAddInvitation,
  kTakeInvitation,
  kInvitationsFor,
  kStatementCount
};

#define USER_COLUMNS "u.id, u.name, u.attribute, u.status, u.status_detail, u.status_text, u.profile"

const char* const kStatements[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO users(id, name, key_salt, key_hash, key_rounds, status_text, profile)"
    " VALUES(?, ?, ?, ?, ?, ?, ?)",
    "SELECT " USER_COLUMNS " FROM users u WHERE u.id = ?",
    "SELECT " USER_COLUMNS " FROM users u WHERE u.name = ?",
    "SELECT key_salt, key_hash, key_rounds FROM users WHERE id = ?",
    "UPDATE users SET profile = ? WHERE id = ?",
    "UPDATE users SET status = ?, status_detail = ?, status_text = ? WHERE id = ?",
    "SELECT kind FROM relations WHERE owner = ? AND other = ?",
    "INSERT INTO relations(owner, other, kind) VALUES(?, ?, ?)"
    " ON CONFLICT(owner, other) DO UPDATE SET kind = excluded.kind",
    "SELECT COUNT(*) FROM relations WHERE owner = ?",
    "SELECT " USER_COLUMNS ", r.kind, b.kind FROM relations r JOIN users u ON u.id = r.other"
    " LEFT JOIN relations b ON b.owner = r.other AND b.other = r.owner"
    " WHERE r.owner = ? ORDER BY u.id",
    "SELECT r.owner, r.kind, b.kind FROM relations r"
    " LEFT JOIN relations b ON b.owner = r.other AND b.other = r.owner"
    " WHERE r.other = ? ORDER BY r.owner",
    "INSERT INTO chat_groups(id, owner, name, text) VALUES(?, ?, ?, ?)",
    "SELECT id, owner, name, text FROM chat_groups WHERE id = ?",
    "SELECT g.id, g.owner, g.name, g.text FROM group_members m JOIN chat_groups g ON g.id = m.group_id"
    " WHERE m.user_id = ? ORDER BY g.id",
    "SELECT " USER_COLUMNS " FROM group_members m JOIN users u ON u.id = m.user_id"
    " WHERE m.group_id = ? ORDER BY u.id",
    "SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?",
    "SELECT COUNT(*) FROM group_members WHERE group_id = ?",
    "SELECT COUNT(*) FROM group_members WHERE user_id = ?",
    "INSERT OR IGNORE INTO group_members(group_id, user_id) VALUES(?, ?)",
    "SELECT COUNT(*) FROM offline_texts WHERE recipient = ?",
    "INSERT INTO offline_texts(recipient, sender, group_id, text) VALUES(?, ?, ?, ?)",
    "SELECT seq, sender, group_id, text FROM offline_texts WHERE recipient = ? ORDER BY seq",
    "DELETE FROM offline_texts WHERE recipient = ? AND seq <= ?",
    "DELETE FROM offline_texts WHERE recipient = ? AND seq = ?",
    "INSERT OR IGNORE INTO invitations(kind, inviter, invitee, group_id) VALUES(?, ?, ?, ?)",
    "DELETE FROM invitations WHERE kind = ? AND inviter = ? AND invitee = ? AND group_id = ?",
    "SELECT kind, inviter, invitee, group_id FROM invitations WHERE invitee = ? ORDER BY rowid",
};

#undef USER_COLUMNS

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

std::string ColumnBlob(sqlite3_stmt* stmt, int column) {
  const void* blob = sqlite3_column_blob(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), static_cast<size_t>(n));
}

}  // namespace

// ---- Statement -------------------------------------------------------------

// A prepared statement, reset and cleared of its bindings at every use.
class SqliteStore::Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 1;
    return *this;
  }
  Statement& Int(int64_t v) {
    sqlite3_bind_int64(stmt_, next_++, v);
    return *this;
  }
  Statement& Text(const std::string& v) {
    sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(const std::string& v) {
    sqlite3_bind_blob(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  // Runs a statement that returns no rows; true on success.
  bool Run() {
    const int rc = Step();
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
  }
  // The first column of the first row as an integer; fallback when no row.
  int64_t Scalar(int64_t fallback) {
    const int64_t v = Step() == SQLITE_ROW ? sqlite3_column_int64(stmt_, 0) : fallback;
    sqlite3_reset(stmt_);
    return v;
  }
  sqlite3_stmt* raw() const { return stmt_; }
  void Done() { sqlite3_reset(stmt_); }

 private:
  sqlite3_stmt* stmt_;
  int next_ = 1;
};

// ---- Store -----------------------------------------------------------------

SqliteStore::SqliteStore(bool fullSync) : fullSync_(fullSync) {}
SqliteStore::~SqliteStore() { Close(); }

SqliteStore::Statement* SqliteStore::Stmt(int index) { return &statements_[static_cast<size_t>(index)]->Use(); }

bool SqliteStore::Fail(const char* what) {
  error_ = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
  return false;
}

void SqliteStore::Close() {
  statements_.clear();
  // Everything in the write-ahead log goes into the database file first.
  if (db_ != nullptr) sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool SqliteStore::Exec(const char* sql) {
  // Runs every statement of a fixed script, one prepared statement at a time.
  const char* rest = sql;
  while (rest != nullptr && *rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail) != SQLITE_OK) return Fail("prepare");
    if (stmt != nullptr) {
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return Fail("run");
    }
    rest = tail;
  }
  return true;
}

bool SqliteStore::Prepare() {
  statements_.clear();
  for (int i = 0; i < kStatementCount; ++i) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return Fail("prepare");
    }
    statements_.emplace_back(new Statement(stmt));
  }
  return true;
}

bool SqliteStore::Open(const std::string& path, bool seed, std::string* error) {
  Close();
  error_.clear();
  bool ok = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (!ok) Fail("open");
  if (ok) {
    sqlite3_busy_timeout(db_, 2000);
    ok = Exec(fullSync_ ? "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                        : "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  }
  int64_t version = -1;
  if (ok) {
    sqlite3_stmt* stmt = nullptr;
    ok = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK;
    if (ok && sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (!ok) Fail("prepare");
  }
  const bool fresh = ok && version == 0;
  created_ = fresh;
  if (ok && !fresh && version != kSchemaVersion) {
    error_ = "unknown database layout (user_version " + std::to_string(version) + ")";
    ok = false;
  }
  if (ok && fresh) ok = Exec("BEGIN IMMEDIATE;") && Exec(kSchema) && Exec("COMMIT;");
  if (ok) ok = Prepare();
  if (ok && fresh && seed) ok = Seed();
  if (!ok) {
    if (error != nullptr) *error = error_;
    Close();
  }
  return ok;
}

bool SqliteStore::Begin() { return Stmt(kBegin)->Run() || Fail("begin"); }
bool SqliteStore::Commit() { return Stmt(kCommit)->Run() || Fail("commit"); }
void SqliteStore::Rollback() { Stmt(kRollback)->Run(); }

bool SqliteStore::Seed() {
  if (!Begin()) return false;
  std::string why;
  if (!SeedSampleRoster(this, &why)) {
    if (error_.empty()) error_ = "seeding failed: " + why;
    Rollback();
    return false;
  }
  return Commit();
}

bool SqliteStore::AddLoadUsers(int count, std::string* error) {
  std::string why;
  if (count < 1 || count > kMaxLoadUsers) {
    why = "load users: 1 to " + std::to_string(kMaxLoadUsers);
  } else if (Begin()) {
    bool ok = true;
    for (int i = 1; ok && i <= count; ++i) {
      ok = AddUser(kLoadUserBase + i, "load" + std::to_string(i), static_cast<uint32_t>(kLoadUserBase + i), &why);
    }
    if (ok && Commit()) return true;
    Rollback();
    if (why.empty()) why = error_;
  } else {
    why = error_;
  }
  error_ = "adding load users failed: " + why;
  if (error != nullptr) *error = error_;
  return false;
}

UserRow SqliteStore::ReadUser(sqlite3_stmt* stmt, int first) {
  UserRow u;
  u.id = static_cast<int32_t>(sqlite3_column_int64(stmt, first));
  u.name = ColumnText(stmt, first + 1);
  u.attribute = static_cast<int16_t>(sqlite3_column_int64(stmt, first + 2));
  u.status = static_cast<int16_t>(sqlite3_column_int64(stmt, first + 3));
  u.statusDetail = static_cast<uint8_t>(sqlite3_column_int64(stmt, first + 4));
  u.statusText = ColumnText(stmt, first + 5);
  u.profile = ColumnBlob(stmt, first + 6);
  u.profile.resize(kProfileSize, '\0');
  return u;
}

bool SqliteStore::AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (db_ == nullptr) return refuse("store not open");
  const std::string problem = NewUserProblem(id, name);
  if (!problem.empty()) return refuse(problem);
  KeyHash hash;
  if (!HashNewKey(key, &hash)) return refuse("no random bytes for the salt");
  const std::string profile = DefaultProfile(id, name);
  Statement* add = Stmt(kAddUser);
  add->Int(id).Text(name).Blob(hash.salt).Blob(hash.hash).Int(hash.rounds).Text("").Blob(profile);
  if (!add->Run()) {
    Fail("add user");
    return refuse(error_);
  }
  return true;
}

namespace {

// Reads at most one user row from a statement that selects the user columns.
bool OneUser(sqlite3_stmt* stmt, UserRow* out, UserRow (*read)(sqlite3_stmt*, int)) {
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  if (found && out != nullptr) *out = read(stmt, 0);
  sqlite3_reset(stmt);
  return found;
}

}  // namespace

bool SqliteStore::FindUser(int32_t id, UserRow* out) {
  if (db_ == nullptr) return false;
  return OneUser(Stmt(kFindUser)->Int(id).raw(), out, &SqliteStore::ReadUser);
}

bool SqliteStore::FindUserByName(const std::string& name, UserRow* out) {
  if (db_ == nullptr) return false;
  return OneUser(Stmt(kFindUserByName)->Text(name).raw(), out, &SqliteStore::ReadUser);
}

bool SqliteStore::CheckKey(int32_t id, uint32_t key) {
  KeyHash stored;
  return FindKeyHash(id, &stored) && KeyMatches(key, stored);
}

bool SqliteStore::FindKeyHash(int32_t id, KeyHash* out) {
  if (db_ == nullptr) return false;
  Statement* s = &Stmt(kUserKey)->Int(id);
  const bool found = s->Step() == SQLITE_ROW;
  if (found) {
    out->salt = ColumnBlob(s->raw(), 0);
    out->hash = ColumnBlob(s->raw(), 1);
    out->rounds = static_cast<int>(sqlite3_column_int64(s->raw(), 2));
  }
  s->Done();
  return found;
}

bool SqliteStore::SetProfile(int32_t id, const std::string& profile) {
  if (db_ == nullptr || profile.size() != kProfileSize) return false;
  return Stmt(kSetProfile)->Blob(profile).Int(id).Run() || Fail("set profile");
}

bool SqliteStore::SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) {
  if (db_ == nullptr || !FitsGbk(text, 31)) return false;
  return Stmt(kSetStatus)->Int(status).Int(detail).Text(text).Int(id).Run() || Fail("set status");
}

int SqliteStore::RelationKind(int32_t owner, int32_t other) {
  if (db_ == nullptr) return -1;
  return static_cast<int>(Stmt(kRelationKind)->Int(owner).Int(other).Scalar(-1));
}

bool SqliteStore::SetRelation(int32_t owner, int32_t other, int kind) {
  if (db_ == nullptr || kind < 1 || kind > 127) return false;
  return Stmt(kSetRelation)->Int(owner).Int(other).Int(kind).Run() || Fail("set relation");
}

int SqliteStore::CountRelations(int32_t owner) {
  if (db_ == nullptr) return 0;
  return static_cast<int>(Stmt(kCountRelations)->Int(owner).Scalar(0));
}

std::vector<RelationRow> SqliteStore::Relations(int32_t owner) {
  std::vector<RelationRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kRelations)->Int(owner);
  while (s->Step() == SQLITE_ROW) {
    RelationRow r;
    r.user = ReadUser(s->raw(), 0);
    r.kind = static_cast<int>(sqlite3_column_int64(s->raw(), 7));
    r.backKind = sqlite3_column_type(s->raw(), 8) == SQLITE_NULL ? -1 : static_cast<int>(sqlite3_column_int64(s->raw(), 8));
    rows.push_back(std::move(r));
  }
  s->Done();
  return rows;
}

std::vector<Watcher> SqliteStore::Watchers(int32_t other) {
  std::vector<Watcher> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kWatchers)->Int(other);
  while (s->Step() == SQLITE_ROW) {
    Watcher w;
    w.owner = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 0));
    w.kind = static_cast<int>(sqlite3_column_int64(s->raw(), 1));
    w.backKind = sqlite3_column_type(s->raw(), 2) == SQLITE_NULL ? -1 : static_cast<int>(sqlite3_column_int64(s->raw(), 2));
    rows.push_back(w);
  }
  s->Done();
  return rows;
}

bool SqliteStore::CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                        std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (db_ == nullptr) return refuse("store not open");
  const std::string problem = NewGroupProblem(id, name, text);
  if (!problem.empty()) return refuse(problem);
  if (!FindUser(owner, nullptr)) return refuse("the owner does not exist");
  if (!Stmt(kCreateGroup)->Int(id).Int(owner).Text(name).Text(text).Run()) {
    Fail("create group");
    return refuse(error_);
  }
  return AddMember(id, owner) || refuse(error_);
}

bool SqliteStore::FindGroup(int32_t id, GroupRow* out) {
  if (db_ == nullptr) return false;
  Statement* s = &Stmt(kFindGroup)->Int(id);
  const bool found = s->Step() == SQLITE_ROW;
  if (found && out != nullptr) {
    out->id = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 0));
    out->owner = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 1));
    out->name = ColumnText(s->raw(), 2);
    out->text = ColumnText(s->raw(), 3);
  }
  s->Done();
  return found;
}

std::vector<GroupRow> SqliteStore::GroupsOf(int32_t user) {
  std::vector<GroupRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kGroupsOf)->Int(user);
  while (s->Step() == SQLITE_ROW) {
    GroupRow g;
    g.id = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 0));
    g.owner = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 1));
    g.name = ColumnText(s->raw(), 2);
    g.text = ColumnText(s->raw(), 3);
    rows.push_back(std::move(g));
  }
  s->Done();
  return rows;
}

std::vector<UserRow> SqliteStore::Members(int32_t groupId) {
  std::vector<UserRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kMembers)->Int(groupId);
  while (s->Step() == SQLITE_ROW) rows.push_back(ReadUser(s->raw(), 0));
  s->Done();
  return rows;
}

bool SqliteStore::IsMember(int32_t groupId, int32_t user) {
  return db_ != nullptr && Stmt(kIsMember)->Int(groupId).Int(user).Scalar(0) == 1;
}

int SqliteStore::CountMembers(int32_t groupId) {
  return db_ == nullptr ? 0 : static_cast<int>(Stmt(kCountMembers)->Int(groupId).Scalar(0));
}

int SqliteStore::CountGroupsOf(int32_t user) {
  return db_ == nullptr ? 0 : static_cast<int>(Stmt(kCountGroupsOf)->Int(user).Scalar(0));
}

bool SqliteStore::AddMember(int32_t groupId, int32_t user) {
  if (db_ == nullptr) return false;
  return Stmt(kAddMember)->Int(groupId).Int(user).Run() || Fail("add member");
}

int SqliteStore::CountTexts(int32_t recipient) {
  return db_ == nullptr ? 0 : static_cast<int>(Stmt(kCountTexts)->Int(recipient).Scalar(0));
}

bool SqliteStore::StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) {
  if (db_ == nullptr || CountTexts(recipient) >= limit) return false;
  return Stmt(kStoreText)->Int(recipient).Int(sender).Int(groupId).Text(text).Run() || Fail("store text");
}

std::vector<StoredText> SqliteStore::KeptTexts(int32_t recipient) {
  std::vector<StoredText> texts;
  if (db_ == nullptr) return texts;
  Statement* s = &Stmt(kSelectTexts)->Int(recipient);
  while (s->Step() == SQLITE_ROW) {
    StoredText t;
    t.seq = sqlite3_column_int64(s->raw(), 0);
    t.sender = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 1));
    t.groupId = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 2));
    t.text = ColumnText(s->raw(), 3);
    texts.push_back(std::move(t));
  }
  s->Done();
  return texts;
}

bool SqliteStore::DeleteTexts(int32_t recipient, int64_t upToSeq) {
  if (db_ == nullptr) return false;
  return Stmt(kDeleteTexts)->Int(recipient).Int(upToSeq).Run() || Fail("delete texts");
}

bool SqliteStore::DeleteText(int32_t recipient, int64_t seq) {
  if (db_ == nullptr) return false;
  return Stmt(kDeleteText)->Int(recipient).Int(seq).Run() || Fail("delete a text");
}

bool SqliteStore::AddInvitation(const Invitation& inv) {
  if (db_ == nullptr) return false;
  if (!Stmt(kAddInvitation)->Int(inv.kind).Int(inv.inviter).Int(inv.invitee).Int(inv.groupId).Run()) {
    return Fail("add invitation");
  }
  return sqlite3_changes(db_) == 1;
}

bool SqliteStore::TakeInvitation(const Invitation& inv) {
  if (db_ == nullptr) return false;
  if (!Stmt(kTakeInvitation)->Int(inv.kind).Int(inv.inviter).Int(inv.invitee).Int(inv.groupId).Run()) {
    return Fail("take invitation");
  }
  return sqlite3_changes(db_) == 1;
}

std::vector<Invitation> SqliteStore::InvitationsFor(int32_t invitee) {
  std::vector<Invitation> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kInvitationsFor)->Int(invitee);
  while (s->Step() == SQLITE_ROW) {
    Invitation inv;
    inv.kind = static_cast<int>(sqlite3_column_int64(s->raw(), 0));
    inv.inviter = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 1));
    inv.invitee = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 2));
    inv.groupId = static_cast<int32_t>(sqlite3_column_int64(s->raw(), 3));
    rows.push_back(inv);
  }
  s->Done();
  return rows;
}

}  // namespace server
}  // namespace natter
