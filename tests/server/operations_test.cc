// The operations (server/ops/operations.h) on a real server over SQLite and
// PostgreSQL, called from the test's thread through their door as the HTTP
// API calls them, with real clients logged in that see what they change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "client.h"
#include "counting_store.h"
#include "harness.h"
#include "natter.h"
#include "server/ops/operations.h"
#include "server/ops/server_group.h"
#include "store_engines.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

using server::Actor;
using server::OpCode;

// Each test in the suite runs once per engine; SetUp uses an engine's ready check, its factory and
// its database location.
const Engine kEngines[] = {
    {"sqlite", SqliteReady, MakeSqlite, SqliteLocation},
    {"postgresql", PgReady, MakePg, PgLocation},
};

// now_ starts at this value and is what the server reads as the current Unix time, so key ends and
// ban ends below are plain sums on it.
constexpr int64_t kStart = 1800000000;  // the test's wall clock starts here

class OperationsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    // An engine that is not ready fails the test with its reason rather than skipping it.
    ASSERT_TRUE(GetParam().ready(&why)) << why;
    // Copied from options_ so that a test can change options_ and call SetUp again to get a server
    // with that setting, as TheMemberLimitIsASetting does.
    server::ServerOptions options = options_;
    options.dbPath = GetParam().location(dir_.path());
    server::TestHooks hooks;
    // The server's threads read the clock through this hook while the test thread moves now_,
    // hence the atomic.
    hooks.unixNow = [this] { return now_.load(); };
    // The real engine under a layer that can hold its writes (a stalled
    // disk or database).
    hooks.makeEngine = [this] { return std::unique_ptr<server::Store>(new CountingStore(GetParam().make(), &counts_)); };
    // Every store the server makes is a CountingStore around the real engine, sharing counts_ with
    // the test, which holds and releases writes through it.
    server_.reset(new ServerThread(options, nullptr, hooks));
    // Emptied before Start so each run begins with no users, as the first test checks.
    server_->EmptyDatabase();
    ASSERT_TRUE(server_->Start()) << server_->error();
    // The operations run against loop 0 but are called from the test's thread, the way the HTTP
    // API calls them.
    ops_.reset(new server::Operations(&server_->group().loop(0)));
  }

  // A new user with key = id, checked.
  void AddUser(int32_t id, const std::string& name) {
    // The key is the decimal id, so LogIn can pass the id itself as the key.
    auto created = ops_->CreateUser(admin_, {id, name, std::to_string(id), 0});
    ASSERT_TRUE(created.ok()) << created.status.message;
  }
  std::unique_ptr<Client> LogIn(int32_t id) {
    std::unique_ptr<Client> c(new Client(server_->port()));
    EXPECT_TRUE(c->Login(id, static_cast<uint32_t>(id))) << id;
    return c;
  }
  // A friendship is two relations of kind 1, one in each direction.
  void Friends(int32_t a, int32_t b) {
    ASSERT_TRUE(ops_->SetRelation(admin_, a, b, 1).ok());
    ASSERT_TRUE(ops_->SetRelation(admin_, b, a, 1).ok());
  }

  TempDir dir_;
  StoreCounts counts_;
  server::ServerOptions options_;
  // Written by the test and read by the server through the unixNow hook.
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<ServerThread> server_;
  std::unique_ptr<server::Operations> ops_;
  // "test-token" is the actor that the audit rows below show.
  const Actor admin_{"test-token"};
};

