// Writes off the event loop: the store's writer runs them in the order they
// were posted, many to one commit, and hands each result back only once it is
// committed; meanwhile the loop serves everyone else.
#include "server/store/store_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_store.h"
#include "store_engines.h"
#include "harness.h"
#include "hostile/common.h"
#include "server/store/sqlite_store.h"
#include "server/store/store_view.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kTeaHouse = 20001;

// Holds the writer's thread before its next batch until Open.
class Gate {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

// Everything posted while the writer was busy goes into one commit (with
// synchronous = FULL: one flush to the disk), in the order posted; each
// result comes back on the poster's side only once another connection to the
// database sees the write, that is once it is committed.
TEST(StoreWriter, WritesInOrderManyToACommitAnsweringAfterIt) {
  TempDir dir;
  const std::string path = dir.path() + "/writer.db";
  server::StoreView view(std::unique_ptr<server::Store>(new server::SqliteStore(true)));
  std::string error;
  ASSERT_TRUE(view.Open(path, true, &error)) << error;
  server::SqliteStore reader;  // another connection: it sees committed rows only
  ASSERT_TRUE(reader.Open(path, false, &error)) << error;

  Gate gate;
  std::atomic<int> wakes{0};
  server::StoreWriter::Returns returns([&] { ++wakes; });
  server::StoreWriter writer(&view, gate.Hook());
  constexpr int kTexts = 100;
  constexpr int32_t kRecipient = kWang, kSender = kZhang;
  std::vector<int> answered;
  std::vector<int> seenByReader;
  for (int i = 0; i < kTexts; ++i) {
    writer.Post(
        &returns,
        [i](server::StoreView& s) { return s.StoreText(kRecipient, kSender, 0, std::to_string(i), 1000) ? i : -2; },
        [&](int result) {
          answered.push_back(result);
          seenByReader.push_back(reader.CountTexts(kRecipient));
        });
  }
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(reader.CountTexts(kRecipient), 0) << "nothing is written while the writer is held";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    returns.Run();
    return answered.size() == static_cast<size_t>(kTexts);
  }));
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(answered[i], i) << "answered in the order posted";
    EXPECT_EQ(seenByReader[i], kTexts) << "answered only once committed";
  }
  EXPECT_EQ(writer.writes(), static_cast<uint64_t>(kTexts));
  EXPECT_EQ(writer.commits(), 1u) << "one commit for everything that waited";
  EXPECT_GE(wakes.load(), 1);
  const std::vector<server::StoredText> kept = reader.KeptTexts(kRecipient);
  ASSERT_EQ(kept.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(kept[i].text, std::to_string(i)) << "kept in the order posted";

  // Drain waits for what is posted; a write made through the view by another
  // thread meanwhile commits on its own, after the batch.
  writer.Post(&returns, [](server::StoreView& s) { return s.DeleteTexts(kRecipient, INT64_MAX) ? 1 : 0; }, nullptr);
  writer.Drain();
  EXPECT_EQ(reader.CountTexts(kRecipient), 0);
  view.Close();
}

