// The worker's main loop seen from outside: keep-alive, silence, list retries,
// member-list pacing, the periodic message, reconnection orders and prompt
// answers, all on the virtual clock.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/fake_server.h"
#include "support/host.h"
#include "wire/frame.h"

namespace natter {
namespace testing {
namespace {

class WorkerTest : public EndToEndTest {
 protected:
  // Frames are stamped when the server has read them, which may be a little
  // after they were sent, never before. The timers are armed after the login
  // frame went out and before the list requests did, so elapsed times are
  // bounded below from the login frame and above from the group-list request.
  uint32_t LoginSent() {
    auto logins = server.FramesOfType(C2S_LOGIN);
    return logins.empty() ? 0 : logins.front().tick;
  }
  uint32_t MainLoopStart() {
    auto requests = server.FramesOfType(C2S_GET_GROUP_LIST);
    return requests.empty() ? 0 : requests.front().tick;
  }

  // Waits in real time until the virtual clock reaches tick.
  bool WaitForVirtual(uint32_t tick) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (static_cast<int32_t>(host.Now() - tick) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A server text; its arrival is observable as an onChatText event, which
  // tells that the worker has read everything sent before it.
  void SendServerText(const std::string& text) {
    ASSERT_TRUE(server.SendFrame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {text}));
  }

  std::vector<std::string> ChatTexts() {
    std::vector<std::string> texts;
    for (const HostEvent& e : host.EventsNamed("onChatText")) texts.push_back(e.Text());
    return texts;
  }
};

// A timer runs late by a pass or two of 100 ms, and the server may stamp a
// frame a few passes after it was sent (more so under emulation).
constexpr uint32_t kSlack = 500;

TEST_F(WorkerTest, KeepAliveAfterQuietThenRestartAfterSilence) {
  ASSERT_TRUE(StartAndLogIn());
  uint32_t login = LoginSent();
  uint32_t start = MainLoopStart();

  auto keepAlive = server.WaitForFrame(C2S_KEEPALIVE, kWait);
  ASSERT_TRUE(keepAlive);
  EXPECT_GT(keepAlive->tick - login, 120000u);
  EXPECT_LE(keepAlive->tick - start, 120000u + kSlack);
  // All zero but the type, whatever the player's id.
  EXPECT_EQ(keepAlive->header.subjectId, 0);
  EXPECT_EQ(keepAlive->header.arg1, 0);
  EXPECT_EQ(keepAlive->header.arg2, 0);
  EXPECT_EQ(keepAlive->header.arg3, 0);
  EXPECT_EQ(keepAlive->raw.size(), 19u);

  // Unanswered: the worker gives up on the connection after 150 s of silence
  // and logs in again on a new one after its back-off.
  ASSERT_TRUE(server.WaitForConnectionClosed(1, kWait));
  ConnectionInfo first = server.Connection(1);
  EXPECT_TRUE(first.closedByPeer);
  EXPECT_GT(first.closeTick - login, 150000u);
  EXPECT_LE(first.closeTick - start, 150000u + kSlack);
  auto relogin = server.WaitForFrame(C2S_RELOGIN, kWait);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->connection, 2);
  EXPECT_GE(relogin->tick - first.closeTick, 20000u);
  EXPECT_LE(relogin->tick - first.closeTick, 39000u + 1000u);
}

TEST_F(WorkerTest, AnyDataRearmsKeepAliveAndSilence) {
  ASSERT_TRUE(StartAndLogIn());
  uint32_t start = MainLoopStart();
  ASSERT_TRUE(WaitForVirtual(start + 100000));
  uint32_t before = host.Now();
  ASSERT_TRUE(server.Send("zz#<<"));  // no complete frame in it
  uint32_t after = host.Now();

  auto keepAlive = server.WaitForFrame(C2S_KEEPALIVE, kWait);
  ASSERT_TRUE(keepAlive);
  EXPECT_GT(keepAlive->tick - before, 120000u);
  EXPECT_LE(keepAlive->tick - after, 120000u + kSlack);
  EXPECT_EQ(server.Connection(1).closed, false);
}

TEST_F(WorkerTest, ListRetriesAlternateWithGrowingGaps) {
  ASSERT_TRUE(StartAndLogIn());
  uint32_t login = LoginSent();
  uint32_t start = MainLoopStart();
  struct Expected {
    int16_t type;
    uint32_t after;
  } expected[] = {
      {C2S_GET_FRIEND_LIST, 10000}, {C2S_GET_GROUP_LIST, 20000},  {C2S_GET_FRIEND_LIST, 40000},
      {C2S_GET_GROUP_LIST, 60000},  {C2S_GET_FRIEND_LIST, 90000}, {C2S_GET_GROUP_LIST, 120000},
  };
  auto isList = [](const ReceivedFrame& f) {
    return f.type() == C2S_GET_FRIEND_LIST || f.type() == C2S_GET_GROUP_LIST;
  };
  size_t from = server.FramesOfType(C2S_GET_FRIEND_LIST).front().index + 1;
  for (const Expected& e : expected) {
    auto request = server.WaitForFrame(isList, kWait, from);
    ASSERT_TRUE(request) << "no retry expected at +" << e.after;
    EXPECT_EQ(request->type(), e.type) << "+" << e.after;
    EXPECT_GT(request->tick - login, e.after);
    EXPECT_LE(request->tick - start, e.after + kSlack);
    EXPECT_EQ(request->header.subjectId, kUserId);
    from = request->index + 1;
  }
}

TEST_F(WorkerTest, FriendListAnswerStopsOnlyFriendListRetries) {
  ASSERT_TRUE(StartAndLogIn());
  uint32_t start = MainLoopStart();
  ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x83, "alice")}));
  auto confirm = server.WaitForFrame(C2S_FRIEND_LIST_RECEIVED, kWait);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->header.subjectId, kUserId);
  ASSERT_TRUE(host.WaitForCount("onFriendList", 1, kWait));
  EXPECT_EQ(host.EventsNamed("onFriendList")[0].Int(), 1);

  ASSERT_TRUE(WaitForVirtual(start + 100000));
  EXPECT_EQ(server.CountOfType(C2S_GET_FRIEND_LIST), 1u);
  EXPECT_GE(server.CountOfType(C2S_GET_GROUP_LIST), 3u);
}