TEST_P(OperationsTest, UsersAreCreatedCheckedListedAndLogInWithTheirKeys) {
  // ListUsers takes a name prefix, a starting cursor and a page size; an empty prefix matches
  // every user.
  ASSERT_TRUE(ops_->ListUsers("", 0, 10).value.users.empty()) << "a new database holds nobody";
  auto kestrel = ops_->CreateUser(admin_, {50001, "Kestrel", "123456", 0});
  ASSERT_TRUE(kestrel.ok()) << kestrel.status.message;
  // An explicit key is not echoed back; only "generate" makes the answer carry a key.
  EXPECT_TRUE(kestrel.value.key.empty());
  auto generated = ops_->CreateUser(admin_, {50002, "茶客", "generate", 0});
  ASSERT_TRUE(generated.ok()) << generated.status.message;
  ASSERT_FALSE(generated.value.key.empty()) << "a generated key is answered once";

  // Bad input changes nothing.
  const struct {
    server::NewUser user;
    OpCode code;
  } refused[] = {
      {{50001, "Other", "1", 0}, OpCode::kConflict},                      // the id exists
      {{50003, "Kestrel", "1", 0}, OpCode::kConflict},                    // the name is taken
      {{50003, "长名字长名字长名字长名字", "1", 0}, OpCode::kBadInput},  // 24 GBK bytes
      {{50003, "smile \xF0\x9F\x98\x80", "1", 0}, OpCode::kBadInput},     // not in GBK
      {{0, "Zero", "1", 0}, OpCode::kBadInput},
      {{-5, "Minus", "1", 0}, OpCode::kBadInput},
      {{50003, "Key", "4294967296", 0}, OpCode::kBadInput},
      {{50003, "Key", "12ab", 0}, OpCode::kBadInput},
      {{50003, "Key", "1", -1}, OpCode::kBadInput},
  };
  for (const auto& r : refused) {
    auto result = ops_->CreateUser(admin_, r.user);
    EXPECT_EQ(result.status.code, r.code) << r.user.name << ": " << result.status.message;
  }
  // 50003 is the id most refused rows used; its absence shows none of them wrote anything.
  EXPECT_EQ(ops_->GetUser(50003).status.code, OpCode::kNotFound);
  // Still only the two users created above.
  EXPECT_EQ(ops_->ListUsers("", 0, 10).value.users.size(), 2u);

  Client k(server_->port()), g(server_->port());
  EXPECT_TRUE(k.Login(50001, 123456));
  // A generated key comes back as a decimal string and is used as the uint32_t login key.
  EXPECT_TRUE(g.Login(50002, static_cast<uint32_t>(std::stoul(generated.value.key))));
  auto info = ops_->GetUser(50001);
  ASSERT_TRUE(info.ok());
  // Online reflects the live session opened just above.
  EXPECT_TRUE(info.value.online);
  EXPECT_EQ(info.value.name, "Kestrel");

  // Paging by name prefix.
  for (int i = 0; i < 5; ++i) AddUser(60000 + i, "page" + std::to_string(i));
  auto first = ops_->ListUsers("page", 0, 3);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value.users.size(), 3u);
  // Pages run in ascending id order, so the first page starts at 60000.
  EXPECT_EQ(first.value.users[0].id, 60000);
  auto second = ops_->ListUsers("page", first.value.next, 3);
  ASSERT_EQ(second.value.users.size(), 2u);
  EXPECT_EQ(second.value.users[1].id, 60004);
  // A next of 0 marks the last page: five matches split into 3 and 2.
  EXPECT_EQ(second.value.next, 0);
  // A page size of 0 is refused.
  EXPECT_EQ(ops_->ListUsers("", 0, 0).status.code, OpCode::kBadInput);
}

TEST_P(OperationsTest, AKeyThatExpiresAndARenameSeenByAFriend) {
  AddUser(50001, "Kestrel");
  AddUser(50002, "Heron");
  Friends(50001, 50002);
  auto key = ops_->SetKey(admin_, 50002, "777", 3600);
  ASSERT_TRUE(key.ok()) << key.status.message;
  // The end is the server clock plus the given seconds: 1800000000 + 3600 = 1800003600.
  EXPECT_EQ(ops_->GetUser(50002).value.keyExpiresAt, kStart + 3600);
  Client before(server_->port());
  // After SetKey the old key, which was the id, no longer works.
  EXPECT_FALSE(before.Login(50002, 50002)) << "the old key is gone";
  Client heron(server_->port());
  ASSERT_TRUE(heron.Login(50002, 777));

  std::unique_ptr<Client> kestrel = LogIn(50001);
  // The friend who is online receives the new name as a user record.
  ASSERT_TRUE(ops_->RenameUser(admin_, 50002, "白鹭").ok());
  Frame record;
  ASSERT_TRUE(kestrel->Wait(S2C_USER_RECORD, &record, 5000, [](const Frame& f) {
    return f.As<NatterUserRecord>().id == 50002;
  }));
  EXPECT_EQ(std::string(record.As<NatterUserRecord>().name), Gbk("白鹭"));
  // The name is held by 50001, so the rename is refused.
  EXPECT_EQ(ops_->RenameUser(admin_, 50002, "Kestrel").code, OpCode::kConflict);

  // The clock now equals the key's end exactly, and the login is refused, so the end itself
  // already counts as past.
  now_ += 3600;
  Client after(server_->port());
  EXPECT_FALSE(after.Login(50002, 777)) << "past its end";
  // A lifetime of 0 gives a key with no end, shown as keyExpiresAt 0.
  ASSERT_TRUE(ops_->SetKey(admin_, 50002, "888", 0).ok());
  EXPECT_EQ(ops_->GetUser(50002).value.keyExpiresAt, 0);
  Client fresh(server_->port());
  EXPECT_TRUE(fresh.Login(50002, 888));
}

