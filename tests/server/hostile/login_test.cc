// Guessing login keys: a refused login ends its connection, failures lock
// the address and the user out for a growing time, keys are checked off the
// event loop, and an unknown id is checked like a wrong key.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

// These tests read every lock-out from the log: no line is held back by
// the per-address share of the log.
server::ServerOptions EveryLineLogged() {
  server::ServerOptions options;
  options.logLinesBurst = 1000000;
  return options;
}

TEST(HostileLogin, ARefusedLoginEndsTheConnectionAndNothingBehindItIsRead) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  // 50 guesses and then the right key, in one write.
  std::string burst;
  for (uint32_t i = 0; i < 50; ++i) burst += LoginFrame(kAlice, 1000 + i);
  burst += LoginFrame(kAlice, KeyOf(kAlice));
  Client guesser(server.port());
  guesser.SendRaw(burst);
  ASSERT_TRUE(guesser.ClosedWithin(5000));
  size_t answers = 0;
  for (const Frame& f : guesser.received()) {
    if (f.h.type == S2C_LOGIN_RESULT) {
      ++answers;
      EXPECT_EQ(f.h.arg3, 1) << "refused";
    }
  }
  EXPECT_EQ(answers, 1u) << "only the first login is answered";
  EXPECT_EQ(CountLogged(server, "login of user 10005 refused"), 1u);
  EXPECT_EQ(CountLogged(server, "logged in"), 0u);

  // A login that is accepted has the frames behind it served in order.
  Client good(server.port());
  good.SendRaw(LoginFrame(kBob, KeyOf(kBob)) + ClientFrame(H(0, C2S_KEEPALIVE)));
  Frame answer;
  ASSERT_TRUE(good.Wait(S2C_LOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 0);
  EXPECT_TRUE(good.Wait(S2C_KEEPALIVE_ANSWER));
}

// One guess per connection, as a patient attacker would; the answer.
bool Guess(ServerThread& server, int32_t id, uint32_t key, const char* source = nullptr) {
  Client c(server.port(), source);
  const bool accepted = c.Login(id, key);
  EXPECT_TRUE(accepted || c.ClosedWithin(5000));
  return accepted;
}

TEST(HostileLogin, FailedLoginsLockTheUserOutForAGrowingTime) {
  ManualClock clock;
  ServerThread server(EveryLineLogged(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Guess(server, kAlice, 90000 + i)) << "free failure " << i;
  EXPECT_TRUE(Guess(server, kBob, KeyOf(kBob))) << "other users are not affected";
  struct Step {
    uint32_t key;        // the key tried after the failures so far
    bool accepted;
    const char* logged;  // a part of the log line it gives
    uint64_t then;       // then the clock moves on this far
  } const steps[] = {
      {90005, false, "user locked for 1 s", 0},
      {KeyOf(kAlice), false, "locked for 1 s more", 999},  // the right key, while locked
      {KeyOf(kAlice), false, "locked for 1 s more", 1},
      {90006, false, "user locked for 2 s", 2000},
      {90007, false, "user locked for 4 s", 4000},
      {KeyOf(kAlice), true, "user 10005 alice: logged in", 0},
      {90008, false, "user 10005 refused: unknown user or wrong key", 0},  // the success cleared the count
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Guess(server, kAlice, s.key), s.accepted) << s.logged;
    EXPECT_TRUE(server.Logged(s.logged)) << s.logged;
    clock.Advance(s.then);
  }
  EXPECT_FALSE(server.Logged("user locked for 8 s")) << "the success reset the user's count";
}

