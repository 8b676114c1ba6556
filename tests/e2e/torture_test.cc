// Lifecycle torture: startupchatclient and shutdownchatclient at random
// moments of every phase (connect, login wait, back-off, dispatch, the
// handover to a replacement worker), with either thread creator, with and
// without unloading the library in between; and load/unload cycles with a
// full roster that must give back every byte. Each shutdown returns within
// its bound and leaves no worker running. Under the asan preset LeakSanitizer
// checks the whole run at exit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "requests/worker_requests.h"
#include "support/black_hole.h"
#include "support/fake_server.h"
#include "support/host.h"
#include "support/resources.h"

namespace natter {
namespace testing {
namespace {

using std::chrono::milliseconds;

std::string ServerText(const std::string& text) { return Frame(Header(S2C_CHAT_TEXT, 0, 0, 0, 0), {text}); }

// A roster's worth of server messages: friends, groups with members, texts
// from known users and from strangers (held back), prompts, status changes.
std::string Roster(int users, int groups) {
  std::vector<std::string> records;
  for (int id = 1; id <= users; ++id) records.push_back(UserRecordBytes(id, static_cast<uint8_t>(id % 6), "u" + std::to_string(id)));
  std::string bytes = Frame(Header(S2C_FRIEND_LIST, 0, 0, 0, static_cast<int16_t>(users)), records);
  std::vector<std::string> heads;
  for (int g = 1; g <= groups; ++g) {
    heads.push_back(GroupHeadBytes(g));
    heads.push_back("group " + std::to_string(g));
    heads.push_back("text");
  }
  bytes += Frame(Header(S2C_GROUP_LIST, 0, 0, 0, static_cast<int16_t>(groups)), heads);
  for (int g = 1; g <= groups; ++g) {
    std::vector<std::string> members;
    for (int id = g; id <= users; id += g) members.push_back(MemberEntryBytes(id, 0x80, "m"));
    bytes += Frame(Header(S2C_GROUP_MEMBERS, g), members);
  }
  for (int id = 1; id <= users; id += 7) {
    bytes += Frame(Header(S2C_USER_ONLINE), {UserRecordBytes(id, 2, "online")});
    bytes += Frame(Header(S2C_USER_STATUS, id, 1, 0, 2), {"busy"});
    bytes += Frame(Header(S2C_CHAT_TEXT, id, 0, 0, 1), {"hello"});
    bytes += Frame(Header(S2C_CHAT_TEXT, 100000 + id, 0, 0, 1), {"from a stranger"});
  }
  bytes += Frame(Header(S2C_PROMPT, 3, 1, 0, 1), {"u3"});
  bytes += Frame(Header(S2C_GROUP_CHANGE, groups + 1, 0, 0, 0), {GroupHeadBytes(groups + 1), "new", "group"});
  return bytes;
}

class TortureTest : public EndToEndTest {
 protected:
  // Answers every prompt at once (an unanswered prompt keeps its context);
  // with callBack, also calls the plug-in back from every callback through
  // the slots the last start wrote (taken now: the host's record is not read
  // while a later start may write it).
  void HookCallbacks(bool callBack) {
    const ChatClientInterface slots = host.record();
    host.SetEventHook([slots, callBack](const HostEvent& e) {
      if (e.name == "askPlayer") {
        e.answer(e.context, 1);
        return;
      }
      if (!callBack || slots.copyUsersOfKind == nullptr || e.name == "createThread") return;
      NatterUserRecord users[4];
      NatterGroupRecord groups[2];
      NatterMemberEntry members[4];
      slots.copyUsersOfKind(2, users, 4);
      slots.copyGroups(groups, 2);
      slots.copyGroupMembers(1, members, 4);
      if (e.name == "onChatText") slots.setUserKind(3, 4);
    });
  }

  bool WaitForText(const std::string& text, milliseconds timeout) {
    size_t from = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = host.WaitForEvent("onChatText", left, from);
      if (!e) return false;
      if (e->Text() == text) return true;
      from = e->index + 1;
    }
    return false;
  }

