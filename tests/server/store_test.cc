// The store's contract, run against every storage engine (a table of
// engines: SQLite on a real database file, PostgreSQL on a new database in a
// throwaway cluster), each also behind the in-memory view, and what is
// particular to each engine.
#include "server/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "harness.h"
#include "pg_cluster.h"
#include "server/server.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server/store/store_view.h"
#include "store_engines.h"

namespace natter {
namespace server {
namespace {

using server_test::PgCluster;
using server_test::TempDir;

using server_test::Engine;

// The view entries reuse the ready check and location of the engine they wrap, so a view runs on
// the same kind of database as its bare engine and differs only in how the store is made.
const Engine kEngines[] = {
    {"sqlite", server_test::SqliteReady, server_test::MakeSqlite, server_test::SqliteLocation},
    {"postgresql", server_test::PgReady, server_test::MakePg, server_test::PgLocation},
    // Each engine behind the in-memory view the server stores through.
    {"sqlite_view", server_test::SqliteReady,
     [] { return std::unique_ptr<Store>(new StoreView(server_test::MakeSqlite())); }, server_test::SqliteLocation},
    {"postgresql_view", server_test::PgReady,
     [] { return std::unique_ptr<Store>(new StoreView(server_test::MakePg())); }, server_test::PgLocation},
};

// Each test starts with a store of the parameter's engine, opened and seeded on a database no
// other test has used.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    // An ASSERT in SetUp ends the test as a failure, so an engine that is not ready reports its
    // reason instead of running against nothing.
    ASSERT_TRUE(GetParam().ready(&why)) << GetParam().name << ": " << why;
    store_ = GetParam().make();
    // For SQLite this is a file in this fixture's own directory; for PostgreSQL each call makes
    // another database, so the location must be kept in path_ for reopening rather than asked for
    // again.
    path_ = GetParam().location(dir_.path());
    ASSERT_FALSE(path_.empty()) << GetParam().name << ": no new database";
    std::string error;
    // The true here seeds the sample roster; the tests that open with false get the database as it
    // is, without the roster.
    ASSERT_TRUE(store_->Open(path_, true, &error)) << error;
  }

