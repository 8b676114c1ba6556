/*
 * Keeps users, relations, groups, kept texts, invitations, failed-login counts and administration
 * records in a PostgreSQL database through libpq. Open connects and, under a transaction-scoped
 * advisory lock, creates or checks the schema and prepares every statement of kStatements under a
 * name built from its index. Each public method binds its values through Params in binary form,
 * runs one statement through Run, which reconnects and re-prepares after a lost connection, and
 * reads the binary columns back through Result. Begin, Commit and Rollback nest by a depth count
 * with a rollback-only flag. BeginBatch and EndBatch wrap many such writes in one outer
 * transaction, and inside it each outermost Begin becomes a savepoint.
 */
#include "server/store/pg_store.h"

#include <string.h>

#include <libpq-fe.h>
#include <stdlib.h>

#include <stdint.h>

#include <algorithm>
#include <utility>

#include "server/store/key_hash.h"

namespace natter {
namespace server {

namespace {

// The only layout CreateSchemaAndSeed accepts; it must equal the number the last line of kSchema
// inserts, or a database this code just created is refused at the next Open.
constexpr int kSchemaVersion = 1;

// Advisory lock keys (two-int form): the schema check at opening, and one
// per recipient of kept texts.
constexpr int kLockSchema = 0;
// First int of the two-int advisory lock on a recipient's kept texts; kLockRecipient passes the
// recipient as the second, so each recipient gets a lock of its own, apart from the schema lock
// (0, 0).
constexpr int kLockTexts = 1;

// Created in one transaction by the first node that finds the database
// empty; the others wait on the schema lock and then see it.
const char* const kSchema =
    "CREATE TABLE natter_schema(version integer NOT NULL);"
    "CREATE TABLE users("
    "  id integer PRIMARY KEY,"
    "  name text NOT NULL UNIQUE,"
    "  key_salt bytea NOT NULL,"
    "  key_hash bytea NOT NULL,"
    "  key_rounds integer NOT NULL,"
    "  attribute integer NOT NULL DEFAULT 0,"
    "  status integer NOT NULL DEFAULT 0,"
    "  status_detail integer NOT NULL DEFAULT 0,"
    "  status_text text NOT NULL DEFAULT '',"
    "  profile bytea NOT NULL);"
    "CREATE TABLE relations("
    "  owner integer NOT NULL REFERENCES users(id),"
    "  other integer NOT NULL REFERENCES users(id),"
    "  kind integer NOT NULL CHECK(kind BETWEEN 1 AND 127),"
    "  PRIMARY KEY(owner, other));"
    "CREATE INDEX relations_by_other ON relations(other);"
    "CREATE TABLE chat_groups("
    "  id integer PRIMARY KEY,"
    "  owner integer NOT NULL REFERENCES users(id),"
    "  name text NOT NULL,"
    "  text text NOT NULL);"
    "CREATE TABLE group_members("
    "  group_id integer NOT NULL REFERENCES chat_groups(id),"
    "  user_id integer NOT NULL REFERENCES users(id),"
    "  PRIMARY KEY(group_id, user_id));"
    "CREATE INDEX group_members_by_user ON group_members(user_id);"
    "CREATE TABLE offline_texts("
    "  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    "  recipient integer NOT NULL REFERENCES users(id),"
    "  sender integer NOT NULL REFERENCES users(id),"
    "  group_id integer NOT NULL,"
    "  text text NOT NULL);"
    "CREATE INDEX offline_texts_by_recipient ON offline_texts(recipient, seq);"
    "CREATE TABLE invitations("
    "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    "  kind integer NOT NULL,"
    "  inviter integer NOT NULL REFERENCES users(id),"
    "  invitee integer NOT NULL REFERENCES users(id),"
    "  group_id integer NOT NULL,"
    "  UNIQUE(kind, inviter, invitee, group_id));"
    "CREATE INDEX invitations_by_invitee ON invitations(invitee, id);"
    "INSERT INTO natter_schema(version) VALUES(1);";

// Failed logins shared by the nodes (times in ms of the database's clock).
// Created when missing, also in a database made before it existed.
const char* const kLoginFailuresSchema =
    "DO $$BEGIN IF to_regclass('login_failures') IS NULL THEN"
    " CREATE TABLE login_failures("
    "  key text PRIMARY KEY,"
    "  failures integer NOT NULL,"
    "  last_failure bigint NOT NULL,"
    "  locked_until bigint NOT NULL);"
    " END IF; END$$";

// The administration's tables, created when missing (under the schema lock).
const char* const kAdminSchema =
    "SET LOCAL client_min_messages = warning;"
    "CREATE TABLE IF NOT EXISTS sanctions("
    "  kind integer NOT NULL,"
    "  user_id integer NOT NULL REFERENCES users(id),"
    "  until bigint NOT NULL,"
    "  reason text NOT NULL,"
    "  at bigint NOT NULL,"
    "  PRIMARY KEY(kind, user_id));"
    "CREATE TABLE IF NOT EXISTS audit("
    "  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    "  at bigint NOT NULL,"
    "  actor text NOT NULL,"
    "  operation text NOT NULL,"
    "  target text NOT NULL,"
    "  result text NOT NULL,"
    "  reason text NOT NULL DEFAULT '');"
    // An audit table made before it had a reason column gets one; its
    // older lines keep the reason folded into their actor.
    "ALTER TABLE audit ADD COLUMN IF NOT EXISTS reason text NOT NULL DEFAULT '';";

// clock_timestamp keeps moving inside a transaction, so a time read late in a long transaction is
// current, and every node measures failures against the one database clock instead of its own.
#define NOW_MS "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"

// Indexes into kStatements entry for entry, and the prepared name carries the index, so a new
// statement goes into both lists at the same position; kStatementCount sizes the array, which
// makes a missing entry a build error only when the array gets too many.
enum StatementId {
  kSchemaLock,
  kSchemaExists,
  kSchemaVersionOf,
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
  kLockRecipient,
  kStoreText,
  kSelectTexts,
  kDeleteTexts,
  kDeleteText,
  kAddInvitation,
  kTakeInvitation,
  kInvitationsFor,
  kLoginFailureInit,
  kLoginFailureGet,
  kLoginFailureSet,
  kLoginLockedFor,
  kLoginFailureClear,
  kLoginFailuresForget,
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
  kLoginFailureCount,
  kStatementCount
};

// The parameter types of a statement, one letter each: i int4, l int8,
// t text, b bytea. Prepared statements are named "natter_<index>".
struct StatementText {
  // SQL text whose $1, $2, ... placeholders match the letters of types in order.
  const char* sql;
  // Its length is the parameter count given to PQprepare; Params must bind exactly this many
  // values in this order.
  const char* types;
};

// Seven columns in the order ReadUserRow reads them; a query that appends its own columns after
// these finds them at index 7 and on, as kRelations does.
#define USER_COLUMNS "u.id, u.name, u.attribute, u.status, u.status_detail, u.status_text, u.profile"

// The first three run before the schema may exist and are never prepared.
const StatementText kStatements[kStatementCount] = {
    {"SELECT pg_advisory_xact_lock(0, 0)", ""},
    {"SELECT to_regclass('natter_schema') IS NOT NULL", ""},
    {"SELECT version FROM natter_schema", ""},
    {"INSERT INTO users(id, name, key_salt, key_hash, key_rounds, status_text, profile)"
     " VALUES($1, $2, $3, $4, $5, $6, $7)",
     "itbbitb"},
    {"SELECT " USER_COLUMNS " FROM users u WHERE u.id = $1", "i"},
    {"SELECT " USER_COLUMNS " FROM users u WHERE u.name = $1", "t"},
    {"SELECT key_salt, key_hash, key_rounds FROM users WHERE id = $1", "i"},
    {"UPDATE users SET profile = $1 WHERE id = $2", "bi"},
    {"UPDATE users SET status = $1, status_detail = $2, status_text = $3 WHERE id = $4", "iiti"},
    {"SELECT kind FROM relations WHERE owner = $1 AND other = $2", "ii"},
    {"INSERT INTO relations(owner, other, kind) VALUES($1, $2, $3)"
     " ON CONFLICT(owner, other) DO UPDATE SET kind = EXCLUDED.kind",
     "iii"},
    {"SELECT COUNT(*) FROM relations WHERE owner = $1", "i"},
    {"SELECT " USER_COLUMNS ", r.kind, b.kind FROM relations r JOIN users u ON u.id = r.other"
     " LEFT JOIN relations b ON b.owner = r.other AND b.other = r.owner"
     " WHERE r.owner = $1 ORDER BY u.id",
     "i"},
    {"SELECT r.owner, r.kind, b.kind FROM relations r"
     " LEFT JOIN relations b ON b.owner = r.other AND b.other = r.owner"
     " WHERE r.other = $1 ORDER BY r.owner",
     "i"},
    {"INSERT INTO chat_groups(id, owner, name, text) VALUES($1, $2, $3, $4)", "iitt"},
    {"SELECT id, owner, name, text FROM chat_groups WHERE id = $1", "i"},
    {"SELECT g.id, g.owner, g.name, g.text FROM group_members m JOIN chat_groups g ON g.id = m.group_id"
     " WHERE m.user_id = $1 ORDER BY g.id",
     "i"},
    {"SELECT " USER_COLUMNS " FROM group_members m JOIN users u ON u.id = m.user_id"
     " WHERE m.group_id = $1 ORDER BY u.id",
     "i"},
    {"SELECT 1 FROM group_members WHERE group_id = $1 AND user_id = $2", "ii"},
    {"SELECT COUNT(*) FROM group_members WHERE group_id = $1", "i"},
    {"SELECT COUNT(*) FROM group_members WHERE user_id = $1", "i"},
    {"INSERT INTO group_members(group_id, user_id) VALUES($1, $2) ON CONFLICT DO NOTHING", "ii"},
    {"SELECT COUNT(*) FROM offline_texts WHERE recipient = $1", "i"},
    {"SELECT pg_advisory_xact_lock(1, $1)", "i"},
    {"INSERT INTO offline_texts(recipient, sender, group_id, text) VALUES($1, $2, $3, $4)", "iiit"},
    {"SELECT seq, sender, group_id, text FROM offline_texts WHERE recipient = $1 ORDER BY seq", "i"},
    {"DELETE FROM offline_texts WHERE recipient = $1 AND seq <= $2", "il"},
    {"DELETE FROM offline_texts WHERE recipient = $1 AND seq = $2", "il"},
    {"INSERT INTO invitations(kind, inviter, invitee, group_id) VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING",
     "iiii"},
    {"DELETE FROM invitations WHERE kind = $1 AND inviter = $2 AND invitee = $3 AND group_id = $4", "iiii"},
    {"SELECT kind, inviter, invitee, group_id FROM invitations WHERE invitee = $1 ORDER BY id", "i"},
    {"INSERT INTO login_failures(key, failures, last_failure, locked_until) VALUES($1, 0, 0, 0)"
     " ON CONFLICT(key) DO NOTHING",
     "t"},
    {"SELECT failures, last_failure, locked_until, " NOW_MS " FROM login_failures WHERE key = $1 FOR UPDATE", "t"},
    {"UPDATE login_failures SET failures = $2, last_failure = $3, locked_until = $4 WHERE key = $1", "till"},
    {"SELECT GREATEST(locked_until - " NOW_MS ", 0) FROM login_failures WHERE key = $1", "t"},
    {"DELETE FROM login_failures WHERE key = $1", "t"},
    {"DELETE FROM login_failures WHERE starts_with(key, $1) AND locked_until <= " NOW_MS
     " AND " NOW_MS " - last_failure >= $2",
     "tl"},
    {"INSERT INTO users(id, name, key_salt, key_hash, key_rounds, status_text, profile)"
     " VALUES($1, $2, $3, $4, $5, '', $6)",
     "itbbib"},
    {"UPDATE users SET name = $1 WHERE id = $2", "ti"},
    {"UPDATE users SET key_salt = $1, key_hash = $2, key_rounds = $3 WHERE id = $4", "bbii"},
    {"SELECT " USER_COLUMNS " FROM users u WHERE starts_with(u.name, $1) AND u.id > $2 ORDER BY u.id LIMIT $3",
     "tii"},
    {"DELETE FROM relations WHERE owner = $1 OR other = $1", "i"},
    {"DELETE FROM offline_texts WHERE recipient = $1 OR sender = $1", "i"},
    {"DELETE FROM invitations WHERE inviter = $1 OR invitee = $1"
     " OR group_id IN (SELECT id FROM chat_groups WHERE owner = $1)",
     "i"},
    {"DELETE FROM group_members WHERE group_id IN (SELECT id FROM chat_groups WHERE owner = $1)", "i"},
    {"DELETE FROM group_members WHERE user_id = $1", "i"},
    {"DELETE FROM chat_groups WHERE owner = $1", "i"},
    {"DELETE FROM sanctions WHERE user_id = $1", "i"},
    {"DELETE FROM users WHERE id = $1", "i"},
    {"INSERT INTO sanctions(kind, user_id, until, reason, at) VALUES($1, $2, $3, $4, $5)"
     " ON CONFLICT(kind, user_id) DO UPDATE SET until = EXCLUDED.until, reason = EXCLUDED.reason, at = EXCLUDED.at",
     "iiltl"},
    {"DELETE FROM sanctions WHERE kind = $1 AND user_id = $2", "ii"},
    {"SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind = $1 AND user_id = $2", "ii"},
    {"SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind = $1 ORDER BY user_id", "i"},
    {"SELECT kind, user_id, until, reason, at FROM sanctions WHERE kind IN (1, 2, 3) AND user_id = $1 ORDER BY kind", "i"},
    {"UPDATE chat_groups SET name = $1, text = $2, owner = $3 WHERE id = $4", "ttii"},
    {"DELETE FROM invitations WHERE group_id = $1", "i"},
    {"DELETE FROM group_members WHERE group_id = $1", "i"},
    {"DELETE FROM chat_groups WHERE id = $1", "i"},
    {"DELETE FROM group_members WHERE group_id = $1 AND user_id = $2", "ii"},
    {"SELECT id, owner, name, text FROM chat_groups WHERE id > $1 ORDER BY id LIMIT $2", "ii"},
    {"DELETE FROM relations WHERE owner = $1 AND other = $2", "ii"},
    {"SELECT kind, inviter, invitee, group_id FROM invitations WHERE inviter = $1 OR invitee = $1 ORDER BY id", "i"},
    {"INSERT INTO audit(at, actor, operation, target, result, reason) VALUES($1, $2, $3, $4, $5, $6)", "lttttt"},
    {"SELECT seq, at, actor, operation, target, result, reason FROM audit WHERE ($1 = 0 OR seq < $1)"
     " ORDER BY seq DESC LIMIT $2",
     "li"},
    {"SELECT CASE WHEN locked_until <= " NOW_MS " AND " NOW_MS " - last_failure >= $2 THEN 0 ELSE failures END"
     " FROM login_failures WHERE key = $1",
     "tl"},
};
#undef NOW_MS
// Statements from kAddUser on are prepared once per session and run with PQexecPrepared; the three
// before it run as plain text with no parameters, since they run while the tables may not exist
// yet.
constexpr int kFirstPrepared = kAddUser;

#undef USER_COLUMNS

// Both constants appear as the literals 0 and 1 inside the SQL above, so changing either one
// breaks the build here instead of silently locking on other keys.
static_assert(kLockSchema == 0 && kLockTexts == 1, "the lock keys are written into the statements above");

// For example index 3 (kAddUser) gives "natter_3"; Prepare and Run both derive the name this way,
// so no table of names is kept.
std::string StatementName(int index) { return "natter_" + std::to_string(index); }

// Maps a type letter to the built-in PostgreSQL type oid; every letter other than i, l and t, 'b'
// included, falls to bytea.
Oid TypeOid(char letter) {
  switch (letter) {
    case 'i': return 23;   // int4
    case 'l': return 20;   // int8
    case 't': return 25;   // text
    default: return 17;    // bytea
  }
}

// libpq messages end in a newline; cutting trailing newlines and spaces keeps error_ on one line,
// and a null message gives an empty string.
std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// ---- Parameters and results ------------------------------------------------

// Bound values, all in binary form: integers big-endian, texts and bytes as
// they are (a text with a NUL inside is refused by the server, never cut).
class PgStore::Params {
 public:
  // Going through uint32 first keeps a negative value's bits in 4 bytes: -1 becomes FF FF FF FF
  // instead of being widened to 8 bytes, which the int4 wire form needs.
  Params& Int(int32_t v) { return Raw(BigEndian(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4)); }
  // The int8 wire form, for parameters typed 'l', such as sequence numbers and millisecond times.
  Params& Int64(int64_t v) { return Raw(BigEndian(static_cast<uint64_t>(v), 8)); }
  // In binary format a text is just its bytes, so nothing is quoted or escaped; the connection's
  // encoding is set to UTF8 in Open.
  Params& Text(const std::string& v) { return Raw(v); }
  Params& Bytes(const std::string& v) { return Raw(v); }

