// The natter-server program itself: command line, admin commands on standard
// input, signals, and a database that outlives the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "harness.h"
#include "pg_cluster.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "tests/support/resources.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

// natter-server as a child process with pipes on its three standard streams.
class ServerProcess {
 public:
  // files: the child's descriptor limit, soft and hard (0: the test's own).
  explicit ServerProcess(const std::vector<std::string>& args, rlim_t files = 0) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (files > 0) {
        const rlimit limit{files, files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("natter-server"));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(NATTER_SERVER_BINARY, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  void Write(const std::string& text) {
    ssize_t ignored = write(stdin_, text.data(), text.size());
    (void)ignored;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads standard error until a line contains part; returns that line.
  bool WaitLog(const std::string& part, std::string* line, int timeoutMs = 5000) {
    return WaitIn(stderr_, &err_, part, line, timeoutMs);
  }
  bool WaitOutput(const std::string& part, int timeoutMs = 5000) {
    std::string line;
    return WaitIn(stdout_, &out_, part, &line, timeoutMs);
  }
  // The exit status once the process has ended within timeoutMs, else -1.
  int Exit(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        usleep(10000);
      }
    }
    return status_;
  }
  // Everything written to standard error so far (after the process ended: all of it).
  std::string AllLog() {
    std::string line;
    WaitIn(stderr_, &err_, "\x01never\x01", &line, 200);
    return errSeen_ + err_;
  }

 private:
  bool WaitIn(int fd, std::string* buffer, const std::string& part, std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t eol;
      while ((eol = buffer->find('\n')) != std::string::npos) {
        const std::string l = buffer->substr(0, eol);
        buffer->erase(0, eol + 1);
        if (fd == stderr_) errSeen_ += l + "\n";
        if (l.find(part) != std::string::npos) {
          *line = l;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer->append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_, errSeen_;
};

uint16_t PortFrom(const std::string& listeningLine) {
  const size_t colon = listeningLine.find("127.0.0.1:");
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(listeningLine.c_str() + colon + 10));
}

TEST(ServerProcess, TakesAdminCommandsAndStopsOnQuitAndOnSignals) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  const uint32_t key = 1937207413u;  // distinctive enough to be looked for in the log
  {
    server::SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db, true, &error)) << error;
    ASSERT_TRUE(store.AddUser(800, "process", key));
  }

  {
    ServerProcess server({"--db", db, "--listen", "127.0.0.1:0"});
    std::string line;
    ASSERT_TRUE(server.WaitLog("listening on", &line));
    const uint16_t port = PortFrom(line);
    ASSERT_NE(port, 0);

    Client client(port);
    ASSERT_TRUE(client.Login(800, key));
    Client refused(port);
    EXPECT_FALSE(refused.Login(800, key + 1));
    server.Write("say 你好\n");
    Frame text;
    ASSERT_TRUE(client.Wait(S2C_CHAT_TEXT, &text));
    EXPECT_EQ(text.h.arg3, NATTER_TEXT_SERVER);
    EXPECT_EQ(text.Text(), Gbk("你好"));
    EXPECT_TRUE(server.WaitOutput("sent to 1 users"));

    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
    EXPECT_TRUE(client.ClosedWithin(2000));
    const std::string log = server.AllLog();
    EXPECT_NE(log.find("logged in"), std::string::npos) << log;
    EXPECT_NE(log.find("login of user 800 refused"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    for (uint32_t k : {key, key + 1}) EXPECT_EQ(log.find(std::to_string(k)), std::string::npos) << log;
  }

  for (int sig : {SIGTERM, SIGINT}) {
    // The same database again: the user and his key are still there.
    ServerProcess server({"--db", db, "--listen", "127.0.0.1:0"});
    std::string line;
    ASSERT_TRUE(server.WaitLog("listening on", &line));
    Client client(PortFrom(line));
    ASSERT_TRUE(client.Login(800, key));
    server.Signal(sig);
    EXPECT_EQ(server.Exit(), 0) << "signal " << sig;
    EXPECT_TRUE(client.ClosedWithin(2000));
  }
}

// The word lists of the command line, read again on SIGHUP while a player
// writes; a list that cannot be read keeps the server from starting.
TEST(ServerProcess, ReloadsItsWordListsOnSighup) {
  TempDir dir;
  const std::string list = dir.path() + "/rude.txt";
  std::ofstream(list) << "bad\n";
  ServerProcess server({"--db", dir.path() + "/natter.db", "--sample-roster", "true", "--listen", "127.0.0.1:0",
                        "--word-list", "mask:" + list});
  std::string line;
  ASSERT_TRUE(server.WaitLog("listening on", &line));
  const uint16_t port = PortFrom(line);
  auto keyOf = [](int32_t id) {
    for (const server::SampleUser& u : server::SampleUsers()) {
      if (u.id == id) return u.key;
    }
    return 0u;
  };
  Client alice(port), bob(port);
  ASSERT_TRUE(alice.Login(10005, keyOf(10005)));
  ASSERT_TRUE(bob.Login(10006, keyOf(10006)));
  Frame f;
  alice.Chat(10006, "bad worse");
  ASSERT_TRUE(bob.Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "*** worse");

  std::ofstream(list, std::ios::trunc) << "worse\n";
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLog("SIGHUP: word lists reloaded (1 lists)", &line));
  alice.Chat(10006, "bad worse");
  ASSERT_TRUE(bob.Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "bad *****");

  std::ofstream(list, std::ios::trunc) << "\xB0\xA1\n";
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitLog("SIGHUP: word lists not reloaded", &line));
  EXPECT_NE(line.find("rude.txt:1: not UTF-8"), std::string::npos) << line;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Exit(), 0);

  ServerProcess missing({"--db", dir.path() + "/natter.db", "--listen", "127.0.0.1:0", "--word-list",
                         "refuse:" + dir.path() + "/none.txt"});
  EXPECT_EQ(missing.Exit(), 1);
  EXPECT_NE(missing.AllLog().find("word lists: " + dir.path() + "/none.txt: cannot be read"), std::string::npos);
  ServerProcess badMode({"--word-list", "hide:" + list});
  EXPECT_EQ(badMode.Exit(), 2);
}

