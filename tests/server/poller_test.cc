// The loop's Poller: descriptors reported under their tags, for input and
// (when asked) output, nothing once forgotten, and wake-ups taken without
// being reported as a descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "server/net/poller.h"

namespace natter {
namespace {

using server::Poller;

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(poller_.Open(&error)) << error;
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Waits without blocking; the events reported.
  int Ready(int timeoutMs = 0) { return poller_.Wait(events_, 8, timeoutMs); }

  Poller poller_;
  int fds_[2] = {-1, -1};
  Poller::Event events_[8];
};

TEST_F(PollerTest, ReportsInputAndOutputUnderTheirTags) {
  ASSERT_TRUE(poller_.Watch(fds_[0], 40));
  EXPECT_EQ(Ready(), 0) << "nothing to read yet";
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  ASSERT_EQ(Ready(), 1);
  EXPECT_EQ(events_[0].tag, 40u);
  EXPECT_TRUE(events_[0].readable);
  EXPECT_FALSE(events_[0].writable);

  // The writing end, watched for input only, is never reported; for output
  // as well, it is (an empty pipe has room).
  ASSERT_TRUE(poller_.Watch(fds_[1], 41));
  ASSERT_EQ(Ready(), 1) << "the write end has nothing to read";
  EXPECT_EQ(events_[0].tag, 40u);
  poller_.Rewatch(fds_[1], 41, true);
  ASSERT_EQ(Ready(), 2);
  const Poller::Event& out = events_[0].tag == 41 ? events_[0] : events_[1];
  EXPECT_EQ(out.tag, 41u);
  EXPECT_TRUE(out.writable);
  poller_.Rewatch(fds_[1], 41, false);
  EXPECT_EQ(Ready(), 1);
}

TEST_F(PollerTest, AForgottenDescriptorIsNotReported) {
  ASSERT_TRUE(poller_.Watch(fds_[0], 40));
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  poller_.Forget(fds_[0]);
  EXPECT_EQ(Ready(), 0);
  EXPECT_TRUE(poller_.Watch(fds_[0], 42)) << "and may be watched again";
  ASSERT_EQ(Ready(), 1);
  EXPECT_EQ(events_[0].tag, 42u);
}

TEST_F(PollerTest, AWakeUpFromAnotherThreadEndsTheWaitUnreported) {
  std::thread waker([this] { poller_.Wake(); });
  // Blocks until the wake-up, whenever the other thread gets to it.
  EXPECT_EQ(Ready(-1), 0);
  EXPECT_TRUE(poller_.woken());
  waker.join();
  EXPECT_EQ(Ready(), 0);
  EXPECT_FALSE(poller_.woken()) << "taken once";
}

TEST_F(PollerTest, ARegularFileCannotBeWatched) {
  char path[] = "/tmp/natter-poller-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  EXPECT_FALSE(poller_.Watch(fd, 43)) << "the loop then takes admin commands only as posted";
  close(fd);
}

}  // namespace
}  // namespace natter
