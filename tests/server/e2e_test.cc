// End to end: the real server with a real SQLite database on its own thread,
// test clients on loopback. The database starts with the sample roster:
//   10001 张伟, 10002 李娜, 10003 王芳, 10004 刘洋, 10005 alice, 10006 bob;
//   friends 10001-10002, 10001-10005, 10003-10004, 10005-10006;
//   group 20001 茶馆 (owner 10001; 10001, 10002, 10005),
//   group 20002 Raiders (owner 10005; 10005, 10006).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client.h"
#include "counting_store.h"
#include "harness.h"
#include "server/store/sqlite_store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

// Drives the server end to end over loopback sockets. Each test starts a ServerThread, either
// fresh per test through ServerE2E's SetUp or built by hand when it needs its own options, clock
// or store hooks. It logs sample users in through Client, sends frames built with H and Seg, and
// checks what arrives: Wait blocks for a frame of a given type, optionally filtered by a
// predicate, and Quiet passes only if no such frame comes within a time. Many steps send a
// keep-alive and wait for its answer as a barrier, so everything sent before it has been handled.
// Tests that use ManualClock move server time only through Advance, so limits and delays fire
// exactly when the test says.
constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kLiu = 10004, kAlice = 10005, kBob = 10006;
constexpr int32_t kTeaHouse = 20001, kRaiders = 20002;

// Linear search of the sample roster for the login key of id; an id not in the roster falls
// through to 0.
uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

// Builds the string from the name field up to its first NUL, so padding in the fixed-size field
// takes no part in comparisons.
std::string NameOf(const NatterUserRecord& r) { return std::string(r.name); }

// Logged in, with the quiet time after the login answer over.
std::unique_ptr<Client> Online(ServerThread& server, int32_t id) {
  std::unique_ptr<Client> c(new Client(server.port()));
  EXPECT_TRUE(c->Login(id, KeyOf(id))) << id;
  // The keep-alive round trip ends the quiet time after the login answer and shows the server has
  // handled the login before the caller goes on. EXPECT is used rather than ASSERT because a fatal
  // gtest assertion cannot be used in a function that returns a value.
  c->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER)) << id;
  return c;
}

// Wraps bytes by pointer and length, so the string must still exist wherever the segment is used.
// A temporary passed in lasts to the end of the full expression, which covers a Send in the same
// statement. Tests set slash on a segment carrying the recipient's name.
FrameSegment Seg(const std::string& bytes, bool slash = false) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size()), slash};
}

// Server-to-client frames put the acting user in subjectId, so this tells apart frames from
// different senders that may arrive in any order.
bool From(const Frame& f, int32_t sender) { return f.h.subjectId == sender; }

class ServerE2E : public ::testing::Test {
 protected:
  // Each test gets its own server; if it fails to start, the fatal assertion skips the test body.
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }
  ServerThread server_;
};

// ---- Login -------------------------------------------------------------------

TEST(ServerLogin, AcceptsTheRightKeyOnlyAndNeverLogsKeys) {
  // Built by hand rather than through ServerE2E, because users 700 and 701 must be in the database
  // before the server starts.
  ServerThread server;
  // A user whose key is distinctive enough to be searched for in the log.
  const uint32_t key = 2050726941u;  // top bit clear, arg2 0x7A3B
  const uint32_t topBitKey = 0x9A3B9C1Du;
  {
    // The store lives only in this block, so it is gone before the server opens the same database
    // file.
    server::SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(server.dbPath(), true, &error)) << error;
    ASSERT_TRUE(store.AddUser(700, "keytest", key));
    ASSERT_TRUE(store.AddUser(701, "topbit", topBitKey));
  }
  ASSERT_TRUE(server.Start()) << server.error();

  // One login attempt per case: relogin picks Relogin over Login, and accepted is the outcome the
  // server must give.
  struct Case {
    const char* what;
    int32_t id;
    uint32_t key;
    bool relogin;
    bool accepted;
  } const cases[] = {
      {"first login", 700, key, false, true},
      {"key with the top bit set", 701, topBitKey, false, true},
      {"wrong key", 700, key + 1, false, false},
      {"key of another user", 700, KeyOf(kZhang), false, false},
      {"unknown user", 424242, key, false, false},
      {"user id 0", 0, 0, false, false},
      {"re-login", 700, key, true, true},
      {"re-login with a wrong key", 700, key ^ 0x10000u, true, false},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, since the server closes a refused one.
    Client client(server.port());
    const bool accepted = c.relogin ? client.Relogin(c.id, c.key) : client.Login(c.id, c.key);
    EXPECT_EQ(accepted, c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_TRUE(client.ClosedWithin(2000)) << c.what << ": a refused client is disconnected";
    }
  }

  // The key in the body must be the key of the header.
  Client mismatch(server.port());
  // Header arg1 and arg2 carry key's two halves while the body carries key + 7, so the server sees
  // two different keys for user 700; its answer must carry 1 in arg3.
  const uint32_t other = key + 7;
  mismatch.Send(H(700, C2S_LOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))),
                {{&other, 4, false}});
  Frame answer;
  ASSERT_TRUE(mismatch.Wait(S2C_LOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 1);

  // A re-login is answered with its own type, never with 7001.
  Client again(server.port());
  // A re-login carries the key halves in the header only, with no body.
  again.Send(H(700, C2S_RELOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))));
  ASSERT_TRUE(again.Wait(S2C_RELOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 0);
  EXPECT_TRUE(answer.fields.empty());
  // Passes only if no login-result frame follows within 100 ms of the re-login answer.
  EXPECT_TRUE(again.Quiet(S2C_LOGIN_RESULT, 100));

  server.Stop();
  const std::vector<std::string> log = server.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(server.Logged("login of user 700 refused"));
  for (const std::string& line : log) {
    // Each key used above, right or wrong, is searched for in both unsigned and signed decimal
    // form. A key with the top bit set, like topBitKey, prints as a negative int32_t, so checking
    // only the unsigned form would miss it.
    for (uint32_t k : {key, key + 1, key ^ 0x10000u, other, topBitKey}) {
      EXPECT_EQ(line.find(std::to_string(k)), std::string::npos) << line;
      EXPECT_EQ(line.find(std::to_string(static_cast<int32_t>(k))), std::string::npos) << line;
    }
  }
}

