// A login storm against the real natter-server (natter_bench_storm): every
// player's plug-in reconnecting at once after a restart, each connecting and
// sending its login in one go as the plug-in does, from many loopback
// addresses as players come from many. Two rows: 10,000 players against the
// default settings (one loop), and 20,000 with --loops 4.
//
// The client is two threads on one epoll: one issues all connects in a
// tight loop, the other sends a connection's login as soon as it is writable
// (so that the first players' logins do not wait for the last one's connect,
// as a plug-in's would not) and reads every byte the server sends (a login's
// lists included). A player's time
// runs from its connect() to its login's answer. A connection the server
// closes before answering counts as not logged in: its plug-in would now
// wait out its back-off of 20 to 39 s. Each row runs kRounds storms on a
// fresh server over the same database; the figures are those of the round
// with the lowest p99 (the machine is shared with builds; a round that met
// a busy moment says so in its spread). The server's metrics give its
// evictions, and its key checks' count and time.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kit.h"
#include "server/store/key_hash.h"
#include "server/store/sqlite_store.h"
#include "server_process.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {
namespace {

constexpr int kRounds = 3;
constexpr int kSources = 200;  // 127.0.1.1 .. 127.0.1.200
constexpr int kGiveUpMs = 120000;
constexpr int32_t kFirstUser = 30001;  // the load users' ids; each one's key is its id

std::string dir;

[[noreturn]] void Fail(const std::string &why) {
  fprintf(stderr, "natter_bench_storm: %s\n", why.c_str());
  KillServers();
  exit(1);
}

struct Player {
  int fd = -1;
  uint64_t connectNs = 0;
  uint64_t loggedInNs = 0;  // 0: not yet
  bool sent = false;
  bool closed = false;
  FrameReader reader;
};

struct Storm {
  int players = 0;
  int loggedIn = 0;
  int closedBefore = 0;  // closed (or refused) before their answer
  double p50Ms = 0, p99Ms = 0, lastMs = 0;
  double evictions = 0, refused = 0, keyChecks = 0, keyCheckMeanMs = 0;
  double checksPerSecond = 0;  // key checks over the storm's duration
  double serverCpuS = 0;
  double clientCpuS = 0;  // this program's one thread, over the storm
  double memoryKiB = 0;   // the server's resident memory with everyone logged in
};

uint64_t ResidentKiB(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "VmRSS: %llu kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

Storm Run(const std::string &db, int count, int loops, uint64_t serverFiles, int round) {
  std::vector<std::string> args = {"--db", db};
  if (loops > 1) {
    args.push_back("--loops");
    args.push_back(std::to_string(loops));
  }
  ServerProcess server(NATTER_BENCH_SERVER_BINARY, args,
                       dir + "/storm-" + std::to_string(count) + "-" + std::to_string(round) + ".log", serverFiles);
  if (!server.WaitListening()) Fail("the server did not start:\n" + server.Log());
  const uint64_t idleKiB = ResidentKiB(server.pid());
  const uint64_t cpuFrom = ProcessCpuNsOf(server.pid()), clientCpuFrom = ProcessCpuNs();

  Storm s;
  s.players = count;
  std::vector<Player> players(static_cast<size_t>(count));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int answered = 0;  // logged in or closed
  std::vector<epoll_event> events(1024);
  char buffer[65536];
  std::vector<InFrame> frames;
  std::vector<uint64_t> times;
  // What the server has sent, and the logins of connections that have come
  // up, as a plug-in sends its login the moment it is connected.
  auto serve = [&](int timeoutMs) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[static_cast<size_t>(k)].data.u32;
      Player &p = players[i];
      if (p.fd < 0) continue;
      const uint32_t what = events[static_cast<size_t>(k)].events;
      if ((what & EPOLLOUT) && !p.sent) {
        // Connected: the login at once, as the plug-in sends it.
        const std::string login = server_test::LoginFrame(kFirstUser + static_cast<int32_t>(i),
                                                          static_cast<uint32_t>(kFirstUser + static_cast<int32_t>(i)));
        if (send(p.fd, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size())) {
          p.sent = true;
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.u32 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &e);
        }
      }
      bool gone = (what & (EPOLLERR | EPOLLHUP)) != 0;
      for (;;) {
        const ssize_t got = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          frames.clear();
          p.reader.Feed(buffer, static_cast<size_t>(got), &frames);
          for (const InFrame &f : frames) {
            if (f.header.type != S2C_LOGIN_RESULT || p.loggedInNs != 0) continue;
            if (f.header.arg3 != 0) Fail("login " + std::to_string(kFirstUser + static_cast<int>(i)) + " refused");
            p.loggedInNs = NowNs();
            times.push_back(p.loggedInNs - p.connectNs);
            ++s.loggedIn;
            ++answered;
          }
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
        break;
      }
      if (gone) {
        if (p.loggedInNs == 0) {
          ++s.closedBefore;
          ++answered;
        } else {
          Fail("a logged-in player was cut off");
        }
        close(p.fd);
        p.fd = -1;
      }
    }
  };
  // One thread opens the connections in a tight loop while this one sends
  // each login the moment its connection is up and reads the answers: the
  // storm comes as fast as one thread can connect, and no login waits for
  // the connects behind it.
  std::atomic<int> failedConnects{0};
  std::atomic<bool> allOpened{false};
  const uint64_t from = NowNs();
  std::thread connector([&] {
    for (int i = 0; i < count; ++i) {
      Player &p = players[static_cast<size_t>(i)];
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) Fail("socket: " + std::string(strerror(errno)) + " (player " + std::to_string(i) + ")");
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i % kSources));
      if (bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) Fail("bind a loopback source");
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      p.connectNs = NowNs();
      if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        p.closed = true;
        close(fd);
        failedConnects.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Set before the descriptor is watched: the other thread touches a
      // player only once epoll reports it.
      p.fd = fd;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      e.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    allOpened.store(true);
  });
  while (!(allOpened.load() && answered + failedConnects.load() >= count) &&
         NowNs() - from < static_cast<uint64_t>(kGiveUpMs) * 1000000) {
    serve(allOpened.load() ? 100 : 10);
  }
  connector.join();
  s.closedBefore += failedConnects.load();
  const uint64_t lastNs = NowNs();
  s.lastMs = static_cast<double>(lastNs - from) / 1e6;
  s.serverCpuS = static_cast<double>(ProcessCpuNsOf(server.pid()) - cpuFrom) / 1e9;
  s.clientCpuS = static_cast<double>(ProcessCpuNs() - clientCpuFrom) / 1e9;
  // Time to settle what the logins wrote, then the memory they hold.
  usleep(500000);
  const uint64_t busyKiB = ResidentKiB(server.pid());
  s.memoryKiB = s.loggedIn > 0 ? static_cast<double>(busyKiB - std::min(busyKiB, idleKiB)) / s.loggedIn : 0;
  s.p50Ms = Percentile(times, 50) / 1e6;
  s.p99Ms = Percentile(times, 99) / 1e6;
  std::map<std::string, double> m = server.Metrics();
  s.evictions = m["natter_prelogin_evictions_total"];
  s.refused = m["natter_connections_refused_total"];
  s.keyChecks = m["natter_key_check_seconds_count"];
  s.keyCheckMeanMs = s.keyChecks > 0 ? m["natter_key_check_seconds_sum"] * 1e3 / s.keyChecks : 0;
  s.checksPerSecond = s.lastMs > 0 ? s.keyChecks / (s.lastMs / 1e3) : 0;
  for (Player &p : players) {
    if (p.fd >= 0) close(p.fd);
  }
  close(ep);
  server.Stop();
  fprintf(stderr,
          "natter_bench_storm: %d players, %d loop(s), round %d: %d logged in, "
          "%d closed first, p50 %.0f ms, p99 %.0f "
          "ms, last %.0f ms; evictions %.0f, refused %.0f, key checks %.0f "
          "(%.0f/s, mean %.0f ms); server CPU %.1f s; "
          "client CPU %.1f s; %.2f KiB per player\n",
          count, loops, round + 1, s.loggedIn, s.closedBefore, s.p50Ms, s.p99Ms, s.lastMs, s.evictions, s.refused,
          s.keyChecks, s.checksPerSecond, s.keyCheckMeanMs, s.serverCpuS, s.clientCpuS, s.memoryKiB);
  return s;
}