TEST_P(OperationsTest, BanMuteKickAndSay) {
  AddUser(50001, "Kestrel");
  AddUser(50002, "Heron");
  Friends(50001, 50002);
  std::unique_ptr<Client> kestrel = LogIn(50001);
  std::unique_ptr<Client> heron = LogIn(50002);
  // Past the quiet time after his login, in which nothing goes out to him.
  heron->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(heron->Wait(S2C_KEEPALIVE_ANSWER));

  // A ban: told until when and why, closed; his logins (with the right key)
  // are refused without counting as failures.
  ASSERT_TRUE(ops_->Ban(admin_, 50002, kStart + 7 * 86400, "spam").ok());
  Frame notice;
  ASSERT_TRUE(heron->Wait(S2C_CHAT_TEXT, &notice, 5000, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }))
      << [this] {
           std::string all;
           for (const std::string& line : server_->Log()) all += line + "\n";
           return all;
         }();
  EXPECT_NE(notice.Text().find("banned from chat until 2027-01-22"), std::string::npos) << notice.Text();
  EXPECT_NE(notice.Text().find("spam"), std::string::npos);
  EXPECT_TRUE(heron->ClosedWithin(5000));
  for (int i = 0; i < server::ServerOptions().loginFreeFailuresPerUser + 2; ++i) {
    Client again(server_->port());
    EXPECT_FALSE(again.Login(50002, 50002));
    ASSERT_TRUE(again.Wait(S2C_CHAT_TEXT, nullptr, 5000)) << "told why";
  }
  // The ban's reason in the audit line's own column, the actor's name alone.
  auto line = ops_->ListAudit(0, 1);
  ASSERT_EQ(line.value.rows.size(), 1u);
  EXPECT_EQ(line.value.rows[0].operation, "user.ban");
  EXPECT_EQ(line.value.rows[0].actor, "test-token");
  EXPECT_EQ(line.value.rows[0].reason, "spam");
  // A ban ending before the current clock is refused.
  EXPECT_EQ(ops_->Ban(admin_, 50002, kStart - 1, "past").code, OpCode::kBadInput);
  auto bans = ops_->ListBans();
  ASSERT_EQ(bans.value.size(), 1u);
  EXPECT_EQ(bans.value[0].reason, "spam");
  ASSERT_TRUE(ops_->Unban(admin_, 50002).ok());
  // With no ban left, a second unban is a conflict.
  EXPECT_EQ(ops_->Unban(admin_, 50002).code, OpCode::kConflict);
  heron = LogIn(50002);  // at once: no lock-out was counted

  // A mute: his texts are dropped and he is told with error 14.
  ASSERT_TRUE(ops_->Mute(admin_, 50002, 0, "flood").ok());
  heron->Chat(50001, "hello?");
  Frame error;
  ASSERT_TRUE(heron->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 14);
  ASSERT_TRUE(ops_->Unmute(admin_, 50002).ok());
  heron->Chat(50001, "now heard");
  Frame text;
  ASSERT_TRUE(kestrel->Wait(S2C_CHAT_TEXT, &text, 5000, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_PRIVATE; }));
  EXPECT_EQ(text.Text(), "now heard") << "the muted text never came";

  auto said = ops_->Say(admin_, 50001, "只给你");
  ASSERT_TRUE(said.ok());
  ASSERT_TRUE(kestrel->Wait(S2C_CHAT_TEXT, &text, 5000, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
  EXPECT_EQ(text.Text(), Gbk("只给你"));
  // With 0 as the target the text goes to everyone online, and the value is the count of
  // recipients: kestrel and heron.
  EXPECT_EQ(ops_->Say(admin_, 0, "everyone").value, 2u);
  // The Actor's second field is the reason that the kick's audit row shows.
  ASSERT_TRUE(ops_->Kick(Actor{"mod", "stuck session"}, 50001).ok());
  EXPECT_TRUE(kestrel->Wait(S2C_RECONNECT));
  // Newest first: the kick, then the targeted say before it.
  line = ops_->ListAudit(0, 2);
  ASSERT_EQ(line.value.rows.size(), 2u);
  EXPECT_EQ(line.value.rows[0].operation, "user.kick");
  EXPECT_EQ(line.value.rows[0].actor, "mod");
  EXPECT_EQ(line.value.rows[0].reason, "stuck session");
  EXPECT_EQ(line.value.rows[1].operation, "say");
  EXPECT_EQ(line.value.rows[1].reason, "") << "none given";
  EXPECT_EQ(ops_->Kick(admin_, 59999).code, OpCode::kNotFound);

  // A ban's end, by the server's clock: past it, his login goes through with
  // nobody lifting the ban.
  ASSERT_TRUE(ops_->Ban(admin_, 50002, kStart + 60, "cool off").ok());
  EXPECT_TRUE(heron->ClosedWithin(5000));
  {
    Client early(server_->port());
    // The clock still stands at kStart, inside the ban.
    EXPECT_FALSE(early.Login(50002, 50002));
  }
  // One second past the ban's end at kStart + 60.
  now_ = kStart + 61;
  heron = LogIn(50002);
}

// An operator's call waits for the database on its own thread, not on the
// loop: while its write is held in the store, the loop goes on carrying the
// players' texts; the call is answered, and its live effect seen, once the
// write goes through.
TEST_P(OperationsTest, PlayersAreServedWhileAnOperatorsCallWaitsForTheStore) {
  // A PostgreSQL server without a bus holds nothing in memory (others may
  // change the database unheard): the players' own reads go to the one
  // connection the held write occupies, whoever made that write.
  if (std::string(GetParam().name) == "postgresql") GTEST_SKIP() << "players' reads wait for the database here";
  AddUser(50001, "Kestrel");
  AddUser(50002, "Heron");
  Friends(50001, 50002);
  std::unique_ptr<Client> kestrel = LogIn(50001);
  std::unique_ptr<Client> heron = LogIn(50002);
  for (Client* c : {kestrel.get(), heron.get()}) {
    c->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER));
  }

  // Writes are held before the call starts, so its write is the one the store stops.
  counts_.HoldWrites();
  // Run on its own thread because the call blocks until its write goes through.
  std::future<server::OpStatus> pending =
      std::async(std::launch::async, [this] { return ops_->SetStatusText(admin_, 50001, "back soon"); });
  // Released on every way out, before the call's future is waited for.
  struct Release {
    StoreCounts* counts;
    ~Release() { counts->ReleaseWrites(); }
  } release{&counts_};
  // Only once the call is held inside the store do the texts below show that the loop keeps
  // running.
  ASSERT_TRUE(counts_.WaitWriteHeld()) << "the call reached the store";

  for (int i = 0; i < 3; ++i) {
    const std::string text = "while held " + std::to_string(i);
    kestrel->Chat(50002, text);
    ASSERT_TRUE(heron->Wait(S2C_CHAT_TEXT, nullptr, 5000, [&](const Frame& f) { return f.Text() == text; })) << i;
    heron->Chat(50001, "back " + std::to_string(i));
    ASSERT_TRUE(kestrel->Wait(S2C_CHAT_TEXT, nullptr, 5000, [&](const Frame& f) { return f.Text() == "back " + std::to_string(i); }));
  }
  // A zero wait that times out means the call has not returned yet.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its write";

  counts_.ReleaseWrites();
  const server::OpStatus status = pending.get();
  ASSERT_TRUE(status.ok()) << status.message;
  Frame seen;
  // In this test a status frame whose arg3 is 2 carries the new status text.
  ASSERT_TRUE(heron->Wait(S2C_USER_STATUS, &seen, 5000, [](const Frame& f) { return f.h.subjectId == 50001 && f.h.arg3 == 2; }));
  EXPECT_NE(seen.Text().find("back soon"), std::string::npos);
  EXPECT_EQ(ops_->GetUser(50001).value.statusText, "back soon");
  EXPECT_TRUE(ops_->GetUser(50001).value.online) << "where he is comes from the loop";
}