TEST_F(ServerE2E, LoginAnswerCarriesTheProfile) {
  Client c(server_.port());
  std::string profile;
  ASSERT_TRUE(c.Login(kZhang, KeyOf(kZhang), &profile));
  // The profile is 168 bytes: the user id in the first four, then the GBK name, whose two
  // characters take two bytes each, hence substr(4, 4).
  ASSERT_EQ(profile.size(), 168u);
  int32_t id;
  memcpy(&id, profile.data(), 4);
  EXPECT_EQ(id, kZhang);
  EXPECT_EQ(profile.substr(4, 4), Gbk("张伟"));
}

TEST_F(ServerE2E, ANewLoginReplacesTheOldConnectionWithoutOfflineNotice) {
  auto li = Online(server_, kLi);
  auto first = Online(server_, kZhang);
  // Waiting for kZhang's online notice at kLi makes sure the first session is fully set up before
  // the second login replaces it; the predicate skips notices about anyone else.
  ASSERT_TRUE(li->Wait(S2C_USER_ONLINE, nullptr, 5000, [](const Frame& f) { return From(f, kZhang); }));
  auto second = Online(server_, kZhang);
  // The second login under the same id closes the first connection within 2 s.
  EXPECT_TRUE(first->ClosedWithin(2000));
  EXPECT_TRUE(li->Quiet(S2C_USER_STATUS, 300)) << "friends see no flicker";
  // A text from the new connection still reaches kLi, sent as kZhang, so the replacement took over
  // the user's presence.
  second->Chat(kLi, "still me");
  Frame text;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kZhang);
}

// ---- Lists and records ---------------------------------------------------------

TEST_F(ServerE2E, ListsAndRecordsCarryGbkNamesAndOnlineMarks) {
  auto alice = Online(server_, kAlice);
  auto zhang = Online(server_, kZhang);

  zhang->Send(H(kZhang, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(zhang->Wait(S2C_FRIEND_LIST, &list));
  // Of kZhang's two friends only kAlice is online. The kinds show it: 1 when offline, 0x81 when
  // online, which is 1 with the 0x80 online mark added.
  EXPECT_EQ(list.h.arg3, 2);
  ASSERT_EQ(list.fields.size(), 2u);
  // As<T>(i) reads field i as a record; in this list kLi comes first and kAlice second.
  const NatterUserRecord li = list.As<NatterUserRecord>(0);
  const NatterUserRecord al = list.As<NatterUserRecord>(1);
  EXPECT_EQ(li.id, kLi);
  EXPECT_EQ(li.kind, 1) << "a friend, offline";
  EXPECT_EQ(NameOf(li), Gbk("李娜"));
  EXPECT_EQ(std::string(li.statusText), Gbk("在线"));
  EXPECT_EQ(al.id, kAlice);
  EXPECT_EQ(al.kind, 0x81) << "a friend, online";
  EXPECT_EQ(NameOf(al), "alice");

  zhang->Send(H(kZhang, C2S_GET_GROUP_LIST));
  Frame groups;
  ASSERT_TRUE(zhang->Wait(S2C_GROUP_LIST, &groups));
  EXPECT_EQ(groups.h.arg3, 1);
  ASSERT_EQ(groups.fields.size(), 3u) << "head, name, text";
  // The group head is 12 bytes, read as three int32_t: group id, owner and member count.
  ASSERT_EQ(groups.fields[0].size(), 12u);
  int32_t head[3];
  memcpy(head, groups.fields[0].data(), 12);
  EXPECT_EQ(head[0], kTeaHouse);
  EXPECT_EQ(head[1], kZhang) << "the owner";
  EXPECT_EQ(head[2], 3) << "the member count";
  EXPECT_EQ(groups.fields[1], Gbk("茶馆"));
  EXPECT_EQ(groups.fields[2], Gbk("欢迎来到茶馆"));

  // The group is named in subjectId. Members come back in the order kZhang, kLi, kAlice, each with
  // 0x80 when online and 0x00 when not.
  zhang->Send(H(kTeaHouse, C2S_GET_GROUP_MEMBERS));
  Frame members;
  ASSERT_TRUE(zhang->Wait(S2C_GROUP_MEMBERS, &members));
  EXPECT_EQ(members.h.subjectId, kTeaHouse);
  ASSERT_EQ(members.fields.size(), 3u);
  const struct {
    int32_t id;
    uint8_t kind;
    std::string name;
  } expected[] = {{kZhang, 0x80, Gbk("张伟")}, {kLi, 0x00, Gbk("李娜")}, {kAlice, 0x80, "alice"}};
  for (size_t i = 0; i < 3; ++i) {
    const NatterMemberEntry e = members.As<NatterMemberEntry>(i);
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.kind, expected[i].kind) << e.id;
    EXPECT_EQ(std::string(e.name), expected[i].name);
  }

  // Asking about a user outside one's list still yields a record, but with the unclassified kind
  // and no online mark.
  zhang->Send(H(kWang, C2S_GET_USER));
  Frame user;
  ASSERT_TRUE(zhang->Wait(S2C_USER_RECORD, &user));
  const NatterUserRecord wang = user.As<NatterUserRecord>();
  EXPECT_EQ(wang.id, kWang);
  EXPECT_EQ(wang.kind, NATTER_KIND_UNCLASSIFIED) << "not in Zhang's list, offline";
  EXPECT_EQ(NameOf(wang), Gbk("王芳"));
}

TEST_F(ServerE2E, FriendsAreToldWhenAUserComesAndGoes) {
  auto li = Online(server_, kLi);
  auto wang = Online(server_, kWang);
  // kLi and kWang are already online, so kZhang's login is what triggers the notice; in the roster
  // only kLi is kZhang's friend.
  auto zhang = Online(server_, kZhang);
  Frame online;
  ASSERT_TRUE(li->Wait(S2C_USER_ONLINE, &online));
  const NatterUserRecord r = online.As<NatterUserRecord>();
  EXPECT_EQ(r.id, kZhang);
  EXPECT_EQ(r.kind, 0x81);
  EXPECT_EQ(NameOf(r), Gbk("张伟"));

  zhang.reset();  // the connection drops
  Frame status;
  ASSERT_TRUE(li->Wait(S2C_USER_STATUS, &status));
  EXPECT_EQ(status.h.subjectId, kZhang);
  EXPECT_EQ(status.h.arg3, 0) << "an online change";
  EXPECT_EQ(status.h.arg1, 0) << "now offline";
  // kWang is not kZhang's friend, so neither the online nor the status notice may reach him within
  // 100 ms each.
  EXPECT_TRUE(wang->Quiet(S2C_USER_ONLINE, 100)) << "not Zhang's friend";
  EXPECT_TRUE(wang->Quiet(S2C_USER_STATUS, 100));
}

// ---- Chat ----------------------------------------------------------------------

TEST_F(ServerE2E, SeveralClientsChatByIdAndByName) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  auto alice = Online(server_, kAlice);

  // Texts go by id, or with id 0 plus a GBK name, which the server resolves to the recipient.
  zhang->Chat(kLi, Gbk("你好, 李娜"));
  li->Chat(0, Gbk("收到"), Gbk("张伟"));
  alice->Chat(kLi, "hi from alice");
  alice->Chat(0, "hi zhang", Gbk("张伟"));

  Frame f;
  // Texts from different senders may reach kLi in either order, so each Wait picks its frame by
  // sender.
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f, 5000, [](const Frame& x) { return From(x, kZhang); }));
  EXPECT_EQ(f.h.arg3, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(f.Text(), Gbk("你好, 李娜"));
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f, 5000, [](const Frame& x) { return From(x, kAlice); }));
  EXPECT_EQ(f.Text(), "hi from alice");
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &f, 5000, [](const Frame& x) { return From(x, kLi); }));
  EXPECT_EQ(f.Text(), Gbk("收到"));
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &f, 5000, [](const Frame& x) { return From(x, kAlice); }));
  EXPECT_EQ(f.Text(), "hi zhang");
  EXPECT_TRUE(alice->Quiet(S2C_CHAT_TEXT, 200)) << "nobody wrote to alice";
}

