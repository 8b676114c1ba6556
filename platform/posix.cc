// POSIX half of the platform layer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace natter {
namespace platform {
namespace {

thread_local char lastError[160];

// A receive on a socket without data waits for it at most this often and long.
constexpr int kRecvIdleWaits = 10;
constexpr uint32_t kRecvIdleWaitMs = 100;

void SetError(const char* call, int err) {
  char text[120];
  const char* msg = strerror_r(err, text, sizeof text);  // GNU variant returns the text
  snprintf(lastError, sizeof lastError, "%s: %s", call, msg);
}

int WaitFor(Socket s, short events, uint32_t timeoutMs) {
  if (s < 0) {
    SetError("poll", EBADF);
    return -1;
  }
  pollfd p{static_cast<int>(s), events, 0};
  for (;;) {
    int r = poll(&p, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
    if (r > 0) {
      // An error or hang-up counts as ready: the following call reports it.
      return 1;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    SetError("poll", errno);
    return -1;
  }
}

struct ThreadStart {
  NatterThreadProc proc;
  void* param;
};

void* ThreadMain(void* arg) {
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  start.proc(start.param);
  return nullptr;
}

}  // namespace

Socket TcpSocket() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    SetError("socket", errno);
    return kNoSocket;
  }
  return s;
}

int ConnectStart(Socket s, uint32_t addrNetworkOrder, uint16_t port) {
  int flags = fcntl(static_cast<int>(s), F_GETFL, 0);
  if (flags < 0 || fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) < 0) {
    SetError("fcntl O_NONBLOCK", errno);
    return -1;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = addrNetworkOrder;
  if (connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return ConnectFinish(s) ? 1 : -1;
  }
  if (errno == EINPROGRESS || errno == EINTR) return 0;
  SetError("connect", errno);
  return -1;
}

int ConnectFinish(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    SetError("getsockopt SO_ERROR", errno);
    return 0;
  }
  if (err != 0) {
    SetError("connect", err);
    return 0;
  }
  return 1;
}

int SocketSend(Socket s, const void* data, int n) {
  if (s < 0) {
    SetError("send", EBADF);
    return -1;
  }
  for (;;) {
    // MSG_DONTWAIT: never blocks, whatever mode the socket is in.
    ssize_t r = send(static_cast<int>(s), data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetError("send", errno);
    return -1;
  }
}

int SocketRecv(Socket s, void* data, int n) {
  if (s < 0) {
    SetError("recv", EBADF);
    return -1;
  }
  int idleWaits = 0;
  for (;;) {
    ssize_t r = recv(static_cast<int>(s), data, static_cast<size_t>(n), 0);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && idleWaits < kRecvIdleWaits) {
      // A readiness report the data did not follow: wait a little for it.
      ++idleWaits;
      if (WaitFor(s, POLLIN, kRecvIdleWaitMs) >= 0) continue;
    }
    SetError("recv", errno);
    return -1;
  }
}

void SocketShutdown(Socket s) {
  if (s >= 0) shutdown(static_cast<int>(s), SHUT_RDWR);
}

void SocketClose(Socket s) {
  if (s >= 0) close(static_cast<int>(s));
}

int RawWaitReadable(Socket s, uint32_t timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }
int RawWaitWritable(Socket s, uint32_t timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

uint32_t RawTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void RawSleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* LastError() { return lastError; }

uintptr_t StartSystemThread(NatterThreadProc proc, void* param) {
  ThreadStart* start = new (std::nothrow) ThreadStart{proc, param};
  if (start == nullptr) {
    SetError("pthread_create", ENOMEM);
    return 0;
  }
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, ThreadMain, start);
  if (err != 0) {
    delete start;
    SetError("pthread_create", err);
    return 0;
  }
  static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t fits a handle");
  return static_cast<uintptr_t>(thread);
}

void JoinSystemThread(uintptr_t handle) { pthread_join(static_cast<pthread_t>(handle), nullptr); }

bool TryJoinSystemThread(uintptr_t handle) {
  return pthread_tryjoin_np(static_cast<pthread_t>(handle), nullptr) == 0;
}

namespace {
// Constructed in a worker thread, destroyed at that thread's exit. Registering
// its destructor (__cxa_thread_atexit_impl) makes the C library hold the
// module: dlclose leaves it mapped until the destructor has run.
struct ThreadModuleHold {
  volatile int held = 0;
  ~ThreadModuleHold() { held = 0; }
};
thread_local ThreadModuleHold threadModuleHold;
}  // namespace

uintptr_t HoldModuleForThread() {
  threadModuleHold.held = 1;
  return 0;
}

void EndThreadReleasingModule(uintptr_t, uint32_t) {}

// The mutex is one word and the futex system call: an uncontended lock is one
// compare-and-exchange and an unlock one exchange, where pthread_mutex_lock
// and unlock first dispatch on the mutex's type (the roster lock is taken for
// many received frames). The word: 0 free, 1 held, 2 held and a thread may be
// waiting in the kernel; an unlock that finds 2 wakes one waiter, which takes
// the word as 2 again, since others may still wait behind it.
namespace {
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
static_assert(std::atomic<int>::is_always_lock_free, "the futex word needs no lock of its own");

std::atomic<int>& MutexWord(unsigned char* storage) { return *reinterpret_cast<std::atomic<int>*>(storage); }

void FutexWait(std::atomic<int>* word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

Mutex::Mutex() { new (storage_) std::atomic<int>(0); }
Mutex::~Mutex() {}

void Mutex::Lock() {
  std::atomic<int>& word = MutexWord(storage_);
  int seen = 0;
  if (word.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  if (seen != 2) seen = word.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    FutexWait(&word, 2);  // returns at once when the word is no longer 2
    seen = word.exchange(2, std::memory_order_acquire);
  }
}

void Mutex::Unlock() {
  std::atomic<int>& word = MutexWord(storage_);
  if (word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&word);
}

}  // namespace platform
}  // namespace natter