  void Figure(const std::string& name, long long value) {
    RecordProperty(name, std::to_string(value));
    std::printf("figure %s = %lld\n", name.c_str(), value);
  }
};

enum class Phase {
  kConnectRefused,      // server not listening: refused connects and back-offs
  kConnectBlackHole,    // a connect that never completes
  kLoginWait,           // logged-in wait for an answer that never comes
  kBackOffAfterRefusal, // login refused, back-off, next attempt
  kLoginInPieces,       // the answer arriving a few bytes at a time
  kLoggedIn,            // main loop, idle
  kDispatch,            // main loop, working through a flood
  kRestartAfterClose,   // server closed: back-off and handover to a replacement
  kRestartAfterOrder,   // reconnection order: the same, with kept frames
  kCount
};

const char* const kPhaseNames[] = {"connect refused", "connect black hole", "login wait", "back-off after refusal",
                                   "login in pieces", "logged in", "dispatch", "restart after close",
                                   "restart after order"};

// NATTER_TORTURE_CYCLES and NATTER_TORTURE_SEED choose the count and the
// random sequence; the seed is printed, so a failing sequence can be re-run.
TEST_F(TortureTest, StartAndShutdownAtRandomMomentsOfEveryPhase) {
  const int cycles = EnvCount("NATTER_TORTURE_CYCLES", 200);
  const unsigned seed = static_cast<unsigned>(EnvCount("NATTER_TORTURE_SEED", 20240611));
  std::printf("torture seed %u, %d cycles\n", seed, cycles);
  std::mt19937 rng(seed);
  auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  BlackHole hole;
  const std::string flood = Roster(60, 6);
  const int threadsBefore = ThreadCount();
  bool listening = true;
  std::map<int, int> perPhase;
  long long maxRealMs = 0;
  uint32_t maxVirtualMs = 0;
  int reloads = 0;

  for (int i = 0; i < cycles; ++i) {
    const Phase phase = static_cast<Phase>(below(static_cast<int>(Phase::kCount)));
    SCOPED_TRACE("cycle " + std::to_string(i) + ": " + kPhaseNames[static_cast<int>(phase)]);
    ++perPhase[static_cast<int>(phase)];
    if (below(2) == 0) {
      Reload();
      ++reloads;
    } else {
      host.Prepare(server.port(), kUserId, kLoginKey);
    }
    if (below(2) == 0) host.UseHostThreads();
    const bool callBack = below(3) == 0;
    HookCallbacks(false);
    server.SetDefaultLoginReply(LoginReply::Accept());
    server.SetRefuseConnections(false);
    if (!listening) listening = server.StartListening();
    ASSERT_TRUE(listening);

    const size_t from = server.FrameCount();
    auto loggedIn = [&] { return server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait, from).has_value(); };
    int delayMs = 0;
    switch (phase) {
      case Phase::kConnectRefused:
        server.StopListening();
        listening = false;
        ASSERT_EQ(host.Start(), 0);
        delayMs = below(300);
        break;
      case Phase::kConnectBlackHole:
        host.record().serverPort = hole.port();
        ASSERT_EQ(host.Start(), 0);
        delayMs = below(400);
        break;
      case Phase::kLoginWait:
        server.SetDefaultLoginReply(LoginReply::Silent());
        ASSERT_EQ(host.Start(), 0);
        delayMs = below(400);
        break;
      case Phase::kBackOffAfterRefusal:
        server.SetDefaultLoginReply(LoginReply::Refuse());
        ASSERT_EQ(host.Start(), 0);
        delayMs = below(500);
        break;
      case Phase::kLoginInPieces: {
        LoginReply reply = LoginReply::Accept("profile");
        reply.pieceSize = 3;
        reply.pieceDelay = milliseconds(2);
        server.SetDefaultLoginReply(reply);
        ASSERT_EQ(host.Start(), 0);
        delayMs = below(80);
        break;
      }
      case Phase::kLoggedIn:
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(loggedIn());
        delayMs = below(50);
        break;
      case Phase::kDispatch:
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(loggedIn());
        ASSERT_TRUE(server.Send(flood));
        delayMs = below(15);
        break;
      case Phase::kRestartAfterClose:
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(loggedIn());
        server.CloseConnection();
        delayMs = below(500);
        break;
      case Phase::kRestartAfterOrder:
        ASSERT_EQ(host.Start(), 0);
        ASSERT_TRUE(loggedIn());
        ASSERT_TRUE(server.Send(ServerText("one") + Frame(Header(S2C_RECONNECT)) + ServerText("two")));
        delayMs = below(500);
        break;
      case Phase::kCount:
        break;
    }
    if (callBack) HookCallbacks(true);
    // Now and then a host thread keeps calling the slots through the run and
    // the shutdown.
    std::atomic<bool> stopCalls{false};
    std::thread caller;
    if (below(4) == 0) {
      const ChatClientInterface slots = host.record();
      caller = std::thread([slots, &stopCalls] {
        NatterUserRecord users[8];
        for (int k = 0; !stopCalls.load(); ++k) {
          slots.copyUsersOfKind(k % 6, users, 8);
          slots.sendChatText(k % 60 + 1, 0, "hi", nullptr);
          std::this_thread::sleep_for(milliseconds(1));
        }
      });
    }
    // Sometimes the host starts again meanwhile (a refresh of the record).
    if (below(8) == 0) {
      EXPECT_EQ(host.Start(), 0);
    }
    std::this_thread::sleep_for(milliseconds(delayMs));

    ShutdownTiming t = host.Shutdown(milliseconds(3000));
    EXPECT_TRUE(t.returned);
    // Every wait is cut short within a 100 ms step; the virtual clock also
    // moves while the shutdown's thread starts (a hundredth of real time per
    // step), so the bound is only that of the longest wait, the first
    // login's 30 s (ShutdownTest measures the steps).
    EXPECT_LE(t.virtualMs, 31000u);
    EXPECT_EQ(host.LiveWorkers(), 0) << "a worker outlived shutdownchatclient";
    stopCalls = true;
    if (caller.joinable()) caller.join();
    maxRealMs = std::max<long long>(maxRealMs, t.real.count());
    maxVirtualMs = std::max(maxVirtualMs, t.virtualMs);
    host.SetEventHook(nullptr);
  }
  host.Unload();
  EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore) << "threads left behind";

