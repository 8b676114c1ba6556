// Latency from host A's sendChatText to host B's onChatText through the
// reference server on loopback: two plug-in processes (one plug-in instance
// per process) and natter-server's core on a thread of this one, next to the
// round trip of a bare TCP ping-pong measured in the same run.
//
// Both run in blocks, taking turns: a block of ping-pongs, then a block of
// texts, 31 times over, after a warm-up of each. Every block gives its own
// p50 and p99 and their ratios to the block of ping-pongs next to it; the
// medians of the blocks are reported with the spread of the ratios. A single
// long run of each, one after the other, compared whatever the machine was
// doing at the time: an idle machine's processors sleep deeper between
// messages, and a busy one delays the wake-ups, and either moves one series
// alone.
//
// The server runs with its chat and flood limits lifted (5 texts a second per
// client would make 10,000 messages take half an hour); everything else is as
// natter-server runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "server/server.h"
#include "server/store/sqlite_store.h"

namespace natter {
namespace bench {
namespace {

constexpr int kBlocks = 31;
constexpr int kPerBlock = 1500;
constexpr int kMessages = kBlocks * kPerBlock;
constexpr int kWarmUp = 200;
// Where the threads run (see PinToProcessor): the sender and the ping-pong's
// client on one processor, the receiver and the echo on another, the server
// on a third. Both series then cross between the same processors.
constexpr int kProcessors = 3;
constexpr int kSenderSide = 0, kReceiverSide = 1, kServerSide = 2;
constexpr int32_t kAlice = 30001, kBob = 30002;
constexpr uint32_t kAliceKey = 1111, kBobKey = 2222;

void Fail(const std::string& what) {
  fprintf(stderr, "natter_bench_latency: %s\n", what.c_str());
  _exit(1);
}

bool ReadAll(int fd, void* bytes, size_t n) {
  char* p = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// ---- The bare ping-pong -------------------------------------------------------

std::vector<uint64_t> PingPong(int rounds) {
  Peer listener;
  if (!listener.Listen()) Fail("listen");
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port());
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !listener.Accept(5000)) {
    Fail("connect");
  }
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int server = listener.fd();
  std::thread echo([server, rounds] {
    PinToProcessor(kReceiverSide, kProcessors);
    char b[64];
    for (int i = 0; i < rounds + kWarmUp; ++i) {
      if (recv(server, b, 32, MSG_WAITALL) != 32 || send(server, b, 32, 0) != 32) return;
    }
  });
  std::vector<uint64_t> rtt;
  char b[64] = {0};
  for (int i = 0; i < rounds + kWarmUp; ++i) {
    const uint64_t start = NowNs();
    if (send(client, b, 32, 0) != 32 || recv(client, b, 32, MSG_WAITALL) != 32) Fail("ping-pong");
    if (i >= kWarmUp) rtt.push_back(NowNs() - start);
  }
  echo.join();
  close(client);
  return rtt;
}

// ---- The two hosts -------------------------------------------------------------

// Bob's side: every text carries its send time; the latency goes into the
// samples and a byte to Alice says she may send the next one.
std::vector<uint64_t>* bobSamples = nullptr;
int bobAck = -1;

void BobGotText(const NatterUserRecord*, const char* text, int32_t, int32_t) {
  const uint64_t now = NowNs();
  const uint64_t sent = strtoull(text, nullptr, 10);
  bobSamples->push_back(now - sent);
  const char ack = 'a';
  if (write(bobAck, &ack, 1) != 1) _exit(3);
}

void LogInHost(Plugin& plugin, uint16_t port, int32_t id, uint32_t key) {
  std::string error;
  if (!plugin.Load(NATTER_BENCH_PRODUCT_LIBRARY, &error)) Fail(error);
  plugin.Prepare(port, id, key);
  if (plugin.Start() != 0) Fail("startupchatclient refused");
  if (!WaitAtLeast(callbacks.friendLists, 1, 30000)) Fail("no friend list");
}

[[noreturn]] void RunBob(int portIn, int ackOut, int resultsOut) {
  PinToProcessor(kReceiverSide, kProcessors);
  uint16_t port;
  if (!ReadAll(portIn, &port, sizeof port)) _exit(2);
  std::vector<uint64_t> samples;
  samples.reserve(kMessages + kWarmUp);
  bobSamples = &samples;
  bobAck = ackOut;
  callbacks.onChatText = BobGotText;
  Plugin plugin;
  LogInHost(plugin, port, kBob, kBobKey);
  const char ready = 'r';
  if (!WriteAll(ackOut, &ready, 1)) _exit(2);
  while (samples.size() < static_cast<size_t>(kMessages + kWarmUp)) usleep(1000);
  plugin.Unload();
  if (!WriteAll(resultsOut, samples.data() + kWarmUp, sizeof(uint64_t) * kMessages)) _exit(2);
  _exit(0);
}

// Alice sends the warm-up texts, then one block of texts, each time the parent
// says go, and tells it when they are through.
[[noreturn]] void RunAlice(int portIn, int ackIn, int goIn, int doneOut) {
  PinToProcessor(kSenderSide, kProcessors);
  uint16_t port;
  if (!ReadAll(portIn, &port, sizeof port)) _exit(2);
  Plugin plugin;
  LogInHost(plugin, port, kAlice, kAliceKey);
  char byte;
  if (!ReadAll(ackIn, &byte, 1)) _exit(2);  // Bob is logged in
  usleep(400000);                           // past the server's quiet time after Bob's login
  auto send = plugin.record().sendChatText;
  auto sendTexts = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string text = std::to_string(NowNs());
      if (send(kBob, 0, text.c_str(), nullptr) != 0) _exit(4);
      if (!ReadAll(ackIn, &byte, 1)) _exit(2);
    }
  };
  for (int block = -1; block < kBlocks; ++block) {  // -1: the warm-up
    if (!ReadAll(goIn, &byte, 1)) _exit(2);
    sendTexts(block < 0 ? kWarmUp : kPerBlock);
    if (!WriteAll(doneOut, &byte, 1)) _exit(2);
  }
  plugin.Unload();
  _exit(0);
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main() {
  using namespace natter::bench;
  namespace server = natter::server;

  char dir[] = "/tmp/natter-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
  const std::string db = std::string(dir) + "/bench.db";
  {
    server::SqliteStore store;
    std::string error;
    if (!store.Open(db, false, &error) || !store.AddUser(kAlice, "alice", kAliceKey, &error) ||
        !store.AddUser(kBob, "bob", kBobKey, &error) || !store.SetRelation(kAlice, kBob, 1) ||
        !store.SetRelation(kBob, kAlice, 1)) {
      Fail("database: " + error);
    }
  }

  // The hosts are forked before any thread of this process starts.
  int alicePort[2], bobPort[2], ack[2], results[2], go[2], done[2];
  if (pipe(alicePort) != 0 || pipe(bobPort) != 0 || pipe(ack) != 0 || pipe(results) != 0 || pipe(go) != 0 ||
      pipe(done) != 0) {
    Fail("pipe");
  }
  const pid_t bob = fork();
  if (bob == 0) RunBob(bobPort[0], ack[1], results[1]);
  const pid_t alice = fork();
  if (alice == 0) RunAlice(alicePort[0], ack[0], go[0], done[1]);

  server::ServerOptions options;
  options.dbPath = db;
  options.port = 0;
  options.chatBurst = options.chatPerSecond = 1000000;
  options.frameBurst = options.framePerSecond = 1000000;
  options.log = [](const std::string&) {};
  server::Server srv(options);
  std::string error;
  if (!srv.Start(&error)) Fail("server: " + error);
  std::thread loop([&srv] {
    PinToProcessor(kServerSide, kProcessors);
    srv.Run();
  });
  PinToProcessor(kSenderSide, kProcessors);  // the ping-pong's client
  const uint16_t port = srv.port();
  WriteAll(bobPort[1], &port, sizeof port);
  WriteAll(alicePort[1], &port, sizeof port);

  // Turns: a block of ping-pongs while the hosts wait, then a block of texts.
  // The warm-up texts go first, alone.
  std::vector<std::vector<uint64_t>> rtt;
  for (int block = -1; block < kBlocks; ++block) {
    if (block >= 0) rtt.push_back(PingPong(kPerBlock));
    const char byte = 'g';
    char reply;
    if (!WriteAll(go[1], &byte, 1) || !ReadAll(done[0], &reply, 1)) Fail("host A stopped");
  }

  std::vector<uint64_t> latency(kMessages);
  const bool got = ReadAll(results[0], latency.data(), sizeof(uint64_t) * kMessages);
  int status = 0;
  waitpid(alice, &status, 0);
  waitpid(bob, &status, 0);
  srv.RequestStop();
  loop.join();
  unlink(db.c_str());
  system((std::string("rm -rf ") + dir).c_str());
  if (!got) Fail("no latencies from host B");

  std::vector<double> p50, p99, r50, r99, ratio50, ratio99;
  for (int block = 0; block < kBlocks; ++block) {
    std::vector<uint64_t> texts(latency.begin() + block * kPerBlock, latency.begin() + (block + 1) * kPerBlock);
    p50.push_back(Percentile(texts, 50) / 1e3);
    p99.push_back(Percentile(texts, 99) / 1e3);
    r50.push_back(Percentile(rtt[static_cast<size_t>(block)], 50) / 1e3);
    r99.push_back(Percentile(rtt[static_cast<size_t>(block)], 99) / 1e3);
    ratio50.push_back(p50.back() / r50.back());
    ratio99.push_back(p99.back() / r99.back());
  }
  const std::string blocks = std::to_string(kBlocks) + " blocks of " + std::to_string(kPerBlock);
  Emit({"latency p50: host A sendChatText to host B onChatText via natter-server, loopback, " + blocks +
            " texts taking turns with blocks of ping-pongs (medians of the blocks)",
        Median(p50), "us", "bare TCP ping-pong round trip p50 (two one-way hops, as the text's two)", Median(r50),
        "latency / round trip", Median(ratio50), "", -1},
       Spread(ratio50));
  Emit({"latency p99: the same", Median(p99), "us", "bare TCP ping-pong round trip p99", Median(r99),
        "latency / round trip", Median(ratio99), "", -1},
       Spread(ratio99));
  return 0;
}