TEST_F(ServerE2E, GroupTextReachesTheOtherMembersOnly) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  auto alice = Online(server_, kAlice);
  auto bob = Online(server_, kBob);
  const std::string text = Gbk("大家好");
  // A group text names the group in subjectId. Recipients get the group id split over arg1 and
  // arg2, which JoinArgs puts back together.
  zhang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg(text)});
  for (Client* member : {li.get(), alice.get()}) {
    Frame f;
    ASSERT_TRUE(member->Wait(S2C_CHAT_TEXT, &f));
    EXPECT_EQ(f.h.subjectId, kZhang);
    EXPECT_EQ(f.h.arg3, NATTER_TEXT_GROUP);
    EXPECT_EQ(JoinArgs(f.h.arg1, f.h.arg2), kTeaHouse);
    EXPECT_EQ(f.Text(), text);
  }
  // Once both members have the text, 100 ms of silence at the writer and at kBob shows the fan-out
  // stopped at the other members.
  EXPECT_TRUE(zhang->Quiet(S2C_CHAT_TEXT, 100)) << "no echo to the writer";
  EXPECT_TRUE(bob->Quiet(S2C_CHAT_TEXT, 100)) << "not a member";

  bob->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg("let me in")});
  Frame error;
  ASSERT_TRUE(bob->Wait(S2C_ERROR, &error));
  // A non-member writing to the group is refused with 2, the same code the group cases in
  // RefusalsAndErrorsCarryTheirCodes expect.
  EXPECT_EQ(error.h.arg3, 2);
}

TEST_F(ServerE2E, OfflineUsersGetTheirTextsAtTheNextLogin) {
  auto zhang = Online(server_, kZhang);
  auto alice = Online(server_, kAlice);
  // kWang is offline: one text goes by id and one by his GBK name, and both must be kept.
  zhang->Chat(kWang, Gbk("第一条"));
  zhang->Chat(0, "second", Gbk("王芳"));
  zhang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg(Gbk("群消息"))});
  // kLi is still offline here, so his copy of the group text has to be kept as well.
  ASSERT_TRUE(alice->Wait(S2C_CHAT_TEXT)) << "online members get it at once";

  auto wang = Online(server_, kWang);
  EXPECT_TRUE(wang->Quiet(S2C_CHAT_TEXT, 100)) << "kept until the friend list is confirmed";
  // Confirming the friend list releases the kept texts: first a record of the sender, then the
  // texts in the order they were written.
  wang->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  Frame sender, first, second;
  ASSERT_TRUE(wang->Wait(S2C_USER_RECORD, &sender));
  EXPECT_EQ(sender.As<NatterUserRecord>().id, kZhang) << "the sender is described first";
  EXPECT_EQ(sender.As<NatterUserRecord>().kind, NATTER_KIND_UNCLASSIFIED)
      << "zhang does not list wang: no presence shown to him";
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &first));
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &second));
  EXPECT_EQ(first.h.subjectId, kZhang);
  EXPECT_EQ(first.h.arg3, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(first.Text(), Gbk("第一条"));
  EXPECT_EQ(second.Text(), "second");
  // Behind the texts an empty friend list, whose confirmation proves that the
  // client has dispatched them.
  Frame proof;
  // Confirming this empty list is what marks the texts as delivered. The keep-alive round trip
  // after it makes sure the server has taken the confirmation in before the client is dropped.
  ASSERT_TRUE(wang->Wait(S2C_FRIEND_LIST, &proof));
  EXPECT_EQ(proof.h.arg3, 0);
  EXPECT_TRUE(proof.fields.empty());
  wang->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  wang->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(wang->Wait(S2C_KEEPALIVE_ANSWER));

  auto li = Online(server_, kLi);
  // kLi's kept group text arrives only after his own confirmation, with the group id in arg1 and
  // arg2 as for a live group text.
  li->Send(H(kLi, C2S_FRIEND_LIST_RECEIVED));
  Frame group;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &group));
  EXPECT_EQ(group.h.subjectId, kZhang);
  EXPECT_EQ(group.h.arg3, NATTER_TEXT_GROUP);
  EXPECT_EQ(JoinArgs(group.h.arg1, group.h.arg2), kTeaHouse);
  EXPECT_EQ(group.Text(), Gbk("群消息"));

  // Delivered once only, once confirmed.
  wang.reset();
  // A new login after the proof finds nothing: received() holds every frame this client got, and
  // none of them may be a chat text.
  auto wangAgain = Online(server_, kWang);
  wangAgain->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  wangAgain->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(wangAgain->Wait(S2C_KEEPALIVE_ANSWER));
  for (const Frame& f : wangAgain->received()) EXPECT_NE(f.h.type, S2C_CHAT_TEXT) << f.Text();
}

