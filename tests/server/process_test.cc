// The natter-server program itself: command line, admin commands on standard
// input, signals, and a database that outlives the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
