// natter-server under 1,000 concurrent clients on loopback: messages per
// second and latency percentiles. Client i sends private texts to client
// i + 1; every text received makes its receiver send the next one, so 1,000
// texts are always under way. The anchor is a plain epoll relay forwarding
// the same bytes between the same pairs of connections, driven the same way.
//
// The server's core runs in a child process with its chat and flood limits
// lifted (by default a client may send 5 texts a second); the clients run on
// four threads here. The same server runs with 1, 2 and 4 event loops
// (--loops) on one shared port; with several, the kernel spreads the clients
// over the loops and most texts cross from one loop to another.
//
// The same load against a cluster (docs/cluster.md): 1, 2 and 3 nodes on one
// PostgreSQL database (a throwaway one, started here as the tests start
// theirs) meeting on a nats-server, each node a child process, client i
// connected to node i mod N, so that with N > 1 most texts cross nodes. All
// of it on this one machine: the figures show what the cluster machinery
// costs, not what more machines add. Reported against the single SQLite
// server of the same round.
//
// Every contender runs once per round, five rounds one after the other. This
// machine runs a thread at one of two speeds, far apart, for tens of seconds
// at a time, and not every contender loses the same share in the slow one:
// each figure is the best of its rounds (the most texts per second, the
// lowest percentile), the ratio that of the bests; the spread beside it is
// that of the ratios formed within each round. Last, the single server with 1 and 4 loops under 100
// to 3,000 clients, one run each, for the plot by number of clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "pg_cluster.h"
#include "server/ops/server_group.h"
#include "server/server.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server_process.h"
#include "wire/codec.h"

namespace natter {
namespace bench {
namespace {

constexpr int kClients = 1000;  // the load of the main rows
constexpr int kThreads = 4;
constexpr int32_t kFirstId = 40000;
constexpr int kWarmUpMs = 1000;
// Every contender runs once per round for kMeasureMs; the rounds follow one
// another over a few minutes, long enough for each contender to meet the
// machine at its full speed in one of them.
constexpr int kRounds = 5;
constexpr int kMeasureMs = 3000;
// The same load by number of clients (1 and 4 loops, one run each).
constexpr int kSweepClients[] = {100, 300, 1000, 3000};
constexpr int kSweepMeasureMs = 2000;

void Fail(const std::string& what) {
  fprintf(stderr, "natter_bench_server: %s\n", what.c_str());
  _exit(1);
}

void SendAll(int fd, const std::string& bytes) {
  if (!SendWhole(fd, bytes)) Fail("send");
}

struct Totals {
  std::atomic<uint64_t> delivered{0};
  std::vector<uint64_t> latencies[kThreads];
};

// Drives clients [first, last): every text received is timed (inside the
// measuring window) and answered with the next text to the client's partner.
void Drive(std::vector<LoadClient>& clients, int first, int last, std::atomic<int>& phase, Totals& totals,
           std::vector<uint64_t>& latencies) {
  const int ep = epoll_create1(0);
  for (int i = first; i < last; ++i) {
    epoll_event e;
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<size_t>(i)].fd, &e);
  }
  std::vector<epoll_event> events(256);
  std::vector<InFrame> frames;
  char buffer[65536];
  while (phase.load() < 2) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      LoadClient& c = clients[events[static_cast<size_t>(k)].data.u32];
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got <= 0) Fail("a client was cut off");
      frames.clear();
      c.reader.Feed(buffer, static_cast<size_t>(got), &frames);
      const uint64_t now = NowNs();
      std::string out;
      for (const InFrame& f : frames) {
        if (f.header.type != 7007 && f.header.type != 6007) continue;  // a server's or a relay's text
        std::string body(f.body.size() + 1, '\0');
        body.resize(static_cast<size_t>(SixBitDecode(f.body.data(), &body[0], static_cast<uint32_t>(f.body.size()),
                                                     static_cast<int>(body.size()))));
        if (phase.load() == 1) {
          latencies.push_back(now - strtoull(body.c_str(), nullptr, 10));
          totals.delivered.fetch_add(1, std::memory_order_relaxed);
        }
        const int partner = (static_cast<int>(&c - clients.data()) + 1) % static_cast<int>(clients.size());
        AppendTimedChat(c, clients[static_cast<size_t>(partner)].id, &out);
      }
      if (!out.empty()) SendAll(c.fd, out);
    }
  }
  close(ep);
}