TEST(HostileLogin, FailedLoginsFromOneAddressLockThatAddressOut) {
  ManualClock clock;
  ServerThread server(EveryLineLogged(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  // Unknown ids, each tried once: no user is locked, the address is.
  for (int32_t id = 1; id <= 20; ++id) EXPECT_FALSE(Guess(server, 500000 + id, 1));
  EXPECT_FALSE(server.Logged("locked"));
  EXPECT_FALSE(Guess(server, 500021, 1));
  EXPECT_FALSE(Guess(server, kBob, KeyOf(kBob))) << "a locked address gets nobody in";
  EXPECT_TRUE(server.Logged("too many failed logins from this address or for this user; locked for 1 s more"));
  clock.Advance(1000);
  EXPECT_TRUE(Guess(server, kBob, KeyOf(kBob)));
}

TEST(HostileLogin, AStaleKeyLocksOutItsOwnUserAtThatAddressNotTheNeighbours) {
  ManualClock clock;
  server::ServerOptions options;
  options.loginFreeFailuresPerAddress = 3;
  ServerThread server(options, &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  // A client with a stale key retries for wang, from a café's one address.
  const char* cafe = "127.0.5.1";
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(Guess(server, kWang, 77777, cafe)) << i;
    clock.Advance(40000);  // the plug-in's back-off, at most 39 s
  }
  EXPECT_TRUE(server.Logged("locked for")) << "wang's count at the café is locked";
  EXPECT_TRUE(Guess(server, kLiu, KeyOf(kLiu), cafe)) << "his neighbour's right key still gets in";
  EXPECT_TRUE(Guess(server, kWang, KeyOf(kWang), "127.0.5.2")) << "and wang's own right key from elsewhere";
}

TEST(HostileLogin, AGuesserLocksOutHimselfNotThePlayer) {
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  const char* guesser = "127.0.6.1";
  const char* player = "127.0.6.2";
  // The guesser fails for alice until she is locked.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Guess(server, kAlice, 90000 + i, guesser));
  EXPECT_TRUE(server.Logged("user locked for 1 s"));
  // While she is locked, another address gets one guess, then no more (the
  // right key neither).
  const uint32_t keys[] = {92000, 92001, KeyOf(kAlice)};
  for (uint32_t key : keys) EXPECT_FALSE(Guess(server, kAlice, key, "127.0.6.3")) << key;
  EXPECT_EQ(CountLogged(server, "refused: too many failed logins from this address or for this user"), 2u);
  // Then the guesser guesses once each time his lock runs out; alice logs in
  // from home all the while.
  for (int round = 0; round < 6; ++round) {
    clock.Advance(15 * 60000);
    EXPECT_FALSE(Guess(server, kAlice, 91000 + round, guesser));
    EXPECT_FALSE(Guess(server, kAlice, KeyOf(kAlice), guesser)) << "the right key from the guesser's address, locked";
    EXPECT_TRUE(Guess(server, kAlice, KeyOf(kAlice), player)) << "round " << round << ": the player gets in";
  }
  EXPECT_TRUE(server.Logged("too many failed logins from this address or for this user"));
}

// Counts the key checks of one user, and holds them all until released.
class CountedChecks {
 public:
  explicit CountedChecks(int32_t user) : user_(user) {}
  void operator()(const server::KeyCheck& check) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (check.header.subjectId != user_) return;
    ++checks_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool WaitChecks(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return checks_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }

 private:
  const int32_t user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int checks_ = 0;
};

TEST(HostileLogin, ABurstOfLoginsGetsNoMoreChecksThanASequence) {
  ManualClock clock;
  CountedChecks count(kAlice);
  server::TestHooks hooks;
  hooks.keyCheckHook = [&count](const server::KeyCheck& check) { count(check); };
  server::ServerOptions options;
  options.keyCheckThreads = 2;
  ServerThread server(options, &clock, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  // 200 connections from 4 addresses: 199 wrong keys and the right one (at
  // 180), all sent while the first checks are held.
  constexpr int kBurst = 200, kRight = 180, kAddresses = 4;
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < kBurst; ++i) {
    const std::string source = "127.0.7." + std::to_string(1 + i % kAddresses);
    burst.emplace_back(new Client(server.port(), source.c_str()));
    ASSERT_TRUE(burst.back()->connected()) << i;
  }
  for (int i = 0; i < kBurst; ++i) burst[i]->SendRaw(LoginFrame(kAlice, i == kRight ? KeyOf(kAlice) : 60000u + i));
  ASSERT_TRUE(count.WaitChecks(2));
  // Every login has arrived: two held on the threads, the rest waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.group().Totals().loginQueue + 2 < static_cast<uint64_t>(kBurst) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(server.group().Totals().loginQueue + 2, static_cast<uint64_t>(kBurst));
  count.Release();
  size_t refused = 0;
  for (int i = 0; i < kBurst; ++i) {
    Frame answer;
    ASSERT_TRUE(burst[i]->Wait(S2C_LOGIN_RESULT, &answer)) << i;
    refused += answer.h.arg3 == 1 ? 1 : 0;
    if (i == kRight) {
      EXPECT_EQ(answer.h.arg3, 1) << "the right key in the burst: the lock-out holds";
    }
  }
  EXPECT_EQ(refused, static_cast<size_t>(kBurst));
  // One after the other, the user's 5 free failures and the one that locks
  // him, then one guess from each other address that has not failed yet.
  const int sequence = server::ServerOptions().loginFreeFailuresPerUser + 1 + (kAddresses - 1);
  EXPECT_LE(count.checks(), sequence);
  EXPECT_FALSE(server.Logged("user 10005 alice: logged in"));
}

// Holds the key check of one user on the checking thread until released.
class HeldCheck {
 public:
  explicit HeldCheck(int32_t user) : user_(user) {}
  void operator()(const server::KeyCheck& check) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++checks_;
    if (!check.known) ++unknownChecks_;
    if (check.header.subjectId != user_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  int unknownChecks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unknownChecks_;
  }

 private:
  const int32_t user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  int checks_ = 0, unknownChecks_ = 0;
};

TEST(HostileLogin, KeyChecksNeverStallTheLoop) {
  HeldCheck hold(kAlice);
  server::TestHooks hooks;
  hooks.keyCheckHook = [&hold](const server::KeyCheck& check) { hold(check); };
  ServerThread server(server::ServerOptions(), nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  auto bob = Online(server, kBob);
  Client alice(server.port());
  alice.SendRaw(LoginFrame(kAlice, KeyOf(kAlice)));
  ASSERT_TRUE(hold.WaitHeld());
  // While alice's key is being checked the loop serves everybody else.
  bob->Send(H(0, C2S_KEEPALIVE));
  const bool served = bob->Wait(S2C_KEEPALIVE_ANSWER);
  auto zhang = Online(server, kZhang);
  hold.Release();
  EXPECT_TRUE(served) << "a key check held the loop";
  Frame answer;
  ASSERT_TRUE(alice.Wait(S2C_LOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 0);
}

TEST(HostileLogin, AnUnknownIdIsCheckedLikeAWrongKey) {
  HeldCheck count(0);  // holds nothing, counts the checks
  server::TestHooks hooks;
  hooks.keyCheckHook = [&count](const server::KeyCheck& check) { count(check); };
  ServerThread server(server::ServerOptions(), nullptr, hooks);
  ASSERT_TRUE(server.Start()) << server.error();
  Client unknown(server.port()), wrong(server.port());
  Frame a, b;
  unknown.SendRaw(LoginFrame(424242, 1234));
  wrong.SendRaw(LoginFrame(kAlice, 1234));
  ASSERT_TRUE(unknown.Wait(S2C_LOGIN_RESULT, &a));
  ASSERT_TRUE(wrong.Wait(S2C_LOGIN_RESULT, &b));
  EXPECT_EQ(count.checks(), 2) << "both keys went through a full hash";
  EXPECT_EQ(count.unknownChecks(), 1) << "the unknown id against the dummy hash";
  EXPECT_EQ(a.h.arg3, 1);
  EXPECT_EQ(b.h.arg3, 1);
  EXPECT_EQ(a.fields.size(), b.fields.size());
  EXPECT_TRUE(unknown.ClosedWithin(5000));
  EXPECT_TRUE(wrong.ClosedWithin(5000));
  // Both are logged alike, without telling which one exists.
  EXPECT_TRUE(server.Logged("login of user 424242 refused: unknown user or wrong key"));
  EXPECT_TRUE(server.Logged("login of user 10005 refused: unknown user or wrong key"));
}

}  // namespace
}  // namespace server_test
}  // namespace natter
