// Server messages and host requests through the real library and a socket:
// what a host sees for each message, and each request's frame byte for byte.
#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"
#include "support/host.h"

namespace natter {
namespace testing {
namespace {

// Each test begins logged in, with user 5 ("alice", kind 0x03) as the only friend and no groups,
// so id 5 is a known sender and any other id is a stranger.
class MessagesTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ASSERT_TRUE(StartAndLogIn());
    // Answer both lists so that no retry gets between the frames under test.
    ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x03, "alice")}));
    ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_LIST, 0, 0, 0, 0)));
    // Waiting for onGroupList and for the friend-list acknowledgement means both answers have been
    // dispatched before a test starts counting frames or events.
    ASSERT_TRUE(host.WaitForCount("onGroupList", 1, kWait));
    ASSERT_TRUE(server.WaitForFrame(C2S_FRIEND_LIST_RECEIVED, kWait));
  }

  // The next frame the plug-in writes after `from`.
  std::optional<ReceivedFrame> NextFrame(size_t from) {
    // Accepts any frame at index from or later; the result is empty if none arrives within kWait.
    return server.WaitForFrame([](const ReceivedFrame&) { return true; }, kWait, from);
  }
};

TEST_F(MessagesTest, PrivateTextsFromAStrangerAreHeldAndReleasedInArrivalOrder) {
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 77, 0, 0, 1), {text}));
  }
  // Each text from the unknown sender asks for his record once more.
  for (size_t i = 0; i < 3; ++i) {
    // The first ask is searched from frame 0 and each later one from just past the previous
    // C2S_GET_USER, so three distinct frames are needed, not one frame found three times.
    auto ask = server.WaitForFrame(C2S_GET_USER, kWait, i == 0 ? 0 : server.FramesOfType(C2S_GET_USER)[i - 1].index + 1);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->header.subjectId, 77);
  }
  // Until the record for 77 arrives, none of the held texts reaches the host.
  EXPECT_EQ(host.Count("onChatText"), 0u);

  ASSERT_TRUE(server.SendFrame(Header(S2C_USER_RECORD), {UserRecordBytes(77, 0x01, "bob")}));
  ASSERT_TRUE(host.WaitForCount("onChatText", 3, kWait));
  std::vector<HostEvent> events = host.Events();
  std::vector<std::string> order;
  size_t added = 0;
  for (const HostEvent& e : events) {
    if (e.name == "onUserAdded") added = e.index;
    if (e.name != "onChatText") continue;
    order.push_back(e.Text());
    EXPECT_EQ(e.Int(0), 1);
    EXPECT_EQ(e.As<NatterUserRecord>().id, 77);
    EXPECT_GT(e.index, added) << "the sender is announced before his texts";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(host.Count("onUserAdded"), 1u);
}

TEST_F(MessagesTest, KnownSenderIsMarkedOnlineBeforeHisTextIsShown) {
  ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 5, 0, 0, 1), {"hi"}));
  ASSERT_TRUE(host.WaitForCount("onChatText", 1, kWait));
  std::vector<HostEvent> events = host.Events();
  ASSERT_GE(events.size(), 2u);
  // The state change and the text must be the last two events, in that order.
  const HostEvent& state = events[events.size() - 2];
  const HostEvent& text = events.back();
  EXPECT_EQ(state.name, "onUserState");
  // 0x83 is the friend list's kind 0x03 with the 0x80 bit set, the bit the setUserKind test below
  // calls the online bit.
  EXPECT_EQ(state.As<NatterUserRecord>().kind, 0x83);
  EXPECT_EQ(text.name, "onChatText");
  EXPECT_EQ(text.pointer, state.pointer) << "both point at the user's record in the roster";
  EXPECT_EQ(text.Text(), "hi");
}

