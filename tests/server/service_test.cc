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
#include "requests/worker_requests.h"
#include "server/store.h"

namespace natter {
namespace server_test {
namespace {

uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

// One HTTP/1.0 exchange on loopback; the whole answer.
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

// "name{labels} value" lines of an exposition, by everything before the value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text.substr(text.find("\r\n\r\n") + 4));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

TEST(ServerMetrics, AScrapeCountsConnectionsLoginsTextsAndRefusedFrames) {
  server::ServerOptions options;
  options.metricsAddress = "127.0.0.1";
  options.metricsPort = 0;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_NE(server.metricsPort(), 0);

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
  ASSERT_TRUE(bob.Wait(S2C_CHAT_TEXT, &text));
  alice.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(alice.Wait(S2C_KEEPALIVE_ANSWER));
  early.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(server.WaitLogged("refused 8001"));

  const std::string answer = HttpGet(server.metricsPort(), "/metrics");
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.0 200 OK"), 0) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(answer.find("# TYPE natter_loop_latency_seconds histogram"), std::string::npos);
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
  const double passes = s.at("natter_loop_latency_seconds_count");
  EXPECT_GT(passes, 0);
  EXPECT_EQ(s.at("natter_loop_latency_seconds_bucket{le=\"+Inf\"}"), passes);
  EXPECT_LE(s.at("natter_loop_latency_seconds_bucket{le=\"0.0001\"}"),
            s.at("natter_loop_latency_seconds_bucket{le=\"1\"}"));

  EXPECT_EQ(HttpGet(server.metricsPort(), "/other").compare(0, 12, "HTTP/1.0 404"), 0);
}

TEST(ServerMetrics, OnlyALoopbackAddressIsServed) {
  server::ServerOptions options;
  options.metricsAddress = "0.0.0.0";
  options.metricsPort = 0;
  ServerThread server(options);
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.error().find("loopback"), std::string::npos) << server.error();
}

}  // namespace
}  // namespace server_test
}  // namespace natter