  // Passed to libpq as the parameter count; it has to agree with the statement's types string.
  int count() const { return static_cast<int>(values_.size()); }
  const std::vector<std::string>& values() const { return values_; }

 private:
  // Byte i from the low end goes to position bytes-1-i: 0x0102 written in 4 bytes gives 00 00 01
  // 02.
  static std::string BigEndian(uint64_t v, int bytes) {
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) out[static_cast<size_t>(bytes - 1 - i)] = static_cast<char>(v >> (8 * i));
    return out;
  }
  // Taken by value and moved in, so Params owns every bound value; Run points libpq straight at
  // these strings, which stay alive as long as the Params does.
  Params& Raw(std::string v) {
    values_.push_back(std::move(v));
    return *this;
  }
  // Kept in $1, $2, ... order, the order the fluent calls were made in.
  std::vector<std::string> values_;
};

// A statement's outcome; columns in binary form.
class PgStore::Result {
 public:
  Result() = default;
  // Takes ownership of the PGresult; the destructor frees it with PQclear, which does nothing on
  // null, so an empty Result needs no special case.
  explicit Result(PGresult* result) : result_(result) {}
  // The source is left null so only one PQclear runs per result.
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  // Swapping hands the old result to other, which frees it when it is destroyed.
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  ~Result() { PQclear(result_); }