struct Result {
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
  // Processors kept busy over the measured time: the server's process (when
  // it has one) and this one (the clients' threads).
  double serverCores = 0;
  double clientCores = 0;
};

// Runs the token-passing load over connected clients for measureMs after the
// warm-up; server: the server's process, for its processor time.
Result Load(std::vector<LoadClient>& clients, int measureMs, pid_t server = -1) {
  const int count = static_cast<int>(clients.size());
  std::atomic<int> phase{0};
  Totals totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const int first = t * count / kThreads, last = (t + 1) * count / kThreads;
    threads.emplace_back(Drive, std::ref(clients), first, last, std::ref(phase), std::ref(totals),
                         std::ref(totals.latencies[t]));
  }
  for (int i = 0; i < count; ++i) {
    LoadClient& c = clients[static_cast<size_t>(i)];
    std::string first;
    AppendTimedChat(c, clients[static_cast<size_t>((i + 1) % count)].id, &first);
    SendAll(c.fd, first);
  }
  usleep(kWarmUpMs * 1000);
  const uint64_t start = NowNs();
  const uint64_t serverCpu = ProcessCpuNsOf(server), clientCpu = ProcessCpuNs();
  phase.store(1);
  usleep(static_cast<useconds_t>(measureMs) * 1000);
  phase.store(2);
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  const double serverCores = static_cast<double>(ProcessCpuNsOf(server) - serverCpu) / 1e9 / seconds;
  const double clientCores = static_cast<double>(ProcessCpuNs() - clientCpu) / 1e9 / seconds;
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& l : totals.latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.perSecond = static_cast<double>(totals.delivered.load()) / seconds;
  r.p50 = Percentile(all, 50);
  r.p99 = Percentile(all, 99);
  r.serverCores = serverCores;
  r.clientCores = clientCores;
  return r;
}

