// natter-server on several event loops: what one user sends reaches a user on
// another loop exactly as on one loop. Most tests give each loop a port of
// its own (TestHooks::loopPortsApart), so that a client chooses its loop; one
// goes through the shared port the kernel spreads over the loops. The sample
// roster: friends 10001-10002, 10001-10005, 10005-10006; group 20001 茶馆
// (10001, 10002, 10005).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "client.h"
#include "harness.h"
#include "server/api/api_server.h"
#include "server/store/store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kAlice = 10005, kBob = 10006;
constexpr int32_t kTeaHouse = 20001;

uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

FrameSegment Seg(const std::string& bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size()), false}; }

bool From(const Frame& f, int32_t sender) { return f.h.subjectId == sender; }

// Logged in on the given port, with the quiet time after the login answer
// over (the answer to a keep-alive comes after it).
std::unique_ptr<Client> Online(uint16_t port, int32_t id) {
  std::unique_ptr<Client> c(new Client(port));
  EXPECT_TRUE(c->Login(id, KeyOf(id))) << id;
  c->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER)) << id;
  return c;
}

server::ServerOptions Loops(int loops) {
  server::ServerOptions options;
  options.loops = loops;
  return options;
}

// Each loop on a port of its own.
server::TestHooks PortsApart() {
  server::TestHooks hooks;
  hooks.loopPortsApart = true;
  return hooks;
}

class ServerLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.ports().size(), 3u);
  }
  // A client on loop i.
  std::unique_ptr<Client> On(int loop, int32_t id) { return Online(server_.ports()[static_cast<size_t>(loop)], id); }

  ManualClock clock_;
  ServerThread server_{Loops(3), &clock_, PortsApart()};
};

TEST_F(ServerLoops, TextsAndPresenceCrossLoops) {
  auto zhang = On(0, kZhang);
  auto li = On(1, kLi);
  Frame online;
  ASSERT_TRUE(zhang->Wait(S2C_USER_ONLINE, &online, 5000, [](const Frame& f) { return f.As<NatterUserRecord>().id == kLi; }))
      << "a friend on another loop comes online";
  auto alice = On(2, kAlice);

  zhang->Chat(kLi, Gbk("你好，李娜"));
  Frame text;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kZhang);
  EXPECT_EQ(text.h.arg3, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(text.Text(), Gbk("你好，李娜"));
  li->Chat(0, "back to you", Gbk("张伟"));  // by name, the other way
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kLi);
  EXPECT_EQ(text.Text(), "back to you");

  const std::string group = Gbk("大家好");
  zhang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg(group)});
  for (Client* member : {li.get(), alice.get()}) {
    ASSERT_TRUE(member->Wait(S2C_CHAT_TEXT, &text, 5000, [](const Frame& f) { return From(f, kZhang); }));
    EXPECT_EQ(text.h.arg3, NATTER_TEXT_GROUP);
    EXPECT_EQ(JoinArgs(text.h.arg1, text.h.arg2), kTeaHouse);
    EXPECT_EQ(text.Text(), group);
  }

  li.reset();  // his connection drops on loop 1
  Frame status;
  ASSERT_TRUE(zhang->Wait(S2C_USER_STATUS, &status, 5000, [](const Frame& f) { return From(f, kLi); }));
  EXPECT_EQ(status.h.arg3, 0) << "an online change";
  EXPECT_EQ(status.h.arg1, 0) << "now offline";
  // Not online anywhere now: a text for him is kept by the sender's loop.
  zhang->Chat(kLi, "later");
  zhang->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(zhang->Wait(S2C_KEEPALIVE_ANSWER));
  EXPECT_EQ(server_.group().Totals().textsKept, 1u);
  EXPECT_TRUE(server_.Logged("loop 1: ")) << "each loop's lines say which loop";
}

