// What is particular to the PostgreSQL store: keys at rest, a connection cut
// or a database restarted under a running store, several nodes on one
// database at once, and passwords kept out of logs and process listings.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "pg_cluster.h"
#include "server/handlers/login_guard.h"
#include "server/server.h"
#include "server/store/pg_store.h"
#include "server/store/store_factory.h"
#include "server/store/store_view.h"
#include "server/store/store_writer.h"

namespace natter {
namespace server {
namespace {

using server_test::PgCluster;

// Each test on a new database of the test run's cluster.
class PgStoreTest : public ::testing::Test {
 protected:
  virtual PgCluster& cluster() { return PgCluster::Shared(); }

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(cluster().Ready(&why)) << why;
    url_ = cluster().NewDatabase();
    ASSERT_FALSE(url_.empty());
    database_ = url_.substr(url_.find("@/") + 2, url_.find('?') - url_.find("@/") - 2);
    ASSERT_EQ(database_.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << database_;
  }

  std::string url_;
  std::string database_;
};

TEST_F(PgStoreTest, LoginKeysAreStoredOnlyAsSaltedHashes) {
  {
    PgStore store;
    std::string error;
    ASSERT_TRUE(store.Open(url_, true, &error)) << error;
  }
  const SampleUser& sample = SampleUsers()[0];
  PGconn* conn = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  const std::string id = std::to_string(sample.id);
  const char* values[] = {id.c_str()};
  // Every column in binary form, so raw key bytes would show as they are.
  PGresult* r = PQexecParams(conn, "SELECT * FROM users WHERE id = $1::integer", 1, nullptr, values, nullptr, nullptr, 1);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  ASSERT_EQ(PQntuples(r), 1);
  const std::string decimal = std::to_string(sample.key);
  const std::string little(reinterpret_cast<const char*>(&sample.key), 4);
  const std::string big(little.rbegin(), little.rend());
  for (int i = 0; i < PQnfields(r); ++i) {
    const std::string column(PQgetvalue(r, 0, i), static_cast<size_t>(PQgetlength(r, 0, i)));
    EXPECT_EQ(column.find(decimal), std::string::npos) << PQfname(r, i);
    EXPECT_EQ(column.find(little), std::string::npos) << PQfname(r, i);
    EXPECT_EQ(column.find(big), std::string::npos) << PQfname(r, i);
  }
  PQclear(r);
  PQfinish(conn);
}

TEST_F(PgStoreTest, ACutConnectionFailsOneCallAndTheNextReconnects) {
  PgStore store;
  std::string error;
  ASSERT_TRUE(store.Open(url_, true, &error)) << error;
  ASSERT_TRUE(store.FindUser(10001, nullptr));

  // The database ends the store's session (and waits until it is gone).
  std::string ended;
  ASSERT_TRUE(PgCluster::Shared().Query(
      "postgres",
      "WITH s AS MATERIALIZED (SELECT pid FROM pg_stat_activity WHERE datname = '" + database_ +
          "' AND pid <> pg_backend_pid()) SELECT count(*) FROM s WHERE pg_terminate_backend(pid, 10000)",
      &ended))
      << ended;
  ASSERT_EQ(ended, "1");

  UserRow user;
  EXPECT_FALSE(store.FindUser(10001, &user)) << "the call that finds the connection cut fails";
  EXPECT_FALSE(store.LastError().empty());
  ASSERT_TRUE(store.FindUser(10001, &user)) << "the next one reconnects: " << store.LastError();
  EXPECT_EQ(user.name, "张伟");
  // Prepared statements are back too: a write and a transaction work.
  EXPECT_TRUE(store.StoreText(10003, 10001, 0, "after the cut", 10));
  EXPECT_EQ(store.KeptTexts(10003).size(), 1u);
}

// A test that stops the server, on a cluster of its own: the run's cluster
// is in use by the tests running beside it.
class PgOwnClusterTest : public PgStoreTest {
 protected:
  PgCluster& cluster() override { return PgCluster::Own(); }
};

TEST_F(PgOwnClusterTest, ADatabaseRestartIsRiddenOutWithoutReopening) {
  PgStore store;
  std::string error;
  ASSERT_TRUE(store.Open(url_, true, &error)) << error;
  ASSERT_TRUE(store.StoreText(10003, 10001, 0, "before", 10));

  ASSERT_TRUE(cluster().StopServer());
  // While the database is down every call fails, none crashes, and the
  // answers are those of a store that is not open.
  EXPECT_FALSE(store.FindUser(10001, nullptr));
  EXPECT_FALSE(store.FindUser(10001, nullptr));
  EXPECT_EQ(store.RelationKind(10001, 10002), -1);
  EXPECT_TRUE(store.KeptTexts(10003).empty());
  EXPECT_FALSE(store.StoreText(10003, 10001, 0, "refused while down", 10));
  EXPECT_FALSE(store.AddInvitation({kFriendInvitation, 10001, 10003, 0}));
  EXPECT_FALSE(store.LastError().empty());

  std::string why;
  ASSERT_TRUE(cluster().StartServer()) << (cluster().Ready(&why), why);
  ASSERT_TRUE(store.FindUser(10001, nullptr)) << store.LastError();
  const std::vector<StoredText> texts = store.KeptTexts(10003);
  ASSERT_EQ(texts.size(), 1u) << "what was committed is kept, what was refused is not there";
  EXPECT_EQ(texts[0].text, "before");
  EXPECT_EQ(store.RelationKind(10001, 10002), 1);
}

// Group commit: the writes the store's writer finds waiting go into one
// transaction, in the order posted, each answered only once another
// connection sees it committed. A write that rolls itself back (a full box)
// undoes only itself; a statement the database refuses (a relation to a user
// who does not exist) sinks its batch, whose writes are then made again one
// by one, so that only it fails.
TEST_F(PgStoreTest, TheWriterCommitsManyWritesAtOnceAndARefusedOneAlone) {
  StoreView view(std::unique_ptr<Store>(new PgStore()));
  std::string error;
  ASSERT_TRUE(view.Open(url_, true, &error)) << error;
  PgStore reader;  // another connection: it sees committed rows only
  ASSERT_TRUE(reader.Open(url_, false, &error)) << error;
  std::mutex hold;  // held: the writer waits before its next batch
  StoreWriter::Returns returns(nullptr);
  StoreWriter writer(&view, [&hold] { std::lock_guard<std::mutex> wait(hold); });
  constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003;
  struct Answer {
    int result;
    int seenByReader;  // wang's kept texts as the other connection sees them
  };
  std::vector<Answer> answers;
  auto post = [&](StoreWriter::Write write) {
    writer.Post(&returns, std::move(write),
                [&](int result) { answers.push_back(Answer{result, reader.CountTexts(kWang)}); });
  };
  auto run = [&] {
    writer.Drain();
    returns.Run();
  };
  constexpr int kTexts = 40;
  {
    std::lock_guard<std::mutex> held(hold);
    for (int i = 0; i < kTexts; ++i) {
      post([i](StoreView& s) { return s.StoreText(kWang, kZhang, 0, std::to_string(i), kTexts) ? i : -2; });
    }
  }
  run();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(answers[i].result, i) << "answered in the order posted";
    EXPECT_EQ(answers[i].seenByReader, kTexts) << "answered only once committed";
  }
  EXPECT_EQ(writer.commits(), 1u) << "one transaction for everything that waited";
  const std::vector<StoredText> kept = reader.KeptTexts(kWang);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(kept[i].text, std::to_string(i)) << "kept in the order posted";