// Connects and logs in every client, client i on ports[i mod N], and waits
// until every login is answered and the quiet time after it is over.
void LogIn(std::vector<LoadClient>& clients, const std::vector<uint16_t>& ports) {
  const int count = static_cast<int>(clients.size());
  for (int i = 0; i < count; ++i) {
    LoadClient& c = clients[static_cast<size_t>(i)];
    c.fd = ConnectLoopback(ports[static_cast<size_t>(i) % ports.size()]);
    if (c.fd < 0) Fail("connect");
    c.id = kFirstId + i;
    SendAll(c.fd, LoginFrame(c, 7000u + static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < count; ++i) {
    LoadClient& c = clients[static_cast<size_t>(i)];
    std::vector<InFrame> frames;
    const int answered = AwaitFrames(c, 60000, &frames);
    if (answered == -1) Fail("no login answer");
    if (answered != 0 || frames[0].header.type != 7001 || frames[0].header.arg3 != 0) Fail("login refused");
  }
  // Past the delayed deliveries after login, and (in a cluster) long enough
  // for every node to have heard of every login.
  usleep(2500000);
  for (LoadClient& c : clients) {
    char buffer[65536];
    while (recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
}

// The server's options for the load: any port, the chat and flood limits
// lifted, room for every client, no log. With several loops the budgets are
// divided among them: each loop gets room for every client, wherever the
// kernel puts them.
server::ServerOptions LoadOptions(const std::string& db, int loops = 1, int clients = kClients) {
  server::ServerOptions options;
  options.dbPath = db;
  options.port = 0;
  options.loops = loops;
  options.chatBurst = options.chatPerSecond = 1000000;
  options.frameBurst = options.framePerSecond = 1000000;
  options.maxConnections = (clients + 10) * loops;
  // Every client connects from 127.0.0.1 before any has logged in.
  options.maxPreLogin = options.maxPreLoginPerAddress = (clients + 10) * loops;
  options.log = [](const std::string&) {};
  return options;
}

// ---- The reference server -------------------------------------------------------

Result ThroughServer(int loops, int count = kClients, int measureMs = kMeasureMs) {
  char dir[] = "/tmp/natter-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
  const std::string db = std::string(dir) + "/bench.db";
  {
    server::SqliteStore store;
    std::string error;
    if (!store.Open(db, false, &error)) Fail(error);
    for (int i = 0; i < count; ++i) {
      if (!store.AddUser(kFirstId + i, "load" + std::to_string(i), 7000u + static_cast<uint32_t>(i), &error)) {
        Fail(error);
      }
    }
  }
  uint16_t port = 0;
  const pid_t child = ForkServer<server::ServerGroup>(LoadOptions(db, loops, count), "server", &port, Fail);

  std::vector<LoadClient> clients(static_cast<size_t>(count));
  LogIn(clients, {port});
  const Result r = Load(clients, measureMs, child);
  fprintf(stderr, "natter_bench_server: %d loop%s, %d clients: %.0f texts/s, server %.2f processors, clients %.2f\n",
          loops, loops == 1 ? "" : "s", count, r.perSecond, r.serverCores, r.clientCores);
  for (LoadClient& c : clients) close(c.fd);
  kill(child, SIGTERM);
  int status;
  waitpid(child, &status, 0);
  system((std::string("rm -rf ") + dir).c_str());
  return r;
}

// ---- A cluster ------------------------------------------------------------------

Result ThroughCluster(int nodes, const std::string& db, uint16_t natsPort) {
  std::vector<pid_t> children;
  std::vector<uint16_t> ports;
  for (int n = 0; n < nodes; ++n) {
    server::ServerOptions options = LoadOptions(db);
    options.natsUrl = "nats://127.0.0.1:" + std::to_string(natsPort);
    options.node = "bench" + std::to_string(n);
    uint16_t port = 0;
    children.push_back(ForkServer<server::Server>(options, "node", &port, Fail));
    ports.push_back(port);
  }
  usleep(1500000);  // the nodes' first beats: each knows the others
  std::vector<LoadClient> clients(kClients);
  LogIn(clients, ports);
  const Result r = Load(clients, kMeasureMs);
  for (LoadClient& c : clients) close(c.fd);
  for (pid_t child : children) kill(child, SIGTERM);
  for (pid_t child : children) {
    int status;
    waitpid(child, &status, 0);
  }
  return r;
}

// ---- The anchor: a plain relay ------------------------------------------------

Result ThroughRelay() {
  {
    // Connections are accepted one by one, so that connection i is client i.
    const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 1024) != 0) {
      Fail("listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t relayPort = ntohs(addr.sin_port);
    std::vector<LoadClient> clients(kClients);
    std::vector<int> accepted(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients[static_cast<size_t>(i)].fd = ConnectLoopback(relayPort);
      if (clients[static_cast<size_t>(i)].fd < 0) Fail("connect");
      clients[static_cast<size_t>(i)].id = kFirstId + i;
      accepted[static_cast<size_t>(i)] = accept(listenFd, nullptr, nullptr);
      if (accepted[static_cast<size_t>(i)] < 0) Fail("accept");
      int one = 1;
      setsockopt(accepted[static_cast<size_t>(i)], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::atomic<bool> stop{false};
    std::thread relay([&] {
      const int ep = epoll_create1(0);
      for (int i = 0; i < kClients; ++i) {
        epoll_event e;
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, accepted[static_cast<size_t>(i)], &e);
      }
      std::vector<epoll_event> events(256);
      char buffer[65536];
      while (!stop.load()) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
          const int from = static_cast<int>(events[static_cast<size_t>(k)].data.u32);
          const ssize_t got = recv(accepted[static_cast<size_t>(from)], buffer, sizeof buffer, 0);
          if (got <= 0) continue;
          SendAll(accepted[static_cast<size_t>((from + 1) % kClients)], std::string(buffer, static_cast<size_t>(got)));
        }
      }
      close(ep);
    });
    const Result r = Load(clients, kMeasureMs);
    stop.store(true);
    relay.join();
    for (int i = 0; i < kClients; ++i) {
      close(clients[static_cast<size_t>(i)].fd);
      close(accepted[static_cast<size_t>(i)]);
    }
    close(listenFd);
    return r;
  }
}

// ---- Reporting ------------------------------------------------------------------

std::vector<double> Field(const std::vector<Result>& runs, double Result::*field) {
  std::vector<double> values;
  for (const Result& r : runs) values.push_back(r.*field);
  return values;
}

// Run i of a over run i of b: the ratio within each round.
std::vector<double> Ratios(const std::vector<Result>& a, const std::vector<Result>& b, double Result::*field) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i].*field / b[i].*field);
  return ratios;
}