TEST_P(OperationsTest, GroupsChangeAsInPlayForTheMembersOnline) {
  AddUser(50001, "Kestrel");
  AddUser(50002, "Heron");
  AddUser(50003, "Crane");
  std::unique_ptr<Client> kestrel = LogIn(50001);
  std::unique_ptr<Client> heron = LogIn(50002);
  // As used in this test, arg3 is 0 on creation and on a join, 1 on deletion and on a leave, and 2
  // on a text change, always for group 20010.
  const auto groupEvent = [](int16_t arg3) { return [arg3](const Frame& f) { return f.h.subjectId == 20010 && f.h.arg3 == arg3; }; };

  ASSERT_TRUE(ops_->CreateGroup(admin_, {20010, 50001, "Nest", "welcome", {}}).ok());
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_CHANGE, nullptr, 5000, groupEvent(0)));
  EXPECT_EQ(ops_->CreateGroup(admin_, {20010, 50002, "Again", "", {}}).code, OpCode::kConflict);
  // The owner 59999 does not exist.
  EXPECT_EQ(ops_->CreateGroup(admin_, {20011, 59999, "Nobody", "", {}}).code, OpCode::kNotFound);

  ASSERT_TRUE(ops_->AddMember(admin_, 20010, 50002).ok());
  Frame join;
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_MEMBER_CHANGE, &join, 5000, groupEvent(0)));
  // The joining member's id is split over arg1 and arg2.
  EXPECT_EQ(JoinArgs(join.h.arg1, join.h.arg2), 50002);
  ASSERT_TRUE(heron->Wait(S2C_GROUP_CHANGE, nullptr, 5000, groupEvent(0)));

  ASSERT_TRUE(ops_->SetGroupText(admin_, 20010, "新公告").ok());
  Frame text;
  ASSERT_TRUE(heron->Wait(S2C_GROUP_CHANGE, &text, 5000, groupEvent(2)));
  EXPECT_EQ(text.Text(), Gbk("新公告"));
  ASSERT_TRUE(ops_->TransferGroup(admin_, 20010, 50002).ok());
  EXPECT_EQ(ops_->GetGroup(20010).value.owner, 50002);
  // 50003 was never added, so the group cannot pass to him.
  EXPECT_EQ(ops_->TransferGroup(admin_, 20010, 50003).code, OpCode::kConflict) << "not a member";

  ASSERT_TRUE(ops_->RemoveMember(admin_, 20010, 50001).ok());
  Frame left;
  ASSERT_TRUE(heron->Wait(S2C_GROUP_MEMBER_CHANGE, &left, 5000, groupEvent(1)));
  EXPECT_EQ(JoinArgs(left.h.arg1, left.h.arg2), 50001);
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, 5000, groupEvent(1))) << "he sees himself leave";

  ASSERT_TRUE(ops_->DeleteGroup(admin_, 20010).ok());
  ASSERT_TRUE(heron->Wait(S2C_GROUP_CHANGE, nullptr, 5000, groupEvent(1)));
  EXPECT_EQ(ops_->GetGroup(20010).status.code, OpCode::kNotFound);
}