// The server on PostgreSQL, from the command line: a client logs in, a text
// for an offline user goes into the database and comes out at his login.
TEST(ServerProcess, RunsOnPostgreSql) {
  std::string why;
  ASSERT_TRUE(PgCluster::Shared().Ready(&why)) << why;
  const std::string url = PgCluster::Shared().NewDatabase();
  ASSERT_FALSE(url.empty());
  const std::string& password = PgCluster::Shared().password();

  ServerProcess server({"--db", url, "--listen", "127.0.0.1:0", "--sample-roster"});
  std::string line;
  ASSERT_TRUE(server.WaitLog("listening on", &line)) << server.AllLog();
  EXPECT_NE(line.find("database postgresql://natter:***@"), std::string::npos) << line;
  {
    std::ifstream cmdline("/proc/" + std::to_string(server.pid()) + "/cmdline");
    std::stringstream args;
    args << cmdline.rdbuf();
    EXPECT_NE(args.str().find("postgresql://natter:"), std::string::npos);
    EXPECT_EQ(args.str().find(password), std::string::npos) << "the listing shows no password";
  }
  const uint16_t port = PortFrom(line);
  ASSERT_NE(port, 0);

  constexpr int32_t kZhang = 10001, kWang = 10003;
  Client zhang(port);
  ASSERT_TRUE(zhang.Login(kZhang, 11111));
  zhang.Chat(kWang, Gbk("存在数据库里"));
  zhang.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(zhang.Wait(S2C_KEEPALIVE_ANSWER)) << "the text is kept by now";
  server::PgStore store;
  std::string error;
  ASSERT_TRUE(store.Open(url, true, &error)) << error;
  ASSERT_EQ(store.CountTexts(kWang), 1) << "kept in PostgreSQL";

  Client wang(port);
  ASSERT_TRUE(wang.Login(kWang, 33333));
  wang.Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  Frame text;
  ASSERT_TRUE(wang.Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.h.subjectId, kZhang);
  EXPECT_EQ(text.Text(), Gbk("存在数据库里"));
  ASSERT_TRUE(wang.Wait(S2C_FRIEND_LIST));
  wang.Send(H(kWang, C2S_FRIEND_LIST_RECEIVED));
  wang.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(wang.Wait(S2C_KEEPALIVE_ANSWER));
  EXPECT_EQ(store.CountTexts(kWang), 0) << "removed once its delivery is proven";

  server.Write("quit\n");
  EXPECT_EQ(server.Exit(), 0);
  const std::string log = server.AllLog();
  EXPECT_NE(log.find("logged in"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
}

TEST(ServerProcess, RefusesBadArguments) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--listen", "nonsense"}, 2},
      {{"--listen", "127.0.0.1:99999"}, 2},
      {{"--bogus"}, 2},
      {{"--db", dir.path() + "/no/such/dir/x.db", "--listen", "127.0.0.1:0"}, 1},
      {{"--db", dir.path() + "/x.db", "--listen", "300.1.1.1:0"}, 2},
      {{"--db", dir.path() + "/x.db", "--listen", "localhost:7005"}, 2},
      {{"--db", dir.path() + "/x.db", "--sync", "sometimes"}, 2},
      // A cluster node wants a name, a good one, and a database every node shares.
      {{"--db", "postgresql://natter@/natter", "--nats", "nats://127.0.0.1:4222"}, 2},
      {{"--db", "postgresql://natter@/natter", "--nats", "nats://127.0.0.1:4222", "--node", "a.b"}, 2},
      {{"--db", dir.path() + "/x.db", "--nats", "nats://127.0.0.1:4222", "--node", "a"}, 2},
      {{"--db", dir.path() + "/x.db", "--node-timeout", "1"}, 2},
      // Balancers by dotted IPv4 address only.
      {{"--db", dir.path() + "/x.db", "--proxy-from", "localhost"}, 2},
      {{"--db", dir.path() + "/x.db", "--proxy-from", "10.0.0.1,"}, 2},
      {{"--db", dir.path() + "/x.db", "--proxy-from", "10.0.0.1,::1"}, 2},
      {{"--db", dir.path() + "/x.db", "--listen", "192.0.2.1:0"}, 1},  // not an address of this machine
      {{"--db", dir.path() + "/x.db", "--loops", "0"}, 2},
      {{"--db", dir.path() + "/x.db", "--loops", "many"}, 2},
      // A node of a cluster is one loop.
      {{"--db", "postgresql://natter@/natter", "--nats", "nats://127.0.0.1:4222", "--node", "a", "--loops", "2"}, 2},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    ServerProcess server(c.args);
    EXPECT_EQ(server.Exit(), c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  ServerProcess both({"--db", "postgresql://natter@/natter", "--nats", "nats://127.0.0.1:4222", "--node", "a",
                      "--loops", "4"});
  EXPECT_EQ(both.Exit(), 2);
  EXPECT_NE(both.AllLog().find("run one node per core instead"), std::string::npos) << both.AllLog();
}

TEST(ServerProcess, SeveralLoopsServeOnePortAndStopTogether) {
  TempDir dir;
  ServerProcess server({"--db", dir.path() + "/natter.db", "--listen", "127.0.0.1:0", "--loops", "3", "--sample-roster"});
  std::string line;
  ASSERT_TRUE(server.WaitLog("loop 0: listening on", &line));
  const uint16_t port = PortFrom(line);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(server.WaitLog("loop 2: listening on", &line));
  EXPECT_EQ(PortFrom(line), port) << "every loop on the one port";

  Client alice(port), bob(port);
  ASSERT_TRUE(alice.Login(10005, 55555));
  ASSERT_TRUE(bob.Login(10006, 66666));
  alice.Chat(10006, "hello bob");
  Frame text;
  ASSERT_TRUE(bob.Wait(S2C_CHAT_TEXT, &text));
  EXPECT_EQ(text.Text(), "hello bob");
  server.Write("say 你好\n");
  for (Client* c : {&alice, &bob}) {
    ASSERT_TRUE(c->Wait(S2C_CHAT_TEXT, &text, 5000, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
    EXPECT_EQ(text.Text(), Gbk("你好"));
  }
  EXPECT_TRUE(server.WaitOutput("sent to 2 users"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Exit(), 0);
  EXPECT_TRUE(alice.ClosedWithin(2000));
  EXPECT_TRUE(bob.ClosedWithin(2000));
  const std::string log = server.AllLog();
  for (int loop = 0; loop < 3; ++loop) {
    EXPECT_NE(log.find("loop " + std::to_string(loop) + ": stopped"), std::string::npos) << log;
  }
}

TEST(ServerProcess, RunsAsAServiceFromAConfigFileWithAnAdminSocket) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  const std::string sock = dir.path() + "/admin.sock";
  const std::string conf = dir.path() + "/natter-server.conf";
  std::ofstream(conf) << "# natter-server settings\n"
                      << "db = " << db << "\n"
                      << "listen = 127.0.0.1:0\n"
                      << "admin-socket = " << sock << "\n"
                      << "sync = full   # a disk flush per commit\n"
                      << "proxy-from = 10.0.0.5, 127.0.0.2\n"
                      << "sample-roster = true\n";
  ServerProcess server({"--config", conf});
  std::string line;
  ASSERT_TRUE(server.WaitLog("listening on", &line));
  EXPECT_NE(line.find(db), std::string::npos) << "the database of the file: " << line;
  Client alice(PortFrom(line));
  ASSERT_TRUE(alice.Login(10005, 55555));
  alice.Chat(10003, "kept for wang");
  alice.Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(alice.Wait(S2C_KEEPALIVE_ANSWER));
  // A client of the balancer the file names, by the address it forwards.
  Client li(PortFrom(line), "127.0.0.2");
  li.SendRaw(ProxyV2("198.51.100.9", 1234));
  ASSERT_TRUE(li.Login(10002, 22222));

  // natter-server --admin SOCKET COMMAND, as an operator runs it.
  ServerProcess admin({"--admin", sock, "who"});
  EXPECT_TRUE(admin.WaitOutput("2 users online"));
  EXPECT_TRUE(admin.WaitOutput("10005 alice (127.0.0.1:"));
  ServerProcess again({"--admin", sock, "who"});
  EXPECT_TRUE(again.WaitOutput("10002 李娜 (198.51.100.9:1234)"));
  EXPECT_EQ(again.Exit(), 0);
  EXPECT_EQ(admin.Exit(), 0);

  // SIGTERM: every client closed, the store written out and closed.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Exit(), 0);
  EXPECT_TRUE(alice.ClosedWithin(2000));
  struct stat st;
  EXPECT_TRUE(stat((db + "-wal").c_str(), &st) != 0 || st.st_size == 0) << "the write-ahead log is checkpointed";
  EXPECT_NE(stat(sock.c_str(), &st), 0) << "the admin socket is removed";
  server::SqliteStore store;
  std::string error;
  ASSERT_TRUE(store.Open(db, true, &error)) << error;
  ASSERT_EQ(store.KeptTexts(10003).size(), 1u);
  EXPECT_EQ(store.KeptTexts(10003)[0].text, "kept for wang");
}

TEST(ServerProcess, TheSampleConfigFileIsAcceptedAsShipped) {
  // The shipped file with its paths and ports moved into the test's reach.
  TempDir dir;
  std::ifstream in(NATTER_SERVER_SAMPLE_CONFIG);
  ASSERT_TRUE(in.good());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    std::string from, to;
  } moves[] = {{"/var/lib/natter", dir.path()}, {"/run/natter", dir.path()}, {"0.0.0.0:7000", "127.0.0.1:0"},
               {"127.0.0.1:9105", "127.0.0.1:0"}};
  for (const auto& m : moves) {
    ASSERT_NE(text.find(m.from), std::string::npos) << m.from;
    for (size_t at = text.find(m.from); at != std::string::npos; at = text.find(m.from, at + m.to.size())) {
      text.replace(at, m.from.size(), m.to);
    }
  }
  std::ofstream(dir.path() + "/natter-server.conf") << text;
  ServerProcess server({"--config", dir.path() + "/natter-server.conf"});
  std::string line;
  ASSERT_TRUE(server.WaitLog("admin commands on", &line));
  ASSERT_TRUE(server.WaitLog("metrics on http://127.0.0.1:", &line));
  ASSERT_TRUE(server.WaitLog("listening on", &line));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Exit(), 0);
}

// natter-server migrate: a SQLite database copied into a new PostgreSQL one,
// keys (as hashes), kept texts, invitations and bans with it; a database that
// holds users already is refused.
TEST(ServerProcess, MigratesASqliteDatabaseOnPostgreSql) {
  std::string why;
  ASSERT_TRUE(PgCluster::Shared().Ready(&why)) << why;
  const std::string url = PgCluster::Shared().NewDatabase();
  TempDir dir;
  const std::string db = dir.path() + "/old.db";
  {
    server::SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db, true, &error)) << error;
    ASSERT_TRUE(store.StoreText(10003, 10005, 0, "kept", 100));
    ASSERT_TRUE(store.AddInvitation({server::kFriendInvitation, 10006, 10003, 0}));
    ASSERT_TRUE(store.SetSanction({server::Sanction::kBan, 10004, 0, "spam", 1}));
    // More audit lines than one page of the copy, the last with a reason.
    for (int i = 1; i <= 1001; ++i) {
      server::AuditRow row;
      row.at = 1700000000 + i;
      row.actor = "mod";
      row.operation = i == 1001 ? "user.ban" : "user.kick";
      row.target = "user " + std::to_string(10000 + i);
      row.result = "ok";
      row.reason = i == 1001 ? "spam" : "";
      ASSERT_TRUE(store.AddAudit(row));
    }
  }
  {
    ServerProcess migrate({"migrate", "--from", db, "--to", url});
    EXPECT_TRUE(migrate.WaitOutput("copied 6 users, 8 relations, 2 groups with 5 members, 1 kept texts, 1 invitations, "
                                   "1 bans, mutes and key ends, 1001 audit lines; the counts agree"));
    EXPECT_EQ(migrate.Exit(), 0);
  }
  server::PgStore store;
  std::string error;
  ASSERT_TRUE(store.Open(url, false, &error)) << error;
  EXPECT_TRUE(store.CheckKey(10005, 55555)) << "the key hash came along";
  EXPECT_FALSE(store.CheckKey(10005, 55556));
  ASSERT_EQ(store.KeptTexts(10003).size(), 1u);
  EXPECT_EQ(store.KeptTexts(10003)[0].text, "kept");
  EXPECT_EQ(store.InvitationsFor(10003).size(), 1u);
  EXPECT_TRUE(store.FindSanction(server::Sanction::kBan, 10004, nullptr));
  EXPECT_EQ(store.MemberIds(20001), (std::vector<int32_t>{10001, 10002, 10005}));
  // The audit trail in its order, each line as it was.
  const std::vector<server::AuditRow> newest = store.Audit(0, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].operation, "user.ban");
  EXPECT_EQ(newest[0].reason, "spam");
  EXPECT_EQ(newest[0].at, 1700001001);
  EXPECT_EQ(newest[0].target, "user 11001");
  EXPECT_EQ(newest[1].at, 1700001000);
  EXPECT_EQ(newest[1].reason, "");
  const std::vector<server::AuditRow> oldest = store.Audit(newest[1].seq - 999 + 1, 1);
  ASSERT_EQ(oldest.size(), 1u);
  EXPECT_EQ(oldest[0].at, 1700000001);
  ServerProcess again({"migrate", "--from", db, "--to", url});
  EXPECT_EQ(again.Exit(), 1) << "the target holds users";
  ServerProcess usage({"migrate", "--from", db});
  EXPECT_EQ(usage.Exit(), 2);
}

