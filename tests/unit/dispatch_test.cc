/*
 * Drives server messages through Deliver, each a header from Hdr and a body of encoded fields
 * joined by '/', and checks three effects: the host callbacks the Recorder logged in call order,
 * the roster state (users, groups, held private texts, the member request queue and the timers)
 * read under rosterMutex, and the frames the client sent back, collected by FrameTap. Every
 * fixture test starts from an empty roster with a recording host for player 1000. Prompt answers
 * go through rec.Answer, which calls the stored answer callback and so produces frames. The last
 * section replays one script with a recording host and then with a silent one, and compares byte
 * dumps of all state.
 */
#include "incoming/dispatch.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host_harness.h"
#include "incoming/buffers.h"
#include "text/texts.h"
#include "requests/host_requests.h"
#include "requests/worker_requests.h"
#include "wire/codec_paths.h"

namespace natter {
namespace {

using namespace test_support;  // NOLINT

// Player id given to the host record. The friend list confirmation frame carries it as its
// subjectId, and the silent host in the last test is given the same id so both runs send identical
// frames.
constexpr int32_t kPlayerId = 1000;

// Each test goes through SetUp and TearDown, so roster, timers and recordings never carry over
// from one test to the next.
class DispatchTest : public ::testing::Test {
 protected:
  // The roster and the recorder are cleared before the recording host is installed, so the first
  // report a test sees comes from its own Deliver.
  void SetUp() override {
    ResetRosterAndTimers();
    rec.Reset();
    SetHostRecord(RecordingHost(kPlayerId));
  }
  // The silent host goes in last, so anything delivered after a test ends reports nothing into the
  // shared Recorder.
  void TearDown() override {
    rec.Reset();
    ResetRosterAndTimers();
    SetHostRecord(SilentHost());
  }

  static std::string Text(const Report& r) { return r.text; }
  // Zero-fills first and copies at most the record's size: report bytes shorter than a record
  // leave the rest zero, and longer bytes are cut, so a malformed report never overruns u.
  static NatterUserRecord AsUser(const std::string& bytes) {
    NatterUserRecord u;
    memset(&u, 0, sizeof u);
    memcpy(&u, bytes.data(), std::min(bytes.size(), sizeof u));
    return u;
  }
  // Same zero-fill-then-copy as AsUser, for the group record handed to onGroupInfo.
  static NatterGroupRecord AsGroup(const std::string& bytes) {
    NatterGroupRecord g;
    memset(&g, 0, sizeof g);
    memcpy(&g, bytes.data(), std::min(bytes.size(), sizeof g));
    return g;
  }
  // Looks the group up by id under rosterMutex; FindSlot takes a pointer to the key and gives
  // nullptr when the id is absent. The lock ends on return, so callers read the record without it.
  static GroupRecord* Group(int32_t id) {
    platform::MutexLock lock(rosterMutex);
    SortedPtrArray::Item* slot = groupList.FindSlot(&id);
    return slot ? static_cast<GroupRecord*>(*slot) : nullptr;
  }
  // FindUser runs under the same lock; a null result means the id is not in the roster.
  static UserRecord* User(int32_t id) {
    platform::MutexLock lock(rosterMutex);
    return FindUser(id);
  }
  // Counts are read under rosterMutex like every other roster access here.
  static int32_t UserCount() {
    platform::MutexLock lock(rosterMutex);
    return userList.count;
  }
  static int32_t PendingCount() {
    platform::MutexLock lock(rosterMutex);
    return pendingMessages.count;
  }
  // A field that decodes to one byte more than a record of size bytes; its
  // first four bytes would read as id.
  static std::string Oversize(int32_t size, int32_t id) {
    // size + 1 bytes, so the decoded field is one byte longer than the record it should fill. The
    // id at the front means a field that was wrongly accepted would surface in the roster as that
    // id (99, 66, 11 below).
    std::string bytes(static_cast<size_t>(size) + 1, 'x');
    memcpy(&bytes[0], &id, sizeof id);
    return Enc(bytes);
  }

  // Collects the frames the client sends; each Take hands back the frames since the previous Take
  // and empties the tap, which is why tests call it again to check for new frames.
  FrameTap tap;
  // The same singleton the recording host reports into; Reset between rows keeps each row's
  // reports separate.
  Recorder& rec = Recorder::Get();
};

// ---- Notices and prompts ---------------------------------------------------

TEST_F(DispatchTest, ErrorNoticeShowsTheTextOfItsCode) {
  // One notice code and the text, as UTF-8, that the GBK notice must convert to.
  struct Row {
    int16_t code;
    const char* utf8;
  };
  const Row rows[] = {
      {1, "该用户不存在!"},
      {2, "该群不存在!"},
      {3, "好友数量已满!"},
      {4, "群数量或者群成员数量已满!"},
      {5, "您发送的消息的频率过快!"},
      {6, "访玩家拒绝任何人交为好友!"},
      {7, "该玩家不接受任何群的入群邀请!"},
      {8, "该群只允许好友加入!"},
      {9, "该玩家只接受好友的入群邀请!"},
      {10, "该玩家不允许任何人入群!"},
      {11, "该玩家拒绝了你的请求!"},
      {12, "对不起,你是受限玩家,不能使用该功能."},
      {0, "对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: 0"},
      {13, "对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: 13"},
      {static_cast<int16_t>(0xFFFB), "对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: -5"},
      {static_cast<int16_t>(0x8000), "对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: -32768"},
  };
  // Each code is delivered twice, with an empty body and with one field, because the notice text
  // depends only on arg3.
  for (const Row& row : rows) {
    // The body is never read: with or without one the text is the same.
    for (const std::string& body : {std::string(), Enc(std::string("ignored"))}) {
      SCOPED_TRACE(row.code);
      rec.Reset();
      // Codes outside 1..12 fall to the unknown-error format with the code read as signed 16 bits:
      // 0xFFFB prints as -5 and 0x8000 as -32768.
      Deliver(Hdr(S2C_ERROR, 5, 0, 0, row.code), body);
      ASSERT_EQ(rec.Names(), std::vector<std::string>{"onNotice"});
      EXPECT_EQ(GbkToUtf8(rec.reports[0].text), row.utf8);
      // Every notice, known or unknown, reports a as 1.
      EXPECT_EQ(rec.reports[0].a, 1);
    }
  }
  // A notice never answers the server.
  EXPECT_TRUE(tap.Take().empty());
}

// The composed texts go through printf: each format must hold exactly its one
// conversion, and the fixed notices none at all.
TEST(NoticeTexts, HoldOnlyTheirOwnConversion) {
  // For each '%' in the text it appends that '%' and the character after it, so a format with
  // exactly one "%d" yields "%d" and a fixed text yields the empty string.
  auto conversions = [](const std::string& text) {
    std::string found;
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) found += text.substr(i, 2);
    return found;
  };
  for (const char* text : kErrorTexts) {
    EXPECT_EQ(conversions(text), "") << GbkToUtf8(text);
    // Each fixed notice must stay under 256 bytes.
    EXPECT_LT(strlen(text), 256u);
  }
  EXPECT_EQ(conversions(kErrorUnknownFormat), "%d");
  for (const char* format : kPromptFormats) EXPECT_EQ(conversions(format), "%s") << GbkToUtf8(format);
}

// Kinds 1, 2 and 3 each pick their own question format, with the body's first field as the name.
TEST_F(DispatchTest, PromptAsksTheKindsQuestionWithTheHeaderAsContext) {
  struct Row {
    int16_t kind;
    const char* question;
  };
  const Row rows[] = {
      {1, "玩家 abc 邀请你加为好友."},
      {2, "玩家 abc 请求加进你的群."},
      {3, "玩家 abc 邀请你进群."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    rec.Reset();
    // The header bytes are handed to the host as context, and the answer frame is built from them.
    const MsgHeader h = Hdr(S2C_PROMPT, 77, 5, 1, row.kind);
    Deliver(h, Enc(std::string("abc")));
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"askPlayer"});
    const Report& r = rec.reports[0];
    EXPECT_EQ(GbkToUtf8(r.text), "提示");
    EXPECT_EQ(GbkToUtf8(r.text2), row.question);
    // The host receives the raw header, not a copy rebuilt from its fields.
    EXPECT_EQ(r.bytes, HeaderBytes(h));
    EXPECT_EQ(r.answer, &answerPrompt);
    EXPECT_TRUE(tap.Take().empty());

    // Answering report 0 with 1 calls answerPrompt, which sends the one frame checked below.
    rec.Answer(0, 1);
    const std::vector<SentFrame> frames = tap.Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, C2S_PROMPT_ANSWER);
    EXPECT_EQ(frames[0].header.subjectId, 77);
    EXPECT_EQ(frames[0].header.arg1, 5);
    EXPECT_EQ(frames[0].header.arg2, 1);
    // arg3 carries the prompt kind in the high byte and the yes bit in the low byte: kind 2
    // answered yes gives 0x0201, while subjectId, arg1 and arg2 come back as received.
    EXPECT_EQ(frames[0].header.arg3, (row.kind << 8) | 1);
    EXPECT_TRUE(frames[0].body.empty());
  }
}

