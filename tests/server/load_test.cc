// Many clients at once: every message reaches its recipient exactly once.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "harness.h"
#include "server/store/sqlite_store.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

TEST(ServerLoad, TwoHundredClientsChatWithoutLosingAMessage) {
  constexpr int kClients = 200;
  constexpr int kPerClient = 10;
  constexpr int32_t kFirstId = 100000;
  server::ServerOptions options;
  // Equal to the number of texts each client sends below, so that a client's whole share of the
  // rounds fits within one chat burst.
  options.chatBurst = kPerClient;
  // All connect from one address before any logs in.
  options.maxPreLogin = kClients;
  options.maxPreLoginPerAddress = kClients;
  ServerThread server(options);
  {
    // The store is opened only inside this scope and is closed before Start, so the users are
    // already written to the database file the server opens.
    server::SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(server.dbPath(), true, &error)) << error;
    for (int i = 0; i < kClients; ++i) {
      // User i gets id kFirstId + i and key 5000 + i: for i = 3 that is id 100003, name "load3"
      // and key 5003, the same key the login below sends.
      ASSERT_TRUE(store.AddUser(kFirstId + i, "load" + std::to_string(i), 5000u + static_cast<uint32_t>(i), &error))
          << error;
    }
  }
  ASSERT_TRUE(server.Start()) << server.error();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new Client(server.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    const uint32_t key = 5000u + static_cast<uint32_t>(i);
    // Every login is sent before any answer is read, so the server handles all 200 logins at once;
    // the key goes both split over two header args and as a 4-byte segment.
    clients[static_cast<size_t>(i)]->Send(
        H(kFirstId + i, C2S_LOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))),
        {{&key, 4, false}});
  }
  for (int i = 0; i < kClients; ++i) {
    Frame answer;
    ASSERT_TRUE(clients[static_cast<size_t>(i)]->Wait(S2C_LOGIN_RESULT, &answer, 20000)) << i;
    // An arg3 of 0 is the answer that accepts the login.
    ASSERT_EQ(answer.h.arg3, 0) << i;
  }
  EXPECT_EQ(server.Admin("who").substr(0, 16), "200 users online");

  // Client i writes to the kPerClient clients after it, round by round, so
  // that the server sees all of them talking at once.
  for (int k = 0; k < kPerClient; ++k) {
    for (int i = 0; i < kClients; ++i) {
      // Round k sends to the client k + 1 places ahead, wrapping at the end: i = 199 and k = 0
      // give to = 0.
      const int to = (i + k + 1) % kClients;
      clients[static_cast<size_t>(i)]->Chat(kFirstId + to, std::to_string(i) + ":" + std::to_string(k));
    }
  }

  std::vector<std::multiset<std::string>> got(kClients);
  std::vector<pollfd> fds(kClients);
  for (int i = 0; i < kClients; ++i) fds[static_cast<size_t>(i)] = {clients[static_cast<size_t>(i)]->fd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int complete = 0;
  while (complete < kClients && std::chrono::steady_clock::now() < deadline) {
    // On a timeout or an error the loop only checks the deadline again.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    // Recounted from zero on each pass, because a client's set only grows.
    complete = 0;
    for (int i = 0; i < kClients; ++i) {
      Client& c = *clients[static_cast<size_t>(i)];
      if (fds[static_cast<size_t>(i)].revents != 0) c.Pump(0);
      for (auto it = c.received().begin(); it != c.received().end();) {
        if (it->h.type == S2C_CHAT_TEXT) {
          // Stored as sender index, "/", then the text, so each text stays tied to its sender:
          // "5:2" from id 100005 becomes "5/5:2".
          got[static_cast<size_t>(i)].insert(std::to_string(it->h.subjectId - kFirstId) + "/" + it->Text());
          // Erasing the handled chat frames keeps the next pass from counting them twice; frames
          // of other types stay.
          it = c.received().erase(it);
        } else {
          ++it;
        }
      }
      // At least, not exactly, kPerClient: duplicates still end the wait, and the comparison below
      // finds them.
      if (got[static_cast<size_t>(i)].size() >= kPerClient) ++complete;
      // A closed client's fd asks for no events, so poll stops waking for it.
      fds[static_cast<size_t>(i)].events = c.closed() ? 0 : POLLIN;
    }
  }

  int lost = 0;
  for (int j = 0; j < kClients; ++j) {
    std::multiset<std::string> expected;
    for (int k = 0; k < kPerClient; ++k) {
      // This inverts the sender formula; adding kClients turns C++'s negative remainder positive:
      // j = 0 and k = 0 give -1 % 200 = -1, then 199.
      const int from = ((j - k - 1) % kClients + kClients) % kClients;
      expected.insert(std::to_string(from) + "/" + std::to_string(from) + ":" + std::to_string(k));
    }
    if (got[static_cast<size_t>(j)] != expected) ++lost;
    EXPECT_EQ(got[static_cast<size_t>(j)], expected) << "client " << j;
    EXPECT_FALSE(clients[static_cast<size_t>(j)]->closed()) << "client " << j;
  }
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