TEST_P(OperationsTest, TheMemberLimitIsASetting) {
  options_.maxGroupMembers = 2;
  // A second SetUp replaces the server and the operations with ones built from the changed
  // options_.
  SetUp();
  for (int32_t id : {50001, 50002, 50003}) AddUser(id, "u" + std::to_string(id));
  ASSERT_TRUE(ops_->CreateGroup(admin_, {20010, 50001, "Pair", "", {}}).ok());
  ASSERT_TRUE(ops_->AddMember(admin_, 20010, 50002).ok());
  // The group already holds 2, the limit.
  EXPECT_EQ(ops_->AddMember(admin_, 20010, 50003).code, OpCode::kLimit);
  // Adding an existing member is a conflict even at the limit.
  EXPECT_EQ(ops_->AddMember(admin_, 20010, 50002).code, OpCode::kConflict);
  // The members list is the owner and the one added member.
  EXPECT_EQ(ops_->GetGroup(20010).value.members, (std::vector<int32_t>{50001, 50002}));
}

TEST_P(OperationsTest, AnErasureLeavesNothingOfTheUserAndHisFriendsSeeHimGo) {
  // Kept texts stay kept through the logins below.
  options_.deliveryDelayMs = 3600 * 1000;
  // The server is rebuilt with the longer delivery delay.
  SetUp();
  for (int32_t id : {50001, 50002, 50003}) AddUser(id, "u" + std::to_string(id));
  Friends(50001, 50002);
  // Kind 5 from 50003 to 50002, so two users relate to 50002: 50001 and 50003.
  ASSERT_TRUE(ops_->SetRelation(admin_, 50003, 50002, 5).ok());
  ASSERT_TRUE(ops_->CreateGroup(admin_, {20010, 50002, "His", "", {}}).ok());
  ASSERT_TRUE(ops_->AddMember(admin_, 20010, 50001).ok());
  ASSERT_TRUE(ops_->CreateGroup(admin_, {20011, 50001, "Theirs", "", {}}).ok());
  ASSERT_TRUE(ops_->AddMember(admin_, 20011, 50002).ok());
  {
    // A text from him kept for 50003, who is offline.
    std::unique_ptr<Client> him = LogIn(50002);
    him->Chat(50003, "kept for 50003");
    him->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(him->Wait(S2C_KEEPALIVE_ANSWER));
  }
  // 50003 has never logged in, so the text waits for him.
  ASSERT_EQ(ops_->CountKeptTexts(50003).value, 1);
  // Once the server has seen him go, a text for him is kept.
  for (int i = 0; i < 500 && ops_->GetUser(50002).value.online; ++i) usleep(10000);
  ASSERT_FALSE(ops_->GetUser(50002).value.online);
  std::unique_ptr<Client> friendOnline = LogIn(50001);
  friendOnline->Chat(50002, "kept for him");
  friendOnline->Send(H(0, C2S_KEEPALIVE));
  // The keep-alive answer comes after the text, so the text has been handled by then.
  ASSERT_TRUE(friendOnline->Wait(S2C_KEEPALIVE_ANSWER));
  ASSERT_EQ(ops_->CountKeptTexts(50002).value, 1);
  auto exported = ops_->ExportUser(50002);
  ASSERT_TRUE(exported.ok());
  // His own relation to 50001, and the two that point at him.
  EXPECT_EQ(exported.value.relations.size(), 1u);
  EXPECT_EQ(exported.value.relatedBy.size(), 2u);
  // The group he owns, 20010, and 20011, where he is a member.
  EXPECT_EQ(exported.value.groups.size(), 2u);
  EXPECT_EQ(exported.value.keptTexts.size(), 1u);
  // Two hex digits for each profile byte.
  EXPECT_EQ(exported.value.profileHex.size(), 2 * server::kProfileSize);

  std::unique_ptr<Client> him = LogIn(50002);
  // Erased while he is logged in, so his session must close as well.
  ASSERT_TRUE(ops_->DeleteUser(admin_, 50002).ok());
  EXPECT_TRUE(him->ClosedWithin(5000));
  ASSERT_TRUE(friendOnline->Wait(S2C_USER_RESET, nullptr, 5000, [](const Frame& f) { return f.h.subjectId == 50002; }));
  ASSERT_TRUE(friendOnline->Wait(S2C_GROUP_CHANGE, nullptr, 5000,
                                 [](const Frame& f) { return f.h.subjectId == 20010 && f.h.arg3 == 1; }))
      << "the group he owned is closed";
  ASSERT_TRUE(friendOnline->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, 5000, [](const Frame& f) {
    return f.h.subjectId == 20011 && f.h.arg3 == 1 && JoinArgs(f.h.arg1, f.h.arg2) == 50002;
  }));

  // Nothing of him is left, on either side.
  server::Store& store = server_->group().store();
  EXPECT_FALSE(store.FindUser(50002, nullptr));
  EXPECT_FALSE(store.FindUserByName("u50002", nullptr));
  EXPECT_TRUE(store.Watchers(50002).empty());
  EXPECT_TRUE(store.Relations(50002).empty());
  for (int32_t other : {50001, 50003}) {
    for (const server::RelationRow& r : store.Relations(other)) EXPECT_NE(r.user.id, 50002);
    for (const server::StoredText& t : store.KeptTexts(other)) EXPECT_NE(t.sender, 50002);
    for (const server::GroupRow& g : store.GroupsOf(other)) EXPECT_NE(g.id, 20010);
    EXPECT_TRUE(store.InvitationsOf(other).empty());
  }
  EXPECT_TRUE(store.KeptTexts(50002).empty());
  EXPECT_FALSE(store.FindGroup(20010, nullptr));
  // Only the owner stays in 20011 once 50002 has gone.
  EXPECT_EQ(store.MemberIds(20011), std::vector<int32_t>{50001});
  Client again(server_->port());
  EXPECT_FALSE(again.Login(50002, 50002));
  EXPECT_EQ(ops_->DeleteUser(admin_, 50002).code, OpCode::kNotFound);
}

