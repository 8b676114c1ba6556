// Workers started through the system's thread creation (the host gave no
// createThread) are joined by shutdownchatclient, so none outlives it. Their
// handles wait for that in a fixed array, which needs no memory that could
// run out; a start that finds the array full starts no thread at all, as when
// the system refuses one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/state.h"
#include "host_harness.h"
#include "platform/test_hooks.h"
#include "support/resources.h"
#include "worker/worker.h"

extern "C" const NatterTestHooks* natter_test_hooks(void);

namespace natter {
namespace {

// The array's size (kMaxSystemThreads in worker/worker.cc).
constexpr int kHandleRoom = 16;

// Polls cond until it holds; false when it has not after 10 s of real time.
bool WaitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Releases workers held on their way out however the test ends.
class ExitHold {
 public:
  explicit ExitHold(const NatterTestHooks* hooks) : hooks_(hooks) { hooks_->hold_exits(1); }
  ~ExitHold() { Release(); }
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
  void Release() { hooks_->hold_exits(0); }

 private:
  const NatterTestHooks* hooks_;
};

// Workers that have ended their work but not yet left their thread keep their
// handles in the array: the test build holds them at that point until
// released. With all 16 places taken, startupchatclient starts nothing and
// returns 0 (as for every record); no thread of the plug-in is added. Once
// they are released, shutdownchatclient joins every one of them, and a start
// after it runs a worker as usual.
TEST(SystemThreadHandles, AStartWithNoRoomForTheHandleStartsNothingAndShutdownJoinsEveryThread) {
  const NatterTestHooks* hooks = natter_test_hooks();
  ChatClientInterface record = test_support::SilentHost(1000);
  record.serverAddr = htonl(INADDR_LOOPBACK);
  record.serverPort = 1;  // nobody listens: a running worker retries until stopped
  SetHostRecord(record);
  const int threadsBefore = testing::BaselineThreadCount();

  {
    ExitHold hold(hooks);
    // Nothing is running, so each worker ends at once and is held.
    ASSERT_EQ(running.load(), 0);
    for (int i = 0; i < kHandleRoom; ++i) {
      StartWorker();
      ASSERT_TRUE(WaitUntil([&] { return hooks->held_exits() == i + 1; })) << "worker " << i << " held";
    }
    EXPECT_EQ(liveWorkers.load(), 0);
    EXPECT_EQ(testing::ThreadCount(), threadsBefore + kHandleRoom);

    EXPECT_EQ(startupchatclient(&record), 0);
    EXPECT_EQ(liveWorkers.load(), 0) << "a worker was started without room for its handle";
    EXPECT_EQ(workerHandle.load(), 0u);
    EXPECT_EQ(hooks->held_exits(), kHandleRoom);
    EXPECT_LE(testing::ThreadCount(), threadsBefore + kHandleRoom) << "a thread was started";

    hold.Release();
    shutdownchatclient();
    EXPECT_EQ(hooks->held_exits(), 0) << "shutdownchatclient returned before every held worker had ended";
    EXPECT_LE(testing::SettledThreadCount(threadsBefore), threadsBefore);
  }

  EXPECT_EQ(startupchatclient(&record), 0);
  EXPECT_EQ(liveWorkers.load(), 1);
  EXPECT_NE(workerHandle.load(), 0u);
  shutdownchatclient();
  EXPECT_EQ(liveWorkers.load(), 0);
  EXPECT_EQ(workerHandle.load(), 0u);
  EXPECT_LE(testing::SettledThreadCount(threadsBefore), threadsBefore);
}

}  // namespace
}  // namespace natter