// A new database holds no users; --sample-roster gives a new one the six
// sample users and leaves a database that exists as it is.
TEST(ServerProcess, ANewDatabaseIsEmptyUnlessTheSampleRosterIsAsked) {
  TempDir dir;
  const struct {
    std::string db;
    bool sample;
    bool aliceLogsIn;
  } starts[] = {
      {dir.path() + "/plain.db", false, false},
      {dir.path() + "/plain.db", true, false},  // exists by now: left as it is
      {dir.path() + "/sample.db", true, true},
      {dir.path() + "/sample.db", false, true},
  };
  for (const auto& s : starts) {
    std::vector<std::string> args = {"--db", s.db, "--listen", "127.0.0.1:0"};
    if (s.sample) args.push_back("--sample-roster");
    ServerProcess server(args);
    std::string line;
    ASSERT_TRUE(server.WaitLog("listening on", &line)) << server.AllLog();
    Client alice(PortFrom(line));
    EXPECT_EQ(alice.Login(10005, 55555), s.aliceLogsIn) << s.db << (s.sample ? " --sample-roster" : "");
    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
  }
  server::SqliteStore store;
  std::string error;
  ASSERT_TRUE(store.Open(dir.path() + "/sample.db", false, &error)) << error;
  server::GroupRow group;
  EXPECT_TRUE(store.FindGroup(20002, &group));
  EXPECT_EQ(store.CountMembers(20001), 3);
}

