// The first login's waits give up once the plug-in stops: the wait for room
// to write the login frame and the wait for the answer both notice the
// cleared `running` within one of their 100 ms steps, whatever is left of
// their 10 s or 30 s.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/state.h"
#include "platform/clock.h"
#include "platform/test_hooks.h"
#include "socket_pair.h"
#include "wire/block.h"
#include "wire/frame.h"
#include "worker/connection.h"
#include "worker/link.h"

extern "C" const NatterTestHooks* natter_test_hooks(void);

namespace natter {
namespace {

using std::chrono::seconds;
using test_support::SocketPair;

// Fills the send buffer of s until nothing more fits, leaving it blocking.
// Returns the bytes written.
size_t FillSendBuffer(platform::Socket socket) {
  const int s = static_cast<int>(socket);
  const int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'x');
  size_t total = 0;
  for (;;) {
    const ssize_t w = send(s, filler.data(), filler.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    total += static_cast<size_t>(w);
  }
  fcntl(s, F_SETFL, flags);
  return total;
}

// Waits (real time, bounded) until the virtual clock has passed tick: the
// waits under test move it only when one of their steps times out.
bool WaitForVirtual(uint32_t tick) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (static_cast<int32_t>(clock::TickCount() - tick) < 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(LoginWait, FirstLoginGivesUpItsWaitsOnceStopped) {
  struct Case {
    const char* name;
    bool fullSendBuffer;  // true: no room for the login frame ever comes
  };
  const Case cases[] = {
      {"waiting for room to write the login frame", true},
      {"waiting for the answer", false},
  };
  // The real clock: a wait that is not cut short takes its full time, and
  // the test's own reactions never race a shortened one.
  struct RealClock {
    RealClock() { natter_test_hooks()->set_divisor(1); }
    ~RealClock() { natter_test_hooks()->set_divisor(100); }
  } realClock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    size_t filled = 0;
    if (c.fullSendBuffer) {
      filled = FillSendBuffer(pair.near());
      ASSERT_GT(filled, 0u);
      pollfd p{static_cast<int>(pair.near()), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 0), 0) << "the socket must not be writable";
    }
    connectionSocket.Set(pair.near());
    {
      platform::MutexLock lock(frameMutex);
      sendBlock.socket.Set(pair.near());
    }
    running = 1;
    const uint32_t started = clock::TickCount();
    std::future<int32_t> attempt = std::async(std::launch::async, [] { return FirstLoginAttempt(); });

    std::string sent;
    if (c.fullSendBuffer) {
      // Inside the wait for room: two of its steps have timed out.
      EXPECT_TRUE(WaitForVirtual(started + 200));
    } else {
      // The login frame went out whole; the answer wait follows.
      const auto deadline = std::chrono::steady_clock::now() + seconds(10);
      while (sent.size() < 25 && std::chrono::steady_clock::now() < deadline) {
        sent += pair.ReadFar();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(sent.size(), 25u);
      EXPECT_EQ(sent.substr(0, 1), "#");
    }
    const uint32_t stopped = clock::TickCount();
    running = 0;
    ASSERT_EQ(attempt.wait_for(seconds(60)), std::future_status::ready) << "the attempt never gave up";
    EXPECT_EQ(attempt.get(), 0);
    // The step under way when the flag dropped, and at most one more; not
    // what was left of the 10 s or 30 s.
    EXPECT_LE(clock::TickCount() - stopped, 1000u) << "the wait ran on after the stop";
    // A full buffer never took the frame.
    sent += pair.ReadFar();
    if (c.fullSendBuffer) {
      EXPECT_EQ(sent, std::string(filled, 'x'));
    }
    connectionSocket.Set(platform::kNoSocket);
    {
      platform::MutexLock lock(frameMutex);
      sendBlock.socket.Set(platform::kNoSocket);
    }
  }
}

}  // namespace
}  // namespace natter