// On PostgreSQL the view reads beside the writer through a second
// connection: while a batch holds the engine (a write of it made, the batch
// not committed), a key, failed-login counts and users the batch did not
// touch are read at once; a user the open batch changed is not loaded from
// what is committed (that would keep his old row in memory): his read waits
// for the commit and sees the change.
TEST(StoreWriter, ReadsBesideABatchDoNotWaitForItOnPostgreSql) {
  std::string why;
  ASSERT_TRUE(PgReady(&why)) << why;
  server::StoreView view(MakePg());
  view.UseReader(MakePg());
  std::string error;
  ASSERT_TRUE(view.Open(PgLocation(""), true, &error)) << error;
  server::StoreWriter writer(&view);
  server::StoreWriter::Returns returns(nullptr);
  const std::string profile(server::kProfileSize, 'n');
  std::promise<void> inside, letGo;
  std::shared_future<void> release = letGo.get_future().share();
  writer.Post(
      &returns,
      [&, release](server::StoreView& s) {
        const bool ok = s.SetProfile(kAlice, profile);
        inside.set_value();
        release.wait();  // the batch stays open, the engine taken
        return ok ? 1 : 0;
      },
      nullptr);
  inside.get_future().wait();

  auto bounded = [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; };
  std::future<void> beside = std::async(std::launch::async, [&] {
    server::KeyHash hash;
    EXPECT_TRUE(view.FindKeyHash(kBob, &hash));
    server::LockPolicy policy{0, 1000, 60000, 600000};
    EXPECT_GT(view.CountLoginFailure("user:test", policy), 0u);
    EXPECT_EQ(view.LoginFailureCount("user:test", policy.forgetMs), 1);
    server::UserRow zhang;
    EXPECT_TRUE(view.FindUser(kZhang, &zhang));
    EXPECT_EQ(zhang.id, kZhang);
    std::vector<int32_t> watchers;
    for (const server::Watcher& w : view.Watchers(kZhang)) watchers.push_back(w.owner);
    EXPECT_EQ(watchers, (std::vector<int32_t>{kLi, kAlice}));
    EXPECT_EQ(view.RelationKind(kLi, kZhang), 1);
    EXPECT_TRUE(view.IsMember(kTeaHouse, kLi));
  });
  ASSERT_TRUE(bounded(beside)) << "reads beside the batch wait for it";
  beside.get();
  EXPECT_GE(view.cachedUsers(), 1u) << "what they loaded is held in memory";

  std::future<server::UserRow> alice = std::async(std::launch::async, [&] {
    server::UserRow row;
    EXPECT_TRUE(view.FindUser(kAlice, &row));
    return row;
  });
  letGo.set_value();
  ASSERT_EQ(alice.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(alice.get().profile, profile) << "read after the batch that changed her, not from before it";
  writer.Drain();
  server::UserRow again;
  ASSERT_TRUE(view.FindUser(kAlice, &again));
  EXPECT_EQ(again.profile, profile);
  view.Close();
}

// In the server: while the writer is held, a kept text is neither counted
// nor refused, and other players' texts flow; once it goes on, the text is
// kept and reaches its recipient at his login.
TEST(StoreWriter, TheLoopServesOthersWhileTheStoreWrites) {
  Gate gate;
  server::TestHooks hooks;
  hooks.beforeStoreBatch = gate.Hook();
  ServerThread server(server::ServerOptions(), nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);
  auto alice = Online(server, kAlice);

  zhang->Chat(kWang, Gbk("for later"));  // wang is offline: to be kept
  ASSERT_TRUE(gate.WaitEntered());
  std::string profile(server::kProfileSize, 'p');
  alice->Send(H(0, C2S_OWN_PROFILE), {FrameSegment{profile.data(), static_cast<uint32_t>(profile.size()), false}});
  for (int i = 0; i < 5; ++i) {
    li->Chat(kZhang, Gbk("hello " + std::to_string(i)));
    Frame text;
    ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &text)) << i << ": texts flow while the store is held";
    EXPECT_EQ(text.Text(), Gbk("hello " + std::to_string(i)));
  }
  EXPECT_EQ(server.group().Totals().textsKept, 0u) << "not counted before it is committed";
  EXPECT_TRUE(zhang->Quiet(S2C_ERROR, 50));

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().textsKept == 1u; }));
  auto wang = Online(server, kWang);
  Frame kept;
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &kept));
  EXPECT_EQ(kept.Text(), Gbk("for later"));
  server::UserRow row;
  ASSERT_TRUE(server.group().store().FindUser(kAlice, &row));
  EXPECT_EQ(row.profile, profile) << "the profile written after the hold";
}

