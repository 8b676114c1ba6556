// Whether the store's writes hold up other players (natter_bench_stall): a
// few pairs of players text each other while 60 others write at the rate
// the server allows them (45 frames a second each, under its 50; half of
// them their own profile, 6014, half the kind of a user on their list,
// 6010). Two rows against the real natter-server:
// - SQLite with --sync full, every commit waiting for the disk: the pairs'
//   text p99 with the writers against the same without them;
// - PostgreSQL behind a link that holds every statement back by 20 ms (a
//   delaying proxy on the database's unix socket, here in this program):
//   the pairs' text p99 with the delay against the same without it, the
//   writers running in both.
// Each contender runs once per round, kRounds rounds one after the other;
// each figure is the best of its rounds (the machine is shared), the spread
// that of the ratios within each round.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kit.h"
#include "pg_cluster.h"
#include "server/store/key_hash.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server_process.h"
#include "wire/codec.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {
namespace {

constexpr int kRounds = 3;
constexpr int kPairs = 5;
constexpr int kWriters = 60;  // the first half profiles, the second kinds
constexpr int kWriterRate = 45;
constexpr int kTextEveryMs = 250;  // each player of a pair: 4 texts a second, under the 5 allowed
constexpr int kWarmUpMs = 1500;
constexpr int kMeasureMs = 10000;
constexpr int kDrainMs = 2000;
constexpr int kDelayMs = 20;
constexpr int32_t kFirstUser = 30001;
// Players: the pairs, then the writers, then the users the kind writers
// list (never online).
constexpr int kTexters = 2 * kPairs;
constexpr int kUsers = kTexters + 2 * kWriters;

std::string dir;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "natter_bench_stall: %s\n", why.c_str());
  KillServers();
  exit(1);
}

std::vector<server::ImportedUser> Users() {
  std::vector<server::ImportedUser> users(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    users[static_cast<size_t>(i)].id = kFirstUser + i;
    users[static_cast<size_t>(i)].name = "stall" + std::to_string(i + 1);
    if (!server::HashNewKey(static_cast<uint32_t>(kFirstUser + i), &users[static_cast<size_t>(i)].hash)) {
      Fail("no random bytes");
    }
  }
  return users;
}

// ---- A link that holds statements back ---------------------------------------

// Listens on a unix socket of the PostgreSQL kind (DIR/.s.PGSQL.PORT) and
// joins each connection to the real server's socket; what the client sends
// is passed on delayMs after it came, the server's answers at once. Every
// statement's round trip thus takes delayMs longer, as over a slow network.
class DelayLink {
 public:
  DelayLink(const std::string& listenPath, const std::string& serverPath, int delayMs)
      : server_(serverPath), delayNs_(static_cast<uint64_t>(delayMs) * 1000000) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listenPath.c_str());
    unlink(listenPath.c_str());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 64) != 0) {
      Fail("delay link: cannot listen on " + listenPath);
    }
    chmod(listenPath.c_str(), 0777);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayLink() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    close(listen_);
  }

 private:
  struct Chunk {
    uint64_t due;
    std::string bytes;
  };
  struct Pair {
    int client, server;
    std::deque<Chunk> toServer;
  };

  void Run() {
    char buffer[65536];
    while (!stop_) {
      std::vector<pollfd> polls{{listen_, POLLIN, 0}};
      for (Pair& p : pairs_) {
        polls.push_back({p.client, POLLIN, 0});
        polls.push_back({p.server, POLLIN, 0});
      }
      uint64_t next = NowNs() + 50000000;
      for (Pair& p : pairs_) {
        if (!p.toServer.empty()) next = std::min(next, p.toServer.front().due);
      }
      const uint64_t now = NowNs();
      const int wait = next > now ? static_cast<int>((next - now + 999999) / 1000000) : 0;
      poll(polls.data(), polls.size(), wait);
      if (polls[0].revents & POLLIN) Accept();
      for (size_t i = 0; i < pairs_.size() && 1 + 2 * i < polls.size(); ++i) {
        Pair& p = pairs_[i];
        if (polls[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(p.client, buffer, sizeof buffer);
          if (n > 0) p.toServer.push_back({NowNs() + delayNs_, std::string(buffer, static_cast<size_t>(n))});
          if (n == 0) shutdown(p.server, SHUT_WR);
        }
        if (polls[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(p.server, buffer, sizeof buffer);
          if (n > 0) WriteAll(p.client, buffer, static_cast<size_t>(n));
          if (n == 0) shutdown(p.client, SHUT_WR);
        }
      }
      const uint64_t at = NowNs();
      for (Pair& p : pairs_) {
        while (!p.toServer.empty() && p.toServer.front().due <= at) {
          WriteAll(p.server, p.toServer.front().bytes.data(), p.toServer.front().bytes.size());
          p.toServer.pop_front();
        }
      }
    }
  }
  void Accept() {
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server_.c_str());
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      if (server >= 0) close(server);
      return;
    }
    pairs_.push_back({client, server, {}});
  }
  static void WriteAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
      const ssize_t w = write(fd, bytes, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;  // the other side is gone: its reader sees it
      }
      bytes += w;
      n -= static_cast<size_t>(w);
    }
  }

  std::string server_;
  uint64_t delayNs_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;
  std::thread thread_;
};

