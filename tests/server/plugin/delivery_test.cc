// Texts kept for an offline player reach the real plug-in, and are removed
// only once the plug-in's confirmation proves it has dispatched them.
#include <gtest/gtest.h>

#include "client.h"
#include "plugin/session.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kAlice = 10005, kBob = 10006;

TEST_F(PluginSession, KeptTextsAreRemovedOnlyOnceThePluginConfirmsThem) {
  server_.reset(new ServerThread(server::ServerOptions(), &clock_));
  ASSERT_TRUE(server_->Start()) << server_->error();
  {
    Client alice(server_->port());
    ASSERT_TRUE(alice.Login(kAlice, SampleKey(kAlice)));
    for (int i = 0; i < 5; ++i) alice.Chat(kBob, "while you were away " + std::to_string(i));
    alice.Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(alice.Wait(S2C_KEEPALIVE_ANSWER));
  }
  host_.Prepare(server_->port(), kBob, SampleKey(kBob));
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitForCount("onChatText", 5, testing::kWait));
  const std::vector<testing::HostEvent> texts = host_.EventsNamed("onChatText");
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].Text(0), "while you were away " + std::to_string(i));
  // The proof: the plug-in reports a second, unchanged friend list after the
  // texts, and confirms it.
  ASSERT_TRUE(host_.WaitForCount("onFriendList", 2, testing::kWait));
  const std::vector<testing::HostEvent> lists = host_.EventsNamed("onFriendList");
  EXPECT_GT(lists[1].index, texts.back().index);
  EXPECT_EQ(lists[1].Int(0), lists[0].Int(0)) << "the list is unchanged";
  ASSERT_TRUE(server_->WaitLogged("kept texts confirmed and removed"));
  EXPECT_EQ(CountLog("user 10006 bob: kept texts confirmed and removed"), 1u);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