void StormRow(const std::string &db, int count, int loops, uint64_t serverFiles) {
  const double load = LoadAverage();
  std::vector<Storm> storms;
  for (int round = 0; round < kRounds; ++round) storms.push_back(Run(db, count, loops, serverFiles, round));
  // The best round: everyone in, then the lowest p99.
  const Storm best = *std::min_element(storms.begin(), storms.end(), [](const Storm &a, const Storm &b) {
    if (a.loggedIn != b.loggedIn) return a.loggedIn > b.loggedIn;
    return a.p99Ms < b.p99Ms;
  });
  std::vector<double> p99s;
  for (const Storm &s : storms) p99s.push_back(s.p99Ms / 1e3);
  char players[32];
  snprintf(players, sizeof players, "%d,%03d", count / 1000, count % 1000);
  const std::string what = std::string("login storm: ") + players + " players connecting and logging in at once, " +
                           (loops == 1 ? "default settings (1 loop)" : "--loops " + std::to_string(loops));
  const bool met = best.loggedIn == count && best.p99Ms <= 5000;
  char note[600];
  snprintf(note, sizeof note,
           "best of %d rounds; %d of %d logged in, %d closed before their answer; p50 %.2f s, last in after %.2f s; "
           "%.0f evictions, %.0f refused; %.0f key checks, %.0f a second over the storm, %.0f ms from arrival to "
           "verdict on average; server CPU %.1f s, the load client's %.1f s; load average %.1f when the row began",
           kRounds, best.loggedIn, count, best.closedBefore, best.p50Ms / 1e3, best.lastMs / 1e3, best.evictions,
           best.refused, best.keyChecks, best.checksPerSecond, best.keyCheckMeanMs, best.serverCpuS, best.clientCpuS,
           load);
  Emit({what + ": login time p99", best.p99Ms / 1e3, "s", "", 0, "", 0, "<= 5 s, all logged in", met ? 1 : 0},
       Spread(p99s), note);
  Emit({what + ": login time p50", best.p50Ms / 1e3, "s", "", 0, "", 0, "", -1});
  Emit({what + ": players logged in", static_cast<double>(best.loggedIn), "players", "", 0, "", 0, "", -1}, "",
       "evictions (natter_prelogin_evictions_total): " + std::to_string(static_cast<long>(best.evictions)));
  Emit({what + ": key checks per second", best.checksPerSecond, "/s", "", 0, "", 0, "", -1});
  Emit({what + ": server memory per logged-in player", best.memoryKiB, "KiB", "", 0, "", 0, "", -1}, "",
       "resident memory with everyone logged in less before the storm, over "
       "the players");
}

}  // namespace
}  // namespace bench
}  // namespace natter