// ---- The load ------------------------------------------------------------------

struct Result {
  double p50Ms = 0, p99Ms = 0;
  size_t texts = 0;
  size_t lost = 0;  // not arrived within kDrainMs of the measuring's end
  int refused = 0;  // texts answered with an error
  int cutOff = 0;   // writers the server cut off
  double writesPerSecond = 0;  // frames the writers sent, a second
};

// Logs players [first, first + count) in on the server.
std::vector<std::unique_ptr<server_test::Client>> LogIn(uint16_t port, int first, int count) {
  std::vector<std::unique_ptr<server_test::Client>> players;
  int32_t failed = 0;
  if (!LogInPlayers(port, kFirstUser + first, count, &players, &failed)) {
    Fail("login of " + std::to_string(failed) + " failed");
  }
  return players;
}

void SendAll(int fd, const std::string& bytes) {
  if (!SendWhole(fd, bytes)) Fail("a player was cut off (send)");
}

// The writers: each sends its next write every 1/kWriterRate s (staggered),
// and whatever the server answers is read and dropped.
void Write(std::vector<std::unique_ptr<server_test::Client>>& writers, std::atomic<int>& phase,
           std::atomic<uint64_t>& sent, std::atomic<int>& cutOff) {
  const uint64_t period = 1000000000ull / kWriterRate;
  const size_t n = writers.size();
  std::vector<uint64_t> due(n);
  const uint64_t start = NowNs();
  for (size_t i = 0; i < n; ++i) due[i] = start + period * i / n;
  std::vector<pollfd> polls;
  for (auto& w : writers) polls.push_back({w->fd(), POLLIN, 0});
  char buffer[65536];
  uint64_t count = 0;
  while (phase.load() < 3) {
    const uint64_t now = NowNs();
    for (size_t i = 0; i < n; ++i) {
      if (due[i] > now || polls[i].fd < 0) continue;
      due[i] += period;
      const int32_t me = kFirstUser + kTexters + static_cast<int32_t>(i);
      ++count;
      if (i < n / 2) {
        // The profile: the user's id, then a text that changes every time.
        std::string profile(server::kProfileSize, '\0');
        memcpy(&profile[0], &me, sizeof me);
        const std::string text = "status " + std::to_string(count);
        memcpy(&profile[sizeof me], text.data(), text.size());
        const FrameSegment body = {profile.data(), static_cast<uint32_t>(profile.size()), false};
        SendAll(writers[i]->fd(), server_test::ClientFrame(server_test::H(0, C2S_OWN_PROFILE), {body}));
      } else {
        // The kind of a listed user (never online), between 2 and 3.
        const int32_t listed = me + kWriters;
        const int16_t kind = static_cast<int16_t>(2 + (count & 1));
        SendAll(writers[i]->fd(), server_test::ClientFrame(server_test::H(listed, C2S_SET_USER_KIND, 0, 0, kind)));
      }
      if (phase.load() == 1) sent.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t next = UINT64_MAX;
    for (uint64_t d : due) next = std::min(next, d);
    const uint64_t later = NowNs();
    const int wait = next > later ? static_cast<int>((next - later) / 1000000) : 0;
    if (poll(polls.data(), polls.size(), wait) <= 0) continue;
    for (pollfd& p : polls) {
      if (p.revents == 0) continue;
      const ssize_t got = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        // Cut off by the server (more writes waiting than the database
        // takes): counted, and written no more.
        cutOff.fetch_add(1);
        p.fd = -1;
      }
    }
  }
}

