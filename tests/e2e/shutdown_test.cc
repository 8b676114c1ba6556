// Stopping against a server that stays silent, and what a stopped run leaves
// behind. shutdownchatclient returns within about a second whatever the worker
// waits for (a connect, a login answer, a back-off, the next read), on the
// real clock and with either thread creator; and no byte received by a run
// that was stopped reaches the next run.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/black_hole.h"
#include "support/fake_server.h"
#include "support/host.h"
#include "wire/frame.h"

namespace natter {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ShutdownTest : public EndToEndTest {
 protected:
  // Waits (in real time, bounded) until the virtual clock has reached tick.
  bool WaitForVirtual(uint32_t tick) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (static_cast<int32_t>(host.Now() - tick) < 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // shutdownchatclient on a thread of its own, with the virtual clock read on
  // that thread right before the call: the time the thread takes to start,
  // during which the worker's waits go on, is not counted.
  ShutdownTiming TimedShutdown(std::chrono::milliseconds limit) {
    NatterShutdownFn stop = host.shutdown();
    std::atomic<uint32_t> before{0};
    const auto start = std::chrono::steady_clock::now();
    std::future<void> done = std::async(std::launch::async, [&] {
      before = host.Now();
      stop();
    });
    ShutdownTiming t;
    t.returned = done.wait_for(limit) == std::future_status::ready;
    done.get();
    t.real = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    t.virtualMs = host.Now() - before.load();
    return t;
  }

  // Records a figure for the test report and prints it for the log.
  void Figure(const char* name, long long value) {
    RecordProperty(name, std::to_string(value));
    std::printf("figure %s = %lld\n", name, value);
  }

  std::vector<std::string> ChatTextsFrom(size_t index) const {
    std::vector<std::string> out;
    for (const HostEvent& e : host.EventsNamed("onChatText")) {
      if (e.index >= index) out.push_back(e.Text());
    }
    return out;
  }
};

// Every wait of the worker, with the server silent where the worker waits for
// it. The clock is the real one (divisor 1): a wait that ran to its end would
// take its full 5 or 30 seconds. A worker notices the stop within one 100 ms
// step of whatever it waits in; the bounds leave room for a loaded machine
// while staying far below the waits they replace.
TEST_F(ShutdownTest, ReturnsPromptlyFromEveryWaitOnTheRealClock) {
  enum class Wait { kConnect, kFirstLoginAnswer, kReloginAnswer, kBackOff, kNextRead };
  struct Case {
    const char* name;
    Wait wait;
    bool connected;  // the plug-in holds a connection to the fake server
  };
  const Case cases[] = {
      {"a connect that never completes", Wait::kConnect, false},
      {"the first login's answer (30 s)", Wait::kFirstLoginAnswer, true},
      {"a re-login's answer (5 s)", Wait::kReloginAnswer, true},
      {"the back-off after a refused login (20-39 s)", Wait::kBackOff, true},
      {"the main loop's next read", Wait::kNextRead, true},
  };
  BlackHole hole;
  long long maxRealMs = 0;
  uint32_t maxVirtualMs = 0;
  for (bool hostThreads : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hostThreads ? ", host threads" : ", system threads"));
      Reload();
      host.SetDivisor(1);
      if (hostThreads) host.UseHostThreads();
      switch (c.wait) {
        case Wait::kConnect: {
          host.record().serverPort = hole.port();
          const uint32_t started = host.Now();
          ASSERT_EQ(host.Start(), 0);
          // Two 100 ms steps of the connect wait have passed.
          ASSERT_TRUE(WaitForVirtual(started + 200));
          break;
        }
        case Wait::kFirstLoginAnswer: {
          server.QueueLoginReply(LoginReply::Silent());
          const size_t from = server.FrameCount();
          ASSERT_EQ(host.Start(), 0);
          ASSERT_TRUE(server.WaitForFrame(C2S_LOGIN, kWait, from));
          break;
        }
        case Wait::kReloginAnswer: {
          ASSERT_TRUE(StartAndLogIn());
          EXPECT_TRUE(host.Shutdown(seconds(3)).returned);
          server.QueueLoginReply(LoginReply::Silent());
          const size_t from = server.FrameCount();
          ASSERT_EQ(host.Start(), 0);
          ASSERT_TRUE(server.WaitForFrame(C2S_RELOGIN, kWait, from));
          break;
        }
        case Wait::kBackOff: {
          server.QueueLoginReply(LoginReply::Refuse());
          const size_t from = server.FrameCount();
          ASSERT_EQ(host.Start(), 0);
          auto login = server.WaitForFrame(C2S_LOGIN, kWait, from);
          ASSERT_TRUE(login);
          ASSERT_TRUE(WaitForVirtual(login->tick + 300));
          break;
        }
        case Wait::kNextRead:
          ASSERT_TRUE(StartAndLogIn());
          ASSERT_TRUE(WaitForVirtual(host.Now() + 200));
          break;
      }
      const int connections = server.ConnectionCount();
      const size_t frames = server.FrameCount();

