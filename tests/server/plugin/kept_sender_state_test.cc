// The real plug-in marks the writer of a private text online as it shows the
// text. Texts kept while their writers were away must not leave them shown
// online: the server follows them with each writer's true state.
#include <gtest/gtest.h>

#include <map>

#include "client.h"
#include "plugin/session.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kZhang = 10001, kLi = 10002, kAlice = 10005, kBob = 10006;

TEST_F(PluginSession, SendersOfKeptTextsAreShownInTheirTrueState) {
  server_.reset(new ServerThread(server::ServerOptions(), &clock_));
  ASSERT_TRUE(server_->Start()) << server_->error();
  // alice (bob's friend) and zhang (a stranger to bob) write and quit; li (a
  // stranger too, who does not list bob) writes and stays online, but bob may
  // not see his presence.
  Client li(server_->port());
  ASSERT_TRUE(li.Login(kLi, SampleKey(kLi)));
  for (int32_t writer : {kAlice, kZhang}) {
    Client c(server_->port());
    ASSERT_TRUE(c.Login(writer, SampleKey(writer)));
    c.Chat(kBob, "from " + std::to_string(writer));
    c.Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c.Wait(S2C_KEEPALIVE_ANSWER));
  }
  li.Chat(kBob, "from li");
  li.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(li.Wait(S2C_KEEPALIVE_ANSWER));
  ASSERT_TRUE(server_->WaitLogged("user 10001 张伟: closed"));
  ASSERT_TRUE(server_->WaitLogged("user 10005 alice: closed"));

  host_.Prepare(server_->port(), kBob, SampleKey(kBob));
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitForCount("onChatText", 3, testing::kWait));
  // Everything before the proof's second friend list has been dispatched.
  ASSERT_TRUE(host_.WaitForCount("onFriendList", 2, testing::kWait));
  std::map<int32_t, testing::HostEvent> lastState, text;
  for (const testing::HostEvent& e : host_.Events()) {
    if (e.name == "onUserState") lastState[e.Int(0)] = e;
    if (e.name == "onChatText") text[e.As<NatterUserRecord>().id] = e;
  }
  for (int32_t writer : {kAlice, kZhang, kLi}) {
    SCOPED_TRACE(writer);
    ASSERT_EQ(text.count(writer), 1u);
    ASSERT_EQ(lastState.count(writer), 1u);
    EXPECT_GT(lastState[writer].index, text[writer].index) << "the state follows the text";
    EXPECT_EQ(lastState[writer].As<NatterUserRecord>().kind & NATTER_KIND_ONLINE, 0) << "shown offline";
  }
}

}  // namespace
}  // namespace server_test
}  // namespace natter
