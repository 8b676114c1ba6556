// A live upgrade under 1,000 logged-in players (natter_bench_upgrade): the
// longest a player waits across the hand-over, against what the same players
// spend logging in again after a restart (connect and log in, without the
// plug-in's back-off of 20 to 39 s that a restart costs them first).
//
// Each repetition starts natter-server on a new SQLite database, logs the
// players in (the anchor), then asks for an upgrade with SIGUSR2 while every
// player sends keep-alives one after the other, each as soon as the answer to
// the last has come; the figure is the longest of those round trips. A
// disconnect, or a hand-over that does not finish, fails the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "kit.h"
#include "server/store/sqlite_store.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {
namespace {

constexpr int kPlayers = 1000;
constexpr int kRepetitions = 3;
constexpr int kLoginBatch = 50;  // within the budgets of connections not logged in (one address)
using Clock = std::chrono::steady_clock;

pid_t serverPid = -1;  // the server a failure leaves behind is stopped

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "natter_bench_upgrade: %s\n", why.c_str());
  if (serverPid > 0) kill(serverPid, SIGKILL);
  exit(1);
}

double MsSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// natter-server with its standard error in a file (a pipe nobody reads
// while the players log in would stall it), read line by line.
class Server {
 public:
  Server(const std::string& db, const std::string& logPath) {
    int in[2];
    if (pipe(in) != 0) Fail("pipe");
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    err_ = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0 || err_ < 0) Fail("cannot open " + logPath);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(log, 1);  // the admin answers, not among this program's results
      dup2(log, 2);
      close(in[0]);
      close(in[1]);
      execl(NATTER_BENCH_SERVER_BINARY, "natter-server", "--db", db.c_str(), "--listen", "127.0.0.1:0",
            "--max-connections", "4000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(log);
    close(in[0]);
    serverPid = pid_;
    in_ = in[1];
  }
  ~Server() {
    if (in_ >= 0) close(in_);
    if (err_ >= 0) close(err_);
  }
  pid_t pid() const { return pid_; }
  void Write(const std::string& line) {
    if (write(in_, line.data(), line.size()) < 0) Fail("write to the server");
  }
  // The first line (from the last one taken) that holds part.
  std::string WaitLog(const std::string& part, int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      ReadOn();
      size_t eol;
      while ((eol = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.find(part) != std::string::npos) return line;
      }
      if (Clock::now() >= deadline) Fail("no \"" + part + "\" in the server's log");
      usleep(5000);
    }
  }
  // Whether a line holding part has come since the last one taken.
  bool Logged(const std::string& part) {
    ReadOn();
    return buffer_.find(part) != std::string::npos;
  }

 private:
  void ReadOn() {
    char chunk[65536];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int err_ = -1, in_ = -1;
  std::string buffer_;
};

struct Repetition {
  double loginMs = 0;  // every player connected and logged in
  double pauseMs = 0;  // the longest keep-alive round trip across the upgrade
  double serverMs = 0;  // what the old process logged as the hand-over's time
};

