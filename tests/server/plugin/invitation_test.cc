// A friend invitation accepted for a player the plug-in already knows: the
// game hears of the new friendship through a status change.
#include <gtest/gtest.h>

#include "client.h"
#include "plugin/session.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kWang = 10003, kBob = 10006;

TEST_F(PluginSession, AnAcceptedInvitationFromAKnownPlayerIsReported) {
  StartAndLogIn(kBob);
  Client wang(server_->port());
  ASSERT_TRUE(wang.Login(kWang, SampleKey(kWang)));
  // Wang writes first: the plug-in fetches his record and knows him from then on.
  wang.Chat(kBob, "hello");
  ASSERT_TRUE(host_.WaitForCount("onChatText", 1, testing::kWait));
  ASSERT_EQ(host_.Count("onUserAdded"), 1u);

  wang.Send(H(kBob, C2S_PLAYER_6005));
  const auto prompt = host_.WaitForEvent("askPlayer", testing::kWait);
  ASSERT_TRUE(prompt);
  const size_t before = host_.Events().size();
  host_.Answer(*prompt, 1);
  Frame record;
  ASSERT_TRUE(wang.Wait(S2C_USER_RECORD, &record)) << "the friendship was made";

  const auto changed = host_.WaitForEvent("onUserState", testing::kWait, before);
  ASSERT_TRUE(changed) << "the game is told about the new friend";
  EXPECT_EQ(changed->Int(0), kWang);
  const NatterUserRecord r = changed->As<NatterUserRecord>();
  EXPECT_EQ(r.kind, 1 | NATTER_KIND_ONLINE) << "a friend, online";
  EXPECT_EQ(host_.Count("onUserAdded"), 1u) << "not added a second time";
}

}  // namespace
}  // namespace server_test
}  // namespace natter