TEST(ServerTexts, TheSenderIsToldWhenATextIsDropped) {
  server::ServerOptions options;
  // The box holds two kept texts, so the third text to offline kWang overflows it.
  options.maxStoredTexts = 2;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  struct Case {
    const char* what;
    int32_t to;
    std::string text;
    int16_t error;  // 0: none
  } const cases[] = {
      {"kept (1)", kWang, "one", 0},
      {"kept (2)", kWang, "two", 0},
      {"offline box full", kWang, "three", 11},
      {"not GBK", kLi, std::string("\x81\x20\x81", 3), 13},
  };
  // For each case: send the text, then a keep-alive round trip so any error for it has arrived.
  // The last error's arg3 is kept, and received() is cleared so the next case sees only its own
  // frames. "one" and "two" give 0, "three" gives 11, and the non-GBK bytes to online kLi give 13.
  for (const Case& c : cases) {
    zhang->Chat(c.to, c.text);
    zhang->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(zhang->Wait(S2C_KEEPALIVE_ANSWER)) << c.what;
    int16_t got = 0;
    for (const Frame& f : zhang->received()) {
      if (f.h.type == S2C_ERROR) got = f.h.arg3;
    }
    zhang->received().clear();
    EXPECT_EQ(got, c.error) << c.what;
  }
}

TEST_F(ServerE2E, KeptTextsSurviveAConnectionLostBeforeTheirProof) {
  // From wang's friend: a stranger's share of the box is smaller than this.
  auto liu = Online(server_, kLiu);
  // Each text is numbered, so the delivery order can be checked after the reset.
  constexpr int kTexts = 10;
  for (int i = 0; i < kTexts; ++i) liu->Chat(kWang, "kept " + std::to_string(i));
  liu->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(liu->Wait(S2C_KEEPALIVE_ANSWER)) << "the texts are kept by now";

  // Wang logs in and asks for his texts, and his connection is reset before
  // he reads them.
  {
    Client lost(server_.port());
    ASSERT_TRUE(lost.Login(kWang, KeyOf(kWang)));
    lost.Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
    lost.Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(lost.Wait(S2C_KEEPALIVE_ANSWER)) << "the texts went out before this answer";
    // SO_LINGER on with a zero timeout makes closing the socket reset the connection instead of
    // shutting it down normally, and anything still unread is thrown away.
    const linger reset = {1, 0};
    setsockopt(lost.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The next login gets every one of them, in order, then the proof.
  auto wang = Online(server_, kWang);
  // The earlier session never confirmed the empty list, so this login must get all ten texts
  // again, in order.
  wang->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  for (int i = 0; i < kTexts; ++i) {
    Frame f;
    ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &f)) << i;
    EXPECT_EQ(f.Text(), "kept " + std::to_string(i));
  }
  // The empty friend list closes the batch. Confirming it, then a keep-alive round trip, settles
  // it before the client goes, so the next login must find nothing.
  ASSERT_TRUE(wang->Wait(S2C_FRIEND_LIST));
  wang->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  wang->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(wang->Wait(S2C_KEEPALIVE_ANSWER));
  wang.reset();
  // Proven, so gone.
  auto again = Online(server_, kWang);
  again->Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  again->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(again->Wait(S2C_KEEPALIVE_ANSWER));
  for (const Frame& f : again->received()) EXPECT_NE(f.h.type, S2C_CHAT_TEXT) << f.Text();
}

TEST_F(ServerE2E, RefusalsAndErrorsCarryTheirCodes) {
  auto zhang = Online(server_, kZhang);
  const std::string text = "x";
  const std::string nobody = Gbk("无名氏");
  struct Case {
    const char* what;
    MsgHeader h;
    std::vector<FrameSegment> body;
    int code;
  } const cases[] = {
      {"chat to an unknown id", H(424242, C2S_CHAT_TEXT), {Seg(text)}, 1},
      {"chat to an unknown name", H(0, C2S_CHAT_TEXT), {Seg(nobody, true), Seg(text)}, 1},
      {"record of an unknown user", H(424242, C2S_GET_USER), {}, 1},
      {"members of an unknown group", H(99999, C2S_GET_GROUP_MEMBERS), {}, 2},
      {"members of a group one is not in", H(kRaiders, C2S_GET_GROUP_MEMBERS), {}, 2},
      {"text to an unknown group", H(99999, C2S_ID_TEXT_6019), {Seg(text)}, 2},
      {"friend invitation to an unknown id", H(424242, C2S_PLAYER_6005), {}, 1},
      {"friend invitation to an unknown name", H(0, C2S_PLAYER_6005), {Seg(nobody, true)}, 1},
      {"group invitation into an unknown group", H(99999, C2S_GROUP_PLAYER, LowHalf(kWang), HighHalf(kWang)), {}, 2},
      {"group invitation of an unknown player", H(kTeaHouse, C2S_GROUP_PLAYER, LowHalf(424242), HighHalf(424242)),
       {}, 1},
      {"join request for an unknown group", H(99999, C2S_ID_6006), {}, 2},
      {"kind for an unknown user", H(424242, C2S_SET_USER_KIND, 0, 0, 3), {}, 1},
  };
  // Every case expects exactly one error frame: 1 when a user or recipient is unknown, 2 when the
  // group is unknown or the sender is not a member.
  for (const Case& c : cases) {
    zhang->Send(c.h, c.body);
    Frame error;
    ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error)) << c.what;
    EXPECT_EQ(error.h.arg3, c.code) << c.what;
  }
  // Quiet after the loop catches a refusal that produced a second error frame.
  EXPECT_TRUE(zhang->Quiet(S2C_ERROR, 100)) << "one error per refusal";
  EXPECT_TRUE(server_.Logged("refused 6007: unknown recipient"));
}

