// Starting and stopping the plug-in: thread creators that fail, a second start
// while running, a start after a stop, shutdown at every point of a worker's
// restart, a connect that never completes, and the tick count's wrap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/black_hole.h"
#include "support/fake_server.h"
#include "support/host.h"

namespace natter {
namespace testing {
namespace {

using std::chrono::milliseconds;

class LifecycleTest : public EndToEndTest {
 protected:
  bool WaitForVirtual(uint32_t tick) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (static_cast<int32_t>(host.Now() - tick) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
};

TEST_F(LifecycleTest, CreateThreadReturningZeroStartsNoWorkerUntilTheNextStart) {
  host.UseHostThreads(/*failing=*/true);
  EXPECT_EQ(host.Start(), 0);
  EXPECT_EQ(host.createThreadCalls(), 1);
  EXPECT_EQ(host.LiveWorkers(), 0);
  EXPECT_NE(host.record().sendChatText, nullptr) << "slots are written whatever the outcome";
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.ConnectionCount(), 0);

  host.SetCreateThreadFails(false);
  EXPECT_EQ(host.Start(), 0);
  EXPECT_EQ(host.createThreadCalls(), 2);
  ASSERT_TRUE(server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait));
  // The worker runs on the thread the host's creator started.
  EXPECT_EQ(host.createThreadCalls(), 2);
}

TEST_F(LifecycleTest, SecondStartRefreshesTheAddressWithoutASecondWorker) {
  FakeServer second;
  server.SetDefaultLoginReply(LoginReply::Refuse());
  host.UseHostThreads();
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(server.WaitForFrame(C2S_LOGIN, kWait));

  host.record().serverPort = second.port();
  host.record().reserved = 0xBEEF;  // bytes 14 and 15 play no part in the port
  EXPECT_EQ(host.Start(), 0);
  EXPECT_EQ(host.createThreadCalls(), 1);
  EXPECT_EQ(host.LiveWorkers(), 1);

  // After its back-off the running worker tries the new address.
  auto login = second.WaitForFrame(C2S_LOGIN, kWait);
  ASSERT_TRUE(login);
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(host.createThreadCalls(), 1);
}

TEST_F(LifecycleTest, StartAfterShutdownRelogsInAndLoadsTheListsAgain) {
  ASSERT_TRUE(StartAndLogIn());
  ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x01, "alice")}));
  ASSERT_TRUE(host.WaitForCount("onFriendList", 1, kWait));
  EXPECT_TRUE(host.Shutdown(milliseconds(2000)).returned);
  EXPECT_EQ(host.LiveWorkers(), 0);
  EXPECT_EQ(host.record().copyUsersOfKind(1, nullptr, 0), 0) << "the roster is freed";
  // The slots stay callable; with no connection nothing is sent.
  EXPECT_EQ(host.record().sendChatText(5, 0, "lost", nullptr), 0);

  // A new player in the same loaded library.
  constexpr int32_t kOther = 999;
  host.record().userId = kOther;
  size_t from = server.FrameCount();
  ASSERT_EQ(host.Start(), 0);
  auto relogin = server.WaitForFrame(C2S_RELOGIN, kWait, from);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->header.subjectId, kOther);
  EXPECT_EQ(relogin->digit, 1);
  auto groups = server.WaitForFrame(C2S_GET_GROUP_LIST, kWait, from);
  auto friends = server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait, from);
  ASSERT_TRUE(groups);
  ASSERT_TRUE(friends);
  EXPECT_EQ(groups->digit, 2);
  EXPECT_EQ(friends->header.subjectId, kOther);
  EXPECT_EQ(server.CountOfType(C2S_CHAT_TEXT), 0u);

  ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x01, "alice")}));
  ASSERT_TRUE(host.WaitForCount("onFriendList", 2, kWait));
  EXPECT_EQ(host.record().copyUsersOfKind(1, nullptr, 0), 1);

  // The new player leaving a group is recognised as the player himself.
  ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_MEMBER_CHANGE, 30, kOther & 0xFFFF, 0, 1)));
  auto closed = host.WaitForEvent("onGroupClosed", kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Int(), 30);
  EXPECT_EQ(host.Count("onGroupMemberRemoved"), 0u);
}

