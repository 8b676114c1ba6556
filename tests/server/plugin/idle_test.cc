// The server's idle limit judged against what the plug-in really sends: it
// resets its keep-alive timer on every byte it receives, so a player who
// only receives sends nothing but the periodic request every 600 s.
#include <gtest/gtest.h>

#include "client.h"
#include "plugin/session.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kAlice = 10005, kBob = 10006;

TEST_F(PluginSession, AReceivingOnlyPlayerStaysConnectedForHalfAnHour) {
  StartAndLogIn(kBob);
  Client alice(server_->port());
  ASSERT_TRUE(alice.Login(kAlice, SampleKey(kAlice)));

  const uint32_t start = host_.Now();
  constexpr int kTexts = 30;  // one a virtual minute
  for (int i = 1; i <= kTexts; ++i) {
    alice.Chat(kBob, "ping " + std::to_string(i));
    ASSERT_TRUE(host_.WaitForCount("onChatText", static_cast<size_t>(i), testing::kWait)) << "text " << i;
    host_.Advance(60000);
  }
  EXPECT_GE(host_.Now() - start, 30u * 60000u);
  ASSERT_TRUE(alice.Pump(0)) << "the sending player is still connected too";

  EXPECT_EQ(CountLog("user 10006 bob: logged in"), 1u) << "one login, never a re-login";
  EXPECT_EQ(CountLog("user 10006 bob: closed"), 0u);
  EXPECT_EQ(host_.Count("onChatText"), static_cast<size_t>(kTexts)) << "each text once, none held back";
}

}  // namespace
}  // namespace server_test
}  // namespace natter
