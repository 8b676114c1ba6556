// Helpers shared by the hostile-client tests.
#ifndef NATTER_TESTS_SERVER_HOSTILE_COMMON_H_
#define NATTER_TESTS_SERVER_HOSTILE_COMMON_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client.h"
#include "harness.h"
#include "server/store/store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {

constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kLiu = 10004, kAlice = 10005, kBob = 10006;

inline uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

// Logged in, with the quiet time after the login answer over.
inline std::unique_ptr<Client> Online(ServerThread& server, int32_t id) {
  std::unique_ptr<Client> c(new Client(server.port()));
  EXPECT_TRUE(c->Login(id, KeyOf(id))) << id;
  c->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER)) << id;
  return c;
}

inline size_t CountLogged(ServerThread& server, const std::string& part) {
  size_t n = 0;
  for (const std::string& line : server.Log()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_HOSTILE_COMMON_H_