TEST_F(WorkerTest, MemberListsAreFetchedOneGroupAtATime) {
  ASSERT_TRUE(StartAndLogIn());
  std::vector<std::string> fields;
  for (int32_t id : {30, 10, 20}) {
    fields.push_back(GroupHeadBytes(id));
    fields.push_back("group " + std::to_string(id));
    fields.push_back("text");
  }
  // The 3 s wait runs from the answer's arrival: no earlier than the moment
  // the test read the clock before sending it, no later than its report to
  // the host (the worker's waits go on while the test thread is between the
  // two, and a busy machine can stop that thread for many of them).
  uint32_t sentAt = host.Now();
  ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_LIST, 0, 0, 0, 3), fields));
  auto listed = host.WaitForEvent("onGroupList", kWait);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Int(), 3);
  uint32_t reportedAt = listed->tick;

  size_t from = 0;
  for (int32_t expected : {10, 20, 30}) {
    auto request = server.WaitForFrame(C2S_GET_GROUP_MEMBERS, kWait, from);
    ASSERT_TRUE(request) << "no member request for group " << expected;
    EXPECT_EQ(request->header.subjectId, expected);
    EXPECT_GT(request->tick - sentAt, 3000u);
    EXPECT_LE(request->tick - reportedAt, 3000u + kSlack + 200u);
    from = request->index + 1;
    // Nothing more is asked for until this group's members have arrived.
    ASSERT_TRUE(WaitForVirtual(request->tick + 10000));
    EXPECT_EQ(server.CountOfType(C2S_GET_GROUP_MEMBERS), static_cast<size_t>(expected / 10));
    sentAt = host.Now();
    ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_MEMBERS, expected), {MemberEntryBytes(100 + expected, 0, "m")}));
    ASSERT_TRUE(host.WaitForCount("onGroupMemberAdded", static_cast<size_t>(expected / 10), kWait));
    reportedAt = host.EventsNamed("onGroupMemberAdded").back().tick;
  }
  // The answer for the last group arms the timer once more; it finds the
  // queue empty and asks for nothing.
  ASSERT_TRUE(WaitForVirtual(host.Now() + 10000));
  EXPECT_EQ(server.CountOfType(C2S_GET_GROUP_MEMBERS), 3u);
}