TEST_F(ServerE2E, ABlockedUserCannotWriteAndIsNotShownOnline) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  // kLi sets kind 10 on kZhang in his own list. From then on kZhang's texts to kLi are refused
  // with 11, and none is delivered.
  li->Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 10));
  zhang->Chat(kLi, "are you there?");
  Frame error;
  ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 11);
  EXPECT_TRUE(li->Quiet(S2C_CHAT_TEXT, 100));

  li->Send(H(kLi, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(li->Wait(S2C_FRIEND_LIST, &list));
  ASSERT_EQ(list.fields.size(), 1u);
  EXPECT_EQ(list.As<NatterUserRecord>().id, kZhang);
  // kZhang is online, yet his entry shows 10 without the 0x80 mark.
  EXPECT_EQ(list.As<NatterUserRecord>().kind, 10) << "kind 10, no online mark";

  // Setting a kind for somebody new puts him in the list with that kind.
  li->Send(H(kBob, C2S_SET_USER_KIND, 0, 0, 5));
  // kBob had no entry in kLi's list; after the kind is set he appears second, with kind 5.
  li->Send(H(kLi, C2S_GET_FRIEND_LIST));
  ASSERT_TRUE(li->Wait(S2C_FRIEND_LIST, &list));
  ASSERT_EQ(list.fields.size(), 2u);
  EXPECT_EQ(list.As<NatterUserRecord>(1).id, kBob);
  EXPECT_EQ(list.As<NatterUserRecord>(1).kind, 5);

  // kZhang going offline sends kLi no status notice, since kZhang is blocked in kLi's list.
  zhang.reset();
  EXPECT_TRUE(li->Quiet(S2C_USER_STATUS, 200)) << "no news about a blocked user";
}

// ---- Invitations -----------------------------------------------------------------

TEST_F(ServerE2E, AcceptedFriendInvitationMakesBothSidesFriends) {
  auto wang = Online(server_, kWang);
  auto alice = Online(server_, kAlice);
  // Inviting by name: id 0 in the header and kAlice's name in a slash segment.
  wang->Send(H(0, C2S_PLAYER_6005), {Seg("alice", true)});
  Frame prompt;
  ASSERT_TRUE(alice->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.arg3, 1) << "a friend invitation";
  EXPECT_EQ(prompt.h.subjectId, kWang);
  EXPECT_EQ(prompt.Text(), Gbk("王芳"));

  // The answer as the client builds it: the prompt's header, kind << 8 | yes.
  const MsgHeader yes = H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0101);
  alice->Send(yes);
  Frame forWang, forAlice;
  // Both sides are online, so each gets a record of the other with kind 0x81.
  ASSERT_TRUE(wang->Wait(S2C_USER_RECORD, &forWang));
  ASSERT_TRUE(alice->Wait(S2C_USER_RECORD, &forAlice));
  EXPECT_EQ(forWang.As<NatterUserRecord>().id, kAlice);
  EXPECT_EQ(forWang.As<NatterUserRecord>().kind, 0x81);
  EXPECT_EQ(forAlice.As<NatterUserRecord>().id, kWang);
  EXPECT_EQ(forAlice.As<NatterUserRecord>().kind, 0x81);

  wang->Send(H(kWang, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(wang->Wait(S2C_FRIEND_LIST, &list));
  ASSERT_EQ(list.fields.size(), 2u);
  EXPECT_EQ(list.As<NatterUserRecord>(1).id, kAlice);

  // The invitation was used up: answering again does nothing.
  alice->Send(yes);
  // A second identical answer finds no pending invitation: no record reaches kWang, and the server
  // logs the miss.
  EXPECT_TRUE(wang->Quiet(S2C_USER_RECORD, 200));
  EXPECT_TRUE(server_.Logged("no such invitation"));
}

TEST_F(ServerE2E, RefusedFriendInvitationTellsTheInviterAndAnOfflineInviteeIsAskedLater) {
  auto wang = Online(server_, kWang);
  wang->Send(H(kBob, C2S_PLAYER_6005));  // bob is offline
  wang->Send(H(kBob, C2S_PLAYER_6005));  // the same again changes nothing
  auto bob = Online(server_, kBob);
  // The pending invitation to kBob is shown only after he confirms his friend list, and the
  // duplicate request produced no second prompt.
  bob->Send(H(kBob, C2S_FRIEND_LIST_RECEIVED));
  Frame prompt;
  ASSERT_TRUE(bob->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.subjectId, kWang);
  EXPECT_TRUE(bob->Quiet(S2C_PROMPT, 200)) << "asked once";

  // 0x0100 is kind 1 with no: the inviter gets error 11 and no friendship is added.
  bob->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0100));
  Frame error;
  ASSERT_TRUE(wang->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 11);
  bob->Send(H(kBob, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(bob->Wait(S2C_FRIEND_LIST, &list));
  ASSERT_EQ(list.fields.size(), 1u) << "only alice, as before";
  EXPECT_EQ(list.As<NatterUserRecord>().id, kAlice);
}

TEST_F(ServerE2E, AcceptedGroupInvitationAddsTheMemberAndTellsTheGroup) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  auto alice = Online(server_, kAlice);
  auto wang = Online(server_, kWang);
  // subjectId names the group, and arg1 and arg2 carry the halves of the invited user's id.
  zhang->Send(H(kTeaHouse, C2S_GROUP_PLAYER, LowHalf(kWang), HighHalf(kWang), 0));
  Frame prompt;
  ASSERT_TRUE(wang->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.arg3, 3) << "a group invitation";
  EXPECT_EQ(prompt.h.subjectId, kZhang);
  EXPECT_EQ(JoinArgs(prompt.h.arg1, prompt.h.arg2), kTeaHouse);
  EXPECT_EQ(prompt.Text(), Gbk("张伟"));

  // 0x0301 is kind 3, a group invitation, answered with yes.
  wang->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0301));
  Frame described;
  ASSERT_TRUE(wang->Wait(S2C_GROUP_CHANGE, &described));
  EXPECT_EQ(described.h.arg3, 0);
  ASSERT_EQ(described.fields.size(), 3u);
  int32_t head[3];
  memcpy(head, described.fields[0].data(), 12);
  EXPECT_EQ(head[0], kTeaHouse);
  // The member count went from three to four.
  EXPECT_EQ(head[2], 4);
  EXPECT_EQ(described.fields[1], Gbk("茶馆"));
  // Each earlier member, all of them online, gets the new member's entry, marked 0x80 because
  // kWang is online.
  for (Client* member : {zhang.get(), li.get(), alice.get()}) {
    Frame change;
    ASSERT_TRUE(member->Wait(S2C_GROUP_MEMBER_CHANGE, &change));
    EXPECT_EQ(change.h.subjectId, kTeaHouse);
    EXPECT_EQ(change.h.arg3, 0) << "joined";
    EXPECT_EQ(JoinArgs(change.h.arg1, change.h.arg2), kWang);
    const NatterMemberEntry entry = change.As<NatterMemberEntry>();
    EXPECT_EQ(entry.id, kWang);
    EXPECT_EQ(entry.kind, 0x80);
    EXPECT_EQ(std::string(entry.name), Gbk("王芳"));
  }
  wang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg("hello tea house")});
  // kWang can now write to the group, and kLi receives the text.
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, 5000, [](const Frame& f) { return From(f, kWang); }));
}