TEST(ServerProcess, FlagsWinOverTheConfigFileAndBadSettingsExit2) {
  TempDir dir;
  const std::string conf = dir.path() + "/natter-server.conf";
  std::ofstream(conf) << "db = " << dir.path() << "/from-file.db\nlisten = 127.0.0.1:0\n";
  {
    ServerProcess server({"--config", conf, "--db", dir.path() + "/from-flag.db"});
    std::string line;
    ASSERT_TRUE(server.WaitLog("listening on", &line));
    EXPECT_NE(line.find("from-flag.db"), std::string::npos) << line;
    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
  }
  const struct {
    const char* text;
  } bad[] = {{"colour = blue\n"}, {"listen = localhost:7000\n"}, {"just words\n"}, {"max-prelogin = 0\n"},
             {"sample-roster = yes\n"}};
  for (const auto& b : bad) {
    std::ofstream(conf) << b.text;
    ServerProcess server({"--config", conf});
    EXPECT_EQ(server.Exit(), 2) << b.text;
  }
  ServerProcess missing({"--config", dir.path() + "/none.conf"});
  EXPECT_EQ(missing.Exit(), 2);
}

// ---- Live upgrades ---------------------------------------------------------

// Load users 30001..30000+count (key = id) in a new database, friends in
// pairs: 30001 with 30002, 30003 with 30004, ...
void MakePairedUsers(const std::string& db, int count) {
  server::SqliteStore store;
  std::string error;
  ASSERT_TRUE(store.Open(db, false, &error)) << error;
  ASSERT_TRUE(store.AddLoadUsers(count, &error)) << error;
  for (int i = 0; i + 1 < count; i += 2) {
    ASSERT_TRUE(store.SetRelation(30001 + i, 30002 + i, 1));
    ASSERT_TRUE(store.SetRelation(30002 + i, 30001 + i, 1));
  }
}

