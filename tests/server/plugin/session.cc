/*
 * Gives the fixture its server start, log count and sample-key lookup; StartAndLogIn runs the
 * server on the plug-in's clock, then waits for the plug-in's first friend list.
 */
#include "plugin/session.h"

namespace natter {
namespace server_test {

uint32_t SampleKey(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  // An id missing from the sample users yields key 0.
  return 0;
}

void PluginSession::StartAndLogIn(int32_t id, server::ServerOptions options) {
  server_.reset(new ServerThread(options, &clock_));
  ASSERT_TRUE(server_->Start()) << server_->error();
  host_.Prepare(server_->port(), id, SampleKey(id));
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitForEvent("onFriendList", testing::kWait)) << "the plug-in did not log in";
}

size_t PluginSession::CountLog(const std::string& part) {
  size_t n = 0;
  // Counts lines, not matches: a line holding part twice adds 1.
  for (const std::string& line : server_->Log()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace server_test
}  // namespace natter