TEST_F(ServerE2E, JoinRequestsGoToTheOwner) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  auto bob = Online(server_, kBob);
  // A join request names only the group; the prompt goes to the group's owner, kZhang.
  bob->Send(H(kTeaHouse, C2S_ID_6006));
  Frame prompt;
  ASSERT_TRUE(zhang->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.arg3, 2) << "a join request";
  EXPECT_EQ(prompt.h.subjectId, kBob);
  EXPECT_EQ(JoinArgs(prompt.h.arg1, prompt.h.arg2), kTeaHouse);
  EXPECT_EQ(prompt.Text(), "bob");
  EXPECT_TRUE(li->Quiet(S2C_PROMPT, 100)) << "only the owner decides";

  // 0x0200 is kind 2 with no: the requester gets error 11.
  zhang->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0200));
  Frame error;
  ASSERT_TRUE(bob->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 11);

  // Asked again at once: refused as the "no" was, without a prompt.
  bob->Send(H(kTeaHouse, C2S_ID_6006));
  // A repeat right after the refusal is turned down at once with 11, and the owner is not asked
  // again.
  ASSERT_TRUE(bob->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 11);
  EXPECT_TRUE(zhang->Quiet(S2C_PROMPT, 100));

  auto wang = Online(server_, kWang);
  wang->Send(H(kTeaHouse, C2S_ID_6006));
  ASSERT_TRUE(zhang->Wait(S2C_PROMPT, &prompt));
  EXPECT_EQ(prompt.h.subjectId, kWang);
  // 0x0201 accepts kWang's request: he gets the group's description, and the members get the
  // member change.
  zhang->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0201));
  Frame described, change;
  ASSERT_TRUE(wang->Wait(S2C_GROUP_CHANGE, &described));
  EXPECT_EQ(described.h.subjectId, kTeaHouse);
  ASSERT_TRUE(li->Wait(S2C_GROUP_MEMBER_CHANGE, &change));
  EXPECT_EQ(JoinArgs(change.h.arg1, change.h.arg2), kWang);
}

// ---- Admin -------------------------------------------------------------------------

TEST_F(ServerE2E, AdminTextsEveryoneAndOrdersReconnects) {
  auto zhang = Online(server_, kZhang);
  auto li = Online(server_, kLi);
  // say sends a server text to each online user and reports the count, here kZhang and kLi.
  EXPECT_EQ(server_.Admin("say 服务器五分钟后重启"), "sent to 2 users");
  for (Client* c : {zhang.get(), li.get()}) {
    Frame f;
    ASSERT_TRUE(c->Wait(S2C_CHAT_TEXT, &f));
    EXPECT_EQ(f.h.arg3, NATTER_TEXT_SERVER);
    EXPECT_EQ(f.Text(), Gbk("服务器五分钟后重启"));
  }
  // reconnect with an id reaches only that user; with all, every online user.
  EXPECT_EQ(server_.Admin("reconnect 10001"), "sent to 1 users");
  ASSERT_TRUE(zhang->Wait(S2C_RECONNECT));
  EXPECT_TRUE(li->Quiet(S2C_RECONNECT, 100));
  EXPECT_EQ(server_.Admin("reconnect 424242"), "user 424242 is not online");
  EXPECT_EQ(server_.Admin("reconnect all"), "sent to 2 users");
  ASSERT_TRUE(li->Wait(S2C_RECONNECT));
  EXPECT_NE(server_.Admin("who").find("10002"), std::string::npos);
  EXPECT_NE(server_.Admin("frobnicate").find("unknown command"), std::string::npos);
  // An emoji has no GBK encoding, so the command is refused with a reply that mentions GBK.
  EXPECT_NE(server_.Admin("say 😀").find("GBK"), std::string::npos);
}

// ---- Persistence ---------------------------------------------------------------------