// Texts written to a new login wait for the store to say whether anything is
// kept for him, but a held store keeps them back one second at most.
TEST(StoreWriter, AHeldStoreKeepsTextsToANewLoginBackOneSecondAtMost) {
  Gate gate;
  server::TestHooks hooks;
  hooks.beforeStoreBatch = gate.Hook();
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);
  ASSERT_TRUE(gate.WaitEntered()) << "the store is held";
  li->Chat(kZhang, Gbk("hello"));
  li->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(li->Wait(S2C_KEEPALIVE_ANSWER));
  clock.Advance(999);
  EXPECT_TRUE(zhang->Quiet(S2C_CHAT_TEXT, 200)) << "the store may still hold a text kept for him";
  clock.Advance(1);
  Frame text;
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &text)) << "the store has not answered in time";
  EXPECT_EQ(text.Text(), Gbk("hello"));
  EXPECT_TRUE(server.WaitLogged("the store has not said in time whether texts are kept for him"));
  gate.Open();
}

// A server whose store the test can hold (every write waits in it, as on a
// stalled disk or database) or make refuse writes; with five players online.
class StalledStore : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.makeEngine = [this] {
      return std::unique_ptr<server::Store>(
          new CountingStore(std::unique_ptr<server::Store>(new server::SqliteStore()), &counts_));
    };
    server_.reset(new ServerThread(server::ServerOptions(), nullptr, hooks_));
    ASSERT_TRUE(server_->Start()) << server_->error();
    zhang_ = Online(*server_, kZhang);
    li_ = Online(*server_, kLi);
    wang_ = Online(*server_, kWang);
    alice_ = Online(*server_, kAlice);
    bob_ = Online(*server_, kBob);
  }
  void TearDown() override {
    counts_.refuseWrites = false;
    counts_.ReleaseWrites();
  }
  // Everything c's earlier frames caused has been sent to c (one loop; the
  // keep-alive is answered after the answers of c's writes).
  static void Settle(Client* c) {
    c->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER));
  }
  // As another connection to the database sees it: what is committed.
  int StoredKind(int32_t owner, int32_t other) {
    server::SqliteStore reader;
    std::string error;
    EXPECT_TRUE(reader.Open(server_->dbPath(), false, &error)) << error;
    return reader.RelationKind(owner, other);
  }

  StoreCounts counts_;
  server::TestHooks hooks_;
  std::unique_ptr<ServerThread> server_;
  std::unique_ptr<Client> zhang_, li_, wang_, alice_, bob_;
};

// While every write waits in the store: a kind holds in memory at once (a
// block stops the very next text, the other side sees the presence it
// allows), another pair's texts flow, and what the writes bring (a prompt,
// the answer to a request sent after the kind) waits until they are
// committed, then comes in the order asked.
TEST_F(StalledStore, KindsAndInvitationsWaitForTheStoreWhileTextsFlow) {
  counts_.HoldWrites();
  zhang_->Send(H(kLi, C2S_SET_USER_KIND, 0, 0, 10));  // li, his friend, blocked
  zhang_->Send(H(kLi, C2S_GET_USER));                 // answered after the kind
  ASSERT_TRUE(counts_.WaitWriteHeld());

  li_->Chat(kZhang, Gbk("still there?"));
  Frame error;
  ASSERT_TRUE(li_->Wait(S2C_ERROR, &error)) << "the block holds before it is written";
  EXPECT_EQ(error.h.subjectId, kZhang);
  EXPECT_EQ(error.h.arg3, 11);
  wang_->Send(H(kAlice, C2S_INVITE_FRIEND));
  for (int i = 0; i < 5; ++i) {
    const std::string text = Gbk("hello " + std::to_string(i));
    alice_->Chat(kBob, text);
    ASSERT_TRUE(bob_->Wait(S2C_CHAT_TEXT, nullptr, 5000, [&](const Frame& f) { return f.Text() == text; }))
        << i << ": texts flow while the store is held";
  }
  Frame status;
  ASSERT_TRUE(li_->Wait(S2C_USER_STATUS, &status, 5000, [](const Frame& f) { return f.h.subjectId == kZhang; }))
      << "the kind holds in memory at once: zhang no longer shows li his presence";
  EXPECT_EQ(status.h.arg1, 0);
  EXPECT_TRUE(zhang_->Quiet(S2C_USER_RECORD, 50)) << "the answer waits for the kind asked before it";
  EXPECT_TRUE(alice_->Quiet(S2C_PROMPT, 0)) << "no prompt before the invitation is committed";
  EXPECT_TRUE(zhang_->Quiet(S2C_CHAT_TEXT, 0));
  EXPECT_EQ(StoredKind(kZhang, kLi), 1);

  counts_.ReleaseWrites();
  Frame record;
  ASSERT_TRUE(zhang_->Wait(S2C_USER_RECORD, &record));
  EXPECT_EQ(record.As<NatterUserRecord>().id, kLi);
  EXPECT_EQ(record.As<NatterUserRecord>().kind & NATTER_KIND_MASK, 10) << "the answer sees the kind before it";
  Frame prompt;
  ASSERT_TRUE(alice_->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.subjectId, kWang);
  EXPECT_EQ(StoredKind(kZhang, kLi), 10);
}

