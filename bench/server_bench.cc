// natter-server under 1,000 concurrent clients on loopback: messages per
// second and latency percentiles. Client i sends private texts to client
// i + 1; every text received makes its receiver send the next one, so 1,000
// texts are always under way. The anchor is a plain epoll relay forwarding
// the same bytes between the same pairs of connections, driven the same way.
//
// The server's core runs in a child process with its chat and flood limits
// lifted (by default a client may send 5 texts a second); the clients run on
// four threads here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "server/server.h"
#include "server/sqlite_store.h"
#include "wire/codec.h"

namespace natter {
namespace bench {
namespace {

constexpr int kClients = 1000;
constexpr int kThreads = 4;
constexpr int32_t kFirstId = 40000;
constexpr int kWarmUpMs = 1000;
constexpr int kMeasureMs = 5000;

void Fail(const std::string& what) {
  fprintf(stderr, "natter_bench_server: %s\n", what.c_str());
  _exit(1);
}

void RaiseFileLimit() {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) Fail("send");
    at += static_cast<size_t>(n);
  }
}

struct Client {
  int fd = -1;
  int32_t id = 0;
  int digit = 0;
  FrameReader reader;
};

std::string ChatTo(Client& c, int32_t to) {
  c.digit = c.digit % 9 + 1;
  const std::string text = std::to_string(NowNs());
  return ClientFrame(c.digit, Header(6007, to), {text});
}

struct Totals {
  std::atomic<uint64_t> delivered{0};
  std::vector<uint64_t> latencies[kThreads];
};

// Drives clients [first, last): every text received is timed (inside the
// measuring window) and answered with the next text to the client's partner.
void Drive(std::vector<Client>& clients, int first, int last, std::atomic<int>& phase, Totals& totals,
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
      Client& c = clients[events[static_cast<size_t>(k)].data.u32];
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
        const int partner = (static_cast<int>(&c - clients.data()) + 1) % kClients;
        out += ChatTo(c, clients[static_cast<size_t>(partner)].id);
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
};

// Runs the token-passing load over connected clients.
Result Load(std::vector<Client>& clients) {
  std::atomic<int> phase{0};
  Totals totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const int first = t * kClients / kThreads, last = (t + 1) * kClients / kThreads;
    threads.emplace_back(Drive, std::ref(clients), first, last, std::ref(phase), std::ref(totals),
                         std::ref(totals.latencies[t]));
  }
  for (int i = 0; i < kClients; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    SendAll(c.fd, ChatTo(c, clients[static_cast<size_t>((i + 1) % kClients)].id));
  }
  usleep(kWarmUpMs * 1000);
  const uint64_t start = NowNs();
  phase.store(1);
  usleep(kMeasureMs * 1000);
  phase.store(2);
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (auto& l : totals.latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.perSecond = static_cast<double>(totals.delivered.load()) / seconds;
  r.p50 = Percentile(all, 50);
  r.p99 = Percentile(all, 99);
  return r;
}

// ---- The reference server -------------------------------------------------------

Result ThroughServer() {
  char dir[] = "/tmp/natter-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
  const std::string db = std::string(dir) + "/bench.db";
  {
    server::SqliteStore store;
    std::string error;
    if (!store.Open(db, false, &error)) Fail(error);
    for (int i = 0; i < kClients; ++i) {
      if (!store.AddUser(kFirstId + i, "load" + std::to_string(i), 7000u + static_cast<uint32_t>(i), &error)) {
        Fail(error);
      }
    }
  }
  int portPipe[2];
  if (pipe(portPipe) != 0) Fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    RaiseFileLimit();
    server::ServerOptions options;
    options.dbPath = db;
    options.port = 0;
    options.chatBurst = options.chatPerSecond = 1000000;
    options.frameBurst = options.framePerSecond = 1000000;
    options.maxConnections = kClients + 10;
    options.log = [](const std::string&) {};
    server::Server srv(options);
    std::string error;
    if (!srv.Start(&error)) Fail("server: " + error);
    const uint16_t port = srv.port();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    srv.Run();
    _exit(0);
  }
  uint16_t port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) Fail("server did not start");

  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    c.fd = Connect(port);
    c.id = kFirstId + i;
    const uint32_t key = 7000u + static_cast<uint32_t>(i);
    c.digit = 1;
    SendAll(c.fd, ClientFrame(1, Header(6001, c.id, LowHalf(static_cast<int32_t>(key)),
                                        HighHalf(static_cast<int32_t>(key))),
                              {std::string(reinterpret_cast<const char*>(&key), 4)}));
  }
  // Every login answered, and the server's quiet time after it over.
  for (int i = 0; i < kClients; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    std::vector<InFrame> frames;
    char buffer[4096];
    while (frames.empty()) {
      pollfd p = {c.fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) Fail("no login answer");
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got <= 0) Fail("login refused");
      c.reader.Feed(buffer, static_cast<size_t>(got), &frames);
    }
    if (frames[0].header.type != 7001 || frames[0].header.arg3 != 0) Fail("login refused");
  }
  usleep(2500000);  // past the delayed deliveries after login
  for (Client& c : clients) {
    char buffer[65536];
    while (recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  const Result r = Load(clients);
  for (Client& c : clients) close(c.fd);
  kill(child, SIGTERM);
  int status;
  waitpid(child, &status, 0);
  system((std::string("rm -rf ") + dir).c_str());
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
    std::vector<Client> clients(kClients);
    std::vector<int> accepted(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients[static_cast<size_t>(i)].fd = Connect(relayPort);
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
    const Result r = Load(clients);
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

}  // namespace
}  // namespace bench
}  // namespace natter

int main() {
  using namespace natter::bench;
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  const Result relay = ThroughRelay();
  const Result server = ThroughServer();
  Emit({"natter-server, 1,000 clients on loopback: private texts delivered per second", server.perSecond, "msgs/s",
        "plain epoll relay forwarding the same frames", relay.perSecond, "server / relay",
        server.perSecond / relay.perSecond, "", -1});
  Emit({"natter-server, 1,000 clients: latency p99 (1,000 texts under way)", server.p99 / 1e3, "us",
        "the relay's p99", relay.p99 / 1e3, "server / relay", server.p99 / relay.p99, "", -1});
  Emit({"natter-server, 1,000 clients: latency p50", server.p50 / 1e3, "us", "the relay's p50", relay.p50 / 1e3,
        "server / relay", server.p50 / relay.p50, "", -1});
  return 0;
}