TEST_F(ServerLoops, ATextForAUserWhoLeftHisLoopJustBeforeItArrivedIsKept) {
  const uint64_t idle = server::ServerOptions().idleTimeoutMs;
  auto li = On(1, kLi);
  clock_.Advance(idle - 10000);
  auto zhang = On(0, kZhang);
  // Li falls silent: his loop cuts him and is held inside that line, before
  // his loop forgets him; meanwhile zhang's loop still finds him there.
  server_.HoldLoopAt("closed: silent for");
  clock_.Advance(10000);
  ASSERT_TRUE(server_.WaitLoopHeld());
  zhang->Chat(kLi, Gbk("你还在吗"));
  zhang->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(zhang->Wait(S2C_KEEPALIVE_ANSWER)) << "the text has gone to li's loop";
  EXPECT_EQ(server_.group().Totals().textsDelivered, 1u);
  server_.ReleaseLoop();
  ASSERT_TRUE(server_.WaitLogged("text for user 10002 kept for his next login"));
  EXPECT_EQ(server_.group().Totals().textsKept, 1u);

  auto again = On(2, kLi);
  again->Send(H(kLi, C2S_FRIEND_LIST_RECEIVED));
  Frame text;
  ASSERT_TRUE(again->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kZhang);
  EXPECT_EQ(text.h.arg3, NATTER_TEXT_PRIVATE);
  EXPECT_EQ(text.Text(), Gbk("你还在吗"));
}

// A text kept for a friend of zhang's while she was away, and texts written
// to her right after her login, before her kept texts have gone out (she has
// not confirmed her list yet, and the clock stands still): the kept one comes
// first, then the others as written, whether the writers are on her loop or
// another, and each writer who has left meanwhile is shown offline behind his
// texts.
TEST_F(ServerLoops, TextsWrittenAtALoginComeAfterTheTextsKeptForIt) {
  struct Case {
    const char* what;
    int writers, hers;  // the loops of the writers and of the recipient
    int32_t to;
  } const cases[] = {
      {"writers on her loop", 0, 0, kLi},
      {"writers on another loop", 0, 1, kAlice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t to = c.to;
    auto zhang = On(c.writers, kZhang);
    auto wang = On(c.writers, kWang);
    zhang->Chat(to, "one");
    zhang->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(zhang->Wait(S2C_KEEPALIVE_ANSWER)) << "kept by now";

    auto her = On(c.hers, to);
    zhang->Chat(to, "two");
    wang->Chat(to, "from wang");
    for (Client* writer : {zhang.get(), wang.get()}) {
      writer->Send(H(0, C2S_KEEPALIVE));
      ASSERT_TRUE(writer->Wait(S2C_KEEPALIVE_ANSWER));
    }
    // Both leave; zhang's going reaches her loop behind what they wrote.
    wang.reset();
    zhang.reset();
    ASSERT_TRUE(her->Wait(S2C_USER_STATUS, nullptr, 5000,
                          [](const Frame& f) { return f.h.subjectId == kZhang && f.h.arg1 == 0; }));
    // Her list confirmed: the kept texts, and the proof behind them.
    her->Send(H(to, C2S_FRIEND_LIST_RECEIVED));
    ASSERT_TRUE(her->Wait(S2C_FRIEND_LIST, nullptr, 5000, [](const Frame& f) { return f.h.arg3 == 0; }));
    EXPECT_EQ(TextsInOrderThenOffline(her->received(), {{kZhang, {"one", "two"}}, {kWang, {"from wang"}}}), "");
  }
}

TEST_F(ServerLoops, ALoginOnAnotherLoopTakesOverAndAReloginAsksForASignOfLife) {
  auto li = On(0, kLi);
  auto first = On(1, kZhang);
  ASSERT_TRUE(li->Wait(S2C_USER_ONLINE, nullptr, 5000, [](const Frame& f) { return f.As<NatterUserRecord>().id == kZhang; }));
  auto second = On(2, kZhang);
  Frame notice;
  ASSERT_TRUE(first->Wait(S2C_CHAT_TEXT, &notice)) << "the older copy is told";
  EXPECT_EQ(notice.h.arg3, NATTER_TEXT_SERVER);
  EXPECT_TRUE(first->ClosedWithin(5000));
  second->Chat(kLi, "still me");
  Frame text;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kZhang);
  EXPECT_TRUE(li->Quiet(S2C_USER_STATUS, 300)) << "friends see no flicker";

  // A re-login on loop 0 while the session on loop 2 answers: refused.
  Client back(server_.ports()[0]);
  back.Send(H(kZhang, C2S_RELOGIN, LowHalf(static_cast<int32_t>(KeyOf(kZhang))),
              HighHalf(static_cast<int32_t>(KeyOf(kZhang)))));
  Frame probe;
  ASSERT_TRUE(second->Wait(S2C_FRIEND_LIST, &probe)) << "asked for a sign of life";
  EXPECT_EQ(probe.h.arg3, 0);
  second->Send(H(kZhang, C2S_FRIEND_LIST_RECEIVED));
  Frame answer;
  ASSERT_TRUE(back.Wait(S2C_RELOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 1) << "refused: the other session lives";
  EXPECT_TRUE(server_.Logged("while online on another node; asking that one for a sign of life"));
  EXPECT_TRUE(server_.Logged("is logged in on another node, where he still answers"));

  // One on loop 1 while it stays silent: taken over once the time is up.
  Client stale(server_.ports()[1]);
  stale.Send(H(kZhang, C2S_RELOGIN, LowHalf(static_cast<int32_t>(KeyOf(kZhang))),
               HighHalf(static_cast<int32_t>(KeyOf(kZhang)))));
  ASSERT_TRUE(second->Wait(S2C_FRIEND_LIST, &probe));
  clock_.Advance(server::ServerOptions().reloginProbeMs);
  ASSERT_TRUE(stale.Wait(S2C_RELOGIN_RESULT, &answer));
  EXPECT_EQ(answer.h.arg3, 0) << "accepted";
  EXPECT_TRUE(second->ClosedWithin(5000));
  EXPECT_TRUE(server_.Logged("no sign of life"));
  stale.Chat(kLi, "after the re-login");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &text, 5000, [](const Frame& f) { return f.Text() == "after the re-login"; }));
}

