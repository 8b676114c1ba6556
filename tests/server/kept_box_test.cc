// The box of texts kept for an offline user: strangers get a small share of
// it, group texts a share per sender, and neither can push out a text from
// the user's list; a stranger refused for want of room hears what a user who
// blocked him answers. The sample roster (e2e_test.cc): 10003 王芳 lists only
// 10004 刘洋 and is in no group; 10001, 10002 and 10005 share group 20001,
// 10005 and 10006 group 20002.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "harness.h"
#include "server/store/store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kLiu = 10004, kAlice = 10005, kBob = 10006;
constexpr int32_t kRaiders = 20002;

uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

class KeptBox : public ::testing::Test {
 protected:
  void SetUp() override {
    server::ServerOptions o;
    o.chatBurst = o.frameBurst = 100000;
    o.chatPerSecond = o.framePerSecond = 100000;
    server_.reset(new ServerThread(o));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  Client& As(int32_t id) {
    std::unique_ptr<Client>& c = clients_[id];
    if (!c) {
      c.reset(new Client(server_->port()));
      EXPECT_TRUE(c->Login(id, KeyOf(id))) << id;
    }
    return *c;
  }
  // Sends n texts (private to `to`, or to group `group`) and returns the
  // errors they brought, as (subject, code), once the server has handled them.
  std::vector<std::pair<int32_t, int>> Write(int32_t from, int n, int32_t to, int32_t group = 0) {
    Client& c = As(from);
    for (int i = 0; i < n; ++i) {
      const std::string text = "text " + std::to_string(i) + " from " + std::to_string(from);
      if (group != 0) {
        c.Send(H(group, C2S_ID_TEXT_6019), {{text.data(), static_cast<uint32_t>(text.size()), false}});
      } else {
        c.Chat(to, text);
      }
    }
    c.Send(H(0, C2S_KEEPALIVE));
    EXPECT_TRUE(c.Wait(S2C_KEEPALIVE_ANSWER));
    // Everything the server answered to the texts came before the keep-alive's answer.
    std::vector<std::pair<int32_t, int>> errors;
    for (const Frame& f : c.received()) {
      if (f.h.type == S2C_ERROR) errors.emplace_back(f.h.subjectId, f.h.arg3);
    }
    c.received().clear();
    return errors;
  }
  std::map<int32_t, int> BoxBySender(int32_t recipient) {
    std::map<int32_t, int> by;
    for (const server::StoredText& t : server_->group().store().KeptTexts(recipient)) ++by[t.sender];
    return by;
  }

  std::unique_ptr<ServerThread> server_;
  std::map<int32_t, std::unique_ptr<Client>> clients_;
};

using Errors = std::vector<std::pair<int32_t, int>>;

TEST_F(KeptBox, StrangersGetASmallShareAndNeverPushOutAFriendsText) {
  const std::pair<int32_t, int> refused{kWang, 11};
  struct Step {
    const char* what;
    int32_t from;
    int texts;
    size_t refusedCount;
    uint64_t kept, dropped;  // what the metrics count for the step
  } const steps[] = {
      {"a stranger: 5 kept", kZhang, 7, 2, 5, 2},
      {"another stranger: the strangers' 10 are full after 5 more", kLi, 7, 2, 5, 2},
      {"a third stranger: no room left for strangers", kBob, 1, 1, 0, 1},
      {"the friend: 100, pushing out the strangers' 10", kLiu, 100, 0, 100, 10},
      {"the friend once more: the box is full of his texts", kLiu, 1, 1, 0, 1},
  };
  uint64_t kept = 0, dropped = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const Errors errors = Write(s.from, s.texts, kWang);
    EXPECT_EQ(errors, Errors(s.refusedCount, refused));
    kept += s.kept;
    dropped += s.dropped;
    EXPECT_TRUE(WaitUntil([&] { return server_->group().Totals().textsKept >= kept; }));
    EXPECT_EQ(server_->group().Totals().textsKept, kept);
    EXPECT_EQ(server_->group().Totals().textsDropped, dropped);
  }
  EXPECT_EQ(BoxBySender(kWang), (std::map<int32_t, int>{{kLiu, 100}}));

  // What a stranger hears of a full box is what a user who does not take his
  // texts answers while online.
  const Errors whenFull = Write(kZhang, 1, kWang);
  Client& wang = As(kWang);
  wang.Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 10));
  wang.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(wang.Wait(S2C_KEEPALIVE_ANSWER));
  EXPECT_EQ(Write(kZhang, 1, kWang), whenFull);
}

TEST_F(KeptBox, EachSenderOfGroupTextsHasAShareOfAnOfflineMembersBox) {
  // alice writes to Raiders, whose other member bob is offline; then bob's
  // friend alice writes privately: still room for her.
  const Errors errors = Write(kAlice, 25, 0, kRaiders);
  EXPECT_EQ(errors, Errors(5, {kBob, 11})) << "each text beyond the share told, naming the member who missed it";
  EXPECT_EQ(BoxBySender(kBob), (std::map<int32_t, int>{{kAlice, 20}}));
  EXPECT_TRUE(Write(kAlice, 5, kBob).empty());
  EXPECT_EQ(BoxBySender(kBob), (std::map<int32_t, int>{{kAlice, 25}}));
  // A group member not in the recipient's list writes privately: a sender's
  // share (20), not a stranger's (5). li and alice share group 20001.
  EXPECT_TRUE(Write(kLi, 22, kAlice).empty()) << "alice is online: delivered";
  clients_.erase(kAlice);
  ASSERT_TRUE(server_->WaitLogged("user 10005 alice: closed"));
  EXPECT_EQ(Write(kLi, 22, kAlice), Errors(2, {kAlice, 11}));
  EXPECT_EQ(BoxBySender(kAlice), (std::map<int32_t, int>{{kLi, 20}}));
}

}  // namespace
}  // namespace server_test
}  // namespace natter
