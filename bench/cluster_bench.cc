// What nodes add: a cluster (docs/cluster.md) of 1, 2 and 3 natter-server
// nodes, each pinned to a processor of its own, on one PostgreSQL database
// and a nats-server pinned to other processors, under a load generator on the
// remaining ones. Texts per second, and the processor time each part used per
// text delivered: each node, nats-server, PostgreSQL (the postmaster and its
// backends), the load generator.
//
// The load: 1,000 clients, client i logged in on node i mod N, every client
// with kInFlight texts under way. Each text received makes its receiver send
// the next one to a client picked at random, so with N nodes 1/N of the texts
// stay on their node and the rest cross through NATS, as with players spread
// evenly by a balancer. The chat and flood limits are lifted.
//
// Placement on an 8-processor machine: node n on processor n (0-2) once its
// clients are logged in, nats-server on 3 and 4, PostgreSQL (busy at the
// logins only) on 3 to 7, the load generator's threads on 5 to 7. With fewer
// processors nothing is pinned (the rows say so). Other work on the machine
// shares the same processors: the processor time per text is the figure that
// holds under load, the texts per second the one that moves.
//
// Every contender runs once per round, kRounds rounds; each figure is the
// contender's best round: the most texts per second, and for each part the
// least processor time per text.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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
#include "server/server.h"
#include "server/store/pg_store.h"
#include "server_process.h"
#include "wire/codec.h"

namespace natter {
namespace bench {
namespace {

constexpr int kClients = 1000;
constexpr int kInFlight = 4;  // texts under way per client
constexpr int kThreads = 3;   // the load generator's
constexpr int32_t kFirstId = 50000;
constexpr int kWarmUpMs = 1000;
constexpr int kMeasureMs = 3000;
constexpr int kRounds = 3;
constexpr int kMaxNodes = 3;

// Processors of each part when the machine has 8 or more.
constexpr int kNodeCpu[kMaxNodes] = {0, 1, 2};
const std::vector<int> kNatsCpus = {3, 4};
// PostgreSQL is busy at the logins only: on every processor but the nodes'.
const std::vector<int> kPgCpus = {3, 4, 5, 6, 7};
const std::vector<int> kLoadCpus = {5, 6, 7};
bool pinned = false;
// The processes this program started, stopped when it fails.
pid_t mainPid = 0;
std::vector<pid_t> started;

void Fail(const std::string& what) {
  fprintf(stderr, "natter_bench_cluster: %s\n", what.c_str());
  if (getpid() == mainPid) {
    for (pid_t pid : started) kill(pid, SIGTERM);
  }
  _exit(1);
}

// Every thread of process pid (0: this thread) on cpus.
void Pin(pid_t pid, const std::vector<int>& cpus) {
  if (!pinned) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  std::vector<pid_t> threads;
  if (pid != 0) {
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (atoi(e->d_name) > 0) threads.push_back(atoi(e->d_name));
      }
      closedir(d);
    }
  }
  if (threads.empty()) threads.push_back(pid);
  for (pid_t thread : threads) sched_setaffinity(thread, sizeof set, &set);
}

// ---- Processes and their processor time ------------------------------------------

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return std::string();
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

// utime + stime of a process (all its threads), and its parent.
bool ProcessStat(pid_t pid, uint64_t* cpuNs, pid_t* parent) {
  const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command, in parentheses, may hold blanks: count from its end.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(line.c_str() + close + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid, &utime,
             &stime) != 3) {
    return false;
  }
  if (cpuNs != nullptr) {
    *cpuNs = (utime + stime) * 1000000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
  }
  if (parent != nullptr) *parent = ppid;
  return true;
}

uint64_t CpuNs(pid_t pid) {
  uint64_t ns = 0;
  ProcessStat(pid, &ns, nullptr);
  return ns;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    const int pid = atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// The postmaster of the cluster in dir (its pid file says which), and every
// process it has started.
std::vector<pid_t> PostgresProcesses(const std::string& dir) {
  const std::vector<pid_t> pids = AllPids();
  const pid_t postmaster = atoi(ReadFile(dir + "/data/postmaster.pid").c_str());
  std::vector<pid_t> out;
  if (postmaster == 0) return out;
  out.push_back(postmaster);
  for (pid_t pid : pids) {
    pid_t parent = 0;
    if (ProcessStat(pid, nullptr, &parent) && parent == postmaster) out.push_back(pid);
  }
  return out;
}

// Thread switches of process pid, all its threads: each time one of them
// went to sleep or was put off its processor. A node's hand-overs between
// its loop and libnats' threads show here, and unlike processor time the
// count hardly moves with what else runs on the machine.
uint64_t ThreadSwitches(pid_t pid) {
  uint64_t sum = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (atoi(e->d_name) <= 0) continue;
    const std::string status = ReadFile(tasks + "/" + e->d_name + "/status");
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      const size_t at = status.find(key);
      if (at != std::string::npos) sum += strtoull(status.c_str() + at + strlen(key), nullptr, 10);
    }
  }
  closedir(d);
  return sum;
}

