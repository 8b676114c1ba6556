/*
 * Keeps users, relations, groups, offline texts, invitations, sanctions and audit lines in one
 * SQLite file, opened in WAL mode with foreign keys on. Open checks the layout through
 * user_version, creates it on a fresh file, adds the administration tables and then prepares every
 * entry of kStatements once. Each store call takes its statement through Stmt, which resets it and
 * clears old bindings. It then binds values left to right and steps it. Begin, Commit and Rollback
 * become savepoints while a batch from BeginBatch is open, so multi-statement writes nest inside
 * one group commit.
 */
#include "server/store/sqlite_store.h"

#include <sqlite3.h>
#include <stdio.h>

#include "text/gbk.h"
#include "server/store/key_hash.h"

namespace natter {
namespace server {

namespace {

// Must equal the user_version that kSchema sets. Open refuses a database whose user_version is
// neither 0 (fresh) nor this value.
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

// The administration's tables: created when missing, also in a database made
// before they existed (its layout version stays 1).
const char* const kAdminSchema =
    "CREATE TABLE IF NOT EXISTS sanctions("
    "  kind INTEGER NOT NULL,"
    "  user_id INTEGER NOT NULL REFERENCES users(id),"
    "  until INTEGER NOT NULL,"
    "  reason TEXT NOT NULL,"
    "  at INTEGER NOT NULL,"
    "  PRIMARY KEY(kind, user_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS audit("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  at INTEGER NOT NULL,"
    "  actor TEXT NOT NULL,"
    "  operation TEXT NOT NULL,"
    "  target TEXT NOT NULL,"
    "  result TEXT NOT NULL,"
    "  reason TEXT NOT NULL DEFAULT '');";

// Each value indexes both kStatements and statements_. Prepare fills statements_ in this order, so
// an entry added here needs its SQL at the same position in kStatements, and kStatementCount must
// stay last.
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
  kAddUserHashed,
  kRenameUser,
  kSetKeyHash,
  kListUsers,
  kEraseRelations,
  kEraseTexts,
  kEraseInvitations,
  kEraseOwnedMembers,
  kEraseMemberships,
  kEraseOwnedGroups,
  kEraseSanctions,
  kEraseUser,
  kSetSanction,
  kClearSanction,
  kFindSanction,
  kSanctions,
  kSanctionsOf,
  kUpdateGroup,
  kDeleteGroupInvitations,
  kDeleteGroupMembers,
  kDeleteGroup,
  kRemoveMember,
  kListGroups,
  kClearRelation,
  kInvitationsOf,
  kAddAudit,
  kAudit,
  kStatementCount
};

// Seven columns, read by ReadUser at offsets first to first+6. Statements that append columns
// after it, such as the relation kinds, find them at 7 and 8.
#define USER_COLUMNS "u.id, u.name, u.attribute, u.status, u.status_detail, u.status_text, u.profile"

// Numbered parameters such as ?1 let one binding serve several places, so the erase statements
// take a single Int. ListUsers binds prefix, after and limit in that order to match ?1, ?2 and ?3.
// The Watchers and Relations joins look up the reverse row; its kind is NULL when the other side
// has none.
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
    "INSERT INTO users(id, name, key_salt, key_hash, key_rounds, status_text, profile)"
    " VALUES(?, ?, ?, ?, ?, '', ?)",
    "UPDATE users SET name = ? WHERE id = ?",
    "UPDATE users SET key_salt = ?, key_hash = ?, key_rounds = ? WHERE id = ?",
    "SELECT " USER_COLUMNS " FROM users u WHERE substr(u.name, 1, length(?1)) = ?1 AND u.id > ?2"
    " ORDER BY u.id LIMIT ?3",
    "DELETE FROM relations WHERE owner = ?1 OR other = ?1",
    "DELETE FROM offline_texts WHERE recipient = ?1 OR sender = ?1",
    "DELETE FROM invitations WHERE inviter = ?1 OR invitee = ?1"
    " OR group_id IN (SELECT id FROM chat_groups WHERE owner = ?1)",
    "DELETE FROM group_members WHERE group_id IN (SELECT id FROM chat_groups WHERE owner = ?1)",
    "DELETE FROM group_members WHERE user_id = ?1",
    "DELETE FROM chat_groups WHERE owner = ?1",
    "DELETE FROM sanctions WHERE user_id = ?1",
    "DELETE FROM users WHERE id = ?1",
    "INSERT INTO sanctions(kind, user_id, until, reason, at) VALUES(?, ?, ?, ?, ?)"
    " ON CONFLICT(kind, user_id) DO UPDATE SET until = excluded.until, reason = excluded.reason, at = excluded.at",
    "DELETE FROM sanctions WHERE kind = ? AND user_id = ?",
    "SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind = ? AND user_id = ?",
    "SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind = ? ORDER BY user_id",
    "SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind IN (1, 2, 3) AND user_id = ? ORDER BY kind",
    "UPDATE chat_groups SET name = ?, text = ?, owner = ? WHERE id = ?",
    "DELETE FROM invitations WHERE group_id = ?",
    "DELETE FROM group_members WHERE group_id = ?",
    "DELETE FROM chat_groups WHERE id = ?",
    "DELETE FROM group_members WHERE group_id = ? AND user_id = ?",
    "SELECT id, owner, name, text FROM chat_groups WHERE id > ? ORDER BY id LIMIT ?",
    "DELETE FROM relations WHERE owner = ? AND other = ?",
    "SELECT kind, inviter, invitee, group_id FROM invitations WHERE inviter = ?1 OR invitee = ?1 ORDER BY rowid",
    "INSERT INTO audit(at, actor, operation, target, result, reason) VALUES(?, ?, ?, ?, ?, ?)",
    "SELECT seq, at, actor, operation, target, result, reason FROM audit WHERE (?1 = 0 OR seq < ?1)"
    " ORDER BY seq DESC LIMIT ?2",
};

#undef USER_COLUMNS

// sqlite3_column_text is called before sqlite3_column_bytes, the order that makes the byte count
// describe the converted text. A NULL column yields an empty string.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, and both give an empty
// string here.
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
  // Takes over the prepared handle; the destructor finalizes it, so each Statement must have one
  // owner.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }

  // Reset ends any earlier step and clear_bindings drops old values. next_ restarts at 1 because
  // SQLite numbers parameters from 1. Each bind call then takes the next slot, so the call order
  // must follow the placeholders.
  Statement& Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 1;
    return *this;
  }
  // Binds the next parameter as a 64-bit integer and moves next_ on by one.
  Statement& Int(int64_t v) {
    sqlite3_bind_int64(stmt_, next_++, v);
    return *this;
  }
  Statement& Text(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as DefaultProfile's result
    // in AddUsers may be destroyed before Step.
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
    // The reset right after the step ends the statement at once, so it does not keep a read open.
    // Any result other than SQLITE_DONE counts as failure, including a row from a statement
    // expected to return none.
    const int rc = Step();
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
  }
  // The first column of the first row as an integer; fallback when no row.
  int64_t Scalar(int64_t fallback) {
    // Counts and existence checks rely on the fallback. COUNT(*) always yields a row, while SELECT
    // 1 on a missing pair gives none, so IsMember sees 0.
    const int64_t v = Step() == SQLITE_ROW ? sqlite3_column_int64(stmt_, 0) : fallback;
    sqlite3_reset(stmt_);
    return v;
  }
  // Lets the row readers use sqlite3_column_* on the handle between Step and Done.
  sqlite3_stmt* raw() const { return stmt_; }
  // Ends a row loop. Callers that step through rows by hand must call it before returning.
  void Done() { sqlite3_reset(stmt_); }

 private:
  sqlite3_stmt* stmt_;
  // Slot of the next bind. Use resets it to 1.
  int next_ = 1;
};