TEST_F(LifecycleTest, ReconnectWithinOneRunKeepsTheRosterAndRequestsNoLists) {
  ASSERT_TRUE(StartAndLogIn());
  ASSERT_TRUE(server.SendFrame(Header(S2C_FRIEND_LIST, 0, 0, 0, 1), {UserRecordBytes(5, 0x01, "alice")}));
  ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_LIST, 0, 0, 0, 0)));
  ASSERT_TRUE(host.WaitForCount("onGroupList", 1, kWait));
  server.CloseConnection();
  auto relogin = server.WaitForFrame(C2S_RELOGIN, kWait);
  ASSERT_TRUE(relogin);
  ASSERT_TRUE(WaitForVirtual(relogin->tick + 15000));
  for (const ReceivedFrame& f : server.FramesOn(2)) {
    EXPECT_NE(f.type(), C2S_GET_GROUP_LIST);
    EXPECT_NE(f.type(), C2S_GET_FRIEND_LIST);
  }
  EXPECT_EQ(host.record().copyUsersOfKind(1, nullptr, 0), 1);
}

// The restart path: connection lost, back-off (20-39 s virtual, 0.2-0.39 s
// real), replacement started, re-login. A shutdown anywhere on it returns
// promptly and leaves no worker behind, with either thread creator.
TEST_F(LifecycleTest, ShutdownAnywhereOnTheRestartPath) {
  const int delaysMs[] = {0, 1, 5, 20, 60, 120, 180, 220, 260, 300, 340, 380, 420, 500};
  for (bool hostThreads : {false, true}) {
    for (int delay : delaysMs) {
      SCOPED_TRACE(std::string(hostThreads ? "host" : "system") + " threads, shutdown after " +
                   std::to_string(delay) + " ms");
      Reload();
      if (hostThreads) host.UseHostThreads();
      ASSERT_TRUE(StartAndLogIn());
      server.CloseConnection();
      std::this_thread::sleep_for(milliseconds(delay));
      ShutdownTiming t = host.Shutdown(milliseconds(2000));
      EXPECT_TRUE(t.returned);
      // Every wait on this path notices the cleared flag at the end of its
      // step: at most the 1 s back-off step under way when the flag was
      // cleared (100 ms in every other wait). Host::Shutdown holds the clock
      // from the call until the flag is cleared; the rest is room for one
      // step that had already passed that hold.
      EXPECT_LE(t.virtualMs, 2500u) << "shutdown waited beyond the step under way";
      EXPECT_EQ(host.LiveWorkers(), 0);
    }
  }
}

TEST_F(LifecycleTest, ShutdownDuringAConnectThatNeverCompletes) {
  BlackHole hole;
  host.record().serverPort = hole.port();
  host.SetDivisor(1);  // real time: the connect must be cut short, not waited out
  ASSERT_EQ(host.Start(), 0);
  std::this_thread::sleep_for(milliseconds(300));
  ShutdownTiming t = host.Shutdown(milliseconds(2000));
  EXPECT_TRUE(t.returned);
  EXPECT_LT(t.real.count(), 1000);
  EXPECT_EQ(host.LiveWorkers(), 0);
}

TEST_F(LifecycleTest, ConnectThatNeverCompletesIsGivenUpAndRetried) {
  BlackHole hole;
  host.record().serverPort = hole.port();
  uint32_t started = host.Now();
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(WaitForVirtual(started + 2000));  // the worker is inside the connect
  // 30 s for the connect, then a 20-39 s back-off, then the next attempt:
  // here, at the fake server, whose address the host gives meanwhile.
  host.record().serverPort = server.port();
  ASSERT_EQ(host.Start(), 0);
  auto login = server.WaitForFrame(C2S_LOGIN, kWait);
  ASSERT_TRUE(login);
  EXPECT_GE(login->tick - started, 30000u + 20000u);
  EXPECT_LE(login->tick - started, 31000u + 39000u + 1000u);
}

TEST_F(LifecycleTest, TimersArmedJustBeforeTheTickCountWrapsDoNotFireEarly) {
  host.SetNow(0xFFFFFFFFu - 3000);
  ASSERT_TRUE(StartAndLogIn());
  // Frames are stamped when the server has read them, never before they were
  // sent: the login frame went out before the timers were armed, the group
  // list request after.
  uint32_t login = server.FramesOfType(C2S_LOGIN).front().tick;
  uint32_t start = server.FramesOfType(C2S_GET_GROUP_LIST).front().tick;
  ASSERT_TRUE(WaitForVirtual(start + 8000));
  EXPECT_EQ(server.CountOfType(C2S_KEEPALIVE), 0u);
  EXPECT_EQ(server.CountOfType(C2S_PERIODIC), 0u);
  EXPECT_EQ(server.CountOfType(C2S_GET_FRIEND_LIST), 1u);
  EXPECT_FALSE(server.Connection(1).closed);
  auto retry = server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait, server.FramesOfType(C2S_GET_FRIEND_LIST)[0].index + 1);
  ASSERT_TRUE(retry);
  EXPECT_GT(static_cast<uint32_t>(retry->tick - login), 10000u);
  EXPECT_LE(static_cast<uint32_t>(retry->tick - start), 10500u);
}

}  // namespace
}  // namespace testing
}  // namespace natter
