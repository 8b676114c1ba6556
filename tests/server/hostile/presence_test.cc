// Reading other players' presence: friendship only through an accepted
// invitation (or an admin), presence and status only where the player's own
// relations allow, and a block hides both, also from a direct query (6013).
#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

// Frames about `about` among everything c received, after a round trip that
// orders them behind whatever the server had queued for c.
std::vector<Frame> NewsAbout(Client& c, int32_t about) {
  c.Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(c.Wait(S2C_KEEPALIVE_ANSWER));
  std::vector<Frame> news;
  for (const Frame& f : c.received()) {
    if ((f.h.type == S2C_USER_ONLINE || f.h.type == S2C_USER_STATUS) && f.h.subjectId == about) news.push_back(f);
  }
  c.received().clear();
  return news;
}

NatterUserRecord Lookup(Client& c, int32_t id) {
  c.Send(H(id, C2S_GET_USER));
  Frame f;
  EXPECT_TRUE(c.Wait(S2C_USER_RECORD, &f));
  return f.As<NatterUserRecord>();
}

TEST(HostilePresence, AStrangerCannotMakeHimselfAFriendNorWatchPresence) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  auto alice = Online(server, kAlice);
  auto wang = Online(server, kWang);  // no relation with alice
  wang->Send(H(kAlice, C2S_SET_USER_KIND, 0, 0, 1));
  Frame error;
  ASSERT_TRUE(wang->Wait(S2C_ERROR, &error));
  EXPECT_EQ(error.h.arg3, 11) << "kind 1 only through an accepted invitation";
  wang->Send(H(kAlice, C2S_SET_USER_KIND, 0, 0, 3));  // any other kind: listed, not watched

  const NatterUserRecord seen = Lookup(*wang, kAlice);
  EXPECT_EQ(seen.kind, 3) << "no online mark";
  EXPECT_STREQ(seen.statusText, "") << "no status text";
  wang->Send(H(kWang, C2S_GET_FRIEND_LIST));
  Frame list;
  ASSERT_TRUE(wang->Wait(S2C_FRIEND_LIST, &list));
  for (size_t i = 0; i < list.fields.size(); ++i) {
    const NatterUserRecord r = list.As<NatterUserRecord>(i);
    if (r.id == kAlice) {
      EXPECT_EQ(r.kind, 3);
      EXPECT_STREQ(r.statusText, "");
    }
  }
  NewsAbout(*wang, kAlice);
  alice.reset();
  auto bob = Online(server, kBob);
  NewsAbout(*bob, kAlice);
  alice = Online(server, kAlice);
  EXPECT_TRUE(NewsAbout(*wang, kAlice).empty()) << "no offline or online notice to a stranger";
  EXPECT_EQ(NewsAbout(*bob, kAlice).size(), 1u) << "her friend sees her come back";

  // An admin can make them friends; then presence flows both ways.
  EXPECT_EQ(server.Admin("friend 10003 10005"), "users 10003 and 10005 are friends");
  EXPECT_EQ(Lookup(*wang, kAlice).kind, 1 | NATTER_KIND_ONLINE);
  EXPECT_EQ(Lookup(*alice, kWang).kind, 1 | NATTER_KIND_ONLINE);
}

TEST(HostilePresence, ABlockHidesPresenceAlsoFromADirectQuery) {
  ServerThread server;
  ASSERT_TRUE(server.Start()) << server.error();
  auto zhang = Online(server, kZhang);
  auto li = Online(server, kLi);  // friends
  EXPECT_EQ(Lookup(*zhang, kLi).kind, 1 | NATTER_KIND_ONLINE);
  NewsAbout(*zhang, kLi);

  li->Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 10));
  const std::vector<Frame> news = NewsAbout(*zhang, kLi);
  ASSERT_EQ(news.size(), 1u) << "the blocked friend sees her go offline";
  EXPECT_EQ(news[0].h.type, S2C_USER_STATUS);
  EXPECT_EQ(news[0].h.arg1, 0);
  const NatterUserRecord seen = Lookup(*zhang, kLi);
  EXPECT_EQ(seen.kind, 1) << "6013 shows no online mark";
  EXPECT_STREQ(seen.statusText, "");

  li.reset();
  li = Online(server, kLi);
  EXPECT_TRUE(NewsAbout(*zhang, kLi).empty()) << "no news about her while he is blocked";

  // Lifting the block shows her again.
  li->Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 1));
  const std::vector<Frame> back = NewsAbout(*zhang, kLi);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].h.arg1, 1);
  EXPECT_EQ(Lookup(*zhang, kLi).kind, 1 | NATTER_KIND_ONLINE);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