// The process in an "upgrade: started BINARY as process N" line.
pid_t PidFrom(const std::string& line) {
  const size_t at = line.find("as process ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(atoi(line.c_str() + at + 11));
}

// Waits until process pid (not a child of this one) has ended.
bool Gone(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

// Kills the process a test's upgrade started, whatever became of the test.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// Players chatting in pairs through the server, as their plug-ins would:
// each round every player sends his partner one text, and the round is over
// when every text has arrived. What else they hear is counted: presence
// news (someone came or went), orders to reconnect, errors.
class Chatters {
 public:
  Chatters(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back(new Client(port));
      ids_.push_back(30001 + i);
      if (!clients_.back()->Login(ids_.back(), static_cast<uint32_t>(ids_.back()))) ++failedLogins_;
    }
    seen_.resize(clients_.size());
  }
  int failedLogins() const { return failedLogins_; }
  int32_t Partner(size_t i) const { return ids_[i ^ 1]; }

  void SendRound(int round) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      clients_[i]->Chat(Partner(i), "round " + std::to_string(round) + " from " + std::to_string(ids_[i]));
    }
  }

  // Reads until every player has every text of rounds 0..last, or the time
  // is up; false then, with what is missing in *why.
  bool AwaitRounds(int last, int timeoutMs, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t missing = 0;
      for (size_t i = 0; i < clients_.size(); ++i) {
        for (int r = 0; r <= last; ++r) missing += seen_[i].count(r) == 0 ? 1 : 0;
      }
      if (missing == 0) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        *why = std::to_string(missing) + " texts of rounds up to " + std::to_string(last) + " missing";
        return false;
      }
      std::vector<pollfd> polls;
      for (auto& c : clients_) polls.push_back(pollfd{c->fd(), POLLIN, 0});
      if (poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        if (!clients_[i]->Pump(0)) ++disconnects_;
        Take(i);
      }
    }
  }

  // From now on, presence news counts as a change seen.
  void ForgetPresence() { news_.presence = 0; }
  int disconnects() const { return disconnects_; }
  int presence() const { return news_.presence; }
  int reconnects() const { return news_.reconnects; }
  int errors() const { return news_.errors; }
  int duplicates() const { return duplicates_; }
  bool AllClosedWithin(int timeoutMs) {
    for (auto& c : clients_) {
      if (!c->ClosedWithin(timeoutMs)) return false;
    }
    return true;
  }

 private:
  void Take(size_t i) {
    auto& frames = clients_[i]->received();
    for (const Frame& f : frames) {
      if (news_.Count(f) || f.h.type != S2C_CHAT_TEXT) continue;
      const std::string text = f.Text();
      const std::string tail = " from " + std::to_string(Partner(i));
      if (f.h.subjectId == Partner(i) && text.compare(0, 6, "round ") == 0 && text.size() > tail.size() &&
          text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
        if (!seen_[i].insert(atoi(text.c_str() + 6)).second) ++duplicates_;
      }
    }
    frames.clear();
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<int32_t> ids_;
  std::vector<std::set<int>> seen_;
  int failedLogins_ = 0;
  NewsTally news_;
  int disconnects_ = 0, duplicates_ = 0;
};