uint64_t SumCpuNs(const std::vector<pid_t>& pids) {
  uint64_t sum = 0;
  for (pid_t pid : pids) sum += CpuNs(pid);
  return sum;
}

// ---- Clients ---------------------------------------------------------------------

void SendAll(int fd, const std::string& bytes) {
  if (!SendWhole(fd, bytes)) Fail("send");
}

// A small fast generator per thread: recipients at random.
struct Random {
  uint64_t s;
  uint32_t Below(uint32_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>((s >> 11) % n);
  }
};

// Drives clients [first, last): every text received is counted and timed in
// the measuring window and answered with a text to a client at random, all of
// one client's answers in one send.
void Drive(std::vector<LoadClient>& clients, int first, int last, const std::atomic<int>& phase,
           std::atomic<uint64_t>& delivered, std::vector<uint64_t>& latencies, int cpu) {
  if (pinned) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  Random random{0x9E3779B97F4A7C15ull * static_cast<uint64_t>(first + 1)};
  const int ep = epoll_create1(0);
  for (int i = first; i < last; ++i) {
    epoll_event e;
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<size_t>(i)].fd, &e);
  }
  std::vector<epoll_event> events(256);
  std::vector<InFrame> frames;
  std::string out;
  char buffer[65536];
  uint64_t counted = 0;
  while (phase.load(std::memory_order_relaxed) < 2) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    const bool measuring = phase.load(std::memory_order_relaxed) == 1;
    for (int k = 0; k < n; ++k) {
      LoadClient& c = clients[events[static_cast<size_t>(k)].data.u32];
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got <= 0) Fail("a client was cut off");
      frames.clear();
      c.reader.Feed(buffer, static_cast<size_t>(got), &frames);
      const uint64_t now = NowNs();
      out.clear();
      for (const InFrame& f : frames) {
        if (f.header.type != 7007) continue;
        if (measuring) {
          // One text in 16 timed: decoding every one would make the load
          // generator dearer than what it measures.
          if ((counted++ & 15) == 0) {
            char body[64];
            const int len = SixBitDecode(f.body.data(), body, static_cast<uint32_t>(f.body.size()), sizeof body - 1);
            if (len > 0) {
              body[len] = '\0';
              latencies.push_back(now - strtoull(body, nullptr, 10));
            }
          }
          delivered.fetch_add(1, std::memory_order_relaxed);
        }
        AppendTimedChat(c, clients[random.Below(static_cast<uint32_t>(clients.size()))].id, &out);
      }
      if (!out.empty()) SendAll(c.fd, out);
    }
  }
  close(ep);
}

// Connects and logs in clients [first, last), client i on ports[i mod N],
// and waits for their answers.
void LogInSome(std::vector<LoadClient>& clients, size_t first, size_t last, const std::vector<uint16_t>& ports) {
  for (size_t i = first; i < last; ++i) {
    LoadClient& c = clients[i];
    c.fd = ConnectLoopback(ports[i % ports.size()]);
    if (c.fd < 0) Fail("connect");
    c.id = kFirstId + static_cast<int32_t>(i);
    SendAll(c.fd, LoginFrame(c, 9000u + static_cast<uint32_t>(i)));
  }
  for (size_t i = first; i < last; ++i) {
    LoadClient& c = clients[i];
    std::vector<InFrame> frames;
    const int answered = AwaitFrames(c, 60000, &frames);
    if (answered == -1) Fail("no login answer");
    if (answered != 0) Fail("login: connection closed by the node");
    if (frames[0].header.type != 7001 || frames[0].header.arg3 != 0) {
      Fail("login refused: frame " + std::to_string(frames[0].header.type) + ", code " +
           std::to_string(frames[0].header.arg3));
    }
  }
}