Repetition Run(const std::string& dir, int repetition) {
  const std::string db = dir + "/upgrade-" + std::to_string(repetition) + ".db";
  {
    server::SqliteStore store;
    std::string error;
    if (!store.Open(db, false, &error) || !store.AddLoadUsers(kPlayers, &error)) Fail("database: " + error);
  }
  Server server(db, db + ".log");
  const std::string listening = server.WaitLog("listening on 127.0.0.1:");
  const uint16_t port = static_cast<uint16_t>(atoi(listening.c_str() + listening.find("127.0.0.1:") + 10));
  Repetition r;

  // The anchor: the players logging in, a batch at a time.
  std::vector<std::unique_ptr<server_test::Client>> players;
  const auto loginFrom = Clock::now();
  for (int from = 0; from < kPlayers; from += kLoginBatch) {
    const int to = std::min(kPlayers, from + kLoginBatch);
    for (int i = from; i < to; ++i) {
      players.emplace_back(new server_test::Client(port));
      if (!players.back()->connected()) Fail("cannot connect");
      players.back()->SendRaw(server_test::LoginFrame(30001 + i, static_cast<uint32_t>(30001 + i)));
    }
    for (int i = from; i < to; ++i) {
      server_test::Frame answer;
      if (!players[static_cast<size_t>(i)]->Wait(S2C_LOGIN_RESULT, &answer, 30000) || answer.h.arg3 != 0) {
        Fail("login " + std::to_string(30001 + i) + " not accepted");
      }
    }
  }
  r.loginMs = MsSince(loginFrom);

  // Keep-alives one after the other on every connection, through the upgrade.
  const size_t n = players.size();
  std::vector<Clock::time_point> sent(n);
  auto ping = [&](size_t i) {
    players[i]->received().clear();
    players[i]->Send(server_test::H(0, C2S_KEEPALIVE));
    sent[i] = Clock::now();
  };
  for (size_t i = 0; i < n; ++i) ping(i);
  kill(server.pid(), SIGUSR2);
  const auto upgradeFrom = Clock::now();
  bool handedOver = false;
  // Until the hand-over is done, and a little while beyond it for the last
  // round trips to come back.
  Clock::time_point until = Clock::time_point::max();
  while (Clock::now() < until) {
    if (!handedOver && server.Logged("connections handed over to process")) {
      handedOver = true;
      until = Clock::now() + std::chrono::milliseconds(500);
    }
    if (MsSince(upgradeFrom) > 60000) Fail("no hand-over within 60 s");
    std::vector<pollfd> polls;
    for (auto& p : players) polls.push_back(pollfd{p->fd(), POLLIN, 0});
    if (poll(polls.data(), polls.size(), 20) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (polls[i].revents == 0) continue;
      if (!players[i]->Pump(0)) Fail("player " + std::to_string(30001 + i) + " was disconnected");
      for (const server_test::Frame& f : players[i]->received()) {
        if (f.h.type != S2C_KEEPALIVE_ANSWER) continue;
        r.pauseMs = std::max(r.pauseMs, MsSince(sent[i]));
        ping(i);
        break;
      }
    }
  }
  const std::string done = server.WaitLog("connections handed over to process");
  const size_t in = done.find(" in ");
  if (in != std::string::npos) r.serverMs = atof(done.c_str() + in + 4);
  const size_t at = done.find("to process ");
  const pid_t next = static_cast<pid_t>(atoi(done.c_str() + at + 11));
  waitpid(server.pid(), nullptr, 0);
  server.Write("quit\n");
  for (int i = 0; i < 500 && kill(next, 0) == 0; ++i) usleep(10000);
  if (kill(next, 0) == 0) kill(next, SIGKILL);
  return r;
}

}  // namespace
}  // namespace bench
}  // namespace natter

int main() {
  using namespace natter::bench;
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/natter-bench-upgrade-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
  std::vector<double> pauses, logins, ratios, server;
  for (int i = 0; i < kRepetitions; ++i) {
    const Repetition r = Run(dir, i);
    fprintf(stderr, "natter_bench_upgrade: repetition %d: logins %.0f ms, longest wait %.1f ms, hand-over %.0f ms\n",
            i + 1, r.loginMs, r.pauseMs, r.serverMs);
    pauses.push_back(r.pauseMs);
    logins.push_back(r.loginMs);
    ratios.push_back(r.pauseMs / r.loginMs);
    server.push_back(r.serverMs);
  }
  const std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "natter_bench_upgrade: %s left behind\n", dir);
  const double ratio = Median(ratios);
  Row row{"natter-server live upgrade, 1,000 players logged in: longest wait of a player across the hand-over",
          Median(pauses),
          "ms",
          "the same players connecting and logging in again (a restart, before their 20-39 s back-off)",
          Median(logins),
          "wait / logging in again",
          ratio,
          "< 1",
          ratio < 1 ? 1 : 0};
  char note[160];
  snprintf(note, sizeof note, "0 disconnects; the old process's own count of the hand-over: %.0f ms (median)",
           Median(server));
  Emit(row, Spread(ratios), note);
  return 0;
}
