// Admission of connections during a login storm: logins wait for their key
// checks instead of being closed, and only at a real bound does the oldest
// idle connection not logged in make room, never one whose login is being
// checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "counting_store.h"
#include "harness.h"
#include "store_engines.h"
#include "server/handlers/login_guard.h"
#include "server/store/store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

// Holds the key checks of logins that `hold` picks (all, by default) on
// their checking threads until Open.
class Gate {
 public:
  explicit Gate(std::function<bool(int32_t user)> hold = nullptr) : hold_(std::move(hold)) {}
  std::function<void(const server::KeyCheck&)> Hook() {
    return [this](const server::KeyCheck& check) {
      if (hold_ && !hold_(check.header.subjectId)) return;
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_ || permits_ > 0; });
      if (!open_) --permits_;
    };
  }
  // Lets n more checks through while closed.
  void Let(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::function<bool(int32_t)> hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int permits_ = 0;
  int entered_ = 0;
};

int32_t LoadUser(int i) { return server::kLoadUserBase + 1 + i; }

// A storm: more connections than the old fixed budget of connections not
// logged in (200) connect before any of them has sent its login, then all
// logins wait behind held key checks. None is closed; the queue is seen in
// the metrics; all log in once the checks go on.
TEST(Admission, AStormOfLoginsWaitsInsteadOfBeingClosed) {
  constexpr int kPlayers = 300;
  server::ServerOptions options;
  options.loadUsers = kPlayers;
  options.keyCheckThreads = 2;
  Gate gate;
  server::TestHooks hooks;
  hooks.keyCheckHook = gate.Hook();
  ServerThread server(options, nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();

  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < kPlayers; ++i) {
    // From several addresses, as players behind a few gateways.
    const std::string source = "127.0.3." + std::to_string(2 + i % 5);
    players.emplace_back(new Client(server.port(), source.c_str()));
    ASSERT_TRUE(players.back()->connected()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == kPlayers; }));
  for (int i = 0; i < kPlayers; ++i) players[i]->SendRaw(LoginFrame(LoadUser(i), static_cast<uint32_t>(LoadUser(i))));

  // Two checks held on the threads, the rest queued behind them.
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().loginQueue == kPlayers - 2u; }))
      << server.group().Totals().loginQueue;
  for (auto& p : players) EXPECT_TRUE(p->Pump(0)) << "a waiting login is not closed";
  EXPECT_EQ(gate.entered(), 2);

  gate.Open();
  for (int i = 0; i < kPlayers; ++i) {
    Frame answer;
    ASSERT_TRUE(players[i]->Wait(S2C_LOGIN_RESULT, &answer)) << i;
    EXPECT_EQ(answer.h.arg3, 0) << i << " accepted";
  }
  const server::MetricsTotals totals = server.group().Totals();
  EXPECT_EQ(totals.loginsOk, static_cast<uint64_t>(kPlayers));
  EXPECT_EQ(totals.preLoginEvicted, 0u);
  EXPECT_EQ(totals.connectionsRefused, 0u);
  EXPECT_EQ(totals.keyCheckCount, static_cast<uint64_t>(kPlayers));
  EXPECT_EQ(totals.loginQueue, 0u);
}