// Chats in pairs through an upgrade that trigger starts: rounds before it,
// rounds sent at once behind it (into the hand-over), and rounds after the
// new process has taken over. Every text arrives exactly once, nobody is
// disconnected or sees anyone come or go. Leaves the new process running;
// its pid goes to *next.
void ChatThroughUpgrade(ServerProcess* server, Chatters* players, const std::function<void()>& trigger,
                        KillOnExit* next) {
  std::string why, line;
  players->SendRound(0);
  ASSERT_TRUE(players->AwaitRounds(0, 20000, &why)) << why;
  // Everyone is in, and knows it: whatever presence news comes now is a change.
  players->ForgetPresence();
  for (int r = 1; r <= 2; ++r) {
    players->SendRound(r);
    ASSERT_TRUE(players->AwaitRounds(r, 20000, &why)) << why;
  }
  trigger();
  ASSERT_TRUE(server->WaitLog("upgrade: started", &line, 10000)) << server->AllLog();
  next->pid = PidFrom(line);
  ASSERT_GT(next->pid, 0) << line;
  // Texts typed while the old process hands over and the new one takes over.
  for (int r = 3; r <= 5; ++r) players->SendRound(r);
  ASSERT_TRUE(server->WaitLog("connections handed over to process " + std::to_string(next->pid), &line, 20000))
      << server->AllLog();
  EXPECT_EQ(server->Exit(), 0) << "the old process ends once it has handed everything over";
  ASSERT_TRUE(players->AwaitRounds(5, 20000, &why)) << why;
  for (int r = 6; r <= 7; ++r) {
    players->SendRound(r);
    ASSERT_TRUE(players->AwaitRounds(r, 20000, &why)) << why;
  }
  EXPECT_EQ(players->disconnects(), 0);
  EXPECT_EQ(players->presence(), 0) << "presence news seen during the upgrade";
  EXPECT_EQ(players->reconnects(), 0);
  EXPECT_EQ(players->errors(), 0);
  EXPECT_EQ(players->duplicates(), 0);
}

// 400 players chatting through an upgrade asked for by SIGUSR2: the new
// process (this same binary, as it was started) takes every session over.
// Beside them, players whose logins arrive just as the upgrade begins (their
// keys being checked, or not read yet, when the old process stops) are let
// in by the new one.
TEST(ServerProcess, UpgradesOnSigusr2WithoutAPlayerNoticing) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  constexpr int kPlayers = 400, kLate = 40;
  MakePairedUsers(db, kPlayers + kLate);
  ServerProcess server({"--db", db, "--listen", "127.0.0.1:0", "--max-connections", "2000"});
  std::string line;
  ASSERT_TRUE(server.WaitLog("listening on", &line));
  const uint16_t port = PortFrom(line);
  Chatters players(port, kPlayers);
  ASSERT_EQ(players.failedLogins(), 0);
  std::vector<std::unique_ptr<Client>> late;
  for (int i = 0; i < kLate; ++i) late.emplace_back(new Client(port));
  KillOnExit next;
  ChatThroughUpgrade(&server, &players,
                     [&] {
                       for (int i = 0; i < kLate; ++i) late[i]->SendRaw(LoginFrame(30001 + kPlayers + i, 30001 + kPlayers + i));
                       server.Signal(SIGUSR2);
                     },
                     &next);
  if (HasFatalFailure()) return;
  for (int i = 0; i < kLate; ++i) {
    Frame answer;
    ASSERT_TRUE(late[i]->Wait(S2C_LOGIN_RESULT, &answer, 10000)) << "late login " << i;
    EXPECT_EQ(answer.h.arg3, 0) << "late login " << i;
  }
  const std::string log = server.AllLog();
  EXPECT_NE(log.find("took over " + std::to_string(kPlayers + kLate) + " connections"), std::string::npos) << log;
  EXPECT_EQ(log.find("closed:"), std::string::npos) << log;
  // Taken-over connections that close leave the new process's count of
  // connections right: a newcomer still finds room.
  late.clear();
  ASSERT_TRUE(server.WaitLog("closed: closed by the client", &line, 10000)) << server.AllLog();
  Client again(port);
  EXPECT_TRUE(again.Login(30001 + kPlayers, 30001 + kPlayers)) << "a new connection once taken-over ones closed";
  // The new process serves on, from the same standard input.
  server.Write("quit\n");
  EXPECT_TRUE(players.AllClosedWithin(5000));
  EXPECT_TRUE(Gone(next.pid, 5000));
}

