// Cheap ways to make the server work or write: bursts of costly requests,
// refused frames before a login, names with a NUL in them.
#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

FrameSegment Seg(const std::string& bytes, bool slash = false) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size()), slash};
}

TEST(HostileFlood, ABurstOfListRequestsIsServedInTurnAndInFull) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  auto alice = Online(server, kAlice);
  auto bob = Online(server, kBob);
  std::string burst;
  constexpr int kBurst = 90;  // within the flood limit
  for (int i = 0; i < kBurst; ++i) burst += ClientFrame(H(kAlice, C2S_GET_FRIEND_LIST));
  alice->SendRaw(burst);
  bob->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(bob->Wait(S2C_KEEPALIVE_ANSWER)) << "another client is served meanwhile";
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(alice->Wait(S2C_FRIEND_LIST)) << i;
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