  // Declared first so it is destroyed last: the store is gone before its directory is removed.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

// The engine's name becomes the test's suffix, so names may hold only letters, digits and
// underscores, as in "sqlite_view".
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

// Runs one statement straight on an engine's database (its store closed).
bool RawSql(const Engine& engine, const std::string& location, const std::string& sql) {
  // The first six characters match both "sqlite" and "sqlite_view"; every other name is taken as
  // PostgreSQL.
  if (std::string(engine.name).compare(0, 6, "sqlite") == 0) {
    sqlite3* db = nullptr;
    // The && means the statement runs only once the open succeeded; the close below runs either
    // way, because a failed open can still leave a handle to release.
    bool ok = sqlite3_open(location.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  // The database name is the text between "@/" and the first '?' after it, or up to the end when
  // there is no '?'.
  const size_t at = location.find("@/") + 2;
  return PgCluster::Shared().Query(location.substr(at, location.find('?') - at), sql);
}

// An audit table made before the reason had its own column, whose lines
// carry the reason in the actor, gets the column when the database opens:
// its lines stay as they were, new ones keep their reason apart.
TEST_P(StoreTest, AnOlderAuditTableGetsItsReasonColumnWhenOpened) {
  // Closed first so that the raw statements work on the database file or schema without the store
  // holding it open.
  store_->Close();
  // Dropping the column brings back the layout from before the reason had its own column.
  ASSERT_TRUE(RawSql(GetParam(), path_, "ALTER TABLE audit DROP COLUMN reason"));
  ASSERT_TRUE(RawSql(GetParam(), path_,
                     "INSERT INTO audit(at, actor, operation, target, result) "
                     "VALUES(1700000000, 'mod (spam)', 'user.ban', 'user 10001', 'ok')"));
  // The SELECT must fail, which proves the column really is gone before the store opens it.
  ASSERT_FALSE(RawSql(GetParam(), path_, "SELECT reason FROM audit")) << "the older layout";
  std::string error;
  // Opened without seeding, so the only change this opening makes is adding the reason column.
  ASSERT_TRUE(store_->Open(path_, false, &error)) << error;
  AuditRow row;
  row.at = 1700000100;
  row.actor = "mod";
  row.operation = "user.mute";
  row.target = "user 10002";
  row.result = "ok";
  row.reason = "flood, again";
  ASSERT_TRUE(store_->AddAudit(row)) << store_->LastError();
  // The first pass checks the table as the upgrading open left it; the second checks it after a
  // plain reopen of a table that already has the column.
  for (int open = 0; open < 2; ++open) {
    const std::vector<AuditRow> rows = store_->Audit(0, 10);
    ASSERT_EQ(rows.size(), 2u);
    // The newer line comes first: the upgraded row has the smaller seq, as checked below.
    EXPECT_EQ(rows[0].actor, "mod");
    EXPECT_EQ(rows[0].reason, "flood, again");
    EXPECT_EQ(rows[0].operation, "user.mute");
    EXPECT_EQ(rows[1].actor, "mod (spam)");
    // The old line keeps its actor whole and gets an empty reason; nothing is split out of "mod
    // (spam)".
    EXPECT_EQ(rows[1].reason, "");
    EXPECT_EQ(rows[1].at, 1700000000);
    EXPECT_LT(rows[1].seq, rows[0].seq);
    // Opening again finds the column there and changes nothing.
    store_->Close();
    ASSERT_TRUE(store_->Open(path_, false, &error)) << error;
  }
}

// Every sample user is checked by id, by name and by key, then one friendship and one group taken
// from the roster.
TEST_P(StoreTest, FreshDatabaseHoldsTheSampleRoster) {
  ASSERT_GE(SampleUsers().size(), 4u);
  for (const SampleUser& s : SampleUsers()) {
    UserRow u;
    ASSERT_TRUE(store_->FindUser(s.id, &u)) << s.id;
    EXPECT_EQ(u.name, s.name);
    EXPECT_EQ(u.statusText, s.statusText);
    EXPECT_EQ(u.profile.size(), kProfileSize);
    EXPECT_TRUE(store_->CheckKey(s.id, s.key));
    // A key one off the right one must fail, so CheckKey compares the key, not just the user's
    // existence.
    EXPECT_FALSE(store_->CheckKey(s.id, s.key + 1));
    UserRow byName;
    ASSERT_TRUE(store_->FindUserByName(s.name, &byName));
    EXPECT_EQ(byName.id, s.id);
  }
  // Chinese names are part of the roster, so the GBK path is exercised.
  UserRow zhang;
  ASSERT_TRUE(store_->FindUserByName("张伟", &zhang));
  // Kind 1 both ways: each side of the friendship is its own row.
  EXPECT_EQ(store_->RelationKind(zhang.id, 10002), 1);
  EXPECT_EQ(store_->RelationKind(10002, zhang.id), 1);
  const std::vector<GroupRow> groups = store_->GroupsOf(zhang.id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "茶馆");
  EXPECT_EQ(store_->CountMembers(groups[0].id), 3);
}

// The store is opened in its own scope so it is closed before the file is read with plain SQLite.
TEST(SqliteStore, LoginKeysAreStoredOnlyAsSaltedHashes) {
  TempDir dir;
  const std::string path = dir.path() + "/keys.db";
  {
    SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(path, true, &error)) << error;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM users WHERE id = ?", -1, &stmt, nullptr), SQLITE_OK);
  const SampleUser& sample = SampleUsers()[0];
  sqlite3_bind_int(stmt, 1, sample.id);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const std::string decimal = std::to_string(sample.key);
  // The key's four bytes as they lie in memory, to catch a key written as a blob rather than as a
  // number or text.
  const std::string raw(reinterpret_cast<const char*>(&sample.key), 4);
  // Every column of the user's row is looked at, whatever the table's layout: an integer column
  // must not hold the key, and no column's bytes may contain its decimal digits or its raw bytes.
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
    // Reading the blob before its length is the order SQLite asks for; a NULL or empty value gives
    // a null pointer, read here as an empty string. An integer column comes out as its decimal
    // text, so the searches below cover it too.
    const std::string column(bytes == nullptr ? "" : bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    if (sqlite3_column_type(stmt, i) == SQLITE_INTEGER) {
      EXPECT_NE(sqlite3_column_int64(stmt, i), static_cast<int64_t>(sample.key)) << sqlite3_column_name(stmt, i);
    }
    EXPECT_EQ(column.find(decimal), std::string::npos) << sqlite3_column_name(stmt, i);
    EXPECT_EQ(column.find(raw), std::string::npos) << sqlite3_column_name(stmt, i);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The cases run in order against one database: the later 500 is refused because the first case
// took it, and 张伟 because the seed holds that name.
TEST_P(StoreTest, AddUserChecksIdsAndNames) {
  struct Case {
    int32_t id;
    std::string name;
    bool ok;
  } const cases[] = {
      {500, "新用户", true},
      {501, "二十三个字节以内的名字", true},          // 22 bytes in GBK
      {502, "这个名字在国标码里太长了啊", false},     // 26 bytes in GBK
      {503, "", false},
      {0, "zero", false},
      {-4, "negative", false},
      {500, "another", false},    // the id is taken
      {504, "张伟", false},       // the name is taken
      {505, "\xF0\x9F\x98\x80", false},  // no GBK form
  };
  for (const Case& c : cases) {
    std::string error;
    // Every case uses key 7, so only an accepted user can match it below.
    EXPECT_EQ(store_->AddUser(c.id, c.name, 7, &error), c.ok) << c.id << " " << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  // Of the cases only 500 was accepted, so its key is the one to find.
  EXPECT_TRUE(store_->CheckKey(500, 7));
  EXPECT_FALSE(store_->CheckKey(9999, 7)) << "unknown users never match";
}

TEST_P(StoreTest, RelationsGroupsTextsAndInvitationsSurviveReopening) {
  ASSERT_TRUE(store_->AddUser(600, "carol", 1));
  ASSERT_TRUE(store_->SetRelation(600, 10003, 10));
  // Both ends just outside 1..127 are refused.
  EXPECT_FALSE(store_->SetRelation(600, 10004, 0)) << "kinds are 1..127";
  EXPECT_FALSE(store_->SetRelation(600, 10004, 128));
  ASSERT_TRUE(store_->CreateGroup(30000, 600, "读书会", ""));
  ASSERT_TRUE(store_->AddMember(30000, 10003));
  ASSERT_TRUE(store_->StoreText(600, 10003, 0, "第一", 2));
  ASSERT_TRUE(store_->StoreText(600, 10004, 30000, "second", 2));
  // The last argument is how many texts the box may hold; with two already kept, a third is
  // refused.
  EXPECT_FALSE(store_->StoreText(600, 10004, 0, "third", 2)) << "the box holds two";
  // The same friend invitation twice is refused while the first is still waiting; the group
  // invitation differs in kind and group, so it is taken.
  ASSERT_TRUE(store_->AddInvitation({kFriendInvitation, 10004, 600, 0}));
  EXPECT_FALSE(store_->AddInvitation({kFriendInvitation, 10004, 600, 0})) << "already waiting";
  ASSERT_TRUE(store_->AddInvitation({kGroupInvitation, 10003, 600, 20001}));

  // Opening again with seeding on shows both that everything written persisted and, at the end of
  // the test, that the roster is not written a second time.
  store_->Close();
  std::string error;
  ASSERT_TRUE(store_->Open(path_, true, &error)) << error;

  EXPECT_EQ(store_->RelationKind(600, 10003), 10);
  // -1 means no relation: 600 named 10003, not the other way round.
  EXPECT_EQ(store_->RelationKind(10003, 600), -1);
  const std::vector<Watcher> watchers = store_->Watchers(10003);
  // Watchers of 10003 are the users whose lists hold 10003; 600 must be one of them with its kind,
  // and -1 as the kind back.
  auto watcher = std::find_if(watchers.begin(), watchers.end(), [](const Watcher& w) { return w.owner == 600; });
  ASSERT_NE(watcher, watchers.end());
  EXPECT_EQ(watcher->kind, 10);
  EXPECT_EQ(watcher->backKind, -1);
  const std::vector<RelationRow> list = store_->Relations(10003);
  ASSERT_FALSE(list.empty());
  // 10004 comes from the roster, not from this test, and is first in 10003's list.
  EXPECT_EQ(list[0].user.id, 10004);
  EXPECT_EQ(list[0].kind, 1);
  EXPECT_EQ(list[0].backKind, 1) << "the other side of the friendship, in the same query";
  const std::vector<UserRow> members = store_->Members(30000);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, 600);
  EXPECT_EQ(members[1].id, 10003);

  const std::vector<Invitation> invitations = store_->InvitationsFor(600);
  ASSERT_EQ(invitations.size(), 2u);
  EXPECT_EQ(invitations[0].kind, kFriendInvitation);
  EXPECT_EQ(invitations[1].groupId, 20001);
  // Taking an invitation removes it, so the same one cannot be taken twice.
  EXPECT_TRUE(store_->TakeInvitation(invitations[0]));
  EXPECT_FALSE(store_->TakeInvitation(invitations[0])) << "taken once";

  const std::vector<StoredText> texts = store_->KeptTexts(600);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].sender, 10003);
  EXPECT_EQ(texts[0].text, "第一");
  EXPECT_EQ(texts[1].groupId, 30000);
  // seq grows in the order texts were stored, which is what the deletes below count on.
  EXPECT_LT(texts[0].seq, texts[1].seq);
  EXPECT_EQ(store_->KeptTexts(600).size(), 2u) << "reading does not remove";
  // Removal up to a proven point: later texts stay.
  ASSERT_TRUE(store_->DeleteTexts(600, texts[0].seq));
  ASSERT_EQ(store_->KeptTexts(600).size(), 1u);
  EXPECT_EQ(store_->KeptTexts(600)[0].seq, texts[1].seq);
  ASSERT_TRUE(store_->DeleteTexts(600, texts[1].seq));
  EXPECT_EQ(store_->CountTexts(600), 0);
  // One text out of the middle, to make room in a full box.
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(store_->StoreText(600, 10003, 0, t, 3));
  const std::vector<StoredText> three = store_->KeptTexts(600);
  ASSERT_EQ(three.size(), 3u);
  // Only the middle text goes; the texts on either side keep their seq.
  ASSERT_TRUE(store_->DeleteText(600, three[1].seq));
  const std::vector<StoredText> two = store_->KeptTexts(600);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "a");
  EXPECT_EQ(two[1].text, "c");
  // Deleting up to the last seq empties the box again.
  ASSERT_TRUE(store_->DeleteTexts(600, two[1].seq));
  // The sample roster is written once, not again at every opening.
  EXPECT_EQ(store_->CountRelations(10001), 2);
}

TEST(SqliteStoreOpen, RefusesWhatIsNotItsDatabase) {
  TempDir dir;
  const std::string junk = dir.path() + "/junk.db";
  // Text long enough that the engine reads a file header and finds it is not a database.
  std::ofstream(junk) << "this is not a database, just some text that is long enough to be looked at";
  SqliteStore store;
  std::string error;
  EXPECT_FALSE(store.Open(junk, true, &error));
  EXPECT_FALSE(error.empty());
  // A path whose directories do not exist cannot be created, so it fails too.
  EXPECT_FALSE(store.Open(dir.path() + "/missing/dir/x.db", true, &error));
  // nullptr as the row means only whether the user exists is asked for.
  EXPECT_FALSE(store.FindUser(10001, nullptr)) << "a store that failed to open answers nothing";
}

// A new location with seeding off: the sample users are absent, and id 1 is free to add.
TEST_P(StoreTest, UnseededDatabaseStartsEmpty) {
  TempDir dir;
  std::unique_ptr<Store> store = GetParam().make();
  std::string error;
  ASSERT_TRUE(store->Open(GetParam().location(dir.path()), false, &error)) << error;
  EXPECT_FALSE(store->FindUser(SampleUsers()[0].id, nullptr));
  EXPECT_TRUE(store->AddUser(1, "only", 1));
}

// With loadUsers at 3 the server adds users 30001 to 30003, named load1 to load3, each with its
// own id as its key.
TEST_P(StoreTest, LoadUsersOnlyGoIntoANewDatabase) {
  TempDir dir;
  const std::string path = GetParam().location(dir.path());
  ServerOptions options;
  options.dbPath = path;
  options.port = 0;
  options.loadUsers = 3;
  // Discards the server's log lines.
  options.log = [](const std::string&) {};
  std::string error;
  {
    Server server(options);
    ASSERT_TRUE(server.Start(&error)) << error;
    for (int32_t id = 30001; id <= 30003; ++id) {
      UserRow u;
      ASSERT_TRUE(server.store().FindUser(id, &u)) << id;
      EXPECT_EQ(u.name, "load" + std::to_string(id - 30000));
      EXPECT_TRUE(server.store().CheckKey(id, static_cast<uint32_t>(id)));
      EXPECT_FALSE(server.store().CheckKey(id, static_cast<uint32_t>(id) + 1));
    }
    EXPECT_FALSE(server.store().FindUser(30004, nullptr));
    EXPECT_FALSE(server.store().FindUser(SampleUsers()[0].id, nullptr)) << "no sample roster unless asked";
    // Shutdown inside the scope closes the database before a second server opens the same
    // location.
    server.Shutdown();
  }
  // Same options, now on a database that exists: start must fail with an error naming a new
  // database.
  Server again(options);
  EXPECT_FALSE(again.Start(&error)) << "an existing database takes no load users";
  EXPECT_NE(error.find("new database"), std::string::npos) << error;
}

}  // namespace
}  // namespace server
}  // namespace natter