// Several loops, the upgrade asked for through the admin socket by
// natter-server --upgrade; and a second upgrade of the new process.
TEST(ServerProcess, UpgradesSeveralLoopsFromTheAdminSocketAgainAndAgain) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  const std::string socket = dir.path() + "/admin.sock";
  constexpr int kPlayers = 120;
  MakePairedUsers(db, kPlayers);
  ServerProcess server(
      {"--db", db, "--listen", "127.0.0.1:0", "--loops", "2", "--admin-socket", socket, "--api", "127.0.0.1:0"});
  std::string line;
  ASSERT_TRUE(server.WaitLog("loop 0: listening on", &line));
  const uint16_t port = PortFrom(line);
  ASSERT_TRUE(server.WaitLog("loop 1: listening on", &line));
  Chatters players(port, kPlayers);
  ASSERT_EQ(players.failedLogins(), 0);
  KillOnExit next;
  ChatThroughUpgrade(
      &server, &players,
      [&] {
        ServerProcess ask({"--upgrade", socket});
        EXPECT_TRUE(ask.WaitOutput("upgrading: started"));
        EXPECT_EQ(ask.Exit(), 0);
      },
      &next);
  if (HasFatalFailure()) return;
  EXPECT_NE(server.AllLog().find("loop 1: took over"), std::string::npos) << server.AllLog();
  // The API stopped in the old process and listens in the new one.
  const std::string log = server.AllLog();
  const std::string apiAt = "api: listening on http://127.0.0.1:";
  const size_t lastApi = log.rfind(apiAt);
  ASSERT_NE(lastApi, log.find(apiAt)) << "the new process's API: " << log;
  const uint16_t apiPort = static_cast<uint16_t>(atoi(log.c_str() + lastApi + apiAt.size()));
  EXPECT_EQ(HttpGet(apiPort, "/healthz").compare(0, 15, "HTTP/1.1 200 OK"), 0) << HttpGet(apiPort, "/healthz");
  // The new process upgrades in turn (standard input this time).
  const pid_t first = next.pid;
  server.Write("upgrade\n");
  ASSERT_TRUE(server.WaitLog("upgrade: started", &line, 10000)) << server.AllLog();
  next.pid = PidFrom(line);
  ASSERT_TRUE(server.WaitLog("connections handed over to process " + std::to_string(next.pid), &line, 20000))
      << server.AllLog();
  EXPECT_TRUE(Gone(first, 5000));
  std::string why;
  players.SendRound(8);
  EXPECT_TRUE(players.AwaitRounds(8, 20000, &why)) << why;
  EXPECT_EQ(players.disconnects(), 0);
  EXPECT_EQ(players.presence(), 0);
  server.Write("quit\n");
  EXPECT_TRUE(players.AllClosedWithin(5000));
  EXPECT_TRUE(Gone(next.pid, 5000));
}

// A new binary that exits at once, or cannot be started: the old process
// serves on, and every player with it.
TEST(ServerProcess, AnUpgradeThatFailsLeavesEveryPlayerServed) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  constexpr int kPlayers = 40;
  MakePairedUsers(db, kPlayers);
  const std::string script = dir.path() + "/exits-at-once";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  chmod(script.c_str(), 0755);
  const struct {
    std::string binary;
    std::string answer;
    const char* failure;
  } cases[] = {
      {script, "upgrading: started " + script, "it exited before it was ready (it exited with status 3)"},
      {dir.path() + "/no-such-binary", "not upgrading: cannot start", "No such file or directory"},
  };
  for (const auto& c : cases) {
    ServerProcess server({"--db", db, "--listen", "127.0.0.1:0", "--upgrade-binary", c.binary});
    std::string line, why;
    ASSERT_TRUE(server.WaitLog("listening on", &line));
    Chatters players(PortFrom(line), kPlayers);
    ASSERT_EQ(players.failedLogins(), 0);
    players.SendRound(0);
    ASSERT_TRUE(players.AwaitRounds(0, 20000, &why)) << why;
    players.ForgetPresence();
    server.Write("upgrade\n");
    EXPECT_TRUE(server.WaitOutput(c.answer)) << server.AllLog();
    ASSERT_TRUE(server.WaitLog("this process serves on", &line, 10000)) << server.AllLog();
    EXPECT_NE(line.find(c.failure), std::string::npos) << line;
    for (int r = 1; r <= 2; ++r) {
      players.SendRound(r);
      ASSERT_TRUE(players.AwaitRounds(r, 20000, &why)) << why;
    }
    EXPECT_EQ(players.disconnects(), 0);
    EXPECT_EQ(players.presence(), 0);
    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
    EXPECT_TRUE(players.AllClosedWithin(5000));
  }
}