TEST_F(MessagesTest, ErrorNoticeIsShownInGbk) {
  // 0xFFFB cast to int16_t is -5, so the notice must end with ": -5"; the frame's text field plays
  // no part in it.
  ASSERT_TRUE(server.SendFrame(Header(S2C_ERROR, 0, 0, 0, static_cast<int16_t>(0xFFFB)), {"ignored"}));
  auto notice = host.WaitForEvent("onNotice", kWait);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Int(), 1);
  // "...错误代码: -5" in GBK: the code is the last thing in the text.
  std::string text = notice->Text();
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 4), ": -5");
  EXPECT_NE(text.find("\r\n\r\n"), std::string::npos);
}

TEST_F(MessagesTest, RequestFramesByteForByte) {
  ChatClientInterface& r = host.record();
  // Given a nonzero id, a request carries no name field: id 42 drops "ignored" and "bob". Values
  // are cut to 16 bits, so 0x12345 goes out as 0x2345, and player id 0x00012345 is split into
  // 0x2345 and 0x0001. sendIdText6019 is mapped so that a positive result counts as success.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    MsgHeader header;
    std::vector<std::string> fields;
    bool slashAfterLast;
  } cases[] = {
      {"sendPlayer6005 by id", [&] { return r.sendPlayer6005(42, "ignored"); }, Header(C2S_PLAYER_6005, 42), {}, false},
      {"sendPlayer6005 by name", [&] { return r.sendPlayer6005(0, "bob"); }, Header(C2S_PLAYER_6005, 0), {"bob"}, true},
      {"sendChatText by name", [&] { return r.sendChatText(0, 9, "hello", "bob"); },
       Header(C2S_CHAT_TEXT, 0, 0, 0, 9), {"bob", "hello"}, false},
      {"sendChatText by id", [&] { return r.sendChatText(42, 9, "hello", "bob"); },
       Header(C2S_CHAT_TEXT, 42, 0, 0, 9), {"hello"}, false},
      {"sendPlayerValue6008 with a name and an id", [&] { return r.sendPlayerValue6008(42, 7, "bob"); },
       Header(C2S_PLAYER_VALUE_6008, 42, 0, 0, 7), {}, false},
      {"sendPlayerValue6015 keeps the low half of the value", [&] { return r.sendPlayerValue6015(42, 0x12345, nullptr); },
       Header(C2S_PLAYER_VALUE_6015, 42, 0, 0, 0x2345), {}, false},
      {"sendGroupPlayer splits the player id", [&] { return r.sendGroupPlayer(0, 0x00012345, 3, nullptr); },
       Header(C2S_GROUP_PLAYER, 0, 0x2345, 0x0001, 3), {}, false},
      {"setUserKind", [&] { return r.setUserKind(5, 9); }, Header(C2S_SET_USER_KIND, 5, 0, 0, 9), {}, false},
      {"sendId6006", [&] { return r.sendId6006(-3); }, Header(C2S_ID_6006, -3), {}, false},
      {"sendIdText6019", [&] { return r.sendIdText6019(8, nullptr) > 0 ? 0 : 1; }, Header(C2S_ID_TEXT_6019, 8), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // from is taken before each call so NextFrame finds only the frame that call wrote. The
    // expected bytes are built with the frame's own sequence digit, which the test does not
    // predict.
    size_t from = server.FrameCount();
    EXPECT_EQ(c.call(), 0);
    auto frame = NextFrame(from);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->raw, ClientFrame(frame->digit, c.header, c.fields, c.slashAfterLast));
  }
}

