// Cheap ways to make the server work or write: bursts of costly requests,
// refused frames before a login, names with a NUL in them.
#include <memory>
#include <vector>

#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

FrameSegment Seg(const std::string& bytes, bool slash = false) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size()), slash};
}

// Whether a friend list shows user online.
bool ListsOnline(const Frame& list, int32_t user) {
  for (size_t i = 0; i < list.fields.size(); ++i) {
    const NatterUserRecord r = list.As<NatterUserRecord>(i);
    if (r.id == user) return (r.kind & NATTER_KIND_ONLINE) != 0;
  }
  return false;
}

TEST(HostileFlood, ABurstOfListRequestsIsServedInTurnAndInFull) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  auto alice = Online(server, kAlice);
  auto bob = Online(server, kBob);
  // The loop is held while both clients write, so that it finds the whole
  // burst and bob's frames waiting at once.
  server.HoldLoopAt(": connected");
  Client third(server.port());
  ASSERT_TRUE(server.WaitLoopHeld());
  std::string burst;
  constexpr int kBurst = 90;  // within the flood limit
  for (int i = 0; i < kBurst; ++i) burst += ClientFrame(H(kAlice, C2S_GET_FRIEND_LIST));
  alice->SendRaw(burst);
  // Bob blocks alice: every list alice is sent after bob was served shows
  // him offline, so her lists tell at which point of the burst he got a turn.
  bob->Send(H(kAlice, C2S_SET_USER_KIND, 0, 0, 10));
  bob->Send(H(0, C2S_KEEPALIVE));
  server.ReleaseLoop();
  EXPECT_TRUE(bob->Wait(S2C_KEEPALIVE_ANSWER)) << "another client is served meanwhile";
  int servedBeforeBob = 0;
  for (int i = 0; i < kBurst; ++i) {
    Frame list;
    ASSERT_TRUE(alice->Wait(S2C_FRIEND_LIST, &list)) << i;
    servedBeforeBob += ListsOnline(list, kBob) ? 1 : 0;
  }
  // A client's frames are served 32 to a pass of the loop; bob, waiting in
  // the same pass, comes after at most one such share of the burst (none
  // when the loop happens to look at him first), never after all of it.
  EXPECT_LE(servedBeforeBob, 32);
  alice->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(alice->Wait(S2C_KEEPALIVE_ANSWER)) << "and the burst's sender afterwards, in order";
}

TEST(HostileFlood, RefusedFramesBeforeALoginAreLoggedInSummary) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  {
    Client idle(server.port());
    std::string frames;
    for (int i = 0; i < 60; ++i) frames += ClientFrame(H(0, C2S_GET_FRIEND_LIST));
    idle.SendRaw(frames);
  }
  ASSERT_TRUE(server.WaitLogged("57 more refused frames not logged"));
  EXPECT_EQ(CountLogged(server, "refused 6002: not logged in"), 3u);
}

// Bytes written to the log so far.
size_t LogBytes(ServerThread& server) {
  size_t n = 0;
  for (const std::string& line : server.Log()) n += line.size() + 1;
  return n;
}

TEST(HostileFlood, TenSecondsOfAttackStayWithinTheLogBound) {
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  const char* attacker = "127.0.8.1";
  const size_t before = LogBytes(server);
  // 10 s on the server's clock, 100 rounds of 100 ms: wrong logins,
  // connect-and-close and garbage-then-close, three of each a round.
  for (int round = 0; round < 100; ++round) {
    std::vector<std::unique_ptr<Client>> wave;
    for (int i = 0; i < 3; ++i) {
      wave.emplace_back(new Client(server.port(), attacker));
      wave.back()->SendRaw(LoginFrame(kAlice, 70000u + round * 3 + i));
      wave.emplace_back(new Client(server.port(), attacker));
      wave.back()->SendRaw("GET / HTTP/1.0\r\n\r\n");
    }
    for (auto& c : wave) ASSERT_TRUE(c->ClosedWithin(5000)) << round;
    for (int i = 0; i < 3; ++i) Client(server.port(), attacker);  // connect and close
    clock.Advance(100);
  }
  // Every connection was handled: a player gets in and the log is taken.
  Client player(server.port(), "127.0.8.2");
  ASSERT_TRUE(player.Login(kBob, KeyOf(kBob)));
  const size_t written = LogBytes(server) - before;
  EXPECT_LE(written, 10u * 10240) << "10 KB/s at most from one attacker";
  EXPECT_GE(written, 1000u) << "what the attacker did is still told";
  // A minute on, the lines left out are summarised.
  clock.Advance(60000);
  Client another(server.port(), "127.0.8.3");
  EXPECT_TRUE(server.WaitLogged("like it from 127.0.8.1 in the last minute"));
}

TEST(HostileFlood, ANameWithANulInsideNamesNobody) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto bob = Online(server, kBob);
  const std::string cut("bob\0evil", 8);
  const std::string trailing("bob\0\0", 5);
  zhang->Send(H(0, C2S_CHAT_TEXT), {Seg(cut, true), Seg("hi")});
  Frame error;
  ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 1) << "unknown user";
  zhang->Send(H(0, C2S_CHAT_TEXT), {Seg(trailing, true), Seg("hello")});
  Frame text;
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &text)) << "NULs at the end are only padding";
  EXPECT_EQ(text.Text(), "hello");
  for (const Frame& f : bob->received()) EXPECT_NE(f.Text(), "hi");
}

}  // namespace
}  // namespace server_test
}  // namespace natter