// The pairs: player 2k and 2k + 1 text each other every kTextEveryMs.
void Text(std::vector<std::unique_ptr<server_test::Client>>& texters, std::atomic<int>& phase, PacedTexts* out) {
  std::vector<int32_t> to;
  for (size_t i = 0; i < texters.size(); ++i) to.push_back(kFirstUser + static_cast<int32_t>(i ^ 1));
  TextAtPace(texters, to, kTextEveryMs, phase, out);
}

Result Measure(const std::vector<std::string>& args, bool writers, const std::string& name) {
  ServerProcess server(NATTER_BENCH_SERVER_BINARY, args, dir + "/" + name + ".log");
  if (!server.WaitListening()) Fail("the server did not start:\n" + server.Log());
  auto texters = LogIn(server.port(), 0, kTexters);
  std::vector<std::unique_ptr<server_test::Client>> writing;
  if (writers) writing = LogIn(server.port(), kTexters, kWriters);
  std::atomic<int> phase{0};
  std::atomic<uint64_t> sent{0};
  PacedTexts texts;
  std::atomic<int> cutOff{0};
  std::thread texting(Text, std::ref(texters), std::ref(phase), &texts);
  std::thread writing_thread;
  if (writers) writing_thread = std::thread(Write, std::ref(writing), std::ref(phase), std::ref(sent), std::ref(cutOff));
  usleep(kWarmUpMs * 1000);
  const uint64_t from = NowNs();
  phase.store(1);
  usleep(kMeasureMs * 1000);
  phase.store(2);
  const double seconds = static_cast<double>(NowNs() - from) / 1e9;
  usleep(kDrainMs * 1000);
  phase.store(3);
  texting.join();
  if (writers) writing_thread.join();
  if (texts.sendFailed) Fail("a player was cut off (send)");
  if (texts.readFailed) Fail("a texting player was cut off");
  Result r;
  r.texts = texts.latencies.size();
  r.lost = texts.lost;
  r.refused = texts.refused;
  r.cutOff = cutOff.load();
  if (r.texts == 0) Fail(name + ": no text sent");
  r.p50Ms = Percentile(texts.latencies, 50) / 1e6;
  r.p99Ms = Percentile(texts.latencies, 99) / 1e6;
  r.writesPerSecond = static_cast<double>(sent.load()) / seconds;
  server.Stop();
  fprintf(stderr,
          "natter_bench_stall: %s: %zu texts (%zu not arrived, %d refused), p50 %.2f ms, p99 %.2f ms; writers sent %.0f "
          "frames/s, %d cut off\n",
          name.c_str(), r.texts, r.lost, r.refused, r.p50Ms, r.p99Ms, r.writesPerSecond, r.cutOff);
  return r;
}

void EmitPair(const std::string& figure, const std::vector<Result>& with, const std::string& anchor,
              const std::vector<Result>& without, const std::string& how, double load) {
  auto best = [](const std::vector<Result>& rs, double Result::*field) {
    double b = rs.front().*field;
    for (const Result& r : rs) b = std::min(b, r.*field);
    return b;
  };
  std::vector<double> ratios;
  for (size_t i = 0; i < with.size(); ++i) ratios.push_back(with[i].p99Ms / without[i].p99Ms);
  const double value = best(with, &Result::p99Ms), anchorValue = best(without, &Result::p99Ms);
  const double ratio = value / anchorValue;
  double rate = 0;
  for (const Result& r : with) rate = std::max(rate, r.writesPerSecond);
  size_t lost = 0;
  int cut = 0, refused = 0;
  for (const Result& r : with) {
    lost = std::max(lost, r.lost);
    cut = std::max(cut, r.cutOff);
    refused = std::max(refused, r.refused);
  }
  char note[500];
  snprintf(note, sizeof note,
           "best of %d rounds; p50 %.2f ms against %.2f ms; %zu texts measured a round, at most %zu of them not "
           "arrived %d s after the end (counted with their wait so far), at most %d refused; the writers sent %.0f "
           "frames a second, at most %d of them cut off by the server; load average %.1f when the run began",
           kRounds, best(with, &Result::p50Ms), best(without, &Result::p50Ms), with.front().texts, lost,
           kDrainMs / 1000, refused, rate, cut, load);
  Emit({figure, value, "ms", anchor, anchorValue, how, ratio, "< 2", ratio < 2 ? 1 : 0}, Spread(ratios), note);
}

}  // namespace
}  // namespace bench
}  // namespace natter