// A group answer waits too, and a join request and its "yes" arrive in
// order: the owner's prompt once the request is committed, the member
// changes once the joining is.
TEST_F(StalledStore, AJoinRequestAndItsAnswerWaitForTheStore) {
  counts_.HoldWrites();
  bob_->Send(H(kTeaHouse, C2S_ASK_TO_JOIN_GROUP));
  ASSERT_TRUE(counts_.WaitWriteHeld());
  EXPECT_TRUE(zhang_->Quiet(S2C_PROMPT, 50));
  counts_.ReleaseWrites();
  Frame prompt;
  ASSERT_TRUE(zhang_->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.subjectId, kBob);

  counts_.HoldWrites();
  zhang_->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2,
                 static_cast<int16_t>(prompt.h.arg3 << 8 | 1)));
  zhang_->Send(H(kTeaHouse, C2S_GET_GROUP_MEMBERS));  // answered after the joining
  ASSERT_TRUE(counts_.WaitWriteHeld());
  alice_->Chat(kBob, Gbk("meanwhile"));
  ASSERT_TRUE(bob_->Wait(S2C_CHAT_TEXT));
  EXPECT_TRUE(bob_->Quiet(S2C_GROUP_CHANGE, 50));
  EXPECT_TRUE(li_->Quiet(S2C_GROUP_MEMBER_CHANGE, 0));
  counts_.ReleaseWrites();
  ASSERT_TRUE(bob_->Wait(S2C_GROUP_CHANGE));
  ASSERT_TRUE(li_->Wait(S2C_GROUP_MEMBER_CHANGE));
  Frame members;
  ASSERT_TRUE(zhang_->Wait(S2C_GROUP_MEMBERS, &members));
  EXPECT_EQ(members.fields.size(), 4u) << "bob among them: the answer came after the joining";
}