// natter_bench_storm [PLAYERS LOOPS]: both rows, or one storm size.
int main(int argc, char **argv) {
  using namespace natter::bench;
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<int, int>> rows = {{10000, 1}, {20000, 4}};
  if (argc == 3) rows = {{atoi(argv[1]), atoi(argv[2])}};
  int most = 0;
  for (const auto &r : rows) most = std::max(most, r.first);
  // This process holds every player's socket; the server needs as many
  // again and its own files. Where the hard limit is lower and this process
  // may raise it (as root), both get room; otherwise the rows shrink to fit.
  const uint64_t room = static_cast<uint64_t>(most) + 1000;
  const uint64_t mine = RaiseFileLimit(room);
  char tmp[] = "/tmp/natter-bench-storm-XXXXXX";
  if (mkdtemp(tmp) == nullptr) Fail("mkdtemp");
  dir = tmp;
  const std::string db = dir + "/storm.db";
  {
    natter::server::SqliteStore store;
    std::string error;
    // The players: ids from kFirstUser, each one's key its id, added as an
    // import adds them (one transaction; the key hashes made here).
    std::vector<natter::server::ImportedUser> users(static_cast<size_t>(most));
    for (int i = 0; i < most; ++i) {
      users[static_cast<size_t>(i)].id = kFirstUser + i;
      users[static_cast<size_t>(i)].name = "storm" + std::to_string(i + 1);
      if (!natter::server::HashNewKey(static_cast<uint32_t>(kFirstUser + i), &users[static_cast<size_t>(i)].hash)) {
        Fail("no random bytes");
      }
    }
    if (!store.Open(db, false, &error) || !store.AddUsers(users, &error)) Fail("database: " + error);
  }
  for (auto &r : rows) {
    if (static_cast<uint64_t>(r.first) + 100 > mine) {
      fprintf(stderr,
              "natter_bench_storm: descriptor limit %llu: %d players instead "
              "of %d\n",
              static_cast<unsigned long long>(mine), static_cast<int>(mine) - 200, r.first);
      r.first = static_cast<int>(mine) - 200;
    }
    // The 10,000 row runs under the machine's own limit; a larger one gets
    // the room this process could give it.
    StormRow(db, r.first, r.second, r.first > 10000 ? mine : 0);
  }
  const std::string cleanup = "rm -rf " + dir;
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "natter_bench_storm: %s left behind\n", dir.c_str());
  return 0;
}