// Each prompt keeps its own header as context, so answering in reverse order still echoes the
// right subject and args.
TEST_F(DispatchTest, TwoPromptsAreAnsweredEachWithItsOwnHeader) {
  Deliver(Hdr(S2C_PROMPT, 77, 5, 1, 2), Enc(std::string("ann")));
  Deliver(Hdr(S2C_PROMPT, 88, static_cast<int16_t>(0x8001), 7, 3), Enc(std::string("bob")));
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"askPlayer", "askPlayer"}));
  EXPECT_NE(rec.reports[0].context, rec.reports[1].context);

  rec.Answer(1, 0);
  rec.Answer(0, 2);  // any non-zero answer is a yes
  const std::vector<SentFrame> frames = tap.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.subjectId, 88);
  // arg1 0x8001 is negative as int16 and is compared unsigned, showing all 16 bits come back
  // unchanged.
  EXPECT_EQ(static_cast<uint16_t>(frames[0].header.arg1), 0x8001);
  EXPECT_EQ(frames[0].header.arg2, 7);
  // Kind 3 answered 0 gives 0x0300, with the low byte clear.
  EXPECT_EQ(frames[0].header.arg3, 0x0300);
  EXPECT_EQ(frames[1].header.subjectId, 77);
  // Answer 2 counts as yes and becomes 1 in the low byte: kind 2 gives 0x0201, not 0x0202.
  EXPECT_EQ(frames[1].header.arg3, 0x0201);
}

