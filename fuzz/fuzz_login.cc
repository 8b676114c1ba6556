// The login exchanges fed an arbitrary answer: the first login over a socket
// pair, the re-login over a loopback connection to a small answering thread.
// An accepted first login hands the bytes behind the answer to the worker's
// receive cycle and the checking host, as the worker does after logging in.
//
// Input: byte 0 chooses the host (bits 0-1, as in fuzz_receive) and the
// exchange (bits 2-3 both set: re-login; otherwise the first login); the rest
// is everything the server sends before it closes its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "checking_host.h"
#include "host/state.h"
#include "incoming/dispatch.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "wire/receive.h"
#include "worker/connection.h"
#include "worker/link.h"
#include "worker/timers.h"

namespace natter {
namespace fuzzing {
namespace {

// Inputs larger than this are skipped: the first login's answer is written
// into a socket pair before the exchange starts and must fit its buffer.
constexpr size_t kMaxAnswer = 100000;

void WriteAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, bytes, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

// Accepts one connection per answer, writes the answer, closes its sending
// side and waits for the plug-in to close the connection.
class AnswerServer {
 public:
  AnswerServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
      Fail("answer server: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Loop(); }).detach();
  }

  uint16_t port() const { return port_; }

  void Offer(const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ = bytes;
    n_ = n;
    served_ = false;
  }

  // Waits until the connection of the offered answer is finished.
  void WaitServed() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return served_; })) {
      Fail("answer server: the plug-in never connected or never closed");
    }
  }

 private:
  void Loop() {
    for (;;) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      const uint8_t* bytes;
      size_t n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        bytes = bytes_;
        n = n_;
      }
      WriteAll(c, bytes, n);
      shutdown(c, SHUT_WR);
      char sink[4096];
      while (recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
      std::lock_guard<std::mutex> lock(mu_);
      served_ = true;
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* bytes_ = nullptr;
  size_t n_ = 0;
  bool served_ = true;
};

bool Sink(const MsgHeader& header, const TBlock& body, void*) {
  if (header.type == S2C_RECONNECT) return false;
  Dispatch(header, body, 2000000);
  return true;
}

bool ProfileUntouched() {
  for (uint8_t b : OwnProfile) {
    if (b != 0) return false;
  }
  return true;
}

void FirstLogin(const uint8_t* answer, size_t n) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Fail("socketpair");
  WriteAll(fds[1], answer, n);
  shutdown(fds[1], SHUT_WR);
  connectionSocket.Set(fds[0]);
  {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(fds[0]);
  }

  int32_t accepted = FirstLoginAttempt();
  if (accepted) {
    if (loginHeader.type != S2C_LOGIN_RESULT || loginHeader.arg3 != 0) Fail("first login accepted by a refusal");
    if (streamBlock.length < 0 || static_cast<size_t>(streamBlock.length) > n) Fail("more kept than received");
    // Frames the handlers send from here on are dropped: nobody reads the
    // pair's far end, whose buffer they would otherwise fill.
    {
      platform::MutexLock lock(frameMutex);
      sendBlock.socket.Set(platform::kNoSocket);
    }
    // What the worker does right after logging in.
    while (streamBlock.length != 0 && !ReceiveCycle(nullptr, 0, Sink, nullptr)) {
    }
  } else {
    if (!ProfileUntouched()) Fail("refused first login changed the profile");
    if (streamBlock.length != 0) Fail("refused first login kept received bytes");
  }
  CloseConnection();
  close(fds[1]);
}

void Relogin(AnswerServer& server, const uint8_t* answer, size_t n) {
  ChatClientInterface record = HostRecord();
  record.serverAddr = htonl(INADDR_LOOPBACK);
  record.serverPort = server.port();
  SetHostRecord(record);
  server.Offer(answer, n);

  int32_t accepted = ReloginMessageServer();
  if (accepted) {
    if (loginHeader.type != S2C_RELOGIN_RESULT || loginHeader.arg3 != 0) Fail("re-login accepted by a refusal");
    if (static_cast<size_t>(streamBlock.length) > n) Fail("more kept than received");
    while (streamBlock.length != 0 && !ReceiveCycle(nullptr, 0, Sink, nullptr)) {
    }
  } else if (streamBlock.length != 0) {
    Fail("refused re-login kept received bytes");
  }
  CloseConnection();
  server.WaitServed();
}

}  // namespace
}  // namespace fuzzing
}  // namespace natter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace natter;
  using namespace natter::fuzzing;
  if (size < 1 || size - 1 > kMaxAnswer) return 0;
  static AnswerServer* server = new AnswerServer;
  static const HostMode kModes[4] = {HostMode::kChecking, HostMode::kSilent, HostMode::kCallingBack,
                                     HostMode::kCallingBack};
  const uint8_t flags = data[0];
  ResetPluginState();
  InstallHost(kModes[flags & 3], 1000);
  running = 1;
  groupListAwaited = true;
  if ((flags & 0x0C) == 0x0C) {
    Relogin(*server, data + 1, size - 1);
  } else {
    FirstLogin(data + 1, size - 1);
  }
  running = 0;
  ResetPluginState();
  return 0;
}