  // False only for the empty Result that Run returns on failure; a statement that succeeded with
  // zero rows is still ok.
  bool ok() const { return result_ != nullptr; }
  // Zero rows on failure, so the row loops of the list methods yield an empty vector; callers
  // cannot tell an empty answer from a failed query.
  int rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }
  // Only meaningful on an ok result and within rows(); Scalar checks rows before calling it.
  bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // An integer column of 2, 4 or 8 bytes; a boolean as 0 or 1.
  int64_t Int(int row, int column) const {
    // With binary results the value is the raw wire bytes, not a decimal string.
    const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column));
    // The byte length of the value tells its type: 1 for a boolean, 2, 4 or 8 for an integer.
    const int n = PQgetlength(result_, row, column);
    // A boolean column, such as the answer of kSchemaExists, arrives as one byte 0 or 1.
    if (n == 1) return bytes[0];
    uint64_t v = 0;
    // Big-endian assembly: bytes 00 00 01 2C give 300.
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes[i];
    // Casting to the narrower signed type restores the sign: FF FE as two bytes gives 0xFFFE and
    // then -2.
    if (n == 2) return static_cast<int16_t>(v);
    if (n == 4) return static_cast<int32_t>(v);
    // Eight bytes: a bigint column, which is also what COUNT(*) returns.
    return static_cast<int64_t>(v);
  }
  // Built with the reported length, so a bytea holding zero bytes comes back whole.
  std::string Str(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  // Rows a command changed.
  int changed() const { return result_ == nullptr ? 0 : atoi(PQcmdTuples(result_)); }

 private:
  // Owned; null for a failed or default Result.
  PGresult* result_ = nullptr;
};

// ---- Connection ------------------------------------------------------------

PgStore::PgStore() = default;
// Close ends the connection, so a destroyed store leaves no session open.
PgStore::~PgStore() { Close(); }

// Joins what failed with libpq's last message, for example "connect: ..." ; it always returns
// false so callers can write return Fail(...).
bool PgStore::Fail(const std::string& what) {
  error_ = what + ": " + (conn_ != nullptr ? Trimmed(PQerrorMessage(conn_)) : std::string("no database"));
  return false;
}

// Resets all transaction and batch state with the connection, so a later Open starts at depth 0
// and outside any batch.
void PgStore::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  depth_ = 0;
  rollbackOnly_ = false;
  batch_ = false;
  batchBroken_ = false;
}

// Runs before every statement and script; it is where a lost connection is noticed and, outside a
// batch, restored.
bool PgStore::Ready() {
  if (conn_ == nullptr) return false;
  // A broken batch runs nothing more: what followed would commit without
  // what went before it.
  if (batchBroken_) return Fail("batch rolled back");
  if (PQstatus(conn_) == CONNECTION_OK) return true;
  // Reconnecting inside a batch would drop its open transaction, so the batch is marked broken and
  // every later statement in it refused.
  if (batch_) {
    batchBroken_ = true;
    return Fail("connection lost within a batch");
  }
  // Lost: what was open with it (a transaction, prepared statements) is gone.
  depth_ = 0;
  rollbackOnly_ = false;
  // PQreset reconnects with the same settings; prepared statements belonged to the old session and
  // must be made again.
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return Fail("reconnect");
  // Re-prepares every statement on the new session, so Run's prepared names exist again.
  return Prepare();
}