TEST_F(DispatchTest, PromptWithoutKnownKindOrNameAsksNothing) {
  struct Row {
    int16_t kind;
    std::string body;
  };
  // Kinds 4, 0 and -1 are unknown; an empty body or a body whose first field is empty (a leading
  // '/') gives no name; none of these asks anything.
  const Row rows[] = {
      {4, Enc(std::string("abc"))},
      {0, Enc(std::string("abc"))},
      {-1, Enc(std::string("abc"))},
      {1, ""},
      {1, "/" + Enc(std::string("abc"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Deliver(Hdr(S2C_PROMPT, 77, 0, 0, row.kind), row.body);
  }
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_TRUE(tap.Take().empty());
}

// The name is cut to 31 characters: 40 and 32 letters both show 31.
TEST_F(DispatchTest, PromptNameIsTheNewFieldCutToItsBuffer) {
  Deliver(Hdr(S2C_PROMPT, 1, 0, 0, 1), Enc(std::string("abc")));
  Deliver(Hdr(S2C_PROMPT, 2, 0, 0, 1), Enc(std::string(40, 'n')));
  Deliver(Hdr(S2C_PROMPT, 3, 0, 0, 1), Enc(std::string(32, 'm')));
  Deliver(Hdr(S2C_PROMPT, 4, 0, 0, 1), Enc(std::string("de")));
  ASSERT_EQ(rec.reports.size(), 4u);
  EXPECT_EQ(GbkToUtf8(rec.reports[1].text2), "玩家 " + std::string(31, 'n') + " 邀请你加为好友.");
  EXPECT_EQ(GbkToUtf8(rec.reports[2].text2), "玩家 " + std::string(31, 'm') + " 邀请你加为好友.");
  // A short name after a long one shows only itself, so no bytes of the earlier name remain in the
  // buffer.
  EXPECT_EQ(GbkToUtf8(rec.reports[3].text2), "玩家 de 邀请你加为好友.");
}

TEST_F(DispatchTest, KeepAliveAnswerAndUnhandledTypesChangeNothing) {
  PutUser(5, 0x03, "five");
  const std::string record = EncRecord(WireUser(5, 0x81, "other"));
  // The list holds the keep-alive answer, the login results, bare numbers, 0, -1 and the
  // user-online type with the high bit set; none of them touches user 5's record even though each
  // body carries a record for id 5.
  const int16_t types[] = {S2C_KEEPALIVE_ANSWER, 7005, 7009, S2C_LOGIN_RESULT, S2C_RELOGIN_RESULT, 7013, 7018, 0,
                           -1, static_cast<int16_t>(0x8000 | S2C_USER_ONLINE)};
  for (int16_t type : types) Deliver(Hdr(type, 5, 0, 0, 1), record);
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(5, &u));
  EXPECT_EQ(u.kind, 0x03);
  EXPECT_STREQ(u.name, "five");
  EXPECT_EQ(UserCount(), 1);
  EXPECT_TRUE(GroupIds().empty());
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_TRUE(tap.Take().empty());
}

// ---- Friend list and users -------------------------------------------------

TEST_F(DispatchTest, FriendListTakesEveryRecordAndConfirms) {
  // User 5 exists before the list arrives; the list replaces his record instead of adding a second
  // one.
  PutUser(5, 0x01, "old");
  // Taking the friend list stops its retry timer.
  friendListRetryTimer.Arm(0);
  const NatterUserRecord five = WireUser(5, 0x83, "five", 4, "busy");
  const std::string body = Body({EncRecord(five), EncRecord(WireUser(6, 0x02, "six")),
                                 EncRecord(WireUser(7, 0x0a, "seven"))});
  Deliver(Hdr(S2C_FRIEND_LIST, 0, 0, 0, 5), body);

  UserRecord u;
  ASSERT_TRUE(UserSnapshot(5, &u));
  // The stored record equals the wire record byte for byte over kUserRecordSize, so kind 0x83 is
  // kept as sent and the online bit is not touched.
  EXPECT_EQ(memcmp(&u, &five, kUserRecordSize), 0);
  EXPECT_EQ(u.memberStatus, 4);
  ASSERT_TRUE(UserSnapshot(7, &u));
  EXPECT_EQ(u.kind, 0x0a);
  EXPECT_EQ(UserCount(), 3);
  EXPECT_FALSE(friendListRetryTimer.on);

  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onFriendList"});
  // a is the roster size after the list, three here because user 5 was replaced and not counted
  // twice.
  EXPECT_EQ(rec.reports[0].a, 3);
  const std::vector<SentFrame> frames = tap.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, C2S_FRIEND_LIST_RECEIVED);
  // The confirmation names the local player, not any user from the list.
  EXPECT_EQ(frames[0].header.subjectId, kPlayerId);
  EXPECT_TRUE(frames[0].body.empty());
}

TEST_F(DispatchTest, FriendListReadsRecordsUpToTheFirstEmptyFieldAndSkipsOversized) {
  const std::string a = EncRecord(WireUser(21, 1));
  const std::string b = EncRecord(WireUser(22, 1));
  const std::string c = EncRecord(WireUser(23, 1));
  struct Row {
    int16_t count;
    std::string body;
    std::vector<int32_t> ids;  // besides user 5
  };
  // Counts 0 and -1 read nothing; count 1 with three records still reads all three; an empty field
  // ends the list; an oversized record is skipped and reading goes on past it.
  const Row rows[] = {
      {0, Body({a, b}), {}},
      {-1, a, {}},
      {1, Body({a, b, c}), {21, 22, 23}},  // the announced count is not a limit
      {3, Body({a, "", b}), {21}},
      {3, "", {}},
      {3, Body({a, Oversize(kUserRecordSize, 99), b}), {21, 22}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    ResetRosterAndTimers();
    rec.Reset();
    PutUser(5, 1);
    Deliver(Hdr(S2C_FRIEND_LIST, 0, 0, 0, row.count), row.body);
    UserRecord u;
    for (int32_t id : row.ids) EXPECT_TRUE(UserSnapshot(id, &u)) << id;
    EXPECT_EQ(UserCount(), 1 + static_cast<int32_t>(row.ids.size()));
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onFriendList"});
    // a counts every user in the roster, so user 5, who was there before, adds one.
    EXPECT_EQ(rec.reports[0].a, 1 + static_cast<int32_t>(row.ids.size()));
    const std::vector<SentFrame> frames = tap.Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, C2S_FRIEND_LIST_RECEIVED);
  }
}

TEST_F(DispatchTest, UserOnlineStoresTheRecordMarkedOnlineAndReportsItAsReceived) {
  struct Row {
    uint8_t received;
    uint8_t stored;
    int32_t state;
  };
  // Kind 0x05 is stored with the online bit, as 0x85; 0x0a, 0x8c and 0x8a are stored as received.
  // The state reported is the received kind read as a signed byte: 0x8c gives -116.
  const Row rows[] = {{0x05, 0x85, 5}, {0x0a, 0x0a, 10}, {0x8c, 0x8c, -116}, {0x8a, 0x8a, -118}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.received);
    rec.Reset();
    const NatterUserRecord wire = WireUser(30 + row.received, row.received, "neo", 2, "here");
    Deliver(Hdr(S2C_USER_ONLINE), EncRecord(wire));
    UserRecord u;
    ASSERT_TRUE(UserSnapshot(wire.id, &u));
    EXPECT_EQ(u.kind, row.stored);
    EXPECT_STREQ(u.name, "neo");
    EXPECT_STREQ(u.statusText, "here");
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onUserAdded"});
    EXPECT_EQ(rec.reports[0].b, row.state);
    // The host is handed the wire record as received, not the stored one with its changed kind.
    EXPECT_EQ(rec.reports[0].bytes, std::string(reinterpret_cast<const char*>(&wire), sizeof wire));
  }
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, UserOnlineForAKnownUserReportsTheChangeBeforeTheRecordChanges) {
  PutUser(8, 0x01, "old");
  uint8_t kindSeenAtChange = 0;
  // The hook runs inside the callback, so it sees the roster exactly as it stands when
  // onUserChanged is reported.
  rec.hook = [&](const Report& r) {
    UserRecord u;
    if (r.what == "onUserChanged" && UserSnapshot(8, &u)) kindSeenAtChange = u.kind;
  };
  Deliver(Hdr(S2C_USER_ONLINE), EncRecord(WireUser(8, 0x03, "eight")));
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"onUserChanged", "onUserAdded"}));
  EXPECT_EQ(rec.reports[0].a, 8);
  // The old kind 0x01 was still stored during onUserChanged, so the change is reported before the
  // record is overwritten.
  EXPECT_EQ(kindSeenAtChange, 0x01);
  EXPECT_EQ(rec.reports[1].b, 3);
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(8, &u));
  // The new record is stored with the online bit set: 0x03 becomes 0x83.
  EXPECT_EQ(u.kind, 0x83);
  EXPECT_STREQ(u.name, "eight");
  EXPECT_EQ(UserCount(), 1);
}