// Under systemd (Type=notify) the server says when it serves and which
// process it is: after a live upgrade, the new one.
TEST(ServerProcess, TellsTheServiceManagerWhichProcessServes) {
  TempDir dir;
  const std::string path = dir.path() + "/notify.sock";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [&](std::string* message) {
    pollfd p{notify, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char buffer[256];
    const ssize_t n = recv(notify, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    message->assign(buffer, static_cast<size_t>(n));
    return true;
  };
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ServerProcess server({"--db", dir.path() + "/natter.db", "--listen", "127.0.0.1:0"});
  unsetenv("NOTIFY_SOCKET");
  std::string message, line;
  ASSERT_TRUE(next(&message));
  EXPECT_EQ(message, "READY=1\nMAINPID=" + std::to_string(server.pid()));
  KillOnExit upgraded;
  server.Signal(SIGUSR2);
  ASSERT_TRUE(server.WaitLog("upgrade: started", &line, 10000)) << server.AllLog();
  upgraded.pid = PidFrom(line);
  ASSERT_TRUE(next(&message));
  EXPECT_EQ(message, "READY=1\nMAINPID=" + std::to_string(upgraded.pid));
  EXPECT_EQ(server.Exit(10000), 0);
  server.Write("quit\n");
  EXPECT_TRUE(Gone(upgraded.pid, 5000));
  close(notify);
}

// Started with a descriptor limit below its budgets, the server says so; at
// the limit, the oldest connections not logged in give their descriptors to
// newcomers, so that players still log in past a crowd of idle sockets.
// Without --max-connections the budgets fit the limit and nothing is said.
TEST(ServerProcess, AtTheDescriptorLimitWarnsAndMakesRoom) {
  TempDir dir;
  const std::string db = dir.path() + "/natter.db";
  const server::SampleUser& sample = server::SampleUsers()[0];
  {
    ServerProcess server({"--db", db, "--sample-roster", "--listen", "127.0.0.1:0"}, 128);
    std::string line;
    ASSERT_TRUE(server.WaitLog("listening on", &line));
    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
    EXPECT_EQ(server.AllLog().find("below the budgets"), std::string::npos) << server.AllLog();
  }

  ServerProcess server(
      {"--db", db, "--listen", "127.0.0.1:0", "--max-connections", "1000", "--max-prelogin-per-address", "1000"}, 128);
  std::string line;
  ASSERT_TRUE(server.WaitLog("the descriptor limit (128) is below the budgets", &line));
  ASSERT_TRUE(server.WaitLog("listening on", &line));
  if (natter::testing::Sanitized()) {
    // The sanitizers' runtime opens files of its own (/proc/self/maps, to
    // check a pointer or print a report); in a process out of descriptors
    // it fails and reports sound objects as broken.
    server.Write("quit\n");
    EXPECT_EQ(server.Exit(), 0);
    GTEST_SKIP() << "at the descriptor limit the sanitizers' runtime has no descriptor of its own";
  }
  const uint16_t port = PortFrom(line);
  ASSERT_NE(port, 0);

  // More idle sockets than the server has descriptors.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 160; ++i) idle.emplace_back(new Client(port));
  for (int i = 0; i < 3; ++i) {
    Client player(port);
    EXPECT_TRUE(player.Login(sample.id, sample.key)) << "login " << i << " past the idle crowd";
  }
  EXPECT_TRUE(idle.front()->ClosedWithin(5000)) << "the oldest idle socket made room";
  EXPECT_TRUE(idle.back()->Pump(0)) << "the newest idle socket is served";
  EXPECT_TRUE(server.WaitLog("closed to make room (out of descriptors)", &line));
  server.Write("quit\n");
  EXPECT_EQ(server.Exit(), 0);
}

TEST(ServerProcess, AConfigFileOverOneMebibyteIsRefusedUnread) {
  TempDir dir;
  const std::string big = dir.path() + "/big.conf";
  {
    // Valid lines all through, one byte over the limit.
    std::ofstream out(big);
    out << "listen = 127.0.0.1:0\ndb = " << dir.path() << "/big.db\n";
    const std::string line = "# " + std::string(1021, 'x') + "\n";  // 1024 bytes
    for (int i = 0; i < 1024; ++i) out << line;
  }
  const struct {
    std::string path;
  } cases[] = {{big}, {"/dev/zero"}};
  for (const auto& c : cases) {
    ServerProcess server({"--config", c.path});
    std::string line;
    EXPECT_TRUE(server.WaitLog("larger than 1 MiB", &line)) << c.path;
    EXPECT_EQ(server.Exit(), 2) << c.path;
  }
  // Exactly 1 MiB is still read.
  {
    std::ofstream out(big, std::ios::trunc);
    out << "listen = 127.0.0.1:0\ndb = " << dir.path() << "/ok.db\n";
    const size_t used = static_cast<size_t>(out.tellp());
    out << std::string((1 << 20) - used - 1, '#') << "\n";
  }
  ServerProcess fits({"--config", big});
  std::string line;
  ASSERT_TRUE(fits.WaitLog("listening on", &line));
  fits.Write("quit\n");
  EXPECT_EQ(fits.Exit(), 0);
}

}  // namespace
}  // namespace server_test
}  // namespace natter