// natter_bench_stall [sqlite|pg]: both rows, or one.
int main(int argc, char** argv) {
  using namespace natter::bench;
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string only = argc > 1 ? argv[1] : "";
  const double load = LoadAverage();
  char tmp[] = "/tmp/natter-bench-stall-XXXXXX";
  if (mkdtemp(tmp) == nullptr) Fail("mkdtemp");
  dir = tmp;
  const std::vector<natter::server::ImportedUser> users = Users();

  if (only.empty() || only == "sqlite") {
    const std::string db = dir + "/stall.db";
    {
      natter::server::SqliteStore store;
      std::string error;
      if (!store.Open(db, false, &error) || !store.AddUsers(users, &error)) Fail("database: " + error);
    }
    const std::vector<std::string> args = {"--db", db, "--sync", "full"};
    std::vector<Result> quiet, busy;
    for (int round = 0; round < kRounds; ++round) {
      quiet.push_back(Measure(args, false, "sqlite-quiet-" + std::to_string(round)));
      busy.push_back(Measure(args, true, "sqlite-writers-" + std::to_string(round)));
    }
    EmitPair(
        "natter-server --sync full (SQLite), 60 players writing at their allowed rate (30 profiles 6014, 30 "
        "kinds 6010, 45 frames/s each): another pair's private text p99",
        busy, "the same pairs without the writers", quiet, "with / without the writers", load);
  }

  if (only.empty() || only == "pg") {
    std::string why;
    natter::server_test::PgCluster& pg = natter::server_test::PgCluster::Shared();
    if (!pg.Ready(&why)) Fail("no PostgreSQL: " + why);
    const std::string url = pg.NewDatabase();
    {
      natter::server::PgStore store;
      std::string error;
      if (url.empty() || !store.Open(url, false, &error) || !store.AddUsers(users, &error)) {
        Fail("database: " + error);
      }
    }
    // The same database through the delaying link: its socket in a
    // directory of this run, under the port the cluster's has.
    const size_t h = url.find("host="), amp = url.find('&', h);
    const size_t p = url.find("port=");
    const std::string host = url.substr(h + 5, amp - h - 5);
    const std::string port = url.substr(p + 5, url.find('&', p) - p - 5);
    const std::string linkDir = dir + "/link";
    if (mkdir(linkDir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) Fail("mkdir " + linkDir);
    DelayLink link(linkDir + "/.s.PGSQL." + port, host + "/.s.PGSQL." + port, kDelayMs);
    const std::string slowUrl = url.substr(0, h + 5) + linkDir + url.substr(amp);
    // A node of a cluster, as PostgreSQL is run: with a bus, which lets the
    // node keep what texts read in memory (without one, the database may be
    // shared with servers that change it unannounced, and every read goes
    // to it on the loop).
    if (access(kNatsServer, X_OK) != 0) Fail("nats-server missing (scripts/setup.sh installs it)");
    pid_t nats = -1;
    uint16_t natsPort = 0;
    if (!StartNats(&nats, &natsPort)) Fail("nats-server did not start");
    const std::string natsUrl = "nats://127.0.0.1:" + std::to_string(natsPort);
    std::vector<Result> direct, slow;
    for (int round = 0; round < kRounds; ++round) {
      direct.push_back(Measure({"--db", url, "--nats", natsUrl, "--node", "direct"}, true,
                               "pg-direct-" + std::to_string(round)));
      slow.push_back(Measure({"--db", slowUrl, "--nats", natsUrl, "--node", "delayed"}, true,
                             "pg-delayed-" + std::to_string(round)));
    }
    kill(nats, SIGKILL);
    waitpid(nats, nullptr, 0);
    EmitPair(
        "natter-server on PostgreSQL with 20 ms added to every statement (a cluster node: with NATS), the same "
        "60 writers: local private text p99",
        slow, "the same on PostgreSQL without the delay", direct, "with / without the delay", load);
  }
  const std::string cleanup = "rm -rf " + dir;
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "natter_bench_stall: %s left behind\n", dir.c_str());
  return 0;
}