TEST_F(DispatchTest, UserRecordMissingOrOversizedChangesNothing) {
  // An empty body, an empty first field and an oversized record are all refused by both
  // user-online and user-record messages.
  const std::string bodies[] = {"", "/" + EncRecord(WireUser(9, 1)), Oversize(kUserRecordSize, 9)};
  for (const std::string& body : bodies) {
    Deliver(Hdr(S2C_USER_ONLINE), body);
    Deliver(Hdr(S2C_USER_RECORD), body);
  }
  EXPECT_EQ(UserCount(), 0);
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, ChatTextsReachTheHostByKind) {
  UserRecord* three = PutUser(3, 0x03, "three");
  UserRecord* ten = PutUser(10, 0x0a, "ten");
  UserRecord* four = PutUser(4, 0x01, "four");

  // Server texts carry no user: pointer null, a and b zero.
  Deliver(Hdr(S2C_CHAT_TEXT, 55, 0, 0, NATTER_TEXT_SERVER), Enc(std::string("news")));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onChatText"});
  EXPECT_EQ(rec.reports[0].pointer, nullptr);
  EXPECT_EQ(rec.reports[0].text, "news");
  EXPECT_EQ(rec.reports[0].a, 0);
  EXPECT_EQ(rec.reports[0].b, 0);

  // A private text marks its sender online first, then reports his state.
  rec.Reset();
  Deliver(Hdr(S2C_CHAT_TEXT, 3, 9, 9, NATTER_TEXT_PRIVATE), Enc(std::string("hi")));
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"onUserState", "onChatText"}));
  EXPECT_EQ(rec.reports[0].a, 3);
  EXPECT_EQ(rec.reports[0].pointer, three);
  // The sender is marked online before onUserState, so the reported record already shows 0x83.
  EXPECT_EQ(AsUser(rec.reports[0].bytes).kind, 0x83);
  EXPECT_EQ(rec.reports[1].pointer, three);
  EXPECT_EQ(rec.reports[1].text, "hi");
  EXPECT_EQ(rec.reports[1].a, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(rec.reports[1].b, 0);

  rec.Reset();
  Deliver(Hdr(S2C_CHAT_TEXT, 10, 0, 0, NATTER_TEXT_PRIVATE), Enc(std::string("yo")));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"onUserState", "onChatText"}));
  // A user of kind 0x0a keeps 0x0a even when a private text marks him online.
  EXPECT_EQ(ten->kind, 0x0a);

  // A group text names the group in arg1 (low) and arg2 (high) and leaves
  // the writer's online bit alone.
  rec.Reset();
  Deliver(Hdr(S2C_CHAT_TEXT, 4, 1, 2, NATTER_TEXT_GROUP), Enc(std::string("all")));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onChatText"});
  EXPECT_EQ(rec.reports[0].pointer, four);
  EXPECT_EQ(rec.reports[0].a, NATTER_TEXT_GROUP);
  // b joins arg2 as the high half and arg1 as the low half: 2 and 1 give 0x00020001.
  EXPECT_EQ(rec.reports[0].b, 0x00020001);
  EXPECT_EQ(four->kind, 0x01);

  // Group texts from unknown writers and unknown kinds are dropped.
  rec.Reset();
  // A group text from an unknown writer is dropped, not held; only private texts wait for a
  // sender.
  Deliver(Hdr(S2C_CHAT_TEXT, 44, 1, 2, NATTER_TEXT_GROUP), Enc(std::string("lost")));
  Deliver(Hdr(S2C_CHAT_TEXT, 3, 0, 0, 3), Enc(std::string("odd")));
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(PendingCount(), 0);
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, EmptyChatTextReportsNothing) {
  PutUser(3, 0x03);
  // Empty body, empty first field, and a text whose first byte is NUL.
  const std::string bodies[] = {"", "/" + Enc(std::string("late")), Enc(std::string("\0abc", 4))};
  for (int16_t kind : {0, 1, 2}) {
    for (const std::string& body : bodies) Deliver(Hdr(S2C_CHAT_TEXT, 3, 0, 0, kind), body);
    // A private text from the unknown sender 77 with no body is not held either.
    Deliver(Hdr(S2C_CHAT_TEXT, 77, 0, 0, kind), "");
  }
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(PendingCount(), 0);
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, ChatTextIsTheNewFieldCutToItsBuffer) {
  Deliver(Hdr(S2C_CHAT_TEXT, 0, 0, 0, 0), Enc(std::string(2000, 'a')));
  Deliver(Hdr(S2C_CHAT_TEXT, 0, 0, 0, 0), Enc(std::string(1024, 'b')));
  Deliver(Hdr(S2C_CHAT_TEXT, 0, 0, 0, 0), Enc(std::string("hi")));
  ASSERT_EQ(rec.reports.size(), 3u);
  // 2000 and 1024 bytes are both cut to 1023, leaving room for the NUL.
  EXPECT_EQ(rec.reports[0].text, std::string(1023, 'a'));
  EXPECT_EQ(rec.reports[1].text, std::string(1023, 'b'));
  // The short text after two long ones shows nothing of the longer texts before it.
  EXPECT_EQ(rec.reports[2].text, "hi");
}

// textBuffer after every chat text, over a random run of chat texts of every
// length (empty, short, longer than the buffer, with NUL bytes) mixed with the
// notices and prompts that compose into the same buffer: all 1024 bytes are
// what zeroing the whole buffer and then decoding the field into it gives, and
// the host is handed exactly the text up to its first NUL.
TEST_F(DispatchTest, ChatTextBufferIsAlwaysTheTextThenZeros) {
  PutUser(3, 0x03, "three");
  std::mt19937 rng(0x7E47);
  auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t lengths[] = {0, 1, 2, 3, 39, 40, 41, 255, 256, 300, 1022, 1023, 1024, 1025, 2000};
  for (int step = 0; step < 3000; ++step) {
    // 0 sends an error notice and 1 a prompt; 2 to 4 send a chat text of a boundary length from
    // the table and 5 to 9 one of a random length below 1100.
    const uint32_t what = below(10);
    if (what == 0) {
      // Codes from -20 to 19 cover known notices and both signs of unknown ones.
      Deliver(Hdr(S2C_ERROR, 5, 0, 0, static_cast<int16_t>(static_cast<int>(below(40)) - 20)));
      continue;
    }
    if (what == 1) {
      rec.Reset();
      Deliver(Hdr(S2C_PROMPT, 77, 0, 0, static_cast<int16_t>(1 + below(3))),
              Enc(std::string(1 + below(40), static_cast<char>('a' + below(26)))));
      ASSERT_EQ(rec.reports.size(), 1u);
      // Answering and draining the tap keeps prompt frames out of later steps.
      rec.Answer(0, 0);
      tap.Take();
      continue;
    }
    const uint32_t n = what < 5 ? lengths[below(sizeof lengths / sizeof lengths[0])] : below(1100);
    std::string text(n, '\0');
    // One text in eight may contain NUL bytes; the others use only bytes 1 to 255.
    const bool withNul = below(8) == 0;
    for (char& c : text) c = static_cast<char>(withNul ? below(256) : 1 + below(255));
    const std::string field = Enc(text);
    // Half the bodies carry a second field, which must never reach the buffer.
    const std::string body = field + (below(2) ? "/" + Enc(std::string("next")) : std::string());

    // The model: the whole buffer zeroed, the field decoded with the portable path and capped at
    // kTextBufferSize, then a NUL at the decoded length or at the last byte. For 2000 bytes the
    // decoder stops at 1024, so kept is 1023 and byte 1023 becomes NUL.
    char expected[kTextBufferSize] = {0};
    // -1 marks an empty field, for which the expected buffer stays all zeros.
    int32_t kept = -1;
    if (!field.empty()) {
      const int32_t decoded = SixBitDecodeOn(CodecPath::kPortable, field.data(), expected,
                                             static_cast<uint32_t>(field.size()), kTextBufferSize);
      kept = decoded < kTextBufferSize ? decoded : kTextBufferSize - 1;
      expected[kept] = '\0';
    }

    rec.Reset();
    Deliver(Hdr(S2C_CHAT_TEXT, 3, 0, 0, static_cast<int16_t>(below(3))), body);
    // All kTextBufferSize bytes are compared, so stale bytes of an earlier, longer text would fail
    // here.
    ASSERT_EQ(memcmp(textBuffer, expected, sizeof expected), 0) << "step " << step << ", " << n << " bytes";
    const std::vector<Report> texts = rec.Of("onChatText");
    // No report when nothing was decoded or the first byte is NUL; otherwise exactly one, with the
    // text up to its first NUL.
    if (kept <= 0 || expected[0] == '\0') {
      EXPECT_TRUE(texts.empty()) << "step " << step;
    } else {
      ASSERT_EQ(texts.size(), 1u) << "step " << step;
      EXPECT_EQ(texts[0].text, std::string(expected)) << "step " << step;
    }
  }
}

