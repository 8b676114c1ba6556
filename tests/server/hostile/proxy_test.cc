// Behind a load balancer: connections from a balancer named in --proxy-from
// begin with a PROXY header, and the client's address it carries is the one
// the budgets and lock-outs count; nobody else can choose his address.
#include <string>
#include <vector>

#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

constexpr const char* kAttacker = "203.0.113.7";
constexpr const char* kPlayer = "198.51.100.20";

server::ServerOptions BehindBalancer(const char* balancer = "127.0.0.1") {
  server::ServerOptions options;
  options.proxyFrom = {"10.9.9.9", balancer};
  // The tests read every lock-out from the log: no line held back by the
  // per-address share of the log.
  options.logLinesBurst = 1000000;
  return options;
}

// One login through the balancer, its header first; the answer.
bool LoginVia(ServerThread& server, const std::string& header, int32_t id, uint32_t key) {
  Client c(server.port());
  c.SendRaw(header);
  const bool accepted = c.Login(id, key);
  EXPECT_TRUE(accepted || c.ClosedWithin(5000));
  return accepted;
}

TEST(HostileProxy, FailedLoginsLockOutTheClientsAddressNotTheBalancers) {
  ManualClock clock;
  ServerThread server(BehindBalancer(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  // Unknown ids from one client of the balancer, until its address is locked.
  for (int32_t id = 1; id <= 21; ++id) EXPECT_FALSE(LoginVia(server, ProxyV2(kAttacker, 40000), 500000 + id, 1));
  EXPECT_EQ(CountLogged(server, std::string("(") + kAttacker + ":40000): connected through the balancer at 127.0.0.1:"),
            21u);
  EXPECT_FALSE(LoginVia(server, ProxyV2(kAttacker, 40001), kBob, KeyOf(kBob))) << "the attacker's address is locked";
  EXPECT_TRUE(server.Logged("too many failed logins from this address or for this user; locked for 1 s more"));

  const struct {
    const char* name;
    std::string header;
    const char* logged;  // how its connection is logged
  } others[] = {
      {"another client, v2", ProxyV2(kPlayer, 40002), "(198.51.100.20:40002): connected through the balancer"},
      {"another client, v1", ProxyV1("2001:db8::20", 40003), "([2001:db8::20]:40003): connected through the balancer"},
      {"the balancer's own (LOCAL)", ProxyV2("", 0, true), "connected (the balancer's own)"},
  };
  for (const auto& o : others) {
    EXPECT_TRUE(LoginVia(server, o.header, kBob, KeyOf(kBob))) << o.name << " is not locked out";
    EXPECT_TRUE(server.Logged(o.logged)) << o.name;
  }
}

TEST(HostileProxy, IdleConnectionsCountAgainstTheClientsAddress) {
  server::ServerOptions options = BehindBalancer();
  options.maxPreLoginPerAddress = 3;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  std::vector<std::unique_ptr<Client>> hoard;
  for (uint16_t i = 0; i < 3; ++i) {
    hoard.emplace_back(new Client(server.port()));
    hoard.back()->SendRaw(ProxyV2(kAttacker, static_cast<uint16_t>(41000 + i)));
    ASSERT_TRUE(server.WaitLogged("(203.0.113.7:" + std::to_string(41000 + i) + "): connected through")) << i;
  }
  Client over(server.port());
  over.SendRaw(ProxyV1(kAttacker, 41003));
  EXPECT_TRUE(over.ClosedWithin(5000)) << "beyond the attacker's budget";
  EXPECT_TRUE(server.WaitLogged("refused connection from 203.0.113.7:41003 through the balancer at 127.0.0.1:"));
  EXPECT_TRUE(server.Logged(": 3 connections from 203.0.113.7 not logged in yet"));
  EXPECT_FALSE(server.Logged("(203.0.113.7:41003)")) << "one line for a refusal";
  for (auto& c : hoard) EXPECT_TRUE(c->Pump(0)) << "within the budget";
  // Everybody else behind the same balancer still gets in, many at a time.
  std::vector<std::unique_ptr<Client>> players;
  for (uint16_t i = 0; i < 5; ++i) {
    players.emplace_back(new Client(server.port()));
    players.back()->SendRaw(ProxyV2("198.51.100." + std::to_string(30 + i), 42000));
  }
  EXPECT_TRUE(players[0]->Login(kAlice, KeyOf(kAlice)));
  EXPECT_TRUE(players[4]->Login(kBob, KeyOf(kBob)));
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(players[i]->Pump(0)) << i;
}

TEST(HostileProxy, IPv6ClientsAreBudgetedAndLockedOutByTheirSlash64) {
  ManualClock clock;
  server::ServerOptions options = BehindBalancer();
  options.maxPreLoginPerAddress = 3;
  ServerThread server(options, &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  // Idle connections from four addresses of one /64: the fourth is over.
  std::vector<std::unique_ptr<Client>> hoard;
  for (int i = 1; i <= 3; ++i) {
    hoard.emplace_back(new Client(server.port()));
    hoard.back()->SendRaw(ProxyV1("2001:db8:1:2::" + std::to_string(i), 45000));
    ASSERT_TRUE(server.WaitLogged("([2001:db8:1:2::" + std::to_string(i) + "]:45000): connected through")) << i;
  }
  Client over(server.port());
  over.SendRaw(ProxyV1("2001:db8:1:2:ffff:ffff:ffff:fffe", 45000));
  EXPECT_TRUE(over.ClosedWithin(5000)) << "another address of the same /64";
  EXPECT_TRUE(server.WaitLogged(": 3 connections from 2001:db8:1:2::/64 not logged in yet"));
  hoard.clear();
  ASSERT_TRUE(server.WaitLoggedCount("closed: closed by the client", 3));
  // Failed logins from ever new addresses of one /64 lock out the /64.
  for (int i = 1; i <= 21; ++i) {
    EXPECT_FALSE(LoginVia(server, ProxyV1("2001:db8:1:2:" + std::to_string(i) + "::1", 46000), 500000 + i, 1)) << i;
  }
  EXPECT_FALSE(LoginVia(server, ProxyV1("2001:db8:1:2:99::1", 46000), kBob, KeyOf(kBob))) << "the /64 is locked";
  EXPECT_TRUE(server.Logged("too many failed logins from this address"));
  EXPECT_TRUE(LoginVia(server, ProxyV1("2001:db8:1:3::1", 46000), kBob, KeyOf(kBob))) << "the next /64 is not";
}

TEST(HostileProxy, HealthChecksAreCountedNotLoggedOneByOne) {
  ManualClock clock;
  ServerThread server(BehindBalancer(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  const size_t lines = server.Log().size();
  for (int i = 0; i < 50; ++i) {
    { Client check(server.port()); }  // connect and close
    Client local(server.port());
    local.SendRaw(ProxyV2("", 0, true));  // the balancer's own, then close
  }
  // Another connection behind them: all of them have been handled.
  Client bob(server.port());
  bob.SendRaw(ProxyV2(kPlayer, 47000));
  ASSERT_TRUE(bob.Login(kBob, KeyOf(kBob)));
  EXPECT_LE(server.Log().size(), lines + 4) << "bob's lines only";
  EXPECT_FALSE(server.Logged("(127.0.0.1:")) << "no health check logged by itself";
  // A check's close may still be on its way after bob's login (the server
  // sees it in a later pass): the minutes' summaries add up to all of them.
  auto counted = [&server] {
    size_t sum = 0;
    for (const std::string& line : server.Log()) {
      const size_t at = line.find(" health checks (");
      if (at == std::string::npos) continue;
      const size_t start = line.rfind(' ', at - 1);
      const size_t from = start == std::string::npos ? 0 : start + 1;
      sum += std::stoul(line.substr(from, at - from));
    }
    return sum;
  };
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(60000);
    bob.Send(H(0, C2S_KEEPALIVE));
    return bob.Wait(S2C_KEEPALIVE_ANSWER) && counted() >= 100;
  }));
  EXPECT_EQ(counted(), 100u);
}

TEST(HostileProxy, ANonBalancerCannotChooseItsAddress) {
  const struct {
    const char* name;
    std::vector<std::string> proxyFrom;
    std::string header;
  } cases[] = {
      {"no balancer, v2", {}, ProxyV2(kPlayer, 43000)},
      {"no balancer, v1", {}, ProxyV1(kPlayer, 43000)},
      {"another balancer, v2", {"127.0.0.2"}, ProxyV2(kPlayer, 43000)},
      {"another balancer, v1", {"127.0.0.2"}, ProxyV1(kPlayer, 43000)},
  };
  for (const auto& c : cases) {
    server::ServerOptions options;
    options.proxyFrom = c.proxyFrom;
    ServerThread server(options);
    ASSERT_TRUE(server.Start()) << server.error();
    Client liar(server.port(), "127.0.0.1");
    liar.SendRaw(c.header + LoginFrame(kBob, KeyOf(kBob)));
    EXPECT_TRUE(liar.ClosedWithin(5000)) << c.name;
    EXPECT_TRUE(liar.received().empty()) << c.name << ": its login was never read";
    EXPECT_TRUE(server.Logged("(127.0.0.1:")) << c.name;
    EXPECT_TRUE(server.Logged("closed: garbage on the wire")) << c.name;
    EXPECT_FALSE(server.Logged(kPlayer)) << c.name;
    if (c.proxyFrom.empty()) continue;
    // The listed balancer's header is believed, with the login behind it in
    // the same write.
    Client balancer(server.port(), "127.0.0.2");
    balancer.SendRaw(c.header + LoginFrame(kBob, KeyOf(kBob)));
    Frame answer;
    ASSERT_TRUE(balancer.Wait(S2C_LOGIN_RESULT, &answer)) << c.name;
    EXPECT_EQ(answer.h.arg3, 0) << c.name;
    EXPECT_TRUE(server.Logged("(198.51.100.20:43000): connected through the balancer at 127.0.0.2:")) << c.name;
  }
}

TEST(HostileProxy, ABadHeaderFromTheBalancerClosesThatConnectionOnly) {
  ManualClock clock;
  ServerThread server(BehindBalancer(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  Client bob(server.port());
  bob.SendRaw(ProxyV2(kPlayer, 44000));
  ASSERT_TRUE(bob.Login(kBob, KeyOf(kBob)));
  // A header split over several writes is taken whole, whatever reads it
  // arrives in.
  const std::string header = ProxyV2(kPlayer, 44001);
  Client split(server.port());
  for (char byte : header) {
    split.SendRaw(std::string(1, byte));
    split.Pump(0);
  }
  ASSERT_TRUE(split.Login(kAlice, KeyOf(kAlice)));
  Client silent(server.port());

  std::string v2Version3 = ProxyV2(kPlayer, 44002);
  v2Version3[12] = 0x31;
  std::string v2TooLong = ProxyV2(kPlayer, 44002);
  v2TooLong[14] = 0x04;
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } bad[] = {
      {"no header", LoginFrame(kZhang, KeyOf(kZhang)), "no PROXY header"},
      {"bad v1 address", "PROXY TCP4 198.51.100.300 127.0.0.1 1 7000\r\n", "bad address"},
      {"v1 line too long", "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n", "longer than 107 bytes"},
      {"v2 of version 3", v2Version3, "unknown version"},
      {"v2 too long", v2TooLong, "longer than 536 bytes"},
  };
  size_t closed = 0;
  for (const auto& b : bad) {
    Client c(server.port());
    c.SendRaw(b.bytes);
    EXPECT_TRUE(c.ClosedWithin(5000)) << b.name;
    EXPECT_TRUE(server.WaitLogged(b.why)) << b.name;
    EXPECT_EQ(CountLogged(server, "bad PROXY header"), ++closed) << b.name << ": one line";
  }
  EXPECT_FALSE(server.Logged("198.51.100.300"));
  // A balancer connection that never sends its header has the login's time.
  clock.Advance(server::ServerOptions().loginTimeoutMs);
  EXPECT_TRUE(silent.ClosedWithin(5000));
  EXPECT_TRUE(server.WaitLogged("closed: no login within 30 s"));
  for (Client* c : {&bob, &split}) {
    c->Send(H(0, C2S_KEEPALIVE));
    EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER)) << "the other connections are served as ever";
  }
}

}  // namespace
}  // namespace server_test
}  // namespace natter