// ---- Store -----------------------------------------------------------------

SqliteStore::SqliteStore(bool fullSync) : fullSync_(fullSync) {}
// Close flushes the write-ahead log and closes the file, and it does nothing once db_ is null.
SqliteStore::~SqliteStore() { Close(); }

// Indexes the statements prepared by Prepare, so it is called only after Open has succeeded; every
// caller first checks db_. The returned statement is already reset and unbound.
SqliteStore::Statement* SqliteStore::Stmt(int index) { return &statements_[static_cast<size_t>(index)]->Use(); }

// Returns false so that call sites can write Run() || Fail(...) and still return false. The
// message joins the step name with SQLite's latest error text, or "no database" when nothing is
// open.
bool SqliteStore::Fail(const char* what) {
  error_ = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
  return false;
}

// The statements are finalized first because sqlite3_close refuses to close a connection that
// still has unfinalized statements. The TRUNCATE checkpoint copies the WAL into the main file and
// empties the log.
void SqliteStore::Close() {
  statements_.clear();
  // Everything in the write-ahead log goes into the database file first.
  if (db_ != nullptr) sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

// Runs after kAdminSchema. A new database gets the reason column from CREATE TABLE there, while an
// older audit table is left alone by IF NOT EXISTS and gains the column here. A count of 1 means
// present; otherwise ALTER TABLE adds it with an empty default.
bool SqliteStore::AddMissingColumns() {
  // An audit table made before it had a reason column gets one; its older
  // lines keep the reason folded into their actor.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM pragma_table_info('audit') WHERE name = 'reason'", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  const bool has = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 1;
  sqlite3_finalize(stmt);
  return has || Exec("ALTER TABLE audit ADD COLUMN reason TEXT NOT NULL DEFAULT '';");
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

// SQLITE_PREPARE_PERSISTENT tells SQLite these statements live as long as the connection.
// Preparing checks table names, so this must run after the schema exists. On failure the
// statements made so far stay in statements_ until Open's Close clears them.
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
    // A writer that finds the file locked by another connection waits up to 2000 ms before SQLite
    // reports it busy.
    sqlite3_busy_timeout(db_, 2000);
    // fullSync_ picks synchronous FULL, which syncs at every commit, or NORMAL, which in WAL mode
    // syncs at checkpoints. Foreign keys are enforced per connection and so are switched on at
    // every open.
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
  // A new or empty file reports user_version 0. created_ records this for created(), and only such
  // a file gets the schema and the optional seed.
  const bool fresh = ok && version == 0;
  created_ = fresh;
  if (ok && !fresh && version != kSchemaVersion) {
    error_ = "unknown database layout (user_version " + std::to_string(version) + ")";
    ok = false;
  }
  // BEGIN IMMEDIATE takes the write lock before the script runs, so kSchema and its user_version
  // land together or not at all.
  if (ok && fresh) ok = Exec("BEGIN IMMEDIATE;") && Exec(kSchema) && Exec("COMMIT;");
  if (ok) ok = Exec(kAdminSchema);
  if (ok) ok = AddMissingColumns();
  if (ok) ok = Prepare();
  // Seeding needs the prepared statements, which is why it comes after Prepare and only for a file
  // created just now.
  if (ok && fresh && seed) ok = Seed();
  // error_ is copied out before Close; Close itself leaves error_ as it is.
  if (!ok) {
    if (error != nullptr) *error = error_;
    Close();
  }
  return ok;
}

// Outside a batch, BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here
// rather than halfway through the writes. Inside one, each Begin opens a savepoint named own.
// SQLite nests savepoints of the same name, and RELEASE or ROLLBACK TO reach the most recent one.
bool SqliteStore::Begin() {
  if (batch_) return Exec("SAVEPOINT own") || Fail("savepoint");
  return Stmt(kBegin)->Run() || Fail("begin");
}
bool SqliteStore::Commit() {
  if (batch_) return Exec("RELEASE own") || Fail("release");
  return Stmt(kCommit)->Run() || Fail("commit");
}
// ROLLBACK TO undoes the savepoint's changes but keeps it on the stack, so RELEASE is needed to
// remove it. The batch's outer transaction stays open. Errors from either path are ignored.
void SqliteStore::Rollback() {
  if (batch_) {
    Exec("ROLLBACK TO own; RELEASE own");
    return;
  }
  Stmt(kRollback)->Run();
}

// Begin runs while batch_ is still false, so the batch opens a real BEGIN IMMEDIATE transaction. A
// second BeginBatch before EndBatch returns false.
bool SqliteStore::BeginBatch() {
  if (db_ == nullptr || batch_ || !Begin()) return false;
  batch_ = true;
  return true;
}

// batch_ is cleared before Commit, so Commit and Rollback send COMMIT and ROLLBACK rather than
// savepoint commands. A failed commit rolls the whole batch back and returns false. Without an
// open batch it returns true at once.
bool SqliteStore::EndBatch() {
  if (!batch_) return true;
  batch_ = false;
  if (Commit()) return true;
  Rollback();
  return false;
}

// The roster is written in one transaction, and any failure undoes all of it. An error_ already
// set by a failing store call is kept; otherwise the reason from SeedSampleRoster is used.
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

// Adds count users in one transaction, so either all of them are added or none. For count 3 the
// ids are kLoadUserBase+1 to +3 and the names load1 to load3. Each key equals its id. A count
// outside 1..kMaxLoadUsers is refused before anything is written.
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
    // why is empty when every AddUser succeeded and Commit failed; error_ then holds the commit
    // message.
    if (why.empty()) why = error_;
  } else {
    why = error_;
  }
  error_ = "adding load users failed: " + why;
  if (error != nullptr) *error = error_;
  return false;
}