TEST_F(DispatchTest, PrivateTextFromUnknownSenderIsHeldUntilHisRecordArrives) {
  // The sender is unknown, so the text is held, nothing is reported, and a request for his record
  // goes out.
  Deliver(Hdr(S2C_CHAT_TEXT, 77, 0, 0, NATTER_TEXT_PRIVATE), Enc(std::string("hello")));
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(PendingCount(), 1);
  std::vector<SentFrame> frames = tap.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, C2S_GET_USER);
  EXPECT_EQ(frames[0].header.subjectId, 77);

  Deliver(Hdr(S2C_USER_RECORD), EncRecord(WireUser(77, 0x02, "late")));
  // His record arriving as a user record adds him first, then releases the held text with a
  // pointer to the new record.
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"onUserAdded", "onChatText"}));
  EXPECT_EQ(rec.reports[0].b, 2);
  EXPECT_EQ(rec.reports[1].pointer, User(77));
  EXPECT_EQ(rec.reports[1].text, "hello");
  EXPECT_EQ(rec.reports[1].a, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(rec.reports[1].b, 0);
  EXPECT_EQ(PendingCount(), 0);
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, HeldTextsAreReleasedInArrivalOrder) {
  // Texts from 77 and 78 are interleaved, three from each.
  for (const char* text : {"P", "Q", "R"}) {
    Deliver(Hdr(S2C_CHAT_TEXT, 77, 0, 0, 1), Enc(std::string(text)));
    Deliver(Hdr(S2C_CHAT_TEXT, 78, 0, 0, 1), Enc(std::string(text) + "78"));
  }
  // Every text from a sender still unknown asks for him again.
  std::vector<int32_t> requested;
  for (const SentFrame& f : tap.Take()) {
    EXPECT_EQ(f.header.type, C2S_GET_USER);
    requested.push_back(f.header.subjectId);
  }
  // Each held text sends its own request, even for a sender already asked for.
  EXPECT_EQ(requested, (std::vector<int32_t>{77, 78, 77, 78, 77, 78}));

  Deliver(Hdr(S2C_USER_RECORD), EncRecord(WireUser(77, 1)));
  std::vector<std::string> texts;
  for (const Report& r : rec.Of("onChatText")) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"P", "Q", "R"}));
  // Only 77's texts leave the queue, in arrival order; 78's three remain held.
  EXPECT_EQ(PendingCount(), 3);
}

TEST_F(DispatchTest, PrivateTextFromSenderZeroIsHeldWithoutRequest) {
  // Sender 0 is held like any unknown sender, but no request is sent for him.
  Deliver(Hdr(S2C_CHAT_TEXT, 0, 0, 0, 1), Enc(std::string("zero")));
  EXPECT_EQ(PendingCount(), 1);
  EXPECT_TRUE(tap.Take().empty());
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, UserRecordForAKnownUserTakesTheRecordWithoutMarkingOnline) {
  PutUser(9, 0x85, "old");
  // The record replaces the known one as sent, so kind 0x85 becomes 0x03 and no report is made.
  Deliver(Hdr(S2C_USER_RECORD), EncRecord(WireUser(9, 0x03, "new", 6)));
  EXPECT_TRUE(rec.reports.empty());
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(9, &u));
  EXPECT_EQ(u.kind, 0x03);
  EXPECT_STREQ(u.name, "new");
  EXPECT_EQ(u.memberStatus, 6);
}

TEST_F(DispatchTest, UserResetSetsKindTwelveAndAlwaysReports) {
  PutUser(5, 0x85);
  Deliver(Hdr(S2C_USER_RESET, 5));
  // User 42 is unknown: he is not created, but the change is still reported.
  Deliver(Hdr(S2C_USER_RESET, 42));
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(5, &u));
  EXPECT_EQ(u.kind, 0x0c);
  EXPECT_EQ(UserCount(), 1);
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"onUserChanged", "onUserChanged"}));
  EXPECT_EQ(rec.reports[0].a, 5);
  EXPECT_EQ(rec.reports[1].a, 42);
}

TEST_F(DispatchTest, UserStatusAppliesItsChangeKind) {
  struct Row {
    uint8_t kind;
    int16_t arg1, arg2, arg3;
    std::string body;
    uint8_t wantKind;
    int16_t wantStatus, wantMemberStatus;
    uint8_t wantDetail;
    std::string wantText;
  };
  // arg3 0 sets the online bit when arg1 is non-zero and clears it when arg1 is zero. arg3 1 and 9
  // change nothing. arg3 2 sets online, copies arg1 to status and member status, the low byte of
  // arg2 to the detail (0x0107 gives 7) and the body to the text, cut to 31 characters, with an
  // empty body clearing it.
  const Row rows[] = {
      {0x85, 0, 0, 0, "", 0x05, 1, 2, 9, "old"},
      {0x05, 7, 0, 0, "", 0x85, 1, 2, 9, "old"},
      {0x85, 5, 5, 1, "", 0x85, 1, 2, 9, "old"},
      {0x05, 5, 5, 9, "", 0x05, 1, 2, 9, "old"},
      {0x05, 3, 0x0107, 2, Enc(std::string("abc")), 0x85, 3, 3, 7, "abc"},
      {0x05, 3, 0x0107, 2, "", 0x85, 3, 3, 7, ""},
      {0x05, -4, 0x00ff, 2, Enc(std::string(40, 'z')), 0x85, -4, -4, 0xff, std::string(31, 'z')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.arg3));
    rec.Reset();
    UserRecord* user = PutUser(20, row.kind);
    {
      // The fields are set under the lock, as the dispatcher reads and writes them under it.
      platform::MutexLock lock(rosterMutex);
      user->status = 1;
      user->memberStatus = 2;
      user->statusDetail = 9;
      CopyCut(user->statusText, "old", sizeof user->statusText - 1);
    }
    Deliver(Hdr(S2C_USER_STATUS, 20, row.arg1, row.arg2, row.arg3), row.body);
    UserRecord u;
    ASSERT_TRUE(UserSnapshot(20, &u));
    EXPECT_EQ(u.kind, row.wantKind);
    EXPECT_EQ(u.status, row.wantStatus);
    EXPECT_EQ(u.memberStatus, row.wantMemberStatus);
    EXPECT_EQ(u.statusDetail, row.wantDetail);
    EXPECT_EQ(std::string(u.statusText), row.wantText);
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onUserState"});
    EXPECT_EQ(rec.reports[0].a, 20);
    // Every row reports onUserState, even when nothing changed, with the stored record as pointer.
    EXPECT_EQ(rec.reports[0].pointer, user);
  }
  rec.Reset();
  // A status for an unknown user is neither stored nor reported.
  Deliver(Hdr(S2C_USER_STATUS, 21, 1, 0, 0));
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(UserCount(), 1);
}

// ---- Groups ----------------------------------------------------------------

