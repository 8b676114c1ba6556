// The POSIX platform layer against real loopback sockets and real threads.
// The listener side uses the system socket calls directly: the layer itself
// has only the client half.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace natter {
namespace platform {
namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A bound loopback TCP socket on a port chosen by the system; listening
// unless asked otherwise. Closed on destruction.
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = kLoopback;
    addr.sin_port = 0;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
    if (listening) {
      EXPECT_EQ(0, listen(fd_, 4));
    }
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  int Accept() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Connects s to the port the way the worker does: start, wait for writable,
// finish. Returns the final result (1 connected, 0 or -1 failed).
int ConnectFully(Socket s, uint16_t port) {
  int r = ConnectStart(s, kLoopback, port);
  if (r != 0) return r;
  if (RawWaitWritable(s, 5000) != 1) return -1;
  return ConnectFinish(s);
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A connected client socket from the layer and its accepted server end.
struct Pair {
  Listener listener;
  Socket client = kNoSocket;
  Socket server = kNoSocket;
  Pair() {
    client = TcpSocket();
    EXPECT_NE(kNoSocket, client) << LastError();
    EXPECT_EQ(1, ConnectFully(client, listener.port())) << LastError();
    server = listener.Accept();
    EXPECT_GE(server, 0);
  }
  ~Pair() {
    SocketClose(client);
    SocketClose(server);
  }
};

// Receives exactly n bytes or fails the test.
std::string RecvAll(Socket s, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    int r = SocketRecv(s, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
    EXPECT_GT(r, 0) << LastError();
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(PlatformSocketTest, ConnectsToListenerAndStaysNonBlocking) {
  Listener listener;
  Socket s = TcpSocket();
  ASSERT_NE(kNoSocket, s) << LastError();
  int started = ConnectStart(s, kLoopback, listener.port());
  ASSERT_GE(started, 0) << LastError();
  if (started == 0) {
    ASSERT_EQ(1, RawWaitWritable(s, 5000));
    ASSERT_EQ(1, ConnectFinish(s)) << LastError();
  }
  // No send or receive on the connection may block its caller.
  EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFL, 0) & O_NONBLOCK);

  int server = listener.Accept();
  ASSERT_GE(server, 0);
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  ASSERT_EQ(0, getpeername(server, reinterpret_cast<sockaddr*>(&peer), &len));
  EXPECT_EQ(kLoopback, peer.sin_addr.s_addr);
  close(server);
  SocketClose(s);
}

TEST(PlatformSocketTest, ConnectToClosedPortFailsNamingConnect) {
  Listener bound(/*listening=*/false);  // holds the port so nobody else listens on it
  Socket s = TcpSocket();
  ASSERT_NE(kNoSocket, s) << LastError();
  int started = ConnectStart(s, kLoopback, bound.port());
  if (started == 0) {
    ASSERT_EQ(1, RawWaitWritable(s, 5000)) << "a refused connect ends the writable wait";
    EXPECT_EQ(0, ConnectFinish(s));
  } else {
    EXPECT_EQ(-1, started);
  }
  EXPECT_TRUE(StartsWith(LastError(), "connect: ")) << LastError();
  EXPECT_NE(nullptr, strstr(LastError(), "refused")) << LastError();
  SocketClose(s);
}

struct OtherThreadError {
  int waited = 0;
  std::string error;
};

uint32_t NATTER_CALL FailOnOtherThread(void* param) {
  OtherThreadError* o = static_cast<OtherThreadError*>(param);
  o->waited = RawWaitReadable(kNoSocket, 10);
  o->error = LastError();
  return 0;
}

TEST(PlatformSocketTest, LastErrorIsKeptPerThread) {
  Listener bound(/*listening=*/false);
  Socket s = TcpSocket();
  ASSERT_NE(kNoSocket, s);
  EXPECT_NE(1, ConnectFully(s, bound.port()));
  ASSERT_TRUE(StartsWith(LastError(), "connect: ")) << LastError();
  SocketClose(s);

  OtherThreadError other;
  uintptr_t t = StartSystemThread(FailOnOtherThread, &other);
  ASSERT_NE(0u, t) << LastError();
  JoinSystemThread(t);

  EXPECT_EQ(-1, other.waited);
  EXPECT_FALSE(other.error.empty());
  EXPECT_FALSE(StartsWith(other.error.c_str(), "connect: ")) << other.error;
  EXPECT_TRUE(StartsWith(LastError(), "connect: ")) << "another thread's failure replaced this thread's text";
}

TEST(PlatformSocketTest, WaitReadableTimesOutThenReportsDataAndClose) {
  Pair p;
  uint32_t before = RawTickCount();
  EXPECT_EQ(0, RawWaitReadable(p.client, 30));
  EXPECT_GE(RawTickCount() - before, 25u) << "the timed-out wait returned early";
  EXPECT_EQ(1, RawWaitWritable(p.client, 0)) << "a fresh connection can be written at once";

  ASSERT_EQ(1, write(static_cast<int>(p.server), "x", 1));
  EXPECT_EQ(1, RawWaitReadable(p.client, 5000));
  char c = 0;
  EXPECT_EQ(1, SocketRecv(p.client, &c, 1));
  EXPECT_EQ('x', c);
  EXPECT_EQ(0, RawWaitReadable(p.client, 0)) << "nothing left to read";

  close(static_cast<int>(p.server));
  p.server = kNoSocket;
  EXPECT_EQ(1, RawWaitReadable(p.client, 5000)) << "the peer's close makes the socket readable";
  EXPECT_EQ(0, SocketRecv(p.client, &c, 1)) << "receive returns 0 once the peer closed";

  EXPECT_EQ(-1, RawWaitReadable(kNoSocket, 0));
  EXPECT_EQ(-1, RawWaitWritable(kNoSocket, 0));
}

TEST(PlatformSocketTest, SendAndReceiveRoundTripAllByteValues) {
  Pair p;
  std::string out;
  for (int i = 0; i < 3 * 256; ++i) out.push_back(static_cast<char>(i & 0xFF));
  size_t sent = 0;
  while (sent < out.size()) {
    int r = SocketSend(p.client, out.data() + sent, static_cast<int>(out.size() - sent));
    ASSERT_GT(r, 0) << LastError();
    sent += static_cast<size_t>(r);
  }
  EXPECT_EQ(out, RecvAll(p.server, out.size()));

  // And back: the server end, an ordinary socket, through the same calls.
  const char reply[] = "#1<<<<!";
  ASSERT_EQ(static_cast<int>(sizeof reply), SocketSend(p.server, reply, sizeof reply)) << LastError();
  EXPECT_EQ(std::string(reply, sizeof reply), RecvAll(p.client, sizeof reply));
}

TEST(PlatformSocketTest, SendToClosedPeerFailsWithoutKillingTheProcess) {
  Pair p;
  close(static_cast<int>(p.server));
  p.server = kNoSocket;
  // The first sends may still be accepted; the reset that follows makes a
  // later one fail. A broken pipe must come back as -1, never as a signal.
  int r = 0;
  char buf[1024] = {};
  for (int i = 0; i < 200 && r >= 0; ++i) {
    r = SocketSend(p.client, buf, sizeof buf);
    if (r >= 0) RawSleep(1);
  }
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(StartsWith(LastError(), "send: ")) << LastError();
}

// A peer that reads nothing: sends fill the connection, then report no room
// (0) instead of blocking; once the peer reads, there is room again. A
// receive with nothing to read waits briefly and reports -1.
TEST(PlatformSocketTest, SendIntoAFullConnectionReturnsZeroInsteadOfBlocking) {
  Pair p;
  std::vector<char> buf(65536, 'x');
  long total = 0;
  int r = 1;
  for (int i = 0; i < 100000 && r > 0; ++i) {
    r = SocketSend(p.client, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) total += r;
  }
  ASSERT_EQ(0, r) << LastError();
  EXPECT_GT(total, 0);
  EXPECT_EQ(0, RawWaitWritable(p.client, 10)) << "no room";
  RecvAll(p.server, static_cast<size_t>(total));
  EXPECT_EQ(1, RawWaitWritable(p.client, 5000));
  EXPECT_GT(SocketSend(p.client, buf.data(), 1), 0);

  char c;
  EXPECT_EQ(-1, SocketRecv(p.client, &c, 1)) << "nothing came";
  EXPECT_TRUE(StartsWith(LastError(), "recv: ")) << LastError();
}

struct BlockedReceive {
  Socket s = kNoSocket;
  std::atomic<int> entered{0};
  std::atomic<int> result{-2};
};

uint32_t NATTER_CALL ReceiveOneByte(void* param) {
  BlockedReceive* b = static_cast<BlockedReceive*>(param);
  b->entered.store(1);
  char c;
  b->result.store(SocketRecv(b->s, &c, 1));
  return 0;
}

TEST(PlatformSocketTest, ShutdownReleasesAReceiveBlockedInAnotherThread) {
  Pair p;
  BlockedReceive blocked;
  blocked.s = p.client;
  uintptr_t t = StartSystemThread(ReceiveOneByte, &blocked);
  ASSERT_NE(0u, t) << LastError();
  while (blocked.entered.load() == 0) RawSleep(1);
  RawSleep(20);  // let the receive block; a receive starting later returns at once too
  EXPECT_EQ(-2, blocked.result.load()) << "the receive returned with nothing sent";

  SocketShutdown(p.client);
  JoinSystemThread(t);
  EXPECT_EQ(0, blocked.result.load());
  char c;
  EXPECT_EQ(0, SocketRecv(p.server, &c, 1)) << "the peer sees the end of the stream";
  SocketShutdown(kNoSocket);  // ignored, like SocketClose(kNoSocket)
}

TEST(PlatformTimeTest, TickCountAdvancesAcrossSleep) {
  uint32_t before = RawTickCount();
  RawSleep(20);
  uint32_t elapsed = RawTickCount() - before;
  EXPECT_GE(elapsed, 19u);  // both readings are truncated to whole milliseconds
  EXPECT_LT(elapsed, 5000u);
}

struct ThreadProbe {
  std::atomic<int> started{0};
  std::atomic<int> release{0};
  std::atomic<int> finished{0};
};

uint32_t NATTER_CALL ProbeProc(void* param) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(param);
  probe->started.store(1);
  while (probe->release.load() == 0) RawSleep(1);
  probe->finished.store(1);
  return 7;
}

TEST(PlatformThreadTest, StartAndJoinRunsProcWithItsParameter) {
  ThreadProbe probe;
  probe.release.store(1);
  uintptr_t t = StartSystemThread(ProbeProc, &probe);
  ASSERT_NE(0u, t) << LastError();
  JoinSystemThread(t);
  EXPECT_EQ(1, probe.started.load());
  EXPECT_EQ(1, probe.finished.load()) << "join returned before the thread ended";
}

TEST(PlatformThreadTest, TryJoinFailsWhileRunningAndSucceedsOnceEnded) {
  ThreadProbe probe;
  uintptr_t t = StartSystemThread(ProbeProc, &probe);
  ASSERT_NE(0u, t) << LastError();
  while (probe.started.load() == 0) RawSleep(1);
  EXPECT_FALSE(TryJoinSystemThread(t));
  EXPECT_FALSE(TryJoinSystemThread(t)) << "a failed try leaves the handle usable";

  probe.release.store(1);
  bool joined = false;
  for (int i = 0; i < 5000 && !joined; ++i) {
    joined = TryJoinSystemThread(t);
    if (!joined) RawSleep(1);
  }
  EXPECT_TRUE(joined);
  EXPECT_EQ(1, probe.finished.load());
  if (!joined) JoinSystemThread(t);
}

struct Contended {
  Mutex mutex;
  int threads = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ready{0};
  long counter = 0;  // guarded by mutex
};

constexpr int kContendedRounds = 20000;

uint32_t NATTER_CALL ContendProc(void* param) {
  Contended* c = static_cast<Contended*>(param);
  c->ready.fetch_add(1);
  while (c->ready.load() < c->threads) sched_yield();
  for (int i = 0; i < kContendedRounds; ++i) {
    MutexLock lock(c->mutex);
    if (c->inside.fetch_add(1) != 0) c->overlaps.fetch_add(1);
    long v = c->counter;
    // Now and then the holder keeps the lock across a yield, so the others
    // pile up and wait in the kernel, not only in the fast path.
    if (i % 64 == 0) sched_yield();
    c->counter = v + 1;
    c->inside.fetch_sub(1);
  }
  return 0;
}

// More threads than the machine may have cores: every waiter path is taken.
TEST(PlatformThreadTest, MutexExcludesEveryOtherThread) {
  for (int threads : {2, 4, 8}) {
    Contended c;
    c.threads = threads;
    std::vector<uintptr_t> handles;
    for (int t = 0; t < threads; ++t) {
      handles.push_back(StartSystemThread(ContendProc, &c));
      ASSERT_NE(0u, handles.back()) << LastError();
    }
    for (uintptr_t h : handles) JoinSystemThread(h);
    EXPECT_EQ(0, c.overlaps.load()) << threads << " threads";
    EXPECT_EQ(static_cast<long>(threads) * kContendedRounds, c.counter) << threads << " threads";
  }
}

}  // namespace
}  // namespace platform
}  // namespace natter
