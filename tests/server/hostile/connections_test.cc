// Hoarding connections that never log in, and running the server out of
// descriptors: players and logins from elsewhere still get in, and the
// server neither spins nor floods its log.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "hostile/common.h"

namespace natter {
namespace server_test {
namespace {

TEST(HostileConnections, IdleConnectionsNeverLockOutPlayersOrOtherAddresses) {
  server::ServerOptions options;
  options.maxConnections = 40;
  options.maxPreLogin = 20;
  options.maxPreLoginPerAddress = 10;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  auto bob = Online(server, kBob);

  // One address: ten are kept, the rest closed at once.
  std::vector<std::unique_ptr<Client>> hoard;
  for (int i = 0; i < 30; ++i) hoard.emplace_back(new Client(server.port(), "127.0.0.1"));
  for (int i = 10; i < 30; ++i) EXPECT_TRUE(hoard[i]->ClosedWithin(5000)) << i;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hoard[i]->Pump(0)) << i << " is within the address's budget";
  Client fromElsewhere(server.port(), "127.0.0.2");
  EXPECT_TRUE(fromElsewhere.Login(kAlice, KeyOf(kAlice))) << "another address logs in";

  // Many addresses, more than the whole budget and the connection cap: the
  // oldest idle ones make room, and a new login still gets in.
  std::vector<std::unique_ptr<Client>> spread;
  for (int a = 0; a < 10; ++a) {
    const std::string source = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < 5; ++i) spread.emplace_back(new Client(server.port(), source.c_str()));
  }
  ASSERT_TRUE(spread.back()->Pump(100));
  Client late(server.port(), "127.0.0.3");
  EXPECT_TRUE(late.Login(kZhang, KeyOf(kZhang))) << "a login is never locked out by idle connections";
  EXPECT_TRUE(hoard[0]->ClosedWithin(5000)) << "the oldest idle connection made room";
  bob->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(bob->Wait(S2C_KEEPALIVE_ANSWER)) << "logged-in players are never closed for room";
  EXPECT_LT(CountLogged(server, "refused connection"), 5u) << "refusals are summarised, not logged one by one";
}

// One admin command through the unix socket; the answer, empty when the
// socket closed without one.
std::string AdminOverSocket(const std::string& path, const std::string& command) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      ssize_t n;
      while (poll(&p, 1, 5000) == 1 && (n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    }
  }
  close(fd);
  return answer;
}

TEST(HostileConnections, SilentMetricsConnectionsLeaveTheAdminSocketItsRoom) {
  TempDir dir;
  server::ServerOptions options;
  options.adminSocket = dir.path() + "/admin.sock";
  options.metricsAddress = "127.0.0.1";
  options.metricsPort = 0;
  ServerThread server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  auto bob = Online(server, kBob);
  // More silent connections to the metrics port than it takes at once; they
  // are accepted in order, so once the last is closed all have been seen.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 20; ++i) silent.emplace_back(new Client(server.metricsPort()));
  ASSERT_TRUE(silent.back()->ClosedWithin(4000)) << "beyond the metrics port's budget";
  for (int i = 0; i < 5; ++i) {
    const std::string answer = AdminOverSocket(options.adminSocket, "who");
    EXPECT_NE(answer.find("10006"), std::string::npos) << "try " << i << ": " << answer;
  }
}

// The highest descriptor in use, with every lower number in use too (holes
// are filled with /dev/null, returned in *fillers).
int FillDescriptors(std::vector<int>* fillers) {
  int highest = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
    closedir(d);
  }
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (fd > highest) {
      close(fd);
      break;
    }
    fillers->push_back(fd);
  }
  return highest;
}

TEST(HostileConnections, OutOfDescriptorsTheServerPausesAcceptingAndLogsOnce) {
  ManualClock clock;
  ServerThread server(server::ServerOptions(), &clock);
  ASSERT_TRUE(server.Start()) << server.error();
  auto bob = Online(server, kBob);

  // Sockets made now, connected once no descriptor is left for the server.
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> fillers;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(FillDescriptors(&fillers) + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : waiting) EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // One of them is taken with the spare descriptor and closed at once.
  bool oneClosed = false;
  for (int round = 0; round < 50 && !oneClosed; ++round) {
    std::vector<pollfd> polls;
    for (int fd : waiting) polls.push_back({fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (const pollfd& p : polls) {
      char byte;
      if ((p.revents & (POLLIN | POLLHUP)) && recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) oneClosed = true;
    }
  }
  EXPECT_TRUE(oneClosed) << "a connection that cannot be served is closed, not left waiting";

  // The loop goes on serving players, and does not retry the accept on every
  // pass while paused (the clock stands still).
  for (int i = 0; i < 20; ++i) {
    bob->Send(H(0, C2S_KEEPALIVE));
    ASSERT_TRUE(bob->Wait(S2C_KEEPALIVE_ANSWER)) << i;
  }
  EXPECT_EQ(CountLogged(server, "accept: Too many open files"), 1u);

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) close(fd);
  clock.Advance(100);
  Client after(server.port());
  EXPECT_TRUE(after.Login(kZhang, KeyOf(kZhang))) << "accepting resumes after the pause";
  for (int fd : waiting) close(fd);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