TEST_P(OperationsTest, RelationsKeptTextsSessionsAndTheAuditTrail) {
  AddUser(50001, "Kestrel");
  AddUser(50002, "Heron");
  std::unique_ptr<Client> kestrel = LogIn(50001);
  // A relation of kind 5 already sends 50002's record to 50001, who is online.
  ASSERT_TRUE(ops_->SetRelation(admin_, 50001, 50002, 5).ok());
  Frame record;
  ASSERT_TRUE(kestrel->Wait(S2C_USER_RECORD, &record));
  EXPECT_EQ(record.As<NatterUserRecord>().id, 50002);
  auto relations = ops_->ListRelations(50001);
  ASSERT_EQ(relations.value.size(), 1u);
  EXPECT_EQ(relations.value[0].kind, 5);
  // Kind 0 removes the relation.
  ASSERT_TRUE(ops_->SetRelation(admin_, 50001, 50002, 0).ok());
  EXPECT_TRUE(ops_->ListRelations(50001).value.empty());
  EXPECT_EQ(ops_->SetRelation(admin_, 50001, 50001, 1).code, OpCode::kBadInput);
  // Kind 128 is refused.
  EXPECT_EQ(ops_->SetRelation(admin_, 50001, 50002, 128).code, OpCode::kBadInput);

  // 50002 has never logged in, so both texts are kept; the keep-alive answer below comes after
  // both.
  kestrel->Chat(50002, "one");
  kestrel->Chat(50002, "two");
  kestrel->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(kestrel->Wait(S2C_KEEPALIVE_ANSWER));
  auto kept = ops_->ListKeptTexts(50002);
  ASSERT_EQ(kept.value.size(), 2u);
  // Kept texts list in the order written.
  EXPECT_EQ(kept.value[1].text, "two");
  EXPECT_EQ(ops_->PurgeKeptTexts(admin_, 50002).value, 2);
  EXPECT_EQ(ops_->CountKeptTexts(50002).value, 0);

  // Only kestrel has a session.
  auto sessions = ops_->ListSessions();
  ASSERT_EQ(sessions.value.size(), 1u);
  EXPECT_EQ(sessions.value[0].user, 50001);
  EXPECT_EQ(ops_->CountSessions().value, 1u);

  // Every change, and every refused one, newest first with its actor.
  auto audit = ops_->ListAudit(0, 3);
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit.value.rows.size(), 3u);
  EXPECT_EQ(audit.value.rows[0].operation, "texts.purge");
  EXPECT_EQ(audit.value.rows[0].actor, "test-token");
  EXPECT_EQ(audit.value.rows[0].target, "user 50002");
  EXPECT_EQ(audit.value.rows[0].result, "ok");
  // The clock never moved in this test, so the row carries kStart.
  EXPECT_EQ(audit.value.rows[0].at, kStart);
  EXPECT_EQ(audit.value.rows[1].result.compare(0, 9, "bad_input"), 0) << audit.value.rows[1].result;
  // next is the cursor to older rows; the oldest row is the first user.create from AddUser, and
  // seq falls toward older rows.
  auto older = ops_->ListAudit(audit.value.next, 100);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older.value.rows.back().operation, "user.create");
  EXPECT_LT(older.value.rows.front().seq, audit.value.rows.back().seq);
}