// Reads the seven USER_COLUMNS starting at column first. The wider database integers are narrowed
// to the row's field types.
UserRow SqliteStore::ReadUser(sqlite3_stmt* stmt, int first) {
  UserRow u;
  u.id = static_cast<int32_t>(sqlite3_column_int64(stmt, first));
  u.name = ColumnText(stmt, first + 1);
  u.attribute = static_cast<int16_t>(sqlite3_column_int64(stmt, first + 2));
  u.status = static_cast<int16_t>(sqlite3_column_int64(stmt, first + 3));
  u.statusDetail = static_cast<uint8_t>(sqlite3_column_int64(stmt, first + 4));
  u.statusText = ColumnText(stmt, first + 5);
  u.profile = ColumnBlob(stmt, first + 6);
  // The profile is padded with zero bytes or cut to exactly kProfileSize, so callers always get a
  // full-size profile.
  u.profile.resize(kProfileSize, '\0');
  return u;
}

// The error text goes only to *error, except when the insert fails, where Fail also sets error_. A
// duplicate id or name passes the checks and is then refused by the primary key or the UNIQUE
// constraint on name.
bool SqliteStore::AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (db_ == nullptr) return refuse("store not open");
  const std::string problem = NewUserProblem(id, name);
  if (!problem.empty()) return refuse(problem);
  KeyHash hash;
  // The key is stored only as a salted hash made by HashNewKey. Without random bytes for the salt,
  // no user is added.
  if (!HashNewKey(key, &hash)) return refuse("no random bytes for the salt");
  const std::string profile = DefaultProfile(id, name);
  Statement* add = Stmt(kAddUser);
  // Seven binds for the seven placeholders, in column order. The status text starts empty.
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
  // The reader is passed in because this free function cannot call ReadUser on its own. A null out
  // turns the call into an existence check, as CreateGroup does for the owner.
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