// Logs every client in, 50 at a time (a node answers a thousand logins at
// once slowly on PostgreSQL: each one waiting is looked at again whenever
// one is done), and waits past the quiet time after the logins.
void LogIn(std::vector<LoadClient>& clients, const std::vector<uint16_t>& ports) {
  for (size_t first = 0; first < clients.size(); first += 50) {
    LogInSome(clients, first, std::min(clients.size(), first + 50), ports);
  }
  // Every node has heard of every login (a beat a second) before texts go.
  usleep(2500000);
  for (LoadClient& c : clients) {
    char buffer[65536];
    while (recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
}

// ---- One run ---------------------------------------------------------------------

struct Result {
  int nodes = 0;
  double perSecond = 0;
  double p99 = 0;
  // Processor time per text delivered, ns: every node together, the busiest
  // node, nats-server, PostgreSQL, the load generator.
  double nodesNs = 0, busiestNodeNs = 0, natsNs = 0, pgNs = 0, loadNs = 0;
  double nodeSwitches = 0;  // the nodes' thread switches per text, all together
  double loadCores = 0;  // processors the load generator kept busy
};

Result Run(int nodes, const std::string& db, pid_t nats, uint16_t natsPort, const std::vector<pid_t>& pg) {
  std::vector<pid_t> children;
  std::vector<uint16_t> ports;
  for (int n = 0; n < nodes; ++n) {
    server::ServerOptions options;
    options.dbPath = db;
    options.port = 0;
    options.chatBurst = options.chatPerSecond = 1000000;
    options.frameBurst = options.framePerSecond = 1000000;
    options.maxConnections = kClients + 10;
    options.maxPreLogin = options.maxPreLoginPerAddress = kClients + 10;
    // 1,000 key checks at once on a loaded machine: time enough for all.
    options.loginTimeoutMs = 600000;
    options.log = [](const std::string& line) {
      if (getenv("NATTER_BENCH_LOG") != nullptr) fprintf(stderr, "node: %s\n", line.c_str());
    };
    options.natsUrl = "nats://127.0.0.1:" + std::to_string(natsPort);
    options.node = "scale" + std::to_string(n);
    uint16_t port = 0;
    const pid_t child = ForkServer<server::Server>(options, "node", &port, Fail);
    children.push_back(child);
    started.push_back(child);
    ports.push_back(port);
  }
  usleep(1500000);  // the nodes' first beats: each knows the others
  std::vector<LoadClient> clients(kClients);
  // The logins' key checks run on threads of their own, on any processor;
  // once they are done, each node with all its threads goes to its own.
  LogIn(clients, ports);
  for (int n = 0; n < nodes; ++n) Pin(children[static_cast<size_t>(n)], {kNodeCpu[n]});

  std::atomic<int> phase{0};
  std::atomic<uint64_t> delivered{0};
  std::vector<std::vector<uint64_t>> latencies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(Drive, std::ref(clients), t * kClients / kThreads, (t + 1) * kClients / kThreads,
                         std::cref(phase), std::ref(delivered), std::ref(latencies[static_cast<size_t>(t)]),
                         kLoadCpus[static_cast<size_t>(t) % kLoadCpus.size()]);
  }
  Random random{12345};
  for (LoadClient& c : clients) {
    std::string out;
    for (int k = 0; k < kInFlight; ++k) AppendTimedChat(c, clients[random.Below(kClients)].id, &out);
    SendAll(c.fd, out);
  }
  usleep(kWarmUpMs * 1000);
  std::vector<uint64_t> nodeCpu;
  uint64_t switches = 0;
  for (pid_t child : children) {
    nodeCpu.push_back(CpuNs(child));
    switches += ThreadSwitches(child);
  }
  const uint64_t natsCpu = CpuNs(nats), pgCpu = SumCpuNs(pg), loadCpu = ProcessCpuNs();
  const uint64_t start = NowNs();
  phase.store(1);
  usleep(kMeasureMs * 1000);
  phase.store(2);
  const uint64_t end = NowNs();
  uint64_t nodesUsed = 0, busiest = 0, switchesAfter = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    switchesAfter += ThreadSwitches(children[i]);
    const uint64_t used = CpuNs(children[i]) - nodeCpu[i];
    nodesUsed += used;
    busiest = std::max(busiest, used);
  }
  const uint64_t natsUsed = CpuNs(nats) - natsCpu, pgUsed = SumCpuNs(pg) - pgCpu, loadUsed = ProcessCpuNs() - loadCpu;
  for (auto& t : threads) t.join();

  Result r;
  r.nodes = nodes;
  const double seconds = static_cast<double>(end - start) / 1e9;
  const double texts = static_cast<double>(delivered.load());
  r.perSecond = texts / seconds;
  std::vector<uint64_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  r.p99 = Percentile(all, 99);
  if (texts > 0) {
    r.nodesNs = static_cast<double>(nodesUsed) / texts;
    r.busiestNodeNs = static_cast<double>(busiest) / texts;
    r.natsNs = static_cast<double>(natsUsed) / texts;
    r.pgNs = static_cast<double>(pgUsed) / texts;
    r.loadNs = static_cast<double>(loadUsed) / texts;
    r.nodeSwitches = static_cast<double>(switchesAfter - switches) / texts;
  }
  r.loadCores = static_cast<double>(loadUsed) / 1e9 / seconds;
  fprintf(stderr,
          "natter_bench_cluster: %d node%s: %.0f texts/s, p99 %.0f us; CPU per text: nodes %.0f ns (busiest %.0f), "
          "nats-server %.0f, PostgreSQL %.0f, load generator %.0f (%.2f processors); node thread switches per "
          "1,000 texts %.0f\n",
          nodes, nodes == 1 ? "" : "s", r.perSecond, r.p99 / 1e3, r.nodesNs, r.busiestNodeNs, r.natsNs, r.pgNs,
          r.loadNs, r.loadCores, r.nodeSwitches * 1000);
  for (LoadClient& c : clients) close(c.fd);
  for (pid_t child : children) kill(child, SIGTERM);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  started.resize(1);  // nats-server only
  return r;
}