TEST_P(OperationsTest, ABatchIsWrittenWholeOrNotAtAll) {
  AddUser(50001, "Kestrel");
  std::vector<server::ImportLine> bad = {
      {1, {50010, "one", "1", 0}}, {2, {50011, "two", "x", 0}}, {3, {50001, "dup", "1", 0}}, {4, {50012, "one", "1", 0}}};
  auto refused = ops_->ImportBatch(admin_, bad);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value.imported, 0);
  ASSERT_EQ(refused.value.errors.size(), 3u);
  EXPECT_EQ(refused.value.errors[0].first, 2);
  EXPECT_EQ(refused.value.errors[1].first, 3);
  EXPECT_EQ(refused.value.errors[2].first, 4);
  EXPECT_EQ(ops_->GetUser(50010).status.code, OpCode::kNotFound) << "nothing of a refused batch";

  std::vector<server::ImportLine> good;
  for (int i = 0; i < 50; ++i) good.push_back({i + 1, {50100 + i, "imp" + std::to_string(i), i == 0 ? "generate" : std::to_string(i), 0}});
  auto imported = ops_->ImportBatch(admin_, good);
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported.value.imported, 50);
  // Each generated key pairs with its user; the second member is the key as a decimal string.
  ASSERT_EQ(imported.value.generatedKeys.size(), 1u);
  Client c(server_->port());
  EXPECT_TRUE(c.Login(50100, static_cast<uint32_t>(std::stoul(imported.value.generatedKeys[0].second))));
  Client d(server_->port());
  EXPECT_TRUE(d.Login(50149, 49));
}

