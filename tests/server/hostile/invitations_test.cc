// Re-asking after a "no": an invitation or join request that was refused
// cannot be repeated at once, and the pause grows with every further "no".
#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

TEST(HostileInvitations, ANoIsFollowedByAGrowingCoolDown) {
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  auto alice = Online(server, kAlice);
  auto bob = Online(server, kBob);
  auto wang = Online(server, kWang);
  auto liu = Online(server, kLiu);
  // Each confirms his list, so that what waits for him is delivered now and
  // not again when the clock moves.
  for (Client* c : {alice.get(), bob.get(), wang.get(), liu.get()}) {
    c->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
    c->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER));
  }
  const struct {
    const char* name;
    Client* asker;
    Client* answerer;
    int32_t answererId;
    MsgHeader ask;
  } cases[] = {
      {"friend invitation", alice.get(), wang.get(), kWang, H(kWang, C2S_PLAYER_6005)},
      {"group invitation", bob.get(), liu.get(), kLiu, H(20002, C2S_GROUP_PLAYER, kLiu & 0xFFFF, kLiu >> 16)},
      {"join request", wang.get(), alice.get(), kAlice, H(20002, C2S_ID_6006)},
  };
  auto isRefusal = [](int32_t answerer) {
    return [answerer](const Frame& f) { return f.h.subjectId == answerer && f.h.arg3 == 11; };
  };
  // Asks and, when the prompt comes, says no; whether a prompt came.
  auto askAndRefuse = [&](decltype(cases[0]) c) {
    c.asker->Send(c.ask);
    Frame prompt;
    if (!c.answerer->Wait(S2C_PROMPT, &prompt, 2000)) return false;
    c.answerer->Send(H(prompt.h.subjectId, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2,
                       static_cast<int16_t>(prompt.h.arg3 << 8)));
    EXPECT_TRUE(c.asker->Wait(S2C_ERROR, nullptr, 5000, isRefusal(c.answererId))) << c.name << ": the no arrives";
    return true;
  };
  // Asks again at once, times times; refused as the "no" was, and no prompt.
  auto askedInVain = [&](decltype(cases[0]) c, int times) {
    for (int i = 0; i < times; ++i) c.asker->Send(c.ask);
    bool refused = true;
    for (int i = 0; i < times; ++i) refused = refused && c.asker->Wait(S2C_ERROR, nullptr, 5000, isRefusal(c.answererId));
    const bool quiet = c.answerer->Quiet(S2C_PROMPT, 100);
    EXPECT_TRUE(refused) << c.name;
    EXPECT_TRUE(quiet) << c.name;
    return refused && quiet;
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(askAndRefuse(c)) << c.name;
    EXPECT_TRUE(askedInVain(c, 20)) << c.name << ", 20 times again";
  }
  EXPECT_TRUE(server.Logged("said no to this user; asking again in 60 s"));
  clock.Advance(60000);
  for (const auto& c : cases) ASSERT_TRUE(askAndRefuse(c)) << c.name << " after a minute";
  // The second "no" doubles the pause.
  clock.Advance(60000);
  for (const auto& c : cases) EXPECT_TRUE(askedInVain(c, 1)) << c.name << " a minute after the second no";
  clock.Advance(60000);
  for (const auto& c : cases) EXPECT_TRUE(askAndRefuse(c)) << c.name << " two minutes after it";
  EXPECT_TRUE(server.Logged("he asks again in 240 s at the earliest")) << "the third no: four minutes";
  // Nobody else is held back: zhang invites wang at once.
  auto zhang = Online(server, kZhang);
  zhang->Send(H(kWang, C2S_PLAYER_6005));
  EXPECT_TRUE(wang->Wait(S2C_PROMPT));
}

}  // namespace
}  // namespace server_test
}  // namespace natter