TEST_F(ServerLoops, AdminCommandsReachTheUsersOfEveryLoop) {
  auto zhang = On(0, kZhang);
  auto alice = On(1, kAlice);
  auto bob = On(2, kBob);

  const std::string who = server_.Admin("who");
  EXPECT_EQ(who.compare(0, 15, "3 users online\n"), 0) << who;
  for (const char* line : {"10001 ", "10005 alice", "10006 bob"}) {
    EXPECT_NE(who.find(line), std::string::npos) << line << "\n" << who;
  }
  EXPECT_NE(who.find("on loop 1"), std::string::npos) << who;
  EXPECT_NE(who.find("on loop 2"), std::string::npos) << who;

  EXPECT_EQ(server_.Admin("say 服务器五分钟后重启"), "sent to 3 users");
  for (Client* c : {zhang.get(), alice.get(), bob.get()}) {
    Frame text;
    ASSERT_TRUE(c->Wait(S2C_CHAT_TEXT, &text));
    EXPECT_EQ(text.h.arg3, NATTER_TEXT_SERVER);
    EXPECT_EQ(text.Text(), Gbk("服务器五分钟后重启"));
  }
  EXPECT_EQ(server_.Admin("reconnect 10006"), "sent to 1 users");
  ASSERT_TRUE(bob->Wait(S2C_RECONNECT));
  EXPECT_EQ(server_.Admin("reconnect 10003"), "user 10003 is not online");
}