TEST_F(ServerE2E, RestartKeepsTheDatabase) {
  std::string profile(168, '\0');
  // Byte i is i * 7 + 1 cut to a char: 1, 8, 15 and so on, with byte 37 wrapping from 260 to 4.
  // Neighbouring bytes always differ, so a zeroed or shifted profile would not match.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i * 7 + 1);
  {
    auto wang = Online(server_, kWang);
    auto bob = Online(server_, kBob);
    wang->Send(H(kBob, C2S_PLAYER_6005));
    Frame prompt;
    ASSERT_TRUE(bob->Wait(S2C_PROMPT, &prompt));
    bob->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0101));
    // Waiting for kWang's record makes sure the friendship is in place before the restart.
    ASSERT_TRUE(wang->Wait(S2C_USER_RECORD));
    wang->Chat(kLiu, Gbk("重启后见"));
    bob->Send(H(0, C2S_OWN_PROFILE), {Seg(profile)});
    // Keep-alive round trips on both clients make sure the profile and the kept text have been
    // handled before the server stops.
    bob->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(bob->Wait(S2C_KEEPALIVE_ANSWER));
    wang->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(wang->Wait(S2C_KEEPALIVE_ANSWER));
  }
  // The test expects the restarted server to read the same database, so only what was stored can
  // show up below.
  server_.Stop();
  ASSERT_TRUE(server_.Start()) << server_.error();

  Client bob(server_.port());
  std::string stored;
  ASSERT_TRUE(bob.Login(kBob, KeyOf(kBob), &stored));
  EXPECT_EQ(stored, profile);
  bob.Send(H(kBob, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(bob.Wait(S2C_FRIEND_LIST, &list));
  ASSERT_EQ(list.fields.size(), 2u);
  EXPECT_EQ(list.As<NatterUserRecord>(0).id, kWang);
  // kWang has not logged in since the restart, so his kind is 1, without the online mark.
  EXPECT_EQ(list.As<NatterUserRecord>(0).kind, 1);

  auto liu = Online(server_, kLiu);
  liu->Send(H(kLiu, C2S_FRIEND_LIST_RECEIVED));
  Frame text;
  ASSERT_TRUE(liu->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kWang);
  EXPECT_EQ(text.Text(), Gbk("重启后见"));
}

// ---- Misbehaving clients ---------------------------------------------------------------

TEST(ServerAbuse, BadClientsAreCutOffWhileOthersKeepChatting) {
  server::ServerOptions options;
  // Frames longer than 512 bytes are cut off, and so are more than 50 frames in a burst; the
  // endless frame and the 200-frame flood exceed these limits.
  options.maxFrame = 512;
  options.frameBurst = 50;
  // Every cut is read from the log: none held back by the address's share.
  options.logLinesBurst = 1000000;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);

  // A valid keep-alive frame is the raw material: whole copies build the flood and the stray-bytes
  // case, and its 16 characters after the first two build the broken frames.
  const std::string keepAlive = ClientFrame(H(0, C2S_KEEPALIVE));
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += keepAlive;
  const std::string header = keepAlive.substr(2, 16);
  struct Case {
    const char* what;
    std::string bytes;
    const char* logged;
  } const cases[] = {
      {"plain text", "GET / HTTP/1.0\r\n\r\n", "garbage"},
      {"bytes between frames", keepAlive + "xx" + keepAlive, "garbage"},
      {"a NUL inside a frame", "#1" + header.substr(0, 8) + std::string(1, '\0') + header.substr(8) + "!", "garbage"},
      {"a frame without its sequence digit", "#" + header + "!", "malformed"},
      {"a character outside the alphabet", "#1" + header + "ab0!", "malformed"},
      {"a frame too short for its header", "#1<<<<!", "garbage"},
      {"an endless frame", "#1" + header + std::string(600, '<'), "longer than 512"},
      {"a flood of frames", flood, "flooding"},
  };
  int round = 0;
  for (const Case& c : cases) {
    Client bad(server.port());
    // Each bad client writes its bytes raw, must be closed within 3 s, and must leave the expected
    // reason in the log.
    bad.SendRaw(c.bytes);
    EXPECT_TRUE(bad.ClosedWithin(3000)) << c.what;
    EXPECT_TRUE(server.Logged(c.logged)) << c.what;
    // The others are unaffected.
    const std::string text = "round " + std::to_string(++round);
    // A fresh round number makes each text unique, so a late text from an earlier round cannot
    // pass for this one.
    zhang->Chat(kLi, text);
    Frame f;
    ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f)) << c.what;
    EXPECT_EQ(f.Text(), text);
  }

  // A logged-in client that floods chat: error 5 first, then cut off.
  auto wang = Online(server, kWang);
  std::string chats;
  // 120 chat frames, all to kZhang, written in one go, far more than the chat burst allows.
  for (int i = 0; i < 120; ++i) chats += ClientFrame(H(kZhang, C2S_CHAT_TEXT), {Seg("spam")});
  wang->SendRaw(chats);
  EXPECT_TRUE(wang->Wait(S2C_ERROR, nullptr, 3000, [](const Frame& f) { return f.h.arg3 == 5; }));
  EXPECT_TRUE(wang->ClosedWithin(3000));
  int spam = 0;
  while (zhang->Wait(S2C_CHAT_TEXT, nullptr, 300, [](const Frame& f) { return From(f, kWang); })) ++spam;
  // The loop above counts kWang's texts at kZhang until 300 ms pass without one. Exactly chatBurst
  // of them, left at its default here, may have been delivered.
  EXPECT_EQ(spam, static_cast<int>(options.chatBurst)) << "only the burst got through";
  li->Chat(kZhang, "still fine");
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, nullptr, 5000, [](const Frame& f) { return From(f, kLi); }));
}

// ---- What a text costs the database -------------------------------------------------

// Once the sender, the recipients and the group have been read, texts to
// online users and to a group read nothing from the database: the engine
// below the server's view counts every call.
TEST(ServerHotPath, TextsToOnlineUsersAndToAGroupReadNothingFromTheDatabase) {
  // CountingStore wraps the SQLite engine the server gets through makeEngine and counts every read
  // and write on it.
  StoreCounts counts;
  ManualClock clock;  // no deadline runs in between
  server::ServerOptions options;
  // Limits high enough that 50 private and 50 group texts never reach the rate limiter.
  options.chatBurst = options.frameBurst = 10000;
  options.chatPerSecond = options.framePerSecond = 10000;
  server::TestHooks hooks;
  hooks.makeEngine = [&counts] {
    return std::unique_ptr<server::Store>(
        new CountingStore(std::unique_ptr<server::Store>(new server::SqliteStore()), &counts));
  };
  ServerThread server(options, &clock, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);
  auto alice = Online(server, kAlice);
  for (Client* c : {zhang.get(), li.get(), alice.get()}) {
    // What follows a login (kept texts, invitations) is done with first.
    c->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
    c->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER));
  }
  // One warm-up text of each kind loads the sender, the recipients and the group before counting
  // starts.
  const int kWarmUp = 1;
  const int kTexts = 50;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      zhang->Chat(kLi, "p" + std::to_string(i));
      zhang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg("g" + std::to_string(i))});
    }
  };
  // Waits for each numbered text in turn, returning false as soon as one does not come within 20
  // s.
  auto receive = [&](Client* c, const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string text = prefix + std::to_string(i);
      if (!c->Wait(S2C_CHAT_TEXT, nullptr, 20000, [&](const Frame& f) { return f.Text() == text; })) return false;
    }
    return true;
  };
  send(0, kWarmUp);
  ASSERT_TRUE(receive(li.get(), "p", 0, kWarmUp) && receive(li.get(), "g", 0, kWarmUp));
  ASSERT_TRUE(receive(alice.get(), "g", 0, kWarmUp));

  // From here on, any engine call shows up in the counts.
  counts.Reset();
  send(kWarmUp, kWarmUp + kTexts);
  ASSERT_TRUE(receive(li.get(), "p", kWarmUp, kWarmUp + kTexts));
  ASSERT_TRUE(receive(li.get(), "g", kWarmUp, kWarmUp + kTexts));
  ASSERT_TRUE(receive(alice.get(), "g", kWarmUp, kWarmUp + kTexts));
  EXPECT_EQ(counts.reads.load(), 0);
  EXPECT_EQ(counts.writes.load(), 0);
  EXPECT_TRUE(zhang->Quiet(S2C_ERROR, 0));

  // The counts see the engine: a text for an offline user is written there
  // (by the store's writer, and counted as kept once committed).
  zhang->Chat(kWang, "for later");
  // The offline text is written by the store's writer, so the test polls the totals until it is
  // counted, with up to 20000 sleeps of one millisecond.
  for (int i = 0; i < 20000 && server.group().Totals().textsKept == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server.group().Totals().textsKept, 1u);
  EXPECT_GT(counts.writes.load(), 0);
}