// The admin socket's commands run the same operations.
TEST_P(OperationsTest, AdminCommandsRunTheSameOperations) {
  // Durations count from the clock: 8h gives 1800000000 + 28800 = 1800028800, and 7d gives
  // 1800000000 + 604800 = 1800604800.
  const struct {
    const char* command;
    const char* answer;
  } steps[] = {
      {"user add 50001 Kestrel 123456", "user 50001 added"},
      {"user add 50001 Other 1", "refused (conflict)"},
      {"user add 50002 Heron generate 8h", "user 50002 added; key "},
      {"user show 50002", "50002 Heron offline, key ends 1800028800"},
      {"ban 50001 7d cheating", "banned"},
      {"audit 1", " admin-socket user.ban user 50001: ok (cheating)"},
      {"bans", "1 bans\n  50001 until 1800604800: cheating"},
      {"unban 50001", "unbanned"},
      {"mute 50001 forever", "muted"},
      {"user show 50001", "50001 Kestrel offline, muted for good, 0 kept texts"},
      {"group add 20010 50001 Nest", "group created"},
      {"group add-member 20010 50002", "member added"},
      {"group show 20010", "20010 Nest, owner 50001, members: 50001 50002"},
      {"relation 50001 50002 3", "relation set"},
      {"kick 50001", "refused (not_found)"},
      {"user delete 50002", "user 50002 erased"},
      {"audit 1", " admin-socket user.delete user 50002: ok"},
      {"ban 50001 soon", "usage: ban ID"},
  };
  for (const auto& s : steps) {
    const std::string answer = server_->Admin(s.command);
    // Each expected answer only has to appear somewhere in the reply.
    EXPECT_NE(answer.find(s.answer), std::string::npos) << s.command << " -> " << answer;
  }
  // SQLite can copy into a new file; a second backup to the same path is refused rather than
  // written over the file.
  if (std::string(GetParam().name) == "sqlite") {
    const std::string copy = dir_.path() + "/copy.db";
    EXPECT_EQ(server_->Admin("backup " + copy), "backed up into " + copy);
    EXPECT_NE(server_->Admin("backup " + copy).find("refused"), std::string::npos) << "never over a file";
    server::SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(copy, false, &error)) << error;
    EXPECT_TRUE(store.FindUser(50001, nullptr));
    EXPECT_TRUE(store.FindGroup(20010, nullptr));
  } else {
    // With PostgreSQL the answer names pg_dump.
    EXPECT_NE(server_->Admin("backup /tmp/x.db").find("pg_dump"), std::string::npos);
  }
}

TEST_P(OperationsTest, TheSampleRosterOfAnOlderDatabaseGoesInOneCommand) {
  server::ServerOptions options;
  options.dbPath = GetParam().location(dir_.path());
  // seed fills the sample roster, like an older database that still holds it.
  options.seed = true;
  ServerThread sample(options);
  ASSERT_TRUE(sample.Start()) << sample.error();
  ASSERT_NE(sample.Admin("user add 50001 Kestrel 1").find("added"), std::string::npos);
  // The count is 6 the first time and 0 the second, so removing twice is harmless.
  EXPECT_EQ(sample.Admin("sample-roster remove"), "6 sample users removed");
  EXPECT_EQ(sample.Admin("sample-roster remove"), "0 sample users removed");
  server::Store& store = sample.group().store();
  for (const server::SampleUser& u : server::SampleUsers()) EXPECT_FALSE(store.FindUser(u.id, nullptr)) << u.id;
  EXPECT_FALSE(store.FindGroup(20001, nullptr));
  EXPECT_TRUE(store.FindUser(50001, nullptr)) << "the operator's own users stay";
}

// The engine's name becomes the test name's suffix, "sqlite" or "postgresql".
INSTANTIATE_TEST_SUITE_P(Engines, OperationsTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server_test
}  // namespace natter