  Figure("torture_cycles", cycles);
  Figure("torture_reloads", reloads);
  Figure("torture_connections", server.ConnectionCount());
  Figure("torture_max_shutdown_ms", maxRealMs);
  Figure("torture_max_shutdown_virtual_ms", maxVirtualMs);
  for (const auto& [phase, count] : perPhase) std::printf("  %-24s %d\n", kPhaseNames[phase], count);
}

// Load, log in, take a full roster (users, groups, members, held-back texts,
// prompts), stop, start again in the same library, stop, unload: the heap
// returns to where it was and no thread is left. NATTER_RELOAD_CYCLES
// changes the count.
TEST_F(TortureTest, LoadAndUnloadCyclesWithAFullRosterGiveEveryByteBack) {
  const int cycles = EnvCount("NATTER_RELOAD_CYCLES", 60);
  constexpr int kWarm = 5;
  const std::string roster = Roster(300, 12);
  host.Unload();
  const int threadsBefore = ThreadCount();
  size_t warmHeap = 0;

  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    {
      // A server of this cycle only: what it records goes with it.
      FakeServer s;
      std::string error;
      ASSERT_TRUE(host.Load(&error)) << error;
      host.Prepare(s.port(), kUserId, kLoginKey);
      if (i % 2 == 1) host.UseHostThreads();
      HookCallbacks(false);
      for (int run = 0; run < 2; ++run) {
        const size_t from = s.FrameCount();
        ASSERT_EQ(host.Start(), 0);
        HookCallbacks(i % 3 == 0);
        ASSERT_TRUE(s.WaitForFrame(C2S_GET_FRIEND_LIST, kWait, from));
        ASSERT_TRUE(s.Send(roster + ServerText("loaded " + std::to_string(run))));
        ASSERT_TRUE(WaitForText("loaded " + std::to_string(run), milliseconds(20000)));
        EXPECT_GE(host.record().copyUsersOfKind(1, nullptr, 0), 1);
        ShutdownTiming t = host.Shutdown(milliseconds(3000));
        EXPECT_TRUE(t.returned);
        EXPECT_EQ(host.LiveWorkers(), 0);
        EXPECT_EQ(host.record().copyUsersOfKind(1, nullptr, 0), 0) << "the roster is freed";
      }
      host.SetEventHook(nullptr);
      host.Unload();
    }
    if (i + 1 == kWarm) warmHeap = LiveHeapBytes();
  }
  const size_t endHeap = LiveHeapBytes();
  const long long growth = static_cast<long long>(endHeap) - static_cast<long long>(warmHeap);
  // A roster of this size takes some 60 KiB; anything kept per cycle shows.
  EXPECT_LT(growth, 256 * 1024) << "bytes kept across " << cycles - kWarm << " load/unload cycles";
  EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore) << "threads left behind";

  Figure("reload_cycles", cycles);
  Figure("reload_heap_growth_bytes", growth);
}

}  // namespace
}  // namespace testing
}  // namespace natter