  // A write that finds wang's box full rolls back to its savepoint; the
  // writes around it in the batch stay.
  answers.clear();
  {
    std::lock_guard<std::mutex> held(hold);
    post([](StoreView& s) { return s.StoreText(kLi, kZhang, 0, "a", 100) ? 1 : 0; });
    post([](StoreView& s) { return s.StoreText(kWang, kZhang, 0, "over", kTexts) ? 1 : 0; });
    post([](StoreView& s) { return s.SetRelation(kLi, kWang, 5) ? 1 : 0; });
    post([](StoreView& s) { return s.StoreText(kLi, kZhang, 0, "b", 100) ? 1 : 0; });
  }
  run();
  ASSERT_EQ(answers.size(), 4u);
  const int expected[] = {1, 0, 1, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i].result, expected[i]) << i;
  EXPECT_EQ(writer.commits(), 2u);
  EXPECT_EQ(writer.retried(), 0u);
  EXPECT_EQ(reader.CountTexts(kWang), kTexts);
  EXPECT_EQ(reader.CountTexts(kLi), 2);
  EXPECT_EQ(reader.RelationKind(kLi, kWang), 5);

  // A relation to nobody: the database refuses the statement, which aborts
  // the batch's transaction; the others are made again and kept.
  answers.clear();
  {
    std::lock_guard<std::mutex> held(hold);
    post([](StoreView& s) { return s.StoreText(kLi, kZhang, 0, "c", 100) ? 1 : 0; });
    post([](StoreView& s) { return s.SetRelation(kLi, 99999, 5) ? 1 : 0; });
    post([](StoreView& s) { return s.SetRelation(kWang, kLi, 7) ? 1 : 0; });
  }
  run();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].result, 1);
  EXPECT_EQ(answers[1].result, 0) << "the refused write is answered as failed";
  EXPECT_EQ(answers[2].result, 1);
  EXPECT_EQ(writer.retried(), 3u);
  EXPECT_EQ(reader.CountTexts(kLi), 3) << "kept once, though made twice";
  EXPECT_EQ(reader.RelationKind(kWang, kLi), 7);
  EXPECT_EQ(reader.RelationKind(kLi, 99999), -1);
  EXPECT_EQ(view.RelationKind(kWang, kLi), 7) << "memory agrees with the database";

  // A batch of one the database refuses is answered as failed, and the
  // store goes on.
  answers.clear();
  post([](StoreView& s) { return s.SetRelation(kZhang, 99999, 5) ? 1 : kWriteFailed; });
  run();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].result, 1);
  EXPECT_TRUE(view.SetRelation(kZhang, kWang, 9));
  EXPECT_EQ(reader.RelationKind(kZhang, kWang), 9);
  view.Close();
}