// Reads memory cannot answer are made by the checking threads, never by the
// loop: while the store is held inside a batch of writes (the engine taken),
// a login (its key, his row and watchers) and a request about a user not in
// memory wait there, one connection's later frames behind its request, and
// another pair's texts flow; once the store goes on, both are answered, in
// order.
TEST_F(StalledStore, ALoginAndAReadOfAnotherUserWaitOffTheLoop) {
  counts_.HoldWrites();
  zhang_->Send(H(kLi, C2S_SET_USER_KIND, 0, 0, 2));
  ASSERT_TRUE(counts_.WaitWriteHeld());

  Client liu(server_->port());
  liu.SendRaw(LoginFrame(kLiu, KeyOf(kLiu)));
  alice_->Send(H(kLiu, C2S_GET_USER));  // liu: not in memory yet
  alice_->Send(H(0, C2S_KEEPALIVE));    // behind it: answered after it
  for (int i = 0; i < 5; ++i) {
    const std::string text = Gbk("meanwhile " + std::to_string(i));
    li_->Chat(kBob, text);
    ASSERT_TRUE(bob_->Wait(S2C_CHAT_TEXT, nullptr, 5000, [&](const Frame& f) { return f.Text() == text; }))
        << i << ": texts flow while a login and a read wait for the store";
  }
  EXPECT_TRUE(liu.Quiet(S2C_LOGIN_RESULT, 50)) << "his key is read behind the held batch";
  EXPECT_TRUE(alice_->Quiet(S2C_USER_RECORD, 0));
  EXPECT_TRUE(alice_->Quiet(S2C_KEEPALIVE_ANSWER, 0)) << "her next frame waits behind her request";

  counts_.ReleaseWrites();
  Frame result;
  ASSERT_TRUE(liu.Wait(S2C_LOGIN_RESULT, &result));
  EXPECT_EQ(result.h.arg3, 0) << "accepted";
  Frame online;
  ASSERT_TRUE(wang_->Wait(S2C_USER_ONLINE, &online)) << "his friend is told, from the watchers read off the loop";
  EXPECT_EQ(online.h.subjectId, kLiu);
  Frame record;
  ASSERT_TRUE(alice_->Wait(S2C_USER_RECORD, &record));
  EXPECT_EQ(record.As<NatterUserRecord>().id, kLiu);
  ASSERT_TRUE(alice_->Wait(S2C_KEEPALIVE_ANSWER));
}

// A write the store refuses is answered as a failure: nothing it would have
// brought is sent (a kind memory held is undone, and the other side told
// so), and an invitation whose answer was not written still waits.
TEST_F(StalledStore, AWriteTheStoreRefusesIsAnsweredAsAFailure) {
  counts_.refuseWrites = true;
  zhang_->Send(H(kLi, C2S_SET_USER_KIND, 0, 0, 10));
  Settle(zhang_.get());
  li_->Chat(kZhang, Gbk("not blocked"));
  Frame text;
  ASSERT_TRUE(zhang_->Wait(S2C_CHAT_TEXT, &text)) << "the block that was not written does not hold";
  EXPECT_EQ(text.Text(), Gbk("not blocked"));
  Settle(li_.get());
  std::vector<int> shown;
  for (const Frame& f : li_->received()) {
    if (f.h.type == S2C_USER_STATUS && f.h.subjectId == kZhang) shown.push_back(f.h.arg1);
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1})) << "the block held in memory is undone, and li sees zhang again";
  EXPECT_TRUE(li_->Quiet(S2C_ERROR, 0));
  EXPECT_EQ(StoredKind(kZhang, kLi), 1);

  wang_->Send(H(kAlice, C2S_INVITE_FRIEND));
  Settle(wang_.get());
  Settle(alice_.get());
  EXPECT_TRUE(alice_->Quiet(S2C_PROMPT, 0)) << "an invitation not kept is not shown";

  counts_.refuseWrites = false;
  wang_->Send(H(kAlice, C2S_INVITE_FRIEND));
  Frame prompt;
  ASSERT_TRUE(alice_->Wait(S2C_PROMPT, &prompt));
  counts_.refuseWrites = true;
  const MsgHeader yes = H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0101);
  alice_->Send(yes);
  Settle(alice_.get());
  Settle(wang_.get());
  EXPECT_TRUE(wang_->Quiet(S2C_USER_RECORD, 0)) << "no friendship told that was not written";
  EXPECT_TRUE(alice_->Quiet(S2C_USER_RECORD, 0));
  EXPECT_EQ(StoredKind(kWang, kAlice), -1);
  EXPECT_TRUE(server_->Logged("not written"));

  counts_.refuseWrites = false;
  alice_->Send(yes);  // it still waits
  Frame record;
  ASSERT_TRUE(wang_->Wait(S2C_USER_RECORD, &record));
  EXPECT_EQ(record.As<NatterUserRecord>().id, kAlice);
  EXPECT_EQ(StoredKind(kWang, kAlice), 1);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