// A missing user and a wrong key both return false, so callers cannot tell them apart.
bool SqliteStore::CheckKey(int32_t id, uint32_t key) {
  KeyHash stored;
  return FindKeyHash(id, &stored) && KeyMatches(key, stored);
}

// out is written without a null check, so callers must pass one. The rows left after Step are read
// before Done resets the statement.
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

// The profile must be exactly kProfileSize bytes; the check happens before any database work. An
// id with no row still returns true.
bool SqliteStore::SetProfile(int32_t id, const std::string& profile) {
  if (db_ == nullptr || profile.size() != kProfileSize) return false;
  return Stmt(kSetProfile)->Blob(profile).Int(id).Run() || Fail("set profile");
}

bool SqliteStore::SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) {
  // The text must pass FitsGbk with 31, otherwise nothing is written.
  if (db_ == nullptr || !FitsGbk(text, 31)) return false;
  return Stmt(kSetStatus)->Int(status).Int(detail).Text(text).Int(id).Run() || Fail("set status");
}

// Returns -1 when there is no relation or the store is closed, so -1 lies outside the stored kinds
// 1..127.
int SqliteStore::RelationKind(int32_t owner, int32_t other) {
  if (db_ == nullptr) return -1;
  return static_cast<int>(Stmt(kRelationKind)->Int(owner).Int(other).Scalar(-1));
}

bool SqliteStore::SetRelation(int32_t owner, int32_t other, int kind) {
  // The 1..127 range mirrors the table's CHECK, so a bad kind is refused here without a database
  // error. The upsert replaces the kind of an existing pair.
  if (db_ == nullptr || kind < 1 || kind > 127) return false;
  return Stmt(kSetRelation)->Int(owner).Int(other).Int(kind).Run() || Fail("set relation");
}

int SqliteStore::CountRelations(int32_t owner) {
  if (db_ == nullptr) return 0;
  return static_cast<int>(Stmt(kCountRelations)->Int(owner).Scalar(0));
}

// Rows come ordered by the other user's id. backKind is -1 when the other user has no relation
// back to owner, because the LEFT JOIN gives NULL.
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

// Lists the users who hold a relation to other, ordered by owner, using the relations_by_other
// index. backKind holds other's own relation back to them, or -1.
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

// The checks run first: the group fields, then the owner's existence. The group row and the
// owner's membership are two separate writes, and the owner becomes the first member.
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

// Only groups user belongs to through group_members, ordered by group id.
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

// Members come back as full user rows, ordered by user id.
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

// INSERT OR IGNORE makes adding an existing member succeed without a second row.
bool SqliteStore::AddMember(int32_t groupId, int32_t user) {
  if (db_ == nullptr) return false;
  return Stmt(kAddMember)->Int(groupId).Int(user).Run() || Fail("add member");
}

int SqliteStore::CountTexts(int32_t recipient) {
  return db_ == nullptr ? 0 : static_cast<int>(Stmt(kCountTexts)->Int(recipient).Scalar(0));
}

bool SqliteStore::StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) {
  // A recipient already holding limit texts gets false without a store error; for example, with
  // limit 100 and 100 kept, nothing is stored. A limit of 0 or less refuses every text.
  if (db_ == nullptr || CountTexts(recipient) >= limit) return false;
  return Stmt(kStoreText)->Int(recipient).Int(sender).Int(groupId).Text(text).Run() || Fail("store text");
}

std::vector<StoredText> SqliteStore::KeptTexts(int32_t recipient) {
  std::vector<StoredText> texts;
  if (db_ == nullptr) return texts;
  // Texts come in seq order, oldest first, so the last seq read is the one to pass to DeleteTexts.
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

// Deletes every text of recipient with seq up to and including upToSeq. Because AUTOINCREMENT
// never reuses a seq, texts stored after the read have higher numbers and survive.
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
  // INSERT OR IGNORE leaves a duplicate invitation in place. Run still succeeds, changes is 0, and
  // the call returns false without an error.
  if (!Stmt(kAddInvitation)->Int(inv.kind).Int(inv.inviter).Int(inv.invitee).Int(inv.groupId).Run()) {
    return Fail("add invitation");
  }
  return sqlite3_changes(db_) == 1;
}