TEST_F(PgStoreTest, NodesOpeningAtOnceCreateAndSeedOnceAndShareTextBoxes) {
  constexpr int kNodes = 4;
  constexpr int kTextsEach = 10;
  constexpr int kLimit = 25;
  std::vector<std::unique_ptr<PgStore>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.emplace_back(new PgStore());
  std::atomic<int> opened{0}, created{0}, stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      std::string error;
      if (!nodes[static_cast<size_t>(i)]->Open(url_, true, &error)) return;
      ++opened;
      if (nodes[static_cast<size_t>(i)]->created()) ++created;
      for (int t = 0; t < kTextsEach; ++t) {
        if (nodes[static_cast<size_t>(i)]->StoreText(10004, 10001 + i, 0, "node " + std::to_string(i), kLimit)) {
          ++stored;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(opened.load(), kNodes);
  EXPECT_EQ(created.load(), 1) << "one node creates the database, the others find it";
  EXPECT_EQ(nodes[0]->CountRelations(10001), 2) << "the roster is written once";
  EXPECT_EQ(nodes[0]->CountMembers(20001), 3);
  EXPECT_EQ(stored.load(), kLimit) << "the box never overfills, whichever node writes";
  const std::vector<StoredText> texts = nodes[1]->KeptTexts(10004);
  ASSERT_EQ(texts.size(), static_cast<size_t>(kLimit));
  std::set<int64_t> seqs;
  for (size_t i = 0; i < texts.size(); ++i) {
    seqs.insert(texts[i].seq);
    if (i > 0) {
      EXPECT_LT(texts[i - 1].seq, texts[i].seq);
    }
  }
  EXPECT_EQ(seqs.size(), texts.size());
  // What one node wrote, another node sees and removes.
  ASSERT_TRUE(nodes[2]->DeleteTexts(10004, texts[9].seq));
  EXPECT_EQ(nodes[3]->CountTexts(10004), kLimit - 10);
  ASSERT_TRUE(nodes[0]->AddInvitation({kFriendInvitation, 10001, 10004, 0}));
  EXPECT_FALSE(nodes[1]->AddInvitation({kFriendInvitation, 10001, 10004, 0})) << "already waiting";
  EXPECT_TRUE(nodes[2]->TakeInvitation({kFriendInvitation, 10001, 10004, 0}));
  EXPECT_FALSE(nodes[3]->TakeInvitation({kFriendInvitation, 10001, 10004, 0})) << "taken once";
}

TEST_F(PgStoreTest, FailedLoginsAreOneCountForEveryNodeOnTheDatabase) {
  PgStore a, b;
  std::string error;
  ASSERT_TRUE(a.Open(url_, true, &error)) << error;
  ASSERT_TRUE(b.Open(url_, true, &error)) << error;
  ASSERT_NE(a.loginFailures(), nullptr);
  // Two free failures, then a minute's lock: nothing here depends on the
  // clock running on while the test runs.
  const LockPolicy policy{2, 60000, 15 * 60000, 60 * 60000};
  StoreLoginThrottle onA(&a, "user:", policy), onB(&b, "user:", policy);
  StoreLoginThrottle addressOnB(&b, "address:", policy);
  EXPECT_EQ(onA.Failed("10001", 0), 0u);
  EXPECT_EQ(onB.Failed("10001", 0), 0u) << "the second failure is still free, whichever node counts it";
  EXPECT_EQ(onA.LockedFor("10001", 0), 0u);
  EXPECT_EQ(onA.Failed("10001", 0), 60000u) << "the third locks, counted across both nodes";
  const uint64_t left = onB.LockedFor("10001", 0);
  EXPECT_GT(left, 50000u) << "the other node sees the lock";
  EXPECT_LE(left, 60000u);
  EXPECT_EQ(addressOnB.LockedFor("10001", 0), 0u) << "addresses and users are counted apart";
  EXPECT_EQ(onB.Failed("10001", 0), 120000u) << "and the next doubles it";
  // A success on one node clears the count for all.
  onA.Succeeded("10001");
  EXPECT_EQ(onB.LockedFor("10001", 0), 0u);
  EXPECT_EQ(onB.Failed("10001", 0), 0u) << "counting starts again";
  // Forgetting takes only keys that are not locked and quiet long enough.
  EXPECT_EQ(onA.Failed("10002", 0), 0u);
  EXPECT_EQ(onA.Failed("10002", 0), 0u);
  EXPECT_EQ(onA.Failed("10002", 0), 60000u);
  a.ForgetLoginFailures("user:", 0);
  EXPECT_GT(onB.LockedFor("10002", 0), 0u) << "a locked key is kept";
  EXPECT_EQ(onB.Failed("10001", 0), 0u);
  a.ForgetLoginFailures("user:", 0);
  EXPECT_EQ(onB.Failed("10001", 0), 0u);
  EXPECT_EQ(onB.Failed("10001", 0), 0u) << "a forgotten count starts again";
}

TEST(StoreLocation, PicksTheEngineAndMasksPasswords) {
  const struct {
    const char* location;
    bool postgres;
    const char* masked;
  } cases[] = {
      {"natter.db", false, "natter.db"},
      {"/var/lib/natter/postgresql.db", false, "/var/lib/natter/postgresql.db"},
      {"postgresql://natter@db.example/natter", true, "postgresql://natter@db.example/natter"},
      {"postgresql://natter:s3cret@db.example:5432/natter", true, "postgresql://natter:***@db.example:5432/natter"},
      {"postgres://natter:s3cret@db.example/natter?sslmode=require", true,
       "postgres://natter:***@db.example/natter?sslmode=require"},
      {"postgresql://natter:p%40ss@10.0.0.5/natter", true, "postgresql://natter:***@10.0.0.5/natter"},
      {"postgresql:///natter?user=natter&password=s3cret&host=/run/pg", true,
       "postgresql:///natter?user=natter&password=***&host=/run/pg"},
      {"postgresql://natter:a@b@/natter?password=c", true, "postgresql://natter:***@/natter?password=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPostgresLocation(c.location), c.postgres) << c.location;
    EXPECT_EQ(MaskedLocation(c.location), c.masked) << c.location;
    std::string scrubbed = c.location;
    ScrubPassword(&scrubbed[0]);
    EXPECT_EQ(scrubbed.size(), strlen(c.location));
    EXPECT_EQ(scrubbed.find("s3cret"), std::string::npos) << scrubbed;
  }
}

TEST_F(PgStoreTest, PasswordsComeFromTheUrlOrTheEnvironmentAndAreNeverLogged) {
  const std::string bare = PgCluster::Shared().Url(database_, false);
  const std::string& password = PgCluster::Shared().password();
  {
    PgStore store;
    std::string error;
    EXPECT_FALSE(store.Open(bare, true, &error)) << "no password, no login";
    EXPECT_EQ(error.find(password), std::string::npos);
  }
  {
    setenv("PGPASSWORD", password.c_str(), 1);
    PgStore store;
    std::string error;
    EXPECT_TRUE(store.Open(bare, true, &error)) << "PGPASSWORD: " << error;
    unsetenv("PGPASSWORD");
  }
  // A wrong password in the URL: the server refuses to start and says why,
  // with the password masked.
  const std::string wrong = "wrong" + password;
  std::string url = url_;
  url.replace(url.find(password), password.size(), wrong);
  ServerOptions options;
  options.dbPath = url;
  options.port = 0;
  std::vector<std::string> log;
  options.log = [&](const std::string& line) { log.push_back(line); };
  Server server(options);
  std::string error;
  ASSERT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("natter:***@"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;
  for (const std::string& line : log) EXPECT_EQ(line.find(wrong), std::string::npos) << line;

  // The right one: the server starts on PostgreSQL, and its log line names
  // the database without the password.
  options.dbPath = url_;
  Server good(options);
  ASSERT_TRUE(good.Start(&error)) << error;
  EXPECT_TRUE(good.store().FindUser(10005, nullptr));
  good.Shutdown();
  bool named = false;
  for (const std::string& line : log) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (line.find("database postgresql://natter:***@") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace server
}  // namespace natter