// Prepares each statement from kFirstPrepared to the end, stopping at the first failure; it needs
// the tables to exist, so Open calls it after the schema scripts, and Ready calls it after a
// reconnect.
bool PgStore::Prepare() {
  for (int i = kFirstPrepared; i < kStatementCount; ++i) {
    std::vector<Oid> types;
    // One oid per letter, for example "itbbitb" gives int4, text, bytea, bytea, int4, text, bytea.
    for (const char* t = kStatements[i].types; *t != '\0'; ++t) types.push_back(TypeOid(*t));
    PGresult* r = PQprepare(conn_, StatementName(i).c_str(), kStatements[i].sql, static_cast<int>(types.size()),
                            types.data());
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return Fail("prepare");
  }
  return true;
}

// The single path every query takes: Ready first, then binary parameters and binary results, and
// on failure error_ set, the transaction state updated and an empty Result returned.
PgStore::Result PgStore::Run(int statement, const Params& params) {
  if (!Ready()) return Result();
  const int n = params.count();
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  // The pointers refer into params' own strings, which live until the call returns.
  for (const std::string& v : params.values()) {
    values.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
    // Format 1 for every parameter: all values are bound in binary form.
    formats.push_back(1);
  }
  PGresult* r;
  if (statement >= kFirstPrepared) {
    // The last argument asks for binary result columns, the form Result::Int and Result::Str read.
    r = PQexecPrepared(conn_, StatementName(statement).c_str(), n, values.data(), lengths.data(), formats.data(), 1);
  } else {
    // The early statements take no parameters, so params is not passed.
    r = PQexecParams(conn_, kStatements[statement].sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
  }
  // A null result from libpq counts as a fatal error.
  const ExecStatusType status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Fail("statement " + std::to_string(statement));
    PQclear(r);
    // Inside a transaction the server has already aborted it, so the whole nest is marked
    // rollback-only and the outermost Commit will roll back instead of committing.
    if (depth_ > 0) rollbackOnly_ = true;
    // Outside a savepoint the failure aborts the batch's transaction.
    if (batch_ && depth_ == 0) batchBroken_ = true;
    // An empty Result: ok() false, rows() 0.
    return Result();
  }
  return Result(r);
}

// PQexec runs text that may hold several statements separated by semicolons, which the schema
// scripts need, and takes no parameters.
bool PgStore::RunScript(const char* sql, const char* what) {
  if (!Ready()) return false;
  PGresult* r = PQexec(conn_, sql);
  const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  // Fail sets error_ and gives false, so the result is true on success and false with a message
  // otherwise.
  return ok || Fail(what);
}

// Only the outermost level sends SQL; nested calls just count depth, so methods that open their
// own transaction can run inside a caller's.
bool PgStore::Begin() {
  if (depth_ == 0) {
    // Within a batch, a savepoint of its own; released by the batch's
    // COMMIT (a round trip saved per write).
    if (!RunScript(batch_ ? "SAVEPOINT own" : "BEGIN", batch_ ? "savepoint" : "begin")) {
      // A failed SAVEPOINT leaves the batch's transaction aborted, so the batch can no longer
      // commit.
      if (batch_) batchBroken_ = true;
      return false;
    }
    // A new outermost transaction starts with no failure recorded.
    rollbackOnly_ = false;
  }
  ++depth_;
  return true;
}

// Inner levels send nothing; the outermost level commits, rolls back, or in a batch keeps the
// savepoint.
bool PgStore::Commit() {
  if (depth_ == 0) return false;
  // For example at depth 2 this drops to 1 and returns true unless something inside already
  // failed.
  if (--depth_ > 0) return !rollbackOnly_;
  // Something failed inside: everything since the outermost Begin is undone and the caller is told
  // false.
  if (rollbackOnly_) {
    rollbackOnly_ = false;
    if (batch_) {
      // In a batch only this write's savepoint is undone; the batch's earlier writes stay and the
      // batch goes on.
      if (!RunScript("ROLLBACK TO SAVEPOINT own", "rollback to savepoint")) batchBroken_ = true;
    } else {
      RunScript("ROLLBACK", "rollback");
    }
    return false;
  }
  // The savepoint stays open and is released by EndBatch's COMMIT, so a write inside a batch costs
  // no round trip to commit.
  if (batch_) return true;
  // A failed COMMIT of a broken connection leaves nothing to roll back.
  return RunScript("COMMIT", "commit");
}

// An inner rollback only marks the nest rollback-only; the outermost Commit or Rollback then
// undoes the whole nest.
void PgStore::Rollback() {
  if (depth_ == 0) return;
  if (--depth_ > 0) {
    rollbackOnly_ = true;
    return;
  }
  rollbackOnly_ = false;
  // On a lost connection the server has already dropped the transaction, so there is nothing to
  // send.
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
  if (batch_) {
    // A broken batch's transaction is aborted and would refuse ROLLBACK TO SAVEPOINT; EndBatch
    // rolls it back whole.
    if (!batchBroken_ && !RunScript("ROLLBACK TO SAVEPOINT own", "rollback to savepoint")) batchBroken_ = true;
    return;
  }
  RunScript("ROLLBACK", "rollback");
}

// Refused inside another batch or an open transaction; Ready runs before BEGIN, so a lost
// connection is restored first.
bool PgStore::BeginBatch() {
  if (conn_ == nullptr || batch_ || depth_ > 0 || !Ready()) return false;
  if (!RunScript("BEGIN", "begin")) return false;
  // Set only after BEGIN succeeded, so a failed start leaves the store outside any batch.
  batch_ = true;
  batchBroken_ = false;
  return true;
}

// Clears the batch state before talking to the server, so whatever the outcome later calls run
// outside a batch; with no batch open it simply succeeds.
bool PgStore::EndBatch() {
  if (!batch_) return true;
  batch_ = false;
  depth_ = 0;
  rollbackOnly_ = false;
  const bool broken = batchBroken_;
  batchBroken_ = false;
  // The connection is gone, and with it every write of the batch.
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return Fail("connection lost within a batch");
  // A broken batch is rolled back whole and reported as failed, even though single writes inside
  // it may have returned true.
  if (broken) {
    RunScript("ROLLBACK", "rollback");
    return false;
  }
  // COMMIT of an aborted transaction answers ROLLBACK, which is no success.
  PGresult* r = PQexec(conn_, "COMMIT");
  // PQexec is used directly instead of RunScript because the command tag must be checked: an
  // aborted transaction's COMMIT gives PGRES_COMMAND_OK with the tag ROLLBACK.
  const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK && strcmp(PQcmdStatus(r), "COMMIT") == 0;
  PQclear(r);
  return ok || Fail("commit");
}

// The first column of the first row, or fallback when the statement failed, returned no rows or
// returned NULL; callers pick a fallback the real column can never hold, such as -1 for
// RelationKind.
int64_t PgStore::Scalar(int statement, const Params& params, int64_t fallback) {
  Result r = Run(statement, params);
  return r.rows() > 0 && !r.Null(0, 0) ? r.Int(0, 0) : fallback;
}