bool SqliteStore::TakeInvitation(const Invitation& inv) {
  if (db_ == nullptr) return false;
  // True only when this exact invitation existed and this call removed it. If two takes race, only
  // one sees one changed row.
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

// ---- Administration ------------------------------------------------------------

bool SqliteStore::AddUsers(const std::vector<ImportedUser>& users, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (db_ == nullptr) return refuse("store not open");
  if (!Begin()) return refuse(error_);
  for (const ImportedUser& u : users) {
    std::string problem = NewUserProblem(u.id, u.name);
    if (problem.empty() && !Stmt(kAddUserHashed)
                                 ->Int(u.id)
                                 .Text(u.name)
                                 .Blob(u.hash.salt)
                                 .Blob(u.hash.hash)
                                 .Int(u.hash.rounds)
                                 .Blob(DefaultProfile(u.id, u.name))
                                 .Run()) {
      Fail("add user");
      problem = error_;
    }
    if (!problem.empty()) {
      Rollback();
      return refuse("user " + std::to_string(u.id) + ": " + problem);
    }
  }
  return Commit() || refuse(error_);
}

// NewUserProblem checks the new name against the given id. An UPDATE that matches no row is
// reported as "no such user", since sqlite3_changes counts matched rows even when the name is
// unchanged.
bool SqliteStore::RenameUser(int32_t id, const std::string& name, std::string* error) {
  std::string problem = db_ == nullptr ? "store not open" : NewUserProblem(id, name);
  if (problem.empty()) {
    if (!Stmt(kRenameUser)->Text(name).Int(id).Run()) {
      Fail("rename user");
      problem = error_;
    } else if (sqlite3_changes(db_) != 1) {
      problem = "no such user";
    }
  }
  if (problem.empty()) return true;
  if (error != nullptr) *error = problem;
  return false;
}

// False when no user has this id; the hash fields are stored as given.
bool SqliteStore::SetKeyHash(int32_t id, const KeyHash& hash) {
  if (db_ == nullptr) return false;
  if (!Stmt(kSetKeyHash)->Blob(hash.salt).Blob(hash.hash).Int(hash.rounds).Int(id).Run()) return Fail("set key");
  return sqlite3_changes(db_) == 1;
}

// Pages through users whose names start with prefix, in id order. With after 0 and limit 50 it
// returns up to 50 users with id above 0, and the next page passes the last id returned as after.
std::vector<UserRow> SqliteStore::ListUsers(const std::string& prefix, int32_t after, int limit) {
  std::vector<UserRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kListUsers)->Text(prefix).Int(after).Int(limit);
  while (s->Step() == SQLITE_ROW) rows.push_back(ReadUser(s->raw(), 0));
  s->Done();
  return rows;
}

// Dependent rows go first, since foreign keys are on. Relations, texts, invitations (including
// those for the user's own groups), members of owned groups, own memberships, owned groups and
// sanctions are removed, and the user last. All happens in one transaction, and the first failing
// statement rolls it all back.
bool SqliteStore::EraseUser(int32_t id) {
  if (db_ == nullptr || !Begin()) return false;
  for (int statement : {kEraseRelations, kEraseTexts, kEraseInvitations, kEraseOwnedMembers, kEraseMemberships,
                        kEraseOwnedGroups, kEraseSanctions, kEraseUser}) {
    if (!Stmt(statement)->Int(id).Run()) {
      Fail("erase user");
      Rollback();
      return false;
    }
  }
  // sqlite3_changes reflects the final DELETE on users, so the result is false when the id did not
  // exist. The transaction is still committed in that case.
  const bool erased = sqlite3_changes(db_) == 1;
  if (!Commit()) return false;
  return erased;
}