TEST_F(ServerLoops, FailedLoginsOnEveryLoopCountAgainstOneBudget) {
  // Five free failures per user id (the default), spread over the loops.
  for (int i = 0; i < 5; ++i) {
    Client wrong(server_.ports()[static_cast<size_t>(i % 3)]);
    EXPECT_FALSE(wrong.Login(kWang, KeyOf(kWang) + 1)) << i;
  }
  Client sixth(server_.ports()[2]);
  EXPECT_FALSE(sixth.Login(kWang, KeyOf(kWang) + 1));
  ASSERT_TRUE(server_.WaitLogged("user locked for"));
  // Locked on every loop, also for the right key.
  for (size_t loop = 0; loop < 3; ++loop) {
    Client right(server_.ports()[loop]);
    EXPECT_FALSE(right.Login(kWang, KeyOf(kWang))) << "loop " << loop;
  }
}

TEST(ServerLoopsService, MetricsAreTheSumOverLoops) {
  server::ServerOptions options = Loops(3);
  options.metricsAddress = "127.0.0.1";
  options.metricsPort = 0;
  ServerThread server(options, nullptr, PortsApart());
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_NE(server.metricsPort(), 0);
  auto alice = Online(server.ports()[1], kAlice);
  auto bob = Online(server.ports()[2], kBob);
  Client wrong(server.ports()[0]);
  EXPECT_FALSE(wrong.Login(kZhang, 1));
  alice->Chat(kBob, "to bob, on loop 2");
  bob->Chat(kAlice, "to alice, on loop 1");
  Frame text;
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &text));
  ASSERT_TRUE(alice->Wait(S2C_CHAT_TEXT, &text));
  // After its last answer the refused connection is closed; a keep-alive
  // round on each loop with users settles their gauges.
  ASSERT_TRUE(wrong.ClosedWithin(5000));
  for (Client* c : {alice.get(), bob.get()}) {
    c->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER));
  }

  const std::string answer = HttpGet(server.metricsPort(), "/metrics");
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.0 200 OK"), 0) << answer;
  const std::map<std::string, double> s = Samples(answer);
  const server::MetricsTotals totals = server.group().Totals();
  struct Expect {
    const char* sample;
    double value;
  } const expected[] = {
      {"natter_users_online", 2},
      {"natter_connections_accepted_total", 3},
      {"natter_logins_total{result=\"ok\"}", 2},
      {"natter_logins_total{result=\"refused\"}", 1},
      {"natter_texts_total{outcome=\"delivered\"}", 2},
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(s.count(e.sample)) << e.sample << "\n" << answer;
    EXPECT_EQ(s.at(e.sample), e.value) << e.sample;
  }
  // Each loop counted its own; the scrape shows their sum.
  EXPECT_EQ(server.group().loop(1).metrics().textsDelivered, 1u);
  EXPECT_EQ(server.group().loop(2).metrics().textsDelivered, 1u);
  EXPECT_EQ(server.group().loop(0).metrics().loginsRefused, 1u);
  EXPECT_GE(s.at("natter_loop_latency_seconds_count"), 3.0) << "passes of every loop";
  EXPECT_EQ(totals.loginsOk, 2u);
}

TEST(ServerLoopsService, StoppingClosesTheClientsOfEveryLoop) {
  ServerThread server(Loops(3), nullptr, PortsApart());
  ASSERT_TRUE(server.Start()) << server.error();
  std::vector<std::unique_ptr<Client>> clients;
  const int32_t users[] = {kZhang, kAlice, kBob};
  for (size_t loop = 0; loop < 3; ++loop) clients.push_back(Online(server.ports()[loop], users[loop]));
  server.Stop();
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(5000));
  EXPECT_TRUE(server.WaitLoggedCount("stopped; all connections closed", 3));
}

