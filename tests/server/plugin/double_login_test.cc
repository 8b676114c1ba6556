// The same player logged in twice: the newer login wins, the older copy is
// told and closed, and its re-logins are refused while the newer one plays.
#include <gtest/gtest.h>

#include "client.h"
#include "plugin/session.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kBob = 10006;

TEST_F(PluginSession, TheNewerLoginWinsAndTheOlderCopyIsToldAndKeptOut) {
  StartAndLogIn(kBob);
  Client newer(server_->port());
  ASSERT_TRUE(newer.Login(kBob, SampleKey(kBob)));

  const auto notice = host_.WaitForEvent("onChatText", testing::kWait);
  ASSERT_TRUE(notice) << "the older copy is told";
  EXPECT_EQ(notice->Int(0), NATTER_TEXT_SERVER);
  EXPECT_NE(notice->Text(0).find("logged in from another place"), std::string::npos) << notice->Text(0);
  ASSERT_TRUE(server_->WaitLogged("user 10006 bob: closed"));

  // Each re-login of the older copy makes the server ask the newer one for a
  // sign of life; it answers, so the re-login is refused. The server gives
  // that answer 3 s on the shared clock, which the older copy moves while it
  // waits for its own answer: its socket waits take their full real time, so
  // that a test thread the machine runs late still answers within the 3 s.
  host_.SetWaitDivisor(1);
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    Frame probe;
    ASSERT_TRUE(newer.Wait(S2C_FRIEND_LIST, &probe, 10000)) << "attempt " << attempt;
    EXPECT_EQ(probe.h.arg3, 0);
    newer.Send(H(kBob, C2S_FRIEND_LIST_RECEIVED));
    ASSERT_TRUE(server_->WaitLoggedCount("which still answers", attempt)) << attempt;
  }
  newer.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(newer.Wait(S2C_KEEPALIVE_ANSWER)) << "the newer copy keeps its connection";
  EXPECT_EQ(CountLog("logged in again"), 0u);

  // A fresh start of the older copy takes over again.
  host_.Unload();
  std::string error;
  ASSERT_TRUE(host_.Load(&error)) << error;
  host_.Prepare(server_->port(), kBob, SampleKey(kBob));
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitForEvent("onFriendList", testing::kWait));
  Frame told;
  ASSERT_TRUE(newer.Wait(S2C_CHAT_TEXT, &told));
  EXPECT_EQ(told.h.arg3, NATTER_TEXT_SERVER);
  EXPECT_TRUE(newer.ClosedWithin(5000));
}

// The test above reloads the plug-in while the server runs on its clock: the
// server's time must stand still while no library is loaded and go on from
// there after the reload, or every connection and wait of the server would
// run out at once.
TEST_F(PluginSession, TheServersClockGoesOnAcrossAReloadOfThePlugin) {
  host_.SetNow(1000000 + 5000);
  const uint64_t before = clock_.NowMs();
  host_.Unload();
  EXPECT_EQ(clock_.NowMs(), before) << "no library loaded";
  std::string error;
  ASSERT_TRUE(host_.Load(&error)) << error;
  const uint64_t after = clock_.NowMs();
  EXPECT_GE(after, before);
  EXPECT_LE(after - before, 1000u) << "the reload moved the server's time";
}

TEST(ServerDoubleLogin, AReloginTakesOverAConnectionThatShowsNoSignOfLife) {
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  Client stale(server.port());
  ASSERT_TRUE(stale.Login(kBob, SampleKey(kBob)));
  Client back(server.port());
  back.Send(H(kBob, C2S_RELOGIN, LowHalf(static_cast<int32_t>(SampleKey(kBob))),
              HighHalf(static_cast<int32_t>(SampleKey(kBob)))));
  ASSERT_TRUE(server.WaitLogged("asking that one for a sign of life"));
  clock.Advance(3000);  // the stale connection never confirms
  Frame answer;
  ASSERT_TRUE(back.Wait(S2C_RELOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 0) << "accepted";
  EXPECT_TRUE(stale.ClosedWithin(5000));
  EXPECT_TRUE(server.Logged("no sign of life"));
}

}  // namespace
}  // namespace server_test
}  // namespace natter