bool SqliteStore::SetSanction(const Sanction& s) {
  if (db_ == nullptr) return false;
  // The upsert on (kind, user) replaces until, reason and at of an existing sanction.
  return Stmt(kSetSanction)->Int(s.kind).Int(s.user).Int(s.until).Text(s.reason).Int(s.at).Run() ||
         Fail("set sanction");
}

bool SqliteStore::ClearSanction(int kind, int32_t user) {
  if (db_ == nullptr) return false;
  // False when no sanction of that kind exists for the user.
  if (!Stmt(kClearSanction)->Int(kind).Int(user).Run()) return Fail("clear sanction");
  return sqlite3_changes(db_) == 1;
}

namespace {

// Column order follows the sanction SELECTs: kind, user_id, until, reason, at.
Sanction ReadSanction(sqlite3_stmt* stmt) {
  Sanction s;
  s.kind = static_cast<int>(sqlite3_column_int64(stmt, 0));
  s.user = static_cast<int32_t>(sqlite3_column_int64(stmt, 1));
  s.until = sqlite3_column_int64(stmt, 2);
  s.reason = ColumnText(stmt, 3);
  s.at = sqlite3_column_int64(stmt, 4);
  return s;
}

GroupRow ReadGroup(sqlite3_stmt* stmt) {
  GroupRow g;
  g.id = static_cast<int32_t>(sqlite3_column_int64(stmt, 0));
  g.owner = static_cast<int32_t>(sqlite3_column_int64(stmt, 1));
  g.name = ColumnText(stmt, 2);
  g.text = ColumnText(stmt, 3);
  return g;
}

}  // namespace

bool SqliteStore::FindSanction(int kind, int32_t user, Sanction* out) {
  if (db_ == nullptr) return false;
  Statement* s = &Stmt(kFindSanction)->Int(kind).Int(user);
  const bool found = s->Step() == SQLITE_ROW;
  if (found && out != nullptr) *out = ReadSanction(s->raw());
  s->Done();
  return found;
}

std::vector<Sanction> SqliteStore::Sanctions(int kind) {
  std::vector<Sanction> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kSanctions)->Int(kind);
  while (s->Step() == SQLITE_ROW) rows.push_back(ReadSanction(s->raw()));
  s->Done();
  return rows;
}

// Only kinds 1, 2 and 3 are returned, ordered by kind.
std::vector<Sanction> SqliteStore::SanctionsOf(int32_t user) {
  std::vector<Sanction> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kSanctionsOf)->Int(user);
  while (s->Step() == SQLITE_ROW) rows.push_back(ReadSanction(s->raw()));
  s->Done();
  return rows;
}

// The owner must already be a member, checked with IsMember before the update. Zero changed rows,
// meaning no group with this id, falls through to the same failure path as a database error.
bool SqliteStore::UpdateGroup(const GroupRow& row, std::string* error) {
  std::string problem = db_ == nullptr ? "store not open" : NewGroupProblem(row.id, row.name, row.text);
  if (problem.empty() && !IsMember(row.id, row.owner)) problem = "the owner must be a member of the group";
  if (problem.empty()) {
    if (Stmt(kUpdateGroup)->Text(row.name).Text(row.text).Int(row.owner).Int(row.id).Run() &&
        sqlite3_changes(db_) == 1) {
      return true;
    }
    Fail("update group");
    problem = error_;
  }
  if (error != nullptr) *error = problem;
  return false;
}

// Invitations and members are removed before the group row, and group_members references
// chat_groups, all in one transaction. deleted comes from the last DELETE, so a missing group
// commits and returns false.
bool SqliteStore::DeleteGroup(int32_t id) {
  if (db_ == nullptr || !Begin()) return false;
  for (int statement : {kDeleteGroupInvitations, kDeleteGroupMembers, kDeleteGroup}) {
    if (!Stmt(statement)->Int(id).Run()) {
      Fail("delete group");
      Rollback();
      return false;
    }
  }
  const bool deleted = sqlite3_changes(db_) == 1;
  return Commit() && deleted;
}