TEST_F(DispatchTest, GroupListQueuesEveryGroupAndArmsTheMemberTimer) {
  groupListRetryTimer.Arm(0);
  const std::string body = Body({GroupFields(Head(30, 1, 2), "thirty", "t30"), GroupFields(Head(10), "ten", "t10"),
                                 GroupFields(Head(20), "twenty", "t20")});
  // The third argument is the message time, which the member request timer takes as its start.
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 3), body, 4321);

  // Groups are stored and queued sorted by id, whatever the body order.
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(QueuedGroupIds(), (std::vector<int32_t>{10, 20, 30}));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupList"});
  EXPECT_EQ(rec.reports[0].a, 3);
  EXPECT_TRUE(memberRequestTimer.on);
  EXPECT_EQ(memberRequestTimer.since, 4321u);
  // The timer expires only after more than the delay has passed: at exactly the delay it is not
  // expired, one millisecond later it is.
  EXPECT_FALSE(memberRequestTimer.Expired(4321 + kMemberRequestDelayMs, kMemberRequestDelayMs));
  EXPECT_TRUE(memberRequestTimer.Expired(4321 + kMemberRequestDelayMs + 1, kMemberRequestDelayMs));
  EXPECT_FALSE(groupListRetryTimer.on);

  const GroupRecord* g = Group(30);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->attribute1, 1);
  EXPECT_EQ(g->attribute2, 2);
  EXPECT_STREQ(g->name, "thirty");
  EXPECT_STREQ(g->text, "t30");
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, LaterGroupListOnlyStopsItsRetry) {
  // The first list is taken; the rest of the test looks at a second list.
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(10), "ten", "t"), 100);
  memberRequestTimer.Disable();
  groupListRetryTimer.Arm(200);
  rec.Reset();

  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 2), Body({GroupFields(Head(10), "new", "new"), GroupFields(Head(40), "x", "y")}),
          300);
  // With groups already held, an unrequested list is ignored: no new group, old names kept, no
  // re-queue, no report.
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{10});
  EXPECT_STREQ(Group(10)->name, "ten");
  EXPECT_EQ(QueuedGroupIds(), std::vector<int32_t>{10});
  // Its only effect is stopping the retry timer; the member timer stays off.
  EXPECT_FALSE(memberRequestTimer.on);
  EXPECT_FALSE(groupListRetryTimer.on);
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, AwaitedGroupListIsTakenInEvenAfterLookupsCreatedGroups) {
  // Without a pending request, a group made by a lookup blocks the answer.
  EXPECT_EQ(copyGroupMembers(99, nullptr, 0), 0);
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(10), "ten", "t"));
  // The roster already holds a group, so the unrequested list adds nothing.
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{99});
  EXPECT_TRUE(rec.reports.empty());

  // With the list awaited it is taken even though group 99 exists.
  groupListAwaited = true;
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 2), Body({GroupFields(Head(20), "a", "b"), GroupFields(Head(10), "c", "d")}));
  EXPECT_FALSE(groupListAwaited);
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{10, 20, 99}));
  // Only the listed groups are queued; 99 is not.
  EXPECT_EQ(QueuedGroupIds(), (std::vector<int32_t>{10, 20}));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupList"});
  // The count reported includes group 99, three in all.
  EXPECT_EQ(rec.reports[0].a, 3);

  rec.Reset();
  // The flag was cleared, so a further list is ignored again.
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(30), "e", "f"));
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{10, 20, 99}));
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, GroupListWithoutGroupsReportsZero) {
  for (int16_t count : {0, -1}) {
    ResetRosterAndTimers();
    rec.Reset();
    groupListAwaited = true;
    // Counts 0 and -1 read no group even when the body holds one; the list still counts as the
    // awaited one.
    Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, count), GroupFields(Head(10), "ten", "t"), 50);
    EXPECT_TRUE(GroupIds().empty());
    EXPECT_TRUE(QueuedGroupIds().empty());
    EXPECT_FALSE(memberRequestTimer.on);
    EXPECT_FALSE(groupListAwaited);
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupList"});
    EXPECT_EQ(rec.reports[0].a, 0);
  }
}

TEST_F(DispatchTest, GroupListEntriesTakeTheirOwnFieldsOnly) {
  int32_t shortHeadId = 40;
  // One body with an ordinary entry, one with empty name and text, an oversized head whose entry
  // and two fields are skipped, long name and text, and a head of only four bytes.
  const std::string body = Body({
      GroupFields(Head(10, 7, 8), "ten", "text ten"),
      GroupFields(Head(20), "", ""),                            // empty name and text
      Oversize(sizeof(GroupHead), 99) + "/" + Enc(std::string("bad")) + "/" + Enc(std::string("bad")),
      GroupFields(Head(30, 0x0105, 6), std::string(40, 'a'), std::string(200, 'b')),
      Enc(&shortHeadId, sizeof shortHeadId) + "/" + Enc(std::string("forty")) + "/" + Enc(std::string("t40")),
  });
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 5), body, 9);

  // The oversized head's entry is skipped whole, so id 99 never appears.
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(QueuedGroupIds(), (std::vector<int32_t>{10, 20, 30, 40}));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupList"});
  EXPECT_EQ(rec.reports[0].a, 4);
  EXPECT_STREQ(Group(20)->name, "");
  EXPECT_STREQ(Group(20)->text, "");
  EXPECT_EQ(std::string(Group(30)->name), std::string(31, 'a'));
  // Name and text are cut to 31 and 127 characters.
  EXPECT_EQ(std::string(Group(30)->text), std::string(127, 'b'));
  // The head is zeroed once per message: a short head keeps the bytes the
  // previous group left, except the one the decoder's NUL lands on.
  EXPECT_EQ(Group(40)->attribute1, 0x0100);
  // Group 30 left 0x0105 and 6: attribute1 comes back as 0x0100 and attribute2 as 6.
  EXPECT_EQ(Group(40)->attribute2, 6);
  EXPECT_STREQ(Group(40)->name, "forty");
}

TEST_F(DispatchTest, GroupMembersReplaceTheMemberListAndArmTheTimer) {
  PutUser(5, 0x03, "five");
  // Member takes the id, kind, name, member status and detail; status is not set from the entry.
  const MemberEntry five = Member(5, 0x81, "fifth", 11, 4);
  const MemberEntry seven = Member(7, 0x00, "seven", 12, 5);
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), Body({EncRecord(five), EncRecord(seven)}), 777);

  EXPECT_EQ(MemberIds(10), (std::vector<int32_t>{5, 7}));
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(5, &u));
  // The stored kind keeps the user's own low bits and takes the online bit from the entry: 0x03
  // with 0x81 gives 0x83. The new user 7 gets kind 12.
  EXPECT_EQ(u.kind, 0x83);
  EXPECT_STREQ(u.name, "fifth");
  EXPECT_EQ(u.memberStatus, 11);
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.statusDetail, 4);
  ASSERT_TRUE(UserSnapshot(7, &u));
  EXPECT_EQ(u.kind, 12);
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"onGroupMemberAdded", "onGroupMemberAdded"}));
  EXPECT_EQ(rec.reports[0].a, 10);
  EXPECT_EQ(rec.reports[0].bytes, std::string(reinterpret_cast<const char*>(&five), sizeof five));
  EXPECT_EQ(rec.reports[1].a, 10);
  EXPECT_EQ(rec.reports[1].b, 7);
  // A full member list marks the group loaded and re-arms the member timer at the message time.
  EXPECT_EQ(Group(10)->membersLoaded, 1);
  EXPECT_TRUE(memberRequestTimer.on);
  EXPECT_EQ(memberRequestTimer.since, 777u);

  // A member entry never clears the online bit.
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), EncRecord(Member(5, 0x00, "fifth")), 900);
  EXPECT_EQ(MemberIds(10), std::vector<int32_t>{5});
  ASSERT_TRUE(UserSnapshot(5, &u));
  EXPECT_EQ(u.kind, 0x83);
  EXPECT_TRUE(UserSnapshot(7, &u));
  EXPECT_EQ(memberRequestTimer.since, 900u);
  EXPECT_TRUE(tap.Take().empty());
}