// At a bound (all connections, or those not logged in), the oldest idle
// connection not logged in is closed for a newcomer, oldest first; a login
// whose key is being checked is passed over even when it is the oldest, and
// players are never touched.
TEST(Admission, AtABoundTheOldestIdleConnectionMakesRoom) {
  struct Case {
    const char* bound;
    int maxConnections;
    int maxPreLogin;
  };
  const Case cases[] = {{"connections", 7, 0}, {"not logged in", 100, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bound);
    server::ServerOptions options;
    options.loadUsers = 2;
    options.maxConnections = k.maxConnections;
    options.maxPreLogin = k.maxPreLogin;
    Gate gate([](int32_t user) { return user == LoadUser(0); });
    server::TestHooks hooks;
    hooks.keyCheckHook = gate.Hook();
    ServerThread server(options, nullptr, hooks);
    ASSERT_TRUE(server.Start()) << server.error();

    // A player, logged in.
    Client player(server.port());
    ASSERT_TRUE(player.Login(LoadUser(1), static_cast<uint32_t>(LoadUser(1))));

    // The oldest not logged in: a login whose key check is held.
    Client checking(server.port());
    checking.SendRaw(LoginFrame(LoadUser(0), static_cast<uint32_t>(LoadUser(0))));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));

    // Five idle ones fill the bound: 7 connections, 6 of them not logged in.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 5; ++i) idle.emplace_back(new Client(server.port()));
    ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 7; }));

    // Each newcomer closes the oldest idle one.
    std::vector<std::unique_ptr<Client>> late;
    for (int n = 0; n < 2; ++n) {
      late.emplace_back(new Client(server.port()));
      EXPECT_TRUE(idle[n]->ClosedWithin(kPatienceMs)) << "newcomer " << n << " closes idle " << n;
      ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().preLoginEvicted == n + 1u; }));
    }
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(idle[i]->Pump(0)) << "younger idle " << i << " stays";
    for (auto& c : late) EXPECT_TRUE(c->Pump(0)) << "the newcomers stay";
    EXPECT_TRUE(checking.Pump(0)) << "a login being checked is never closed for room";
    player.Send(H(0, C2S_KEEPALIVE));
    EXPECT_TRUE(player.Wait(S2C_KEEPALIVE_ANSWER)) << "players are never closed for room";
    EXPECT_EQ(server.group().Totals().connectionsRefused, 0u);

    gate.Open();
    Frame answer;
    ASSERT_TRUE(checking.Wait(S2C_LOGIN_RESULT, &answer));
    EXPECT_EQ(answer.h.arg3, 0) << "the held login is accepted";
    EXPECT_TRUE(server.WaitLogged("oldest of the connections not logged in, closed to make room"));
  }
}

// With several loops the budgets are the process's, not each loop's share:
// the kernel may give one loop more connections than its share, and they
// stay while the process has room; at the process's bound the loop that
// accepts closes its own oldest idle one.
TEST(Admission, SeveralLoopsKeepTheProcesssBudgetsTogether) {
  server::ServerOptions options;
  options.loops = 2;
  options.maxConnections = 6;  // 3 a loop, were they shared out
  server::TestHooks hooks;
  hooks.loopPortsApart = true;  // each loop its own port: the clients choose the loop
  ServerThread server(options, nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.ports().size(), 2u);
  const uint16_t first = server.ports()[0];

  // All six on the first loop: twice its share, within the process's budget.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 6; ++i) idle.emplace_back(new Client(first));
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 6; }));
  EXPECT_EQ(server.group().Totals().preLoginEvicted, 0u);

  // The seventh on the first loop: at the process's bound, that loop's
  // oldest idle one makes room.
  Client seventh(first);
  EXPECT_TRUE(idle[0]->ClosedWithin(kPatienceMs));
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().preLoginEvicted == 1u; }));
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->Pump(0)) << "idle " << i << " stays";
  EXPECT_TRUE(seventh.Pump(0));

  // One on the second loop, which has nothing of its own to close: the
  // process's bound holds there too, also while the first loop swaps an idle
  // connection for a newcomer of its own.
  Client other(server.ports()[1]);
  EXPECT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsRefused == 1u; }))
      << "the connection to the second loop is refused";
  EXPECT_TRUE(other.ClosedWithin(kPatienceMs));
  EXPECT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 7u; }))
      << "the seventh accepted, the other not";
  EXPECT_EQ(server.group().Totals().preLoginEvicted, 1u);
}