// Reports success of the statement and, through rows, how many rows it touched; an INSERT ... ON
// CONFLICT DO NOTHING that hit a duplicate succeeds with 0.
bool PgStore::Changed(int statement, const Params& params, const char* what, int* rows) {
  Result r = Run(statement, params);
  if (!r.ok()) {
    error_ = std::string(what) + " failed: " + error_;
    return false;
  }
  if (rows != nullptr) *rows = r.changed();
  return true;
}

bool PgStore::Open(const std::string& url, bool seed, std::string* error) {
  Close();
  error_.clear();
  created_ = false;
  // Defaults first: what the URL says about them wins, except the encoding.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {"5", "natter-server", url.c_str(), "UTF8", nullptr};
  // The last argument 1 lets the dbname value be a whole connection string or URL, expanded into
  // its own settings in list order.
  conn_ = PQconnectdbParams(keywords, values, 1);
  bool ok = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
  if (!ok) Fail("connect");
  if (ok) ok = CreateSchemaAndSeed(seed);
  if (!ok) {
    // error_ is copied out before Close, so the caller sees why the open failed.
    if (error != nullptr) *error = error_;
    Close();
  }
  return ok;
}

// All in one transaction holding the advisory lock (0, 0), which the server releases at its commit
// or rollback, so nodes opening together run this one at a time.
bool PgStore::CreateSchemaAndSeed(bool seed) {
  if (!Begin()) return false;
  // Nodes opening at the same time: one creates, the others wait and see it.
  bool ok = Run(kSchemaLock, Params()).ok();
  Result exists;
  if (ok) {
    exists = Run(kSchemaExists, Params());
    // The check always answers exactly one boolean row; anything else means the query failed.
    ok = exists.rows() == 1;
  }
  // The one-byte boolean reads as 0 when natter_schema is missing.
  const bool fresh = ok && exists.Int(0, 0) == 0;
  if (ok && !fresh) {
    // -1 when the version row is missing or unreadable, so such a database is refused with version
    // -1 in the message.
    const int64_t version = Scalar(kSchemaVersionOf, Params(), -1);
    if (version != kSchemaVersion) {
      error_ = "unknown database layout (version " + std::to_string(version) + ")";
      ok = false;
    }
  }
  // Creates every table and the version row in this same transaction, so a failure later on leaves
  // no half-made schema.
  if (ok && fresh) ok = RunScript(kSchema, "create schema");
  // This script and the next only create what is missing, so they also run on databases made
  // before those tables existed.
  if (ok) ok = RunScript(kLoginFailuresSchema, "create login failures");
  if (ok) ok = RunScript(kAdminSchema, "create the administration's tables");
  // Prepared inside the same transaction, where the tables just created are already visible.
  if (ok) ok = Prepare();
  // The sample roster goes only into a database this call created, and only when asked.
  if (ok && fresh && seed) ok = Seed();
  if (!ok) {
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  // True only for the node that made the schema in this Open.
  created_ = fresh;
  return true;
}

// SeedSampleRoster may have left its own message in error_; that message is kept, otherwise its
// reason is used.
bool PgStore::Seed() {
  std::string why;
  if (SeedSampleRoster(this, &why)) return true;
  if (error_.empty()) error_ = "seeding failed: " + why;
  return false;
}

// Adds count users in one transaction, so either all of them exist or none; for i = 1 the user has
// id kLoadUserBase + 1, the name "load1" and that same number as its key.
bool PgStore::AddLoadUsers(int count, std::string* error) {
  std::string why;
  if (count < 1 || count > kMaxLoadUsers) {
    why = "load users: 1 to " + std::to_string(kMaxLoadUsers);
  } else if (Begin()) {
    bool ok = true;
    for (int i = 1; ok && i <= count; ++i) {
      ok = AddUser(kLoadUserBase + i, "load" + std::to_string(i), static_cast<uint32_t>(kLoadUserBase + i), &why);
    }
    // AddUser's failures fill why; a failed Commit leaves why empty, so error_ is used instead.
    if (ok && Commit()) return true;
    if (!ok) Rollback();
    if (why.empty()) why = error_;
  } else {
    why = error_;
  }
  error_ = "adding load users failed: " + why;
  if (error != nullptr) *error = error_;
  return false;
}

// ---- Users -----------------------------------------------------------------

namespace {

// Reads the seven USER_COLUMNS starting at column first; a template so it needs only Int and Str.
template <typename R>
UserRow ReadUserRow(const R& r, int row, int first) {
  UserRow u;
  u.id = static_cast<int32_t>(r.Int(row, first));
  u.name = r.Str(row, first + 1);
  u.attribute = static_cast<int16_t>(r.Int(row, first + 2));
  u.status = static_cast<int16_t>(r.Int(row, first + 3));
  // Each value is narrowed to the field's type.
  u.statusDetail = static_cast<uint8_t>(r.Int(row, first + 4));
  u.statusText = r.Str(row, first + 5);
  u.profile = r.Str(row, first + 6);
  // The profile always ends up exactly kProfileSize bytes: shorter stored bytes are padded with
  // zeros, longer ones cut.
  u.profile.resize(kProfileSize, '\0');
  return u;
}

}  // namespace

// Checks the id and name with NewUserProblem, hashes the key under a fresh random salt, and
// inserts with an empty status text and DefaultProfile; a duplicate id or name is refused by the
// table's PRIMARY KEY or UNIQUE, with the server's message.
bool PgStore::AddUser(int32_t id, const std::string& name, uint32_t key, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (conn_ == nullptr) return refuse("store not open");
  const std::string problem = NewUserProblem(id, name);
  if (!problem.empty()) return refuse(problem);
  KeyHash hash;
  if (!HashNewKey(key, &hash)) return refuse("no random bytes for the salt");
  Params p;
  p.Int(id).Text(name).Bytes(hash.salt).Bytes(hash.hash).Int(hash.rounds).Text("").Bytes(DefaultProfile(id, name));
  if (!Run(kAddUser, p).ok()) return refuse("add user: " + error_);
  return true;
}

// With a null out this only tests whether the user exists, as CreateGroup does.
bool PgStore::FindUser(int32_t id, UserRow* out) {
  Result r = Run(kFindUser, Params().Int(id));
  if (r.rows() == 0) return false;
  if (out != nullptr) *out = ReadUserRow(r, 0, 0);
  return true;
}

bool PgStore::FindUserByName(const std::string& name, UserRow* out) {
  // A name with a NUL inside names nobody (and is not valid text for the server).
  if (name.find('\0') != std::string::npos) return false;
  Result r = Run(kFindUserByName, Params().Text(name));
  if (r.rows() == 0) return false;
  if (out != nullptr) *out = ReadUserRow(r, 0, 0);
  return true;
}

// False both for an unknown user and for a wrong key.
bool PgStore::CheckKey(int32_t id, uint32_t key) {
  KeyHash stored;
  return FindKeyHash(id, &stored) && KeyMatches(key, stored);
}

// The round count comes from the row, so keys hashed with any count still verify.
bool PgStore::FindKeyHash(int32_t id, KeyHash* out) {
  Result r = Run(kUserKey, Params().Int(id));
  if (r.rows() == 0) return false;
  out->salt = r.Str(0, 0);
  out->hash = r.Str(0, 1);
  out->rounds = static_cast<int>(r.Int(0, 2));
  return true;
}

bool PgStore::SetProfile(int32_t id, const std::string& profile) {
  // Only a profile of exactly kProfileSize bytes is stored.
  if (conn_ == nullptr || profile.size() != kProfileSize) return false;
  return Run(kSetProfile, Params().Bytes(profile).Int(id)).ok();
}

bool PgStore::SetStatus(int32_t id, int16_t status, uint8_t detail, const std::string& text) {
  // The int16 status and uint8 detail are each bound as int4.
  if (conn_ == nullptr || !FitsGbk(text, 31)) return false;
  return Run(kSetStatus, Params().Int(status).Int(detail).Text(text).Int(id)).ok();
}

// ---- Relations -------------------------------------------------------------

int PgStore::RelationKind(int32_t owner, int32_t other) {
  // -1 when there is no relation; the kind column is limited to 1..127, so -1 cannot be a stored
  // kind.
  return static_cast<int>(Scalar(kRelationKind, Params().Int(owner).Int(other), -1));
}

bool PgStore::SetRelation(int32_t owner, int32_t other, int kind) {
  // The same 1..127 range the table's CHECK enforces, refused before a round trip; an existing
  // relation gets the new kind.
  if (conn_ == nullptr || kind < 1 || kind > 127) return false;
  return Run(kSetRelation, Params().Int(owner).Int(other).Int(kind)).ok();
}

int PgStore::CountRelations(int32_t owner) {
  return static_cast<int>(Scalar(kCountRelations, Params().Int(owner), 0));
}

// Every relation owner has, ordered by the other user's id, each with the user's row.
std::vector<RelationRow> PgStore::Relations(int32_t owner) {
  std::vector<RelationRow> rows;
  Result r = Run(kRelations, Params().Int(owner));
  for (int i = 0; i < r.rows(); ++i) {
    RelationRow row;
    row.user = ReadUserRow(r, i, 0);
    row.kind = static_cast<int>(r.Int(i, 7));
    // Column 8 is the other user's relation back to owner, NULL when there is none, read as -1.
    row.backKind = r.Null(i, 8) ? -1 : static_cast<int>(r.Int(i, 8));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Those who hold a relation to other, with that relation's kind and other's kind back to them, or
// -1.
std::vector<Watcher> PgStore::Watchers(int32_t other) {
  std::vector<Watcher> rows;
  Result r = Run(kWatchers, Params().Int(other));
  for (int i = 0; i < r.rows(); ++i) {
    Watcher w;
    w.owner = static_cast<int32_t>(r.Int(i, 0));
    w.kind = static_cast<int>(r.Int(i, 1));
    w.backKind = r.Null(i, 2) ? -1 : static_cast<int>(r.Int(i, 2));
    rows.push_back(w);
  }
  return rows;
}

// ---- Groups ----------------------------------------------------------------

bool PgStore::CreateGroup(int32_t id, int32_t owner, const std::string& name, const std::string& text,
                          std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (conn_ == nullptr) return refuse("store not open");
  const std::string problem = NewGroupProblem(id, name, text);
  if (!problem.empty()) return refuse(problem);
  // Checked before any write so a missing owner gets this message instead of a foreign-key error.
  if (!FindUser(owner, nullptr)) return refuse("the owner does not exist");
  // The group and its owner's membership together, or neither.
  if (!Begin()) return refuse(error_);
  // The second insert runs only if the first succeeded; error_ then holds the failed statement's
  // message.
  if (!Run(kCreateGroup, Params().Int(id).Int(owner).Text(name).Text(text)).ok() ||
      !Run(kAddMember, Params().Int(id).Int(owner)).ok()) {
    const std::string why = "create group: " + error_;
    Rollback();
    return refuse(why);
  }
  // A rolled-back Commit may leave error_ empty, hence the fixed message.
  return Commit() || refuse(error_.empty() ? "create group: rolled back" : error_);
}

// With a null out this only tests whether the group exists.
bool PgStore::FindGroup(int32_t id, GroupRow* out) {
  Result r = Run(kFindGroup, Params().Int(id));
  if (r.rows() == 0) return false;
  if (out != nullptr) {
    out->id = static_cast<int32_t>(r.Int(0, 0));
    out->owner = static_cast<int32_t>(r.Int(0, 1));
    out->name = r.Str(0, 2);
    out->text = r.Str(0, 3);
  }
  return true;
}

std::vector<GroupRow> PgStore::GroupsOf(int32_t user) {
  std::vector<GroupRow> rows;
  Result r = Run(kGroupsOf, Params().Int(user));
  for (int i = 0; i < r.rows(); ++i) {
    GroupRow g;
    g.id = static_cast<int32_t>(r.Int(i, 0));
    g.owner = static_cast<int32_t>(r.Int(i, 1));
    g.name = r.Str(i, 2);
    g.text = r.Str(i, 3);
    rows.push_back(std::move(g));
  }
  return rows;
}

std::vector<UserRow> PgStore::Members(int32_t groupId) {
  std::vector<UserRow> rows;
  Result r = Run(kMembers, Params().Int(groupId));
  for (int i = 0; i < r.rows(); ++i) rows.push_back(ReadUserRow(r, i, 0));
  return rows;
}

// SELECT 1 gives 1 for a member; no row gives the fallback 0.
bool PgStore::IsMember(int32_t groupId, int32_t user) {
  return Scalar(kIsMember, Params().Int(groupId).Int(user), 0) == 1;
}

int PgStore::CountMembers(int32_t groupId) { return static_cast<int>(Scalar(kCountMembers, Params().Int(groupId), 0)); }

int PgStore::CountGroupsOf(int32_t user) { return static_cast<int>(Scalar(kCountGroupsOf, Params().Int(user), 0)); }

bool PgStore::AddMember(int32_t groupId, int32_t user) {
  // ON CONFLICT DO NOTHING makes adding an existing member a success.
  return Run(kAddMember, Params().Int(groupId).Int(user)).ok();
}

// ---- Kept texts ------------------------------------------------------------

int PgStore::CountTexts(int32_t recipient) {
  return static_cast<int>(Scalar(kCountTexts, Params().Int(recipient), 0));
}

// Keeps a text only while the recipient has fewer than limit: with limit 100 and 100 already kept
// the count test fails, the transaction rolls back and the call returns false.
bool PgStore::StoreText(int32_t recipient, int32_t sender, int32_t groupId, const std::string& text, int limit) {
  if (conn_ == nullptr) return false;
  // Count and insert under the recipient's lock, so that nodes writing to the
  // same box at once never overfill it, and texts for one recipient get
  // their sequence numbers in the order they are committed.
  if (!Begin()) return false;
  // The lock is held until this transaction commits or rolls back.
  bool ok = Run(kLockRecipient, Params().Int(recipient)).ok();
  if (ok) {
    // -1 when the count failed, which fails the count >= 0 test.
    const int64_t count = Scalar(kCountTexts, Params().Int(recipient), -1);
    ok = count >= 0 && count < limit;
  }
  ok = ok && Run(kStoreText, Params().Int(recipient).Int(sender).Int(groupId).Text(text)).ok();
  if (!ok) {
    Rollback();
    return false;
  }
  return Commit();
}

// Ordered by seq, so the last text's seq can be passed to DeleteTexts once all are delivered.
std::vector<StoredText> PgStore::KeptTexts(int32_t recipient) {
  std::vector<StoredText> texts;
  Result r = Run(kSelectTexts, Params().Int(recipient));
  for (int i = 0; i < r.rows(); ++i) {
    StoredText t;
    t.seq = r.Int(i, 0);
    t.sender = static_cast<int32_t>(r.Int(i, 1));
    t.groupId = static_cast<int32_t>(r.Int(i, 2));
    t.text = r.Str(i, 3);
    texts.push_back(std::move(t));
  }
  return texts;
}

bool PgStore::DeleteTexts(int32_t recipient, int64_t upToSeq) {
  // Deletes every text up to and including upToSeq; texts stored after they were read have larger
  // seq and stay.
  return Run(kDeleteTexts, Params().Int(recipient).Int64(upToSeq)).ok();
}

bool PgStore::DeleteText(int32_t recipient, int64_t seq) {
  return Run(kDeleteText, Params().Int(recipient).Int64(seq)).ok();
}

// ---- Invitations -----------------------------------------------------------

bool PgStore::AddInvitation(const Invitation& inv) {
  // True only when a new row went in; a duplicate of an existing invitation is kept out by the
  // table's UNIQUE and gives false.
  int rows = 0;
  return Changed(kAddInvitation, Params().Int(inv.kind).Int(inv.inviter).Int(inv.invitee).Int(inv.groupId),
                 "add invitation", &rows) &&
         rows == 1;
}

// True only for the call that removed the row, so two nodes taking the same invitation at once
// cannot both succeed.
bool PgStore::TakeInvitation(const Invitation& inv) {
  int rows = 0;
  return Changed(kTakeInvitation, Params().Int(inv.kind).Int(inv.inviter).Int(inv.invitee).Int(inv.groupId),
                 "take invitation", &rows) &&
         rows == 1;
}

std::vector<Invitation> PgStore::InvitationsFor(int32_t invitee) {
  std::vector<Invitation> rows;
  // In order of id, the order the invitations were added in.
  Result r = Run(kInvitationsFor, Params().Int(invitee));
  for (int i = 0; i < r.rows(); ++i) {
    Invitation inv;
    inv.kind = static_cast<int>(r.Int(i, 0));
    inv.inviter = static_cast<int32_t>(r.Int(i, 1));
    inv.invitee = static_cast<int32_t>(r.Int(i, 2));
    inv.groupId = static_cast<int32_t>(r.Int(i, 3));
    rows.push_back(inv);
  }
  return rows;
}

// ---- Failed logins ---------------------------------------------------------

uint64_t PgStore::CountLoginFailure(const std::string& key, const LockPolicy& policy) {
  // Returns how long policy.LockAfter locks the key after this failure, in ms; 0 when there is no
  // lock or anything failed.
  if (conn_ == nullptr || !Begin()) return 0;
  // Read and written under the row's lock: nodes counting at once add up.
  bool ok = Run(kLoginFailureInit, Params().Text(key)).ok();
  Result r;
  if (ok) {
    r = Run(kLoginFailureGet, Params().Text(key));
    ok = r.rows() == 1;
  }
  uint64_t lock = 0;
  if (ok) {
    int64_t failures = r.Int(0, 0);
    // now is the database's clock, the same for every node.
    const int64_t last = r.Int(0, 1), lockedUntil = r.Int(0, 2), now = r.Int(0, 3);
    // A count without a failure for forgetMs, and not locked, starts again.
    if (lockedUntil <= now && now - last >= static_cast<int64_t>(policy.forgetMs)) failures = 0;
    ++failures;
    // The count is clamped to INT32_MAX, both for LockAfter and for the int4 column.
    lock = policy.LockAfter(static_cast<int>(std::min<int64_t>(failures, INT32_MAX)));
    // A failure that brings no lock keeps the stored locked_until.
    const int64_t until = lock > 0 ? now + static_cast<int64_t>(lock) : lockedUntil;
    ok = Run(kLoginFailureSet,
             Params().Text(key).Int(static_cast<int32_t>(std::min<int64_t>(failures, INT32_MAX))).Int64(now).Int64(until))
             .ok();
  }
  if (!ok) {
    Rollback();
    return 0;
  }
  // A failed commit reports no lock, as the count did not change.
  return Commit() ? lock : 0;
}

uint64_t PgStore::LoginLockedFor(const std::string& key) {
  // 0 for a key without a row; GREATEST keeps a past lock at 0 too.
  return static_cast<uint64_t>(std::max<int64_t>(0, Scalar(kLoginLockedFor, Params().Text(key), 0)));
}

int PgStore::LoginFailureCount(const std::string& key, uint64_t forgetMs) {
  // Reads the count the way CountLoginFailure would see it: a count due to restart reads 0,
  // without writing anything.
  const int64_t n = Scalar(kLoginFailureCount, Params().Text(key).Int64(static_cast<int64_t>(forgetMs)), 0);
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(n, INT32_MAX)));
}

// The result is not checked; a missing row is nothing to clear.
void PgStore::ClearLoginFailures(const std::string& key) { Run(kLoginFailureClear, Params().Text(key)); }

void PgStore::ForgetLoginFailures(const std::string& prefix, uint64_t forgetMs) {
  // Removes only rows under prefix that are neither locked nor failed within forgetMs; an empty
  // prefix covers every key.
  Run(kLoginFailuresForget, Params().Text(prefix).Int64(static_cast<int64_t>(forgetMs)));
}

// ---- Administration ------------------------------------------------------------

bool PgStore::AddUsers(const std::vector<ImportedUser>& users, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (conn_ == nullptr) return refuse("store not open");
  if (!Begin()) return refuse(error_);
  // All or nothing: the first user that is refused rolls back every one before it, and the message
  // names its id.
  for (const ImportedUser& u : users) {
    std::string problem = NewUserProblem(u.id, u.name);
    if (problem.empty()) {
      Params p;
      // The imported salt, hash and rounds are stored as given, with no hashing here.
      p.Int(u.id).Text(u.name).Bytes(u.hash.salt).Bytes(u.hash.hash).Int(u.hash.rounds).Bytes(DefaultProfile(u.id, u.name));
      if (!Run(kAddUserHashed, p).ok()) problem = error_;
    }
    if (!problem.empty()) {
      Rollback();
      return refuse("user " + std::to_string(u.id) + ": " + problem);
    }
  }
  return Commit() || refuse(error_.empty() ? "commit failed" : error_);
}

bool PgStore::RenameUser(int32_t id, const std::string& name, std::string* error) {
  std::string problem = conn_ == nullptr ? "store not open" : NewUserProblem(id, name);
  int rows = 0;
  if (problem.empty()) {
    // A name already taken is refused by the UNIQUE constraint, with the server's message in
    // error_.
    if (!Changed(kRenameUser, Params().Text(name).Int(id), "rename user", &rows)) {
      problem = error_;
    } else if (rows != 1) {
      problem = "no such user";
    }
  }
  if (problem.empty()) return true;
  if (error != nullptr) *error = problem;
  return false;
}

bool PgStore::SetKeyHash(int32_t id, const KeyHash& hash) {
  int rows = 0;
  // True only when exactly one user got the new salt, hash and rounds.
  return Changed(kSetKeyHash, Params().Bytes(hash.salt).Bytes(hash.hash).Int(hash.rounds).Int(id), "set key", &rows) &&
         rows == 1;
}

// Pages by id: pass the last id of one page as after to get the next; a prefix containing a NUL
// gives an empty page.
std::vector<UserRow> PgStore::ListUsers(const std::string& prefix, int32_t after, int limit) {
  std::vector<UserRow> rows;
  if (prefix.find('\0') != std::string::npos) return rows;
  Result r = Run(kListUsers, Params().Text(prefix).Int(after).Int(limit));
  for (int i = 0; i < r.rows(); ++i) rows.push_back(ReadUserRow(r, i, 0));
  return rows;
}

bool PgStore::EraseUser(int32_t id) {
  if (conn_ == nullptr || !Begin()) return false;
  int rows = 0;
  // Rows that refer to the user or to groups it owns go first, then its groups and last the user
  // itself, in the order the foreign keys need.
  for (int statement : {kEraseRelations, kEraseTexts, kEraseInvitations, kEraseOwnedMembers, kEraseMemberships,
                        kEraseOwnedGroups, kEraseSanctions, kEraseUser}) {
    if (!Changed(statement, Params().Int(id), "erase user", &rows)) {
      Rollback();
      return false;
    }
  }
  // rows holds the count of the last statement, the user's own delete, so false also when no such
  // user existed.
  return Commit() && rows == 1;
}

namespace {

// Reads the five columns in the order every sanction SELECT lists them.
template <typename R>
Sanction ReadSanctionRow(const R& r, int row) {
  Sanction s;
  s.kind = static_cast<int>(r.Int(row, 0));
  s.user = static_cast<int32_t>(r.Int(row, 1));
  s.until = r.Int(row, 2);
  s.reason = r.Str(row, 3);
  s.at = r.Int(row, 4);
  return s;
}

}  // namespace

bool PgStore::SetSanction(const Sanction& s) {
  // Replaces until, reason and at of an existing sanction of the same kind and user.
  return Changed(kSetSanction, Params().Int(s.kind).Int(s.user).Int64(s.until).Text(s.reason).Int64(s.at),
                 "set sanction");
}

bool PgStore::ClearSanction(int kind, int32_t user) {
  int rows = 0;
  // True only when a sanction was removed.
  return Changed(kClearSanction, Params().Int(kind).Int(user), "clear sanction", &rows) && rows == 1;
}

bool PgStore::FindSanction(int kind, int32_t user, Sanction* out) {
  Result r = Run(kFindSanction, Params().Int(kind).Int(user));
  if (r.rows() == 0) return false;
  if (out != nullptr) *out = ReadSanctionRow(r, 0);
  return true;
}

std::vector<Sanction> PgStore::Sanctions(int kind) {
  std::vector<Sanction> rows;
  Result r = Run(kSanctions, Params().Int(kind));
  for (int i = 0; i < r.rows(); ++i) rows.push_back(ReadSanctionRow(r, i));
  return rows;
}

std::vector<Sanction> PgStore::SanctionsOf(int32_t user) {
  // Only kinds 1, 2 and 3, in kind order.
  std::vector<Sanction> rows;
  Result r = Run(kSanctionsOf, Params().Int(user));
  for (int i = 0; i < r.rows(); ++i) rows.push_back(ReadSanctionRow(r, i));
  return rows;
}

bool PgStore::UpdateGroup(const GroupRow& row, std::string* error) {
  std::string problem = conn_ == nullptr ? "store not open" : NewGroupProblem(row.id, row.name, row.text);
  // Checked by a separate query before the update: the new owner must already be in the group.
  if (problem.empty() && !IsMember(row.id, row.owner)) problem = "the owner must be a member of the group";
  int rows = 0;
  if (problem.empty()) {
    if (!Changed(kUpdateGroup, Params().Text(row.name).Text(row.text).Int(row.owner).Int(row.id), "update group",
                 &rows)) {
      problem = error_;
    } else if (rows != 1) {
      problem = "no such group";
    }
  }
  if (problem.empty()) return true;
  if (error != nullptr) *error = problem;
  return false;
}

bool PgStore::DeleteGroup(int32_t id) {
  if (conn_ == nullptr || !Begin()) return false;
  int rows = 0;
  // Invitations and members go before the group row that group_members refers to; rows ends as the
  // group's own delete count.
  for (int statement : {kDeleteGroupInvitations, kDeleteGroupMembers, kDeleteGroup}) {
    if (!Changed(statement, Params().Int(id), "delete group", &rows)) {
      Rollback();
      return false;
    }
  }
  return Commit() && rows == 1;
}

bool PgStore::RemoveMember(int32_t groupId, int32_t user) {
  int rows = 0;
  // True only when the user was a member.
  return Changed(kRemoveMember, Params().Int(groupId).Int(user), "remove member", &rows) && rows == 1;
}

// Pages by id like ListUsers: after is the last id already seen.
std::vector<GroupRow> PgStore::ListGroups(int32_t after, int limit) {
  std::vector<GroupRow> rows;
  Result r = Run(kListGroups, Params().Int(after).Int(limit));
  for (int i = 0; i < r.rows(); ++i) {
    GroupRow g;
    g.id = static_cast<int32_t>(r.Int(i, 0));
    g.owner = static_cast<int32_t>(r.Int(i, 1));
    g.name = r.Str(i, 2);
    g.text = r.Str(i, 3);
    rows.push_back(std::move(g));
  }
  return rows;
}

bool PgStore::ClearRelation(int32_t owner, int32_t other) {
  int rows = 0;
  // Removes owner's relation to other only; other's relation back stays.
  return Changed(kClearRelation, Params().Int(owner).Int(other), "clear relation", &rows) && rows == 1;
}

std::vector<Invitation> PgStore::InvitationsOf(int32_t user) {
  std::vector<Invitation> rows;
  Result r = Run(kInvitationsOf, Params().Int(user));
  for (int i = 0; i < r.rows(); ++i) {
    Invitation inv;
    inv.kind = static_cast<int>(r.Int(i, 0));
    inv.inviter = static_cast<int32_t>(r.Int(i, 1));
    inv.invitee = static_cast<int32_t>(r.Int(i, 2));
    inv.groupId = static_cast<int32_t>(r.Int(i, 3));
    rows.push_back(inv);
  }
  return rows;
}

bool PgStore::AddAudit(const AuditRow& row) {
  // The time is the caller's, not the database clock.
  return Changed(kAddAudit,
                 Params().Int64(row.at).Text(row.actor).Text(row.operation).Text(row.target).Text(row.result).Text(row.reason),
                 "add audit");
}

// before 0 gives the newest lines; otherwise lines with seq below before, newest first, so the
// last seq of one page is the before of the next.
std::vector<AuditRow> PgStore::Audit(int64_t before, int limit) {
  std::vector<AuditRow> rows;
  Result r = Run(kAudit, Params().Int64(before).Int(limit));
  for (int i = 0; i < r.rows(); ++i) {
    AuditRow a;
    a.seq = r.Int(i, 0);
    a.at = r.Int(i, 1);
    a.actor = r.Str(i, 2);
    a.operation = r.Str(i, 3);
    a.target = r.Str(i, 4);
    a.result = r.Str(i, 5);
    a.reason = r.Str(i, 6);
    rows.push_back(std::move(a));
  }
  return rows;
}

}  // namespace server
}  // namespace natter