TEST_F(DispatchTest, GroupMembersSkipOversizedEntries) {
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10),
          Body({EncRecord(Member(5)), Oversize(kMemberEntrySize, 99), EncRecord(Member(6))}));
  EXPECT_EQ(MemberIds(10), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(UserCount(), 2);
  EXPECT_EQ(rec.Of("onGroupMemberAdded").size(), 2u);
}

TEST_F(DispatchTest, MemberJoiningIsAddedAndReported) {
  // The id does not fit in 16 bits, so the header splits it over arg1 (low half) and arg2 (high
  // half).
  const int32_t id = 0x00012345;
  const MemberEntry entry = Member(id, 0x80, "neo");
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, LowHalf(id), HighHalf(id), 0), EncRecord(entry));
  EXPECT_EQ(MemberIds(10), std::vector<int32_t>{id});
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(id, &u));
  // A new user from a joining entry gets kind 12 with the entry's online bit: 0x8c.
  EXPECT_EQ(u.kind, 0x8c);
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupMemberAdded"});
  EXPECT_EQ(rec.reports[0].a, 10);
  EXPECT_EQ(rec.reports[0].bytes, std::string(reinterpret_cast<const char*>(&entry), sizeof entry));

  // The header's member id is unknown, the entry's is known: no second
  // record for that id.
  rec.Reset();
  PutUser(55, 0x01);
  // The header names id 0 while the entry names known user 55; the entry's id is used, so 55 joins
  // and no user 0 is made.
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 0, 0, 0), EncRecord(Member(55, 0, "five")));
  EXPECT_EQ(MemberIds(10), (std::vector<int32_t>{55, id}));
  EXPECT_EQ(UserCount(), 2);

  // Without a usable entry nothing changes.
  rec.Reset();
  // An empty body or an oversized entry is refused, and user 66 is not created.
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 66, 0, 0), "");
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 66, 0, 0), Oversize(kMemberEntrySize, 66));
  EXPECT_EQ(UserCount(), 2);
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, MemberLeavingIsRemovedAndThePlayerLeavingClosesTheGroup) {
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), Body({EncRecord(Member(5)), EncRecord(Member(6))}));
  // The own id is set to 5, so 5 leaving counts as the player leaving the group.
  ownUserRecord.id = 5;
  rec.Reset();

  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 6, 0, 1));
  EXPECT_EQ(MemberIds(10), std::vector<int32_t>{5});
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupMemberRemoved"});
  EXPECT_EQ(rec.reports[0].a, 10);
  EXPECT_EQ(rec.reports[0].b, 6);

  rec.Reset();
  // The player leaving empties the member list but keeps the group and both users, and reports the
  // group closed.
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 5, 0, 1));
  EXPECT_TRUE(MemberIds(10).empty());
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{10});
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupClosed"});
  EXPECT_EQ(rec.reports[0].a, 10);
  EXPECT_EQ(UserCount(), 2);

  // Leaving a group not yet known creates it empty.
  rec.Reset();
  // An unknown group 12 is created empty, and the removal is still reported.
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 12, 6, 0, 1));
  EXPECT_EQ(GroupIds(), (std::vector<int32_t>{10, 12}));
  EXPECT_EQ(rec.Names(), std::vector<std::string>{"onGroupMemberRemoved"});
}

TEST_F(DispatchTest, MemberChangeWithNegativeGroupOrUnknownKindDoesNothing) {
  const std::string entry = EncRecord(Member(5, 0x80, "x"));
  // A negative group id is refused for joining and leaving alike; kind 2 is refused for any group.
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, -3, 5, 0, 0), entry);
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, -3, 5, 0, 1));
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 5, 0, 2), entry);
  EXPECT_TRUE(GroupIds().empty());
  EXPECT_EQ(UserCount(), 0);
  EXPECT_TRUE(rec.reports.empty());
}

TEST_F(DispatchTest, DescribedGroupIsStoredReportedThenItsMembersRequested) {
  size_t framesBeforeReport = 99;
  // The hook drains the tap when the report arrives, so framesBeforeReport counts frames sent
  // before onGroupInfo.
  rec.hook = [&](const Report& r) {
    if (r.what == "onGroupInfo") framesBeforeReport = tap.Take().size();
  };
  Deliver(Hdr(S2C_GROUP_CHANGE, 0, 0, 0, 0), GroupFields(Head(10, 1, 2), "ten", "hello"));

  const GroupRecord* g = Group(10);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->text, "hello");
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupInfo"});
  EXPECT_EQ(rec.reports[0].pointer, static_cast<const void*>(g));
  // No frame before the report: the member request goes out only after the host has seen the
  // group.
  EXPECT_EQ(framesBeforeReport, 0u);
  const std::vector<SentFrame> frames = tap.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, C2S_GET_GROUP_MEMBERS);
  EXPECT_EQ(frames[0].header.subjectId, 10);
  // The group is asked for directly, so it is not queued and the member timer stays off.
  EXPECT_TRUE(QueuedGroupIds().empty());
  EXPECT_FALSE(memberRequestTimer.on);

  rec.Reset();
  Deliver(Hdr(S2C_GROUP_CHANGE, 0, 0, 0, 0), "");
  // A body with no fields, or with an oversized head, stores, reports and requests nothing.
  Deliver(Hdr(S2C_GROUP_CHANGE, 0, 0, 0, 0), Oversize(sizeof(GroupHead), 11) + "/" + Enc(std::string("n")));
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_TRUE(tap.Take().empty());
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{10});
}

TEST_F(DispatchTest, ClosedGroupIsReportedAndKept) {
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), EncRecord(Member(5)));
  rec.Reset();
  // The body is ignored; closing keeps the group and its members.
  Deliver(Hdr(S2C_GROUP_CHANGE, 10, 0, 0, 1), EncRecord(Head(11)));
  ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupClosed"});
  EXPECT_EQ(rec.reports[0].a, 10);
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{10});
  EXPECT_EQ(MemberIds(10), std::vector<int32_t>{5});
}