// ---- Time-driven behaviour, with a clock the test moves ----------------------------------

class ServerClockE2E : public ::testing::Test {
 protected:
  // Options differ per test, so the server is built here rather than in SetUp; every server shares
  // clock_, which only the test moves.
  void Begin(server::ServerOptions options = server::ServerOptions()) {
    server_.reset(new ServerThread(options, &clock_));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  ManualClock clock_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(ServerClockE2E, ChatIsRateLimitedPerClient) {
  server::ServerOptions options;
  options.chatBurst = 3;
  options.chatPerSecond = 1;
  Begin(options);
  auto zhang = Online(*server_, kZhang);
  auto li = Online(*server_, kLi);
  auto alice = Online(*server_, kAlice);
  std::string burst;
  // Five texts in one write, so all of them arrive before any clock time passes.
  for (int i = 0; i < 5; ++i) burst += ClientFrame(H(kLi, C2S_CHAT_TEXT), {Seg("m" + std::to_string(i))});
  zhang->SendRaw(burst);
  // With a burst of 3, the first three texts go through in order.
  for (int i = 0; i < 3; ++i) {
    Frame f;
    ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f));
    EXPECT_EQ(f.Text(), "m" + std::to_string(i));
  }
  // The last two texts are refused with error 5.
  for (int i = 0; i < 2; ++i) {
    Frame error;
    ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error));
    EXPECT_EQ(error.h.arg3, 5);
  }
  EXPECT_TRUE(li->Quiet(S2C_CHAT_TEXT, 200));

  // The limit is per client: another sender is not held back.
  alice->Chat(kLi, "from alice");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, 5000, [](const Frame& f) { return From(f, kAlice); }));

  clock_.Advance(1000);  // one more token for Zhang
  zhang->Chat(kLi, "later");
  Frame f;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "later");
  EXPECT_TRUE(zhang->Quiet(S2C_ERROR, 200));
}

TEST_F(ServerClockE2E, NothingFollowsTheLoginAnswerDuringTheQuietTime) {
  Begin();
  auto li = Online(*server_, kLi);
  Client zhang(server_->port());
  // Login without Online's keep-alive, so the quiet time after the answer is still running.
  ASSERT_TRUE(zhang.Login(kZhang, KeyOf(kZhang)));
  li->Chat(kZhang, "early");
  EXPECT_TRUE(zhang.Quiet(S2C_CHAT_TEXT, 300)) << "kept back while the client reads its answer";
  // Moving the clock 300 ms ends the quiet time, and the held text is delivered.
  clock_.Advance(300);
  Frame f;
  ASSERT_TRUE(zhang.Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "early");
}

TEST_F(ServerClockE2E, KeptTextsComeAfterTheDeliveryDelayWithoutConfirmation) {
  Begin();
  auto zhang = Online(*server_, kZhang);
  zhang->Chat(kWang, "waiting for you");
  auto wang = Online(*server_, kWang);  // its keep-alive ends the quiet time
  // After 1 s of clock time the kept text is still held back; after 2 s it comes, with no
  // confirmation sent.
  clock_.Advance(1000);
  EXPECT_TRUE(wang->Quiet(S2C_CHAT_TEXT, 300));
  clock_.Advance(1000);
  Frame f;
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "waiting for you");
}

TEST_F(ServerClockE2E, SilentConnectionsAreClosed) {
  Begin();
  Client neverLogsIn(server_->port());
  auto quiet = Online(*server_, kAlice);
  auto talker = Online(*server_, kBob);
  neverLogsIn.Pump(100);  // the server has accepted it by now
  // The login limit is 30 s: at 29 s the connection that never logged in is still open, and at 30
  // s it is closed.
  clock_.Advance(29000);
  EXPECT_FALSE(neverLogsIn.ClosedWithin(200));
  clock_.Advance(1000);
  EXPECT_TRUE(neverLogsIn.ClosedWithin(2000)) << "no login within 30 s";
  // Nine steps of 100 s. kBob's keep-alive each step keeps him active while kAlice sends nothing;
  // kAlice is checked once before the ninth step and again after it.
  for (int i = 0; i < 9; ++i) {
    if (i == 8) {
      EXPECT_FALSE(quiet->ClosedWithin(100)) << "silent for 800 s is still within the limit";
    }
    clock_.Advance(100000);
    talker->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(talker->Wait(S2C_KEEPALIVE_ANSWER));
  }
  EXPECT_TRUE(quiet->ClosedWithin(2000)) << "silent for 900 s";
  EXPECT_FALSE(talker->closed());
  EXPECT_TRUE(server_->Logged("silent for 900 s"));
}

// The server looks at its connections' deadlines only once the earliest has
// come: a deadline set later that falls before those already set (a silence
// limit of 5 s, under the 30 s login limit of an earlier connection) must
// still come on time.
TEST_F(ServerClockE2E, AShortSilenceLimitComesBeforeTheLoginLimitOfAnEarlierConnection) {
  server::ServerOptions options;
  // A 5 s silence limit, shorter than the 30 s login limit of waiting, which connects first.
  options.idleTimeoutMs = 5000;
  Begin(options);
  Client waiting(server_->port());
  auto quiet = Online(*server_, kAlice);
  // At 4.9 s kAlice is still open and at 5 s she is closed, while waiting, whose deadline was set
  // earlier, stays open.
  clock_.Advance(4900);
  EXPECT_FALSE(quiet->ClosedWithin(200)) << "silent for 4.9 s is still within the limit";
  clock_.Advance(100);
  EXPECT_TRUE(quiet->ClosedWithin(2000)) << "silent for 5 s";
  EXPECT_TRUE(server_->Logged("silent for 5 s"));
  EXPECT_FALSE(waiting.ClosedWithin(100)) << "its login limit is 30 s";
}

}  // namespace
}  // namespace server_test
}  // namespace natter