// False when the user was not a member. Ownership is not checked here.
bool SqliteStore::RemoveMember(int32_t groupId, int32_t user) {
  if (db_ == nullptr) return false;
  if (!Stmt(kRemoveMember)->Int(groupId).Int(user).Run()) return Fail("remove member");
  return sqlite3_changes(db_) == 1;
}

// Keyset paging by id: after is the last id of the previous page, and 0 starts from the beginning.
std::vector<GroupRow> SqliteStore::ListGroups(int32_t after, int limit) {
  std::vector<GroupRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kListGroups)->Int(after).Int(limit);
  while (s->Step() == SQLITE_ROW) rows.push_back(ReadGroup(s->raw()));
  s->Done();
  return rows;
}

bool SqliteStore::ClearRelation(int32_t owner, int32_t other) {
  if (db_ == nullptr) return false;
  if (!Stmt(kClearRelation)->Int(owner).Int(other).Run()) return Fail("clear relation");
  return sqlite3_changes(db_) == 1;
}

// Invitations where the user is either inviter or invitee, ordered by rowid.
std::vector<Invitation> SqliteStore::InvitationsOf(int32_t user) {
  std::vector<Invitation> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kInvitationsOf)->Int(user);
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

bool SqliteStore::AddAudit(const AuditRow& row) {
  if (db_ == nullptr) return false;
  return Stmt(kAddAudit)
             ->Int(row.at)
             .Text(row.actor)
             .Text(row.operation)
             .Text(row.target)
             .Text(row.result)
             .Text(row.reason)
             .Run() ||
         Fail("add audit");
}

// A before of 0 means no upper bound, so the newest limit lines come first in descending seq
// order. To fetch the next page, pass the smallest seq just returned as before.
std::vector<AuditRow> SqliteStore::Audit(int64_t before, int limit) {
  std::vector<AuditRow> rows;
  if (db_ == nullptr) return rows;
  Statement* s = &Stmt(kAudit)->Int(before).Int(limit);
  while (s->Step() == SQLITE_ROW) {
    AuditRow a;
    a.seq = sqlite3_column_int64(s->raw(), 0);
    a.at = sqlite3_column_int64(s->raw(), 1);
    a.actor = ColumnText(s->raw(), 2);
    a.operation = ColumnText(s->raw(), 3);
    a.target = ColumnText(s->raw(), 4);
    a.result = ColumnText(s->raw(), 5);
    a.reason = ColumnText(s->raw(), 6);
    rows.push_back(std::move(a));
  }
  s->Done();
  return rows;
}

// Copies the open database into a new file at path. If the path already exists the backup is
// refused. One sqlite3_backup_step with -1 copies every page at once. The error text is read
// before the target is closed, and a failed copy removes the partial file.
bool SqliteStore::Backup(const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (db_ == nullptr) return refuse("store not open");
  // Into a new file only: a backup never overwrites what is there.
  if (FILE* existing = fopen(path.c_str(), "rb")) {
    fclose(existing);
    return refuse(path + " exists");
  }
  sqlite3* to = nullptr;
  if (sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string why = to != nullptr ? sqlite3_errmsg(to) : "cannot open";
    sqlite3_close(to);
    return refuse("backup into " + path + ": " + why);
  }
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", db_, "main");
  // sqlite3_backup_init gives null when it cannot start. The code then falls back to SQLITE_ERROR,
  // which takes the same failure path.
  int rc = backup != nullptr ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
  if (backup != nullptr) sqlite3_backup_finish(backup);
  const std::string why = sqlite3_errmsg(to);
  sqlite3_close(to);
  if (rc != SQLITE_DONE) {
    remove(path.c_str());
    return refuse("backup into " + path + ": " + why);
  }
  return true;
}

}  // namespace server
}  // namespace natter