TEST_F(MessagesTest, RefusedRequestsSendNothingAndUseNoSequenceDigit) {
  ChatClientInterface& r = host.record();
  size_t from = server.FrameCount();
  EXPECT_EQ(r.sendId6006(1), 0);
  auto before = NextFrame(from);
  ASSERT_TRUE(before);
  // Each refused call returns 1: a name-only request with an empty or null name, an empty text, a
  // text with neither id nor name, and a group request with player 0 and an empty name.
  EXPECT_EQ(r.sendPlayer6005(0, ""), 1);
  EXPECT_EQ(r.sendPlayer6005(0, nullptr), 1);
  EXPECT_EQ(r.sendChatText(42, 0, "", nullptr), 1);
  EXPECT_EQ(r.sendChatText(0, 0, "text", nullptr), 1);
  EXPECT_EQ(r.sendGroupPlayer(5, 0, 1, ""), 1);
  EXPECT_EQ(r.sendId6006(2), 0);
  // The frame right after before must be the id-2 request, which shows that no refused call wrote
  // anything in between.
  auto after = NextFrame(before->index + 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.subjectId, 2);
  // The digit runs 1 to 9 and wraps, so 4 is followed by 5 and 9 by 1; a refused call that used a
  // digit would break this.
  EXPECT_EQ(after->digit, before->digit % 9 + 1);
}

TEST_F(MessagesTest, SetUserKindKeepsTheOnlineBitAndReportsOnTheCallingThread) {
  ASSERT_TRUE(server.SendFrame(Header(S2C_USER_STATUS, 5, 1, 0, 0)));  // online
  ASSERT_TRUE(host.WaitForCount("onUserState", 1, kWait));
  // No wait is needed: setUserKind reports its change before it returns, on this thread, while the
  // status change came from the worker.
  EXPECT_EQ(host.record().setUserKind(5, 9), 0);
  std::vector<HostEvent> states = host.EventsNamed("onUserState");
  ASSERT_EQ(states.size(), 2u);
  // The requested kind 9 with the online bit kept gives 0x89.
  EXPECT_EQ(states[1].As<NatterUserRecord>().kind, 0x89);
  EXPECT_EQ(states[1].thread, std::this_thread::get_id());
  EXPECT_NE(states[0].thread, std::this_thread::get_id());

  NatterUserRecord copied[2];
  // Kind 9 matches the stored 0x89, so the online bit is ignored when users are selected.
  EXPECT_EQ(host.record().copyUsersOfKind(9, copied, 2), 1);
  EXPECT_EQ(copied[0].kind, 0x89);
  // Unknown users: the frame goes out, nothing is reported.
  EXPECT_EQ(host.record().setUserKind(404, 1), 0);
  EXPECT_EQ(host.Count("onUserState"), 2u);
}

TEST_F(MessagesTest, GroupMembersArriveAndCanBeQueried) {
  ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_MEMBERS, 10),
                               {MemberEntryBytes(5, 0x85, "alice"), MemberEntryBytes(7, 0x00, "carol")}));
  ASSERT_TRUE(host.WaitForCount("onGroupMemberAdded", 2, kWait));
  NatterMemberEntry members[3];
  // Filling with 0xEE shows exactly which bytes the copy writes.
  memset(members, 0xEE, sizeof members);
  EXPECT_EQ(host.record().copyGroupMembers(10, members, 3), 2);
  EXPECT_EQ(members[0].id, 5);
  // Only the 0x80 bit of the entry's kind is kept: 0x85 comes back as 0x80, and carol's 0x00 stays
  // 0x00.
  EXPECT_EQ(members[0].kind, 0x80);
  EXPECT_STREQ(members[0].name, "alice");
  EXPECT_EQ(static_cast<uint8_t>(members[0].name[23]), 0xEE) << "the last name byte is the host's";
  EXPECT_EQ(members[1].id, 7);
  EXPECT_EQ(members[1].kind, 0x00);
  EXPECT_EQ(members[2].id, static_cast<int32_t>(0xEEEEEEEE)) << "nothing written past the members";

  NatterUserRecord users[4];
  // Kind 12 finds only carol (id 7), the user the member list added; alice keeps her friend-list
  // kind.
  EXPECT_EQ(host.record().copyUsersOfKind(12, users, 4), 1) << "carol was created unclassified";
  EXPECT_EQ(users[0].id, 7);
}

}  // namespace
}  // namespace testing
}  // namespace natter