      ShutdownTiming t = TimedShutdown(seconds(3));
      EXPECT_TRUE(t.returned) << "still waiting after 3 s";
      EXPECT_LT(t.real.count(), 3000);
      // Virtual time moves only when a wait step runs out (here at real
      // speed): the 100 ms step under way when the flag dropped, plus as
      // much as the shutdown's thread is held up between reading the clock
      // and clearing the flag. A whole wait (5 s, 30 s) or a 1 s back-off
      // step, which always ends with its full second, would be above.
      EXPECT_LT(t.virtualMs, 1000u);
      maxRealMs = std::max<long long>(maxRealMs, t.real.count());
      maxVirtualMs = std::max(maxVirtualMs, t.virtualMs);
      EXPECT_EQ(host.LiveWorkers(), 0);
      // The exchange under way was given up: nothing more was sent, and the
      // connection was closed by the plug-in rather than waited out.
      EXPECT_EQ(server.FrameCount(), frames);
      EXPECT_EQ(server.ConnectionCount(), connections);
      if (c.connected) {
        ASSERT_TRUE(server.WaitForConnectionClosed(connections, kWait));
        EXPECT_TRUE(server.Connection(connections).closedByPeer);
      }
    }
  }
  Figure("silent_server_max_shutdown_ms", maxRealMs);
  Figure("silent_server_max_shutdown_virtual_ms", maxVirtualMs);
}

// A login answer that arrives while the plug-in is being stopped, with more
// frames behind it in the same write. Nothing of it may reach the next run:
// neither a text nor a group list, which the next run would take as the answer
// to its own request and so lose the real one.
TEST_F(ShutdownTest, FramesBehindAnAbandonedLoginAnswerNeverReachTheNextRun) {
  struct Case {
    const char* name;
    bool relogin;        // the abandoned login is a re-login (else a first login)
    std::string behind;  // what follows the answer in the same write
  };
  const std::string oldText = Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {"from the stopped run"});
  const std::string oldGroups =
      Frame(Header(S2C_GROUP_LIST, 0, 0, 0, 1), {GroupHeadBytes(10), "group of the stopped run", "t"});
  const Case cases[] = {
      {"first login, a text behind", false, oldText},
      {"first login, a group list behind", false, oldGroups},
      {"first login, both behind", false, oldText + oldGroups},
      {"re-login, a text behind", true, oldText},
      {"re-login, a group list behind", true, oldGroups},
      {"re-login, both behind", true, oldText + oldGroups},
  };
  for (bool hostThreads : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hostThreads ? ", host threads" : ", system threads"));
      Reload();
      if (hostThreads) host.UseHostThreads();
      if (c.relogin) {
        ASSERT_TRUE(StartAndLogIn());
        EXPECT_TRUE(host.Shutdown(seconds(3)).returned);
      }
      server.QueueLoginReply(LoginReply::Silent());
      size_t from = server.FrameCount();
      ASSERT_EQ(host.Start(), 0);
      ASSERT_TRUE(server.WaitForFrame(c.relogin ? C2S_RELOGIN : C2S_LOGIN, kWait, from));

      // The stop begins; the answer and what follows it arrive meanwhile (or
      // find the connection already closed, which is as good).
      std::future<ShutdownTiming> stopping =
          std::async(std::launch::async, [this] { return host.Shutdown(seconds(5)); });
      const MsgHeader answer = c.relogin ? Header(S2C_RELOGIN_RESULT) : Header(S2C_LOGIN_RESULT, kUserId);
      server.Send(Frame(answer) + c.behind);
      EXPECT_TRUE(stopping.get().returned);
      ASSERT_EQ(host.LiveWorkers(), 0);

      // The next run (a new player would do the same) logs in and asks for the
      // group list; the server's answer is group 20.
      const size_t eventsFrom = host.Events().size();
      from = server.FrameCount();
      ASSERT_EQ(host.Start(), 0);
      auto request = server.WaitForFrame(C2S_GET_GROUP_LIST, kWait, from);
      ASSERT_TRUE(request) << "the next run did not ask for the group list";
      ASSERT_TRUE(server.SendFrame(Header(S2C_GROUP_LIST, 0, 0, 0, 1), {GroupHeadBytes(20), "group 20", "t"}));
      auto listed = host.WaitForEvent("onGroupList", kWait, eventsFrom);
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->Int(), 1);
      NatterGroupRecord groups[4];
      ASSERT_EQ(host.record().copyGroups(groups, 4), 1);
      EXPECT_EQ(groups[0].id, 20) << "the group list of the stopped run was taken";
      // Frames kept from the stopped run would have been dispatched right
      // after the login, before the group list answer was read.
      EXPECT_EQ(ChatTextsFrom(eventsFrom), std::vector<std::string>{});
      EXPECT_TRUE(host.Shutdown(seconds(3)).returned);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace natter
