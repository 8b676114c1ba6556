// The real plug-in (the test build of the library, loaded as a game loads
// it) logged in to the real server. The server's clock is the plug-in's
// virtual clock, so both see the same time and the test moves it for both.
#ifndef NATTER_TESTS_SERVER_PLUGIN_SESSION_H_
#define NATTER_TESTS_SERVER_PLUGIN_SESSION_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "harness.h"
#include "server/net/clock.h"
#include "server/store/sqlite_store.h"
#include "support/host.h"

namespace natter {
namespace server_test {

// The plug-in's virtual tick count as the server's clock. A reloaded library
// starts its clock afresh; the server's time goes on from where it was. While
// no library is loaded (the host reads 0, a tick the virtual clock never
// shows) the time stands still: taking that 0 as a tick would make the next
// library's first tick a jump of its whole start value, which closes every
// connection as silent and ends every wait.
class PluginClock : public server::Clock {
 public:
  explicit PluginClock(const testing::Host* host) : host_(host) {}
  uint64_t NowMs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t tick = host_->Now();
    if (tick == 0) return base_ + last_;
    if (tick < last_) base_ += last_ - tick;
    last_ = tick;
    return base_ + tick;
  }

 private:
  const testing::Host* host_;
  std::mutex mutex_;
  uint64_t base_ = 0;
  uint64_t last_ = 0;
};

uint32_t SampleKey(int32_t id);

class PluginSession : public ::testing::Test {
 protected:
  // Loads the library first, so that the server's clock runs from the start.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(&error)) << error;
  }
  void TearDown() override {
    host_.Unload();
    server_.reset();
  }
  // Starts the server with options and logs the plug-in in as user id;
  // returns once the plug-in has reported its friend list.
  void StartAndLogIn(int32_t id, server::ServerOptions options = server::ServerOptions());
  // How many lines of the server's log contain part.
  size_t CountLog(const std::string& part);

  testing::Host host_;
  PluginClock clock_{&host_};
  std::unique_ptr<ServerThread> server_;
};

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_PLUGIN_SESSION_H_