TEST_F(DispatchTest, GroupTextChangeIsShownInATemporaryRecord) {
  Deliver(Hdr(S2C_GROUP_CHANGE, 0, 0, 0, 0), GroupFields(Head(10, 1, 2), "ten", "old"));
  rec.Reset();
  tap.Take();

  struct Row {
    int32_t group;
    std::string body;
    std::string text;
  };
  // arg3 2 shows the body's text in a record of its own: empty bodies and an empty first field
  // give empty text, and 200 characters are cut to 127. Group 11 is unknown and is still shown.
  const Row rows[] = {
      {10, Enc(std::string("abc")), "abc"},
      {10, "", ""},
      {11, Enc(std::string(200, 'c')), std::string(127, 'c')},
      {11, "/" + Enc(std::string("late")), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    rec.Reset();
    Deliver(Hdr(S2C_GROUP_CHANGE, row.group, 0, 0, 2), row.body);
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"onGroupInfo"});
    // The host gets a temporary record, not the stored group 10.
    EXPECT_NE(rec.reports[0].pointer, static_cast<const void*>(Group(10)));
    const NatterGroupRecord shown = AsGroup(rec.reports[0].bytes);
    // The shown record takes its id from the header's subjectId, zeros for the attributes and
    // name, and the text from the body.
    EXPECT_EQ(shown.id, row.group);
    EXPECT_EQ(shown.attribute1, 0);
    EXPECT_EQ(shown.attribute2, 0);
    EXPECT_EQ(std::string(shown.name, sizeof shown.name), std::string(sizeof shown.name, '\0'));
    EXPECT_EQ(std::string(shown.text), row.text);
    EXPECT_EQ(shown.text[127], '\0');
  }
  // The stored group keeps its old text, and group 11 is not created.
  EXPECT_STREQ(Group(10)->text, "old");
  EXPECT_EQ(GroupIds(), std::vector<int32_t>{10});
  EXPECT_TRUE(tap.Take().empty());
}

// ---- Null callbacks --------------------------------------------------------

// Everything the roster, the queue, the timers and the connection hold after a
// run of messages, as bytes.
std::string StateAfter(const std::vector<SentFrame>& frames) {
  // Sections are tagged, so content moving from one section to another changes the dump.
  std::string out;
  platform::MutexLock lock(rosterMutex);
  for (int32_t i = 0; i < userList.count; ++i) {
    // Each user's first kUserRecordSize + sizeof(int16_t) bytes are dumped raw.
    out.append(static_cast<const char*>(userList.ItemAt(i)), kUserRecordSize + sizeof(int16_t));
  }
  out += "|groups";
  for (int32_t i = 0; i < groupList.count; ++i) {
    const GroupRecord* g = static_cast<const GroupRecord*>(groupList.ItemAt(i));
    out.append(reinterpret_cast<const char*>(g), kGroupRecordSize);
    for (int32_t j = 0; j < g->members.count; ++j) {
      // Member ids are dumped in list order, followed by the loaded flag.
      out += std::to_string(static_cast<UserRecord*>(g->members.ItemAt(j))->id) + ",";
    }
    out += std::to_string(g->membersLoaded);
  }
  out += "|pending";
  for (int32_t i = 0; i < pendingMessages.count; ++i) {
    out += static_cast<PendingMessage*>(pendingMessages.ItemAt(i))->text;
  }
  out += "|queue";
  for (int32_t i = 0; i < memberRequestQueue.count; ++i) {
    out += std::to_string(ItemId(memberRequestQueue.ItemAt(i))) + ",";
  }
  // The timers' states and the member timer's start time.
  out += "|timers" + std::to_string(memberRequestTimer.on) + std::to_string(memberRequestTimer.since) +
         std::to_string(friendListRetryTimer.on) + std::to_string(groupListRetryTimer.on);
  out += "|frames";
  // Each sent frame as header bytes plus body, ended by '!'.
  for (const SentFrame& f : frames) out += HeaderBytes(f.header) + f.body + "!";
  return out;
}

// Delivers every handled message type once or more, with known and unknown users, held texts,
// groups and notices, so every callback has a chance to run.
void RunScript() {
  friendListRetryTimer.Arm(0);
  groupListRetryTimer.Arm(0);
  Deliver(Hdr(S2C_FRIEND_LIST, 0, 0, 0, 2), Body({EncRecord(WireUser(3, 0x01, "a")), EncRecord(WireUser(4, 0x0a))}));
  Deliver(Hdr(S2C_USER_ONLINE), EncRecord(WireUser(5, 0x02, "b")));
  Deliver(Hdr(S2C_USER_ONLINE), EncRecord(WireUser(3, 0x01, "a2")));
  Deliver(Hdr(S2C_CHAT_TEXT, 3, 0, 0, 1), Enc(std::string("hi")));
  Deliver(Hdr(S2C_CHAT_TEXT, 77, 0, 0, 1), Enc(std::string("held")));
  Deliver(Hdr(S2C_CHAT_TEXT, 78, 0, 0, 1), Enc(std::string("kept")));
  Deliver(Hdr(S2C_USER_RECORD), EncRecord(WireUser(77, 0x83)));
  Deliver(Hdr(S2C_CHAT_TEXT, 4, 1, 0, 2), Enc(std::string("group")));
  Deliver(Hdr(S2C_USER_STATUS, 4, 1, 2, 2), Enc(std::string("st")));
  Deliver(Hdr(S2C_USER_RESET, 5));
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 2), Body({GroupFields(Head(20), "x", "y"), GroupFields(Head(10), "z", "w")}),
          10);
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), Body({EncRecord(Member(3, 0x80)), EncRecord(Member(8))}), 20);
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 9, 0, 0), EncRecord(Member(9)));
  Deliver(Hdr(S2C_GROUP_MEMBER_CHANGE, 10, 8, 0, 1));
  Deliver(Hdr(S2C_GROUP_CHANGE, 0, 0, 0, 0), GroupFields(Head(30), "n", "t"));
  Deliver(Hdr(S2C_GROUP_CHANGE, 30, 0, 0, 1));
  Deliver(Hdr(S2C_GROUP_CHANGE, 30, 0, 0, 2), Enc(std::string("new")));
  Deliver(Hdr(S2C_ERROR, 0, 0, 0, 3));
  // The prompt is never answered, so neither run sends an answer frame.
  Deliver(Hdr(S2C_PROMPT, 9, 0, 0, 1), Enc(std::string("p")));
}

TEST_F(DispatchTest, NullCallbacksChangeOnlyTheReports) {
  RunScript();
  const std::string withHost = StateAfter(tap.Take());
  EXPECT_EQ(rec.Of("askPlayer").size(), 1u);
  // The recording run must really report, so the second run's empty record means something.
  EXPECT_GT(rec.reports.size(), 15u);

  rec.Reset();
  ResetRosterAndTimers();
  // Same player id as the recording host, so the confirmation frame matches byte for byte.
  SetHostRecord(SilentHost(kPlayerId));
  RunScript();
  // The silent host must leave roster, queue, timers and frames exactly as the recording host did.
  EXPECT_EQ(StateAfter(tap.Take()), withHost);
  EXPECT_TRUE(rec.reports.empty());
}

}  // namespace
}  // namespace natter