TEST_F(WorkerTest, PeriodicMessageEveryTenMinutesAcrossReconnections) {
  ASSERT_TRUE(StartAndLogIn());
  uint32_t loginSent = server.FramesOfType(C2S_LOGIN).front().tick;
  uint32_t start = MainLoopStart();
  size_t texts = 0;
  // Keeps the connection alive while virtual time jumps ahead: a jump of
  // 100 s fires neither keep-alive nor silence, and a server text after each
  // jump re-arms both once it has been read. The text goes out only after the
  // worker has begun a pass past the jump, since a pass arms the timers with
  // the tick it read at its top.
  auto stepTo = [&](uint32_t tick) {
    while (static_cast<int32_t>(tick - host.Now()) > 100000) {
      host.Advance(100000);
      ASSERT_TRUE(WaitForVirtual(host.Now() + 300));
      SendServerText("step");
      ASSERT_TRUE(host.WaitForCount("onChatText", ++texts, kWait));
    }
  };
  stepTo(start + 590000);
  auto periodic = server.WaitForFrame(C2S_PERIODIC, kWait);
  ASSERT_TRUE(periodic);
  EXPECT_GT(periodic->tick - loginSent, 600000u);
  EXPECT_LE(periodic->tick - start, 600000u + kSlack);
  EXPECT_EQ(periodic->header.subjectId, kUserId);

  // A reconnection does not restart the ten minutes.
  server.CloseConnection();
  auto relogin = server.WaitForFrame(C2S_RELOGIN, kWait);
  ASSERT_TRUE(relogin);
  SendServerText("back");
  ASSERT_TRUE(host.WaitForCount("onChatText", ++texts, kWait));
  stepTo(periodic->tick + 590000);
  auto second = server.WaitForFrame(C2S_PERIODIC, kWait, periodic->index + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connection, 2);
  EXPECT_GT(second->tick - periodic->tick, 600000u);
  EXPECT_LE(second->tick - periodic->tick, 600000u + kSlack);
}

TEST_F(WorkerTest, ReconnectOrderEndsWhatTheOldConnectionBrought) {
  ASSERT_TRUE(StartAndLogIn());
  ASSERT_TRUE(server.Send(Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"one"}) + Frame(Header(S2C_RECONNECT)) +
                          Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"two"})));
  ASSERT_TRUE(host.WaitForCount("onChatText", 1, kWait));
  ASSERT_TRUE(server.WaitForConnectionClosed(1, kWait));
  EXPECT_TRUE(server.Connection(1).closedByPeer);
  EXPECT_EQ(ChatTexts(), std::vector<std::string>{"one"});

  // The replacement logs in again on a new connection, which starts with an
  // empty stream: the text that followed the order went with the old
  // connection, and the order itself is not seen again.
  auto relogin = server.WaitForFrame(C2S_RELOGIN, kWait);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->connection, 2);
  EXPECT_EQ(relogin->digit, 1);
  SendServerText("three");
  ASSERT_TRUE(host.WaitForCount("onChatText", 2, kWait));
  EXPECT_EQ(ChatTexts(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(WorkerTest, PromptAnswersCarryTheirOwnHeaders) {
  ASSERT_TRUE(StartAndLogIn());
  // arg1 with its top bit set must not spill into arg2.
  ASSERT_TRUE(server.Send(Frame(Header(S2C_PROMPT, 77, static_cast<int16_t>(0x8005), 1, 3), {"abc"}) +
                          Frame(Header(S2C_PROMPT, 78, 5, 0, 1), {"def"})));
  ASSERT_TRUE(host.WaitForCount("askPlayer", 2, kWait));
  std::vector<HostEvent> prompts = host.EventsNamed("askPlayer");
  EXPECT_NE(prompts[0].context, prompts[1].context);

  struct Case {
    size_t prompt;
    int32_t accepted;
    int32_t subjectId;
    uint16_t arg1;
    uint16_t arg2;
    uint16_t arg3;
  } cases[] = {
      {1, 0, 78, 5, 0, 0x0100},       // answered first, no
      {0, 2, 77, 0x8005, 1, 0x0301},  // any non-zero answer counts as yes
  };
  size_t from = 0;
  for (const Case& c : cases) {
    std::thread answering([&] { host.Answer(prompts[c.prompt], c.accepted); });
    answering.join();
    auto answer = server.WaitForFrame(C2S_PROMPT_ANSWER, kWait, from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.subjectId, c.subjectId);
    EXPECT_EQ(static_cast<uint16_t>(answer->header.arg1), c.arg1);
    EXPECT_EQ(static_cast<uint16_t>(answer->header.arg2), c.arg2);
    EXPECT_EQ(static_cast<uint16_t>(answer->header.arg3), c.arg3);
    EXPECT_EQ(answer->raw.size(), 19u);
    from = answer->index + 1;
  }
}

}  // namespace
}  // namespace testing
}  // namespace natter