std::string Fixed(double v, int decimals) {
  char text[32];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main() {
  using namespace natter::bench;
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  mainPid = getpid();
  pinned = sysconf(_SC_NPROCESSORS_ONLN) >= 8;
  const double loadAtStart = LoadAverage();

  std::string why;
  natter::server_test::PgCluster& pg = natter::server_test::PgCluster::Own();
  if (access(kNatsServer, X_OK) != 0) Fail("nats-server missing (scripts/setup.sh installs it)");
  if (!pg.Ready(&why)) Fail("PostgreSQL: " + why);
  const std::string db = pg.NewDatabase();
  if (db.empty()) Fail("no database");
  {
    natter::server::PgStore store;
    std::string error;
    if (!store.Open(db, false, &error)) Fail("database: " + error);
    for (int i = 0; i < kClients; ++i) {
      if (!store.AddUser(kFirstId + i, "scale" + std::to_string(i), 9000u + static_cast<uint32_t>(i), &error)) {
        Fail(error);
      }
    }
  }
  // The cluster's directory is in the URL ("host=DIR").
  const size_t host = db.find("host=");
  const std::string dir = host == std::string::npos ? std::string() : db.substr(host + 5, db.find('&', host) - host - 5);
  const std::vector<pid_t> pgProcesses = PostgresProcesses(dir);
  if (pgProcesses.empty()) Fail("the PostgreSQL processes were not found");
  for (pid_t pid : pgProcesses) Pin(pid, kPgCpus);
  pid_t nats = -1;
  uint16_t natsPort = 0;
  if (!StartNats(&nats, &natsPort)) Fail("nats-server did not start");
  started.push_back(nats);
  Pin(nats, kNatsCpus);
  // The main thread only waits; it keeps off the nodes' processors.
  Pin(0, kLoadCpus);

  std::vector<Result> runs[kMaxNodes];
  for (int round = 0; round < kRounds; ++round) {
    fprintf(stderr, "natter_bench_cluster: round %d of %d\n", round + 1, kRounds);
    for (int n = 1; n <= kMaxNodes; ++n) {
      // The backends a node opens are new processes: counted from the next
      // run on. Each run's figures take the list as it was at its start.
      runs[n - 1].push_back(Run(n, db, nats, natsPort, PostgresProcesses(dir)));
    }
  }
  kill(nats, SIGTERM);
  waitpid(nats, nullptr, 0);

  // The best of the rounds: the most texts per second, and, part by part,
  // the least processor time per text (the round least disturbed by other
  // work on the same processors).
  auto best = [](const std::vector<Result>& rs) {
    Result b = *std::max_element(rs.begin(), rs.end(),
                                 [](const Result& x, const Result& y) { return x.perSecond < y.perSecond; });
    for (const Result& x : rs) {
      b.nodesNs = std::min(b.nodesNs, x.nodesNs);
      b.busiestNodeNs = std::min(b.busiestNodeNs, x.busiestNodeNs);
      b.natsNs = std::min(b.natsNs, x.natsNs);
      b.pgNs = std::min(b.pgNs, x.pgNs);
      b.loadNs = std::min(b.loadNs, x.loadNs);
      b.nodeSwitches = std::min(b.nodeSwitches, x.nodeSwitches);
    }
    return b;
  };
  const Result one = best(runs[0]);
  const std::string placement =
      pinned ? "each node pinned to a processor of its own, nats-server, PostgreSQL and the load generator on 5 others"
             : "nothing pinned (fewer than 8 processors)";
  const std::string load = "load average " + Fixed(loadAtStart, 1) + " when the run began";
  for (int n = 1; n <= kMaxNodes; ++n) {
    const Result r = best(runs[n - 1]);
    std::vector<double> ratios;
    for (size_t i = 0; i < runs[n - 1].size() && i < runs[0].size(); ++i) {
      ratios.push_back(runs[n - 1][i].perSecond / runs[0][i].perSecond);
    }
    const std::string what = "cluster, " + std::to_string(n) + (n == 1 ? " node" : " nodes") +
                             " pinned one per processor, 1,000 clients texting at random (" +
                             (n == 1 ? std::string("all local") : "1/" + std::to_string(n) + " local") + ")";
    const double ratio = r.perSecond / one.perSecond;
    const std::string target = n == 2 ? ">= 1.7" : n == 3 ? ">= 2.5" : "";
    const int met = target.empty() ? -1 : (ratio >= (n == 2 ? 1.7 : 2.5) ? 1 : 0);
    // What the nodes would carry with a whole processor each: as many texts
    // a second as the busiest node's processor time per text allows.
    const std::string note = "the load generator kept " + Fixed(r.loadCores, 2) + " of its 3 processors busy; " +
                             "the busiest node used " + Fixed(r.busiestNodeNs, 0) +
                             " ns per text, so with a whole processor each these nodes would carry " +
                             Fixed(1e9 / r.busiestNodeNs, 0) + " texts a second against " +
                             Fixed(1e9 / one.busiestNodeNs, 0) + " for 1 node; " + placement + "; " + load;
    Emit({what + ": private texts delivered per second", r.perSecond, "msgs/s",
          n == 1 ? "" : "1 node pinned the same way", n == 1 ? 0 : one.perSecond, n == 1 ? "" : "nodes / 1 node",
          n == 1 ? 0 : ratio, target, met},
         n == 1 ? "" : Spread(ratios), note);
    Emit({what + ": node CPU per text, all nodes together", r.nodesNs, "ns", n == 1 ? "" : "1 node's",
          n == 1 ? 0 : one.nodesNs, n == 1 ? "" : "nodes / 1 node", n == 1 ? 0 : r.nodesNs / one.nodesNs, "", -1},
         "busiest node " + Fixed(r.busiestNodeNs, 0) + " ns; the nodes' threads switched " +
             Fixed(r.nodeSwitches * 1000, 0) + " times per 1,000 texts");
    if (n > 1) {
      // A text across nodes from the nodes' processor time: 1/N of the texts
      // stay on their node and cost what a text costs 1 node.
      const double local = one.nodesNs;
      const double across = (r.nodesNs - local / n) * n / (n - 1);
      Emit({what + ": node CPU per text across nodes (all nodes' CPU less the local texts' share)", across, "ns",
            "a text on 1 node", local, "across / local", across / local, "<= 1.5", across / local <= 1.5 ? 1 : 0});
    }
    Emit({what + ": nats-server CPU per text", r.natsNs, "ns", "", 0, "", 0, "", -1});
    Emit({what + ": PostgreSQL CPU per text", r.pgNs, "ns", "", 0, "", 0, "", -1});
    Emit({what + ": load generator CPU per text", r.loadNs, "ns", "", 0, "", 0, "", -1},
         Fixed(r.loadCores, 2) + " of 3 processors busy");
  }
  return 0;
}