// The best round of a field: the most texts per second, the lowest latency.
double Best(const std::vector<Result>& runs, double Result::*field) {
  const std::vector<double> values = Field(runs, field);
  if (values.empty()) return 0;
  return field == &Result::perSecond ? *std::max_element(values.begin(), values.end())
                                     : *std::min_element(values.begin(), values.end());
}

// The round with the most texts per second.
const Result& BestRound(const std::vector<Result>& runs) {
  return *std::max_element(runs.begin(), runs.end(),
                           [](const Result& x, const Result& y) { return x.perSecond < y.perSecond; });
}

// One row of a over its anchor b: the best rounds and their ratio, the
// spread of the ratios within rounds.
void EmitAgainst(const std::string& figure, const std::vector<Result>& a, const std::string& anchor,
                 const std::vector<Result>& b, const std::string& ratioNote, double Result::*field, double scale,
                 const std::string& unit) {
  const double best = Best(a, field), anchorBest = Best(b, field);
  Emit({figure, best * scale, unit, anchor, anchorBest * scale, ratioNote, anchorBest > 0 ? best / anchorBest : 0,
        "", -1},
       Spread(Ratios(a, b, field)));
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main(int argc, char** argv) {
  using namespace natter::bench;
  // "single": the single server against the relay only, without the cluster.
  const bool single = argc > 1 && strcmp(argv[1], "single") == 0;
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  const double loadAtStart = LoadAverage();

  // The cluster: a database with the same 1,000 users, a bus, 1 to 3 nodes.
  std::string db;
  pid_t nats = -1;
  uint16_t natsPort = 0;
  if (!single) {
    std::string why;
    natter::server_test::PgCluster& pg = natter::server_test::PgCluster::Shared();
    if (access(kNatsServer, X_OK) != 0 || !pg.Ready(&why)) {
      fprintf(stderr, "natter_bench_server: no cluster run: %s\n",
              access(kNatsServer, X_OK) != 0 ? "nats-server missing" : why.c_str());
    } else {
      db = pg.NewDatabase();
      natter::server::PgStore store;
      std::string error;
      if (db.empty() || !store.Open(db, false, &error)) Fail("database: " + error);
      for (int i = 0; i < kClients; ++i) {
        if (!store.AddUser(kFirstId + i, "load" + std::to_string(i), 7000u + static_cast<uint32_t>(i), &error)) {
          Fail(error);
        }
      }
      if (!StartNats(&nats, &natsPort)) Fail("nats-server did not start");
    }
  }

  // Every contender once per round.
  const int loopCounts[] = {1, 2, 4};
  std::vector<Result> relay, loops[3], nodes[3];
  for (int round = 0; round < kRounds; ++round) {
    fprintf(stderr, "natter_bench_server: round %d of %d\n", round + 1, kRounds);
    relay.push_back(ThroughRelay());
    for (int k = 0; k < (single ? 1 : 3); ++k) loops[k].push_back(ThroughServer(loopCounts[k]));
    if (db.empty()) continue;
    for (int n = 0; n < 3; ++n) nodes[n].push_back(ThroughCluster(n + 1, db, natsPort));
  }
  if (nats > 0) {
    kill(nats, SIGTERM);
    waitpid(nats, nullptr, 0);
  }

  const std::vector<Result>& one = loops[0];
  EmitAgainst("natter-server, 1,000 clients on loopback: private texts delivered per second", one,
              "plain epoll relay forwarding the same frames", relay, "server / relay", &Result::perSecond, 1,
              "msgs/s");
  EmitAgainst("natter-server, 1,000 clients: latency p99 (1,000 texts under way)", one, "the relay's p99", relay,
              "server / relay", &Result::p99, 1e-3, "us");
  EmitAgainst("natter-server, 1,000 clients: latency p50", one, "the relay's p50", relay, "server / relay",
              &Result::p50, 1e-3, "us");
  if (single) return 0;

  // Several event loops on one port.
  for (int k = 1; k < 3; ++k) {
    const std::string what = "natter-server, " + std::to_string(loopCounts[k]) + " event loops, 1,000 clients";
    EmitAgainst(what + ": private texts delivered per second", loops[k], "the same server with 1 loop", one,
                "loops / 1 loop", &Result::perSecond, 1, "msgs/s");
    EmitAgainst(what + ": latency p99", loops[k], "1 loop's p99", one, "loops / 1 loop", &Result::p99, 1e-3, "us");
  }
  // For the plot of texts per second by loop count.
  for (int k = 0; k < 3; ++k) {
    printf("{\"loops\": %d, \"per_second\": %.1f, \"p99_us\": %.1f}\n", loopCounts[k],
           Best(loops[k], &Result::perSecond), Best(loops[k], &Result::p99) / 1e3);
  }
  fflush(stdout);
  const std::vector<double> growth = Ratios(loops[2], one, &Result::perSecond);
  const double oneBest = Best(one, &Result::perSecond);
  const double g = oneBest > 0 ? Best(loops[2], &Result::perSecond) / oneBest : 0;
  // What held 4 loops back, measured in their best round: the processors
  // the server and the clients' threads kept busy.
  const Result& four = BestRound(loops[2]);
  char why[400];
  snprintf(why, sizeof why,
           "in the best round of 4 loops the server kept %.1f processors busy and the clients' four threads %.1f, "
           "of %d (load average %.1f when the run began); 2 loops delivered %.0f texts a second, 4 loops %.0f",
           four.serverCores, four.clientCores, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), loadAtStart,
           Best(loops[1], &Result::perSecond), four.perSecond);
  Emit({"natter-server: texts per second with 4 event loops / with 1 loop", g, "x", "", 0, "", 0, ">= 3",
        g >= 3 ? 1 : 0},
       Spread(growth), g >= 3 ? "" : why);

  for (int n = 0; n < 3 && !db.empty(); ++n) {
    const std::string what = "natter cluster, " + std::to_string(n + 1) + (n == 0 ? " node" : " nodes") +
                             " on PostgreSQL + NATS, 1,000 clients (one machine)";
    EmitAgainst(what + ": private texts delivered per second", nodes[n], "single natter-server on SQLite", one,
                "cluster / single", &Result::perSecond, 1, "msgs/s");
    EmitAgainst(what + ": latency p99", nodes[n], "the single server's p99", one, "cluster / single", &Result::p99,
                1e-3, "us");
  }

  // By number of clients, for the plot: one run of each.
  for (const int clients : kSweepClients) {
    for (const int count : {1, 4}) {
      fprintf(stderr, "natter_bench_server: %d clients, %d loop%s\n", clients, count, count == 1 ? "" : "s");
      const Result r = ThroughServer(count, clients, kSweepMeasureMs);
      printf("{\"clients\": %d, \"loops\": %d, \"per_second\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f}\n",
             clients, count, r.perSecond, r.p50 / 1e3, r.p99 / 1e3);
      fflush(stdout);
    }
  }
  return 0;
}