// A storm keeps the listening socket full while the first players' frames
// have already come: the loop takes the waiting connections a batch at a
// time and reads what has come in between, so that logins (and their key
// checks) start while connections are still being accepted instead of after
// the last one. The loop is held in the log line of one accept while 200
// connections queue in the kernel and a player connected before sends
// garbage; when it goes on, he is cut before all 200 have been accepted.
TEST(Admission, InputIsReadWhileConnectionsAreStillBeingAccepted) {
  constexpr int kQueued = 200;
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();

  Client early(server.port(), "127.0.3.31");
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 1; }));
  server.HoldLoopAt("(127.0.3.30:");
  Client held(server.port(), "127.0.3.30");
  ASSERT_TRUE(server.WaitLoopHeld());
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < kQueued; ++i) {
    // Ten from each address: every accept is logged.
    const std::string source = "127.0.4." + std::to_string(1 + i % 20);
    queued.emplace_back(new Client(server.port(), source.c_str()));
    if (!queued.back()->connected()) break;
  }
  early.SendRaw("not a frame!");
  server.ReleaseLoop();
  ASSERT_EQ(queued.size(), static_cast<size_t>(kQueued));
  for (auto& c : queued) ASSERT_TRUE(c->connected());

  ASSERT_TRUE(early.ClosedWithin(5000));
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 2u + kQueued; }));
  ASSERT_TRUE(server.WaitLoggedCount(": connected", 2 + kQueued));
  size_t acceptedBefore = 0;
  bool cut = false;
  for (const std::string& line : server.Log()) {
    if (line.find("(127.0.3.31:") != std::string::npos && line.find("garbage") != std::string::npos) {
      cut = true;
      break;
    }
    if (line.find(": connected") != std::string::npos) ++acceptedBefore;
  }
  ASSERT_TRUE(cut) << "the early client was cut for garbage";
  EXPECT_GE(acceptedBefore, 2u);
  EXPECT_LT(acceptedBefore, 2u + kQueued) << "the early client's input waited for every queued connection";
  for (auto& c : queued) EXPECT_TRUE(c->Pump(0)) << "a queued connection stays";
  EXPECT_EQ(server.group().Totals().connectionsRefused, 0u);
  EXPECT_EQ(server.group().Totals().preLoginEvicted, 0u);
}

// Players behind one gateway (an internet café) log in at once on a shared
// database, where every question about a failed-login count is a round trip.
// Beyond the address's free failures the logins wait for the checks under
// way; as each check ends, the waiting logins are not each asked again: the
// counts are consulted a bounded number of times per login, not a number
// that grows with the crowd (which held a node's loop for tens of seconds).
// The clock stands still, so only ended checks move the waiting logins.
TEST(Admission, ACrowdBehindOneAddressCostsRoundTripsPerLoginNotPerWaiterOnPostgreSql) {
  std::string why;
  ASSERT_TRUE(PgReady(&why)) << why;
  constexpr int kPlayers = 120;
  StoreCounts counts;
  ManualClock clock;
  server::ServerOptions options;
  options.dbPath = PgLocation("");
  ASSERT_FALSE(options.dbPath.empty());
  options.loadUsers = kPlayers;
  options.keyCheckThreads = 1;
  Gate gate;
  server::TestHooks hooks;
  hooks.keyCheckHook = gate.Hook();
  hooks.makeEngine = [&counts] { return std::unique_ptr<server::Store>(new CountingStore(MakePg(), &counts)); };
  ServerThread server(options, &clock, hooks);
  ASSERT_TRUE(server.Start()) << server.error();

  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.emplace_back(new Client(server.port(), "127.0.3.20"));
    ASSERT_TRUE(players.back()->connected()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == kPlayers; }));
  counts.Reset();
  for (int i = 0; i < kPlayers; ++i) players[i]->SendRaw(LoginFrame(LoadUser(i), static_cast<uint32_t>(LoadUser(i))));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered() == 1; }));

  // The checks end one at a time, each taken by the loop before the next
  // ends: the worst case, a pass over the waiting logins for each.
  for (int i = 1; i <= kPlayers; ++i) {
    gate.Let(1);
    ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().keyCheckCount == static_cast<uint64_t>(i); })) << i;
  }
  for (int i = 0; i < kPlayers; ++i) {
    Frame answer;
    ASSERT_TRUE(players[i]->Wait(S2C_LOGIN_RESULT, &answer)) << i;
    EXPECT_EQ(answer.h.arg3, 0) << i << " accepted";
  }
  EXPECT_EQ(server.group().Totals().keyCheckCount, static_cast<uint64_t>(kPlayers));
  // A login asks about its counts and clears them when it succeeds; each
  // check that ends asks about one waiting login, not about all of them.
  EXPECT_LE(counts.failureCounts.load(), 20 * kPlayers) << "questions about failed-login counts";
}

}  // namespace
}  // namespace server_test
}  // namespace natter