// /healthz answers 200 only while every loop turns: a loop held inside a
// task posted to it (as a call stuck in a handler would hold it) makes the
// API's /healthz answer 503, and the health and metrics ports' too when the
// held loop is not loop 0, which serves those ports (a held loop 0 leaves
// them unanswered, which a balancer's check counts the same). Once the loop
// turns again, 200 everywhere.
TEST(ServerLoopsService, HealthzAnswers503WhileALoopIsStuckAnd200OnceItTurns) {
  server::ServerOptions options = Loops(2);
  options.metricsAddress = "127.0.0.1";
  options.metricsPort = 0;
  options.healthAddress = "127.0.0.1";
  options.healthPort = 0;
  ServerThread server(options, nullptr, PortsApart());
  ASSERT_TRUE(server.Start()) << server.error();
  uint16_t healthPort = 0;
  for (const std::string& line : server.Log()) {
    const size_t at = line.find("health checks on http://127.0.0.1:");
    if (at != std::string::npos) healthPort = static_cast<uint16_t>(atoi(line.c_str() + at + 34));
  }
  ASSERT_NE(healthPort, 0);
  server::ApiOptions apiOptions;
  apiOptions.address = "127.0.0.1";
  apiOptions.healthWaitMs = 500;
  server::ApiServer api(apiOptions, &server.group(), [](const std::string&) {});
  std::string why;
  ASSERT_TRUE(api.Start(&why)) << why;

  auto status = [](uint16_t port) {
    const std::string answer = HttpGet(port, "/healthz");
    const size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : atoi(answer.c_str() + space + 1);
  };
  struct Door {
    const char* name;
    uint16_t port;
    bool servedByLoop0;  // answered by loop 0 itself
  } const doors[] = {
      {"API", api.port(), false},
      {"health port", healthPort, true},
      {"metrics port", server.metricsPort(), true},
  };
  for (const Door& d : doors) EXPECT_EQ(status(d.port), 200) << d.name;

  for (int held : {1, 0}) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    server.group().loop(held).Post([&entered, released] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
    for (const Door& d : doors) {
      if (held == 0 && d.servedByLoop0) continue;
      // A loop counts as stuck once its pass has lasted a second.
      EXPECT_TRUE(WaitUntil([&] { return status(d.port) == 503; })) << d.name << " with loop " << held << " held";
    }
    const std::string answer = HttpGet(api.port(), "/healthz");
    EXPECT_NE(answer.find("\"loop_stalled\""), std::string::npos) << answer;
    release.set_value();
    for (const Door& d : doors) {
      EXPECT_TRUE(WaitUntil([&] { return status(d.port) == 200; })) << d.name << " after loop " << held << " turned";
    }
  }
  // The players' side turned on too: a text crosses the loops.
  auto alice = Online(server.ports()[0], kAlice);
  auto bob = Online(server.ports()[1], kBob);
  alice->Chat(kBob, "after the stall");
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, nullptr, 20000, [](const Frame& f) { return f.Text() == "after the stall"; }));
  api.Stop();
}

// The real thing: one port that every loop listens on, and the kernel choosing.
TEST(ServerLoopsService, TheSharedPortSpreadsConnectionsOverTheLoops) {
  server::ServerOptions options;
  options.loops = 4;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.ports().size(), 4u);
  for (uint16_t port : server.ports()) EXPECT_EQ(port, server.port()) << "one port for all";

  // 16 connections: within every loop's share of the budget for connections
  // not logged in from one address (64 / 4), wherever the kernel puts them.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) idle.emplace_back(new Client(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return server.group().Totals().connectionsAccepted == 16; }));
  int used = 0;
  for (int loop = 0; loop < 4; ++loop) used += server.group().loop(loop).metrics().connectionsAccepted > 0 ? 1 : 0;
  EXPECT_GE(used, 2) << "the kernel gave connections to more than one loop";

  // Whichever loops the players land on, they talk as on one.
  auto alice = Online(server.port(), kAlice);
  auto bob = Online(server.port(), kBob);
  alice->Chat(kBob, "hello through the shared port");
  Frame text;
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.Text(), "hello through the shared port");
}

}  // namespace
}  // namespace server_test
}  // namespace natter
