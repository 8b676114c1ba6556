// The server as a service: its counters scraped over HTTP as Prometheus text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "client.h"
#include "harness.h"
#include "server/store/store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

// Gives the sample user's key for an id, or 0 when no sample user has that id.
uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

TEST(ServerMetrics, AScrapeCountsConnectionsLoginsTextsAndRefusedFrames) {
  server::ServerOptions options;
  options.metricsAddress = "127.0.0.1";
  // Port 0 leaves the choice of port to the system; metricsPort() then reports the one bound, so
  // nonzero means the metrics listener is up.
  options.metricsPort = 0;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_NE(server.metricsPort(), 0);

  // Four clients are accepted in all. The refused login's connection is closed, which leaves
  // three.
  Client alice(server.port()), bob(server.port());
  ASSERT_TRUE(alice.Login(10005, KeyOf(10005)));
  ASSERT_TRUE(bob.Login(10006, KeyOf(10006)));
  Client wrong(server.port());
  EXPECT_FALSE(wrong.Login(10001, 1));
  Client early(server.port());
  early.Send(H(0, C2S_GET_FRIEND_LIST));  // refused: not logged in
  alice.Chat(10006, "to bob, online");
  alice.Chat(10003, "to wang, offline");
  alice.Chat(10004, std::string("\x81\x20", 2));  // not GBK: dropped
  Frame text;
  // The scrape must come after the server has delivered bob's text and answered alice's keepalive.
  ASSERT_TRUE(bob.Wait(S2C_CHAT_TEXT, &text));
  alice.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(alice.Wait(S2C_KEEPALIVE_ANSWER));
  early.Send(H(0, C2S_KEEPALIVE));
  // Waits for the refusal to appear in the log before scraping. Three frames are refused: early's
  // two frames sent before any login, and the text to 10004 that is not GBK.
  ASSERT_TRUE(server.WaitLogged("refused 8001"));

  const std::string answer = HttpGet(server.metricsPort(), "/metrics");
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.0 200 OK"), 0) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(answer.find("# TYPE natter_loop_latency_seconds histogram"), std::string::npos);
  // Samples maps each sample name, labels included, to its value, so every labelled series is
  // looked up by its full text.
  const std::map<std::string, double> s = Samples(answer);
  struct Expect {
    const char* sample;
    double value;
  } const expected[] = {
      {"natter_connections", 3},  // the refused login was closed
      {"natter_users_online", 2},
      {"natter_connections_accepted_total", 4},
      {"natter_logins_total{result=\"ok\"}", 2},
      {"natter_logins_total{result=\"refused\"}", 1},
      {"natter_texts_total{outcome=\"delivered\"}", 1},
      {"natter_texts_total{outcome=\"kept\"}", 1},
      {"natter_texts_total{outcome=\"dropped\"}", 1},
      {"natter_frames_refused_total", 3},  // two before a login, the text that was not GBK
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(s.count(e.sample)) << e.sample << "\n" << answer;
    EXPECT_EQ(s.at(e.sample), e.value) << e.sample;
  }
  // The latency histogram is cumulative: the +Inf bucket must equal the count of passes, and a
  // smaller bound can never hold more than a larger one.
  const double passes = s.at("natter_loop_latency_seconds_count");
  EXPECT_GT(passes, 0);
  EXPECT_EQ(s.at("natter_loop_latency_seconds_bucket{le=\"+Inf\"}"), passes);
  EXPECT_LE(s.at("natter_loop_latency_seconds_bucket{le=\"0.0001\"}"),
            s.at("natter_loop_latency_seconds_bucket{le=\"1\"}"));

  // Any path other than /metrics is answered with 404.
  EXPECT_EQ(HttpGet(server.metricsPort(), "/other").compare(0, 12, "HTTP/1.0 404"), 0);
}

TEST(ServerMetrics, OnlyALoopbackAddressIsServed) {
  server::ServerOptions options;
  // A wildcard address must make Start fail, with an error that mentions loopback.
  options.metricsAddress = "0.0.0.0";
  options.metricsPort = 0;
  ServerThread server(options);
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.error().find("loopback"), std::string::npos) << server.error();
}

}  // namespace
}  // namespace server_test
}  // namespace natter
