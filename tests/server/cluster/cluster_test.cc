// natter-server as a cluster: a throwaway PostgreSQL database, a nats-server,
// three natter-server nodes and HAProxy in front of them, all started by the
// test on loopback with ports the system picks, and stopped when it ends.
// Test clients log in on chosen nodes (straight to a node's port) or through
// the balancer, as a game's players would. Every wait is for an event (a
// frame, a log line, a port that answers), bounded generously for a loaded
// machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <set>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "pg_cluster.h"
#include "server/api/tokens.h"
#include "server/store/store.h"
#include "support/host.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kLiu = 10004, kAlice = 10005, kBob = 10006;
constexpr int32_t kTeaHouse = 20001;
// Generous bounds: three servers, a database and a balancer share a loaded
// two-core machine with other tests.
constexpr int kWaitMs = 20000;

const char* Program(const char* env, const char* fallback) {
  const char* v = getenv(env);
  return v != nullptr && *v != '\0' ? v : fallback;
}

uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

FrameSegment Seg(const std::string& bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size()), false}; }

std::string Slurp(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// A free loopback port for a program that cannot report the one it took.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Answers(uint16_t port) {
  Client probe(port);
  return probe.connected();
}

// A program run by the test, its output in a file; killed with the test.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath) : log_(logPath) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { Kill(SIGKILL); }

  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGTERM, and the exit it asks for (a clean stop); SIGKILL after timeoutMs.
  void Stop(int timeoutMs = kWaitMs) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }
  // Waits up to timeoutMs for the program to end by itself; its exit status
  // (-1: killed by a signal, or still running and killed now).
  int Exit(int timeoutMs = kWaitMs) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid_, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        Kill(SIGKILL);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The program went on as another process (a live upgrade's), one this
  // process reaps (see PR_SET_CHILD_SUBREAPER): that one is stopped from now.
  void Follow(pid_t pid) { pid_ = pid; }
  size_t Mark() const { return FileSize(log_); }
  // Waits for a line holding part, written after mark; returns that line.
  bool WaitLog(const std::string& part, size_t mark = 0, std::string* line = nullptr, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::string text = Slurp(log_, mark);
      size_t at = text.find(part);
      if (at != std::string::npos) {
        const size_t start = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        if (line != nullptr) *line = text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string Log() const { return Slurp(log_, 0); }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// HAProxy connects to the nodes from this address, the only one whose PROXY
// header they believe; the tests' own clients connect to the nodes directly
// from 127.0.0.1 and keep their address.
constexpr const char* kBalancerSource = "127.0.0.2";

struct Node {
  std::string name;
  std::unique_ptr<Child> process;
  uint16_t port = 0;
  uint16_t healthPort = 0;  // GET /healthz, the balancer's check
  std::string adminSocket;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    natsServer_ = Program("NATTER_NATS_SERVER", "/usr/sbin/nats-server");
    haproxy_ = Program("NATTER_HAPROXY", "/usr/sbin/haproxy");
    const std::string pgBin = Program("NATTER_PG_BIN", "/usr/lib/postgresql/15/bin");
    for (const std::string& program : {natsServer_, haproxy_, pgBin + "/initdb", pgBin + "/pg_ctl"}) {
      if (access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << program << " is missing (scripts/setup.sh installs nats-server, haproxy and postgresql-15)";
      }
    }
    std::string why;
    pg_ = ownDatabaseServer_ ? &PgCluster::Own() : &PgCluster::Shared();
    ASSERT_TRUE(pg_->Ready(&why)) << why;
    db_ = pg_->NewDatabase();
    ASSERT_FALSE(db_.empty());

    StartNats(-1);
    std::string line;
    ASSERT_TRUE(nats_->WaitLog("Listening for client connections on ", 0, &line)) << nats_->Log();
    natsPort_ = static_cast<uint16_t>(atoi(line.substr(line.rfind(':') + 1).c_str()));
    ASSERT_NE(natsPort_, 0);

    for (const std::string& name : nodeNames_) {
      StartNode(name);
      if (loadUsers_ > 0 && nodes_.size() == 1) {
        ASSERT_TRUE(nodes_[0].process->WaitLog("listening on ")) << nodes_[0].process->Log();
      }
    }
    for (Node& n : nodes_) {
      ASSERT_TRUE(n.process->WaitLog("listening on 127.0.0.1:", 0, &line)) << n.process->Log();
      const size_t at = line.find("listening on 127.0.0.1:");
      n.port = at == std::string::npos ? 0 : static_cast<uint16_t>(atoi(line.c_str() + at + 23));
      ASSERT_NE(n.port, 0) << line;
      ASSERT_TRUE(n.process->WaitLog("health checks on http://127.0.0.1:", 0, &line)) << n.process->Log();
      n.healthPort = static_cast<uint16_t>(atoi(line.c_str() + line.rfind(':') + 1));
      ASSERT_NE(n.healthPort, 0) << line;
      if (!apiTokens_.empty() && n.name == "a") {
        const std::string api = "api: listening on http://127.0.0.1:";
        ASSERT_TRUE(n.process->WaitLog(api, 0, &line)) << n.process->Log();
        apiPort_ = static_cast<uint16_t>(atoi(line.c_str() + line.find(api) + api.size()));
        ASSERT_NE(apiPort_, 0) << line;
      }
    }
    // Every node has heard every other one.
    for (Node& n : nodes_) {
      for (Node& other : nodes_) {
        if (&other == &n) continue;
        ASSERT_TRUE(n.process->WaitLog("node " + other.name + " joined")) << n.name << ":\n" << n.process->Log();
      }
    }
    if (withBalancer_) StartBalancer();
  }

  // The bus wants a user and password, as a real one would: the nodes have
  // them in their URL, and must never show the password.
  void TearDown() override {
    // The nodes stop cleanly (their leaving is part of what is checked), and
    // a sanitizer build's nodes report into their logs, which nobody else
    // reads.
      for (Node& n : nodes_) n.process->Stop();
      for (Node& n : nodes_) {
      const std::string log = n.process->Log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << "node " << n.name << ":\n" << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << "node " << n.name << ":\n" << log;
    }
    // What every piece said, for a failure to be understood from CI's log.
    if (!HasFailure()) return;
    for (Node& n : nodes_) std::cerr << "---- node " << n.name << ":\n" << n.process->Log();
    if (nats_) std::cerr << "---- nats-server:\n" << nats_->Log();
    if (balancer_) std::cerr << "---- haproxy:\n" << balancer_->Log();
  }

  void StartNats(int port) {
    nats_.reset(new Child({natsServer_, "-a", "127.0.0.1", "-p", std::to_string(port), "--user", "natter", "--pass",
                           natsPassword_},
                          dir_.path() + "/nats.log"));
  }

  void StartNode(const std::string& name) {
    Node n;
    n.name = name;
    n.adminSocket = dir_.path() + "/" + name + ".sock";
    n.process.reset(new Child(NodeArgs(n, 0, 0), dir_.path() + "/node-" + name + ".log"));
    nodes_.push_back(std::move(n));
  }
  std::vector<std::string> NodeArgs(const Node& n, uint16_t port, uint16_t healthPort) {
    std::vector<std::string> args = {
        NATTER_SERVER_BINARY, "--db", db_, "--listen", "127.0.0.1:" + std::to_string(port), "--nats",
        "nats://natter:" + natsPassword_ + "@127.0.0.1:" + std::to_string(natsPort_), "--node", n.name,
        "--node-timeout", "15", "--admin-socket", n.adminSocket, "--proxy-from", kBalancerSource, "--health",
        "127.0.0.1:" + std::to_string(healthPort),
        // The tests read every connection's lines: none held back by the
        // address's share of the log.
        "--log-lines-per-address", "1000000"};
    if (sampleRoster_) args.push_back("--sample-roster");
    // The HTTP API on node a, on a port of the system's choosing.
    if (!apiTokens_.empty() && n.name == "a") {
      for (const std::string& a : {std::string("--api"), std::string("127.0.0.1:0"), std::string("--api-tokens"), apiTokens_}) {
        args.push_back(a);
      }
    }
    // The load users go into the new database: with the first node, alone.
    if (loadUsers_ > 0 && n.name == "a") {
      args.push_back("--load-users");
      args.push_back(std::to_string(loadUsers_));
    }
    return args;
  }
  // A node killed before starts again on its ports, where the balancer looks.
  void RestartNode(Node& n) {
    const size_t mark = FileSize(dir_.path() + "/node-" + n.name + ".log");
    n.process.reset(new Child(NodeArgs(n, n.port, n.healthPort), dir_.path() + "/node-" + n.name + ".log"));
    ASSERT_TRUE(n.process->WaitLog("listening on ", mark)) << n.process->Log();
  }

  void StartBalancer() {
    // A balancer started again takes its port again.
    if (balancerPort_ == 0) balancerPort_ = FreePort();
    const std::string config = dir_.path() + "/haproxy.cfg";
    {
      std::ofstream cfg(config);
      cfg << "global\n  maxconn 500\n"
          << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 1h\n  timeout server 1h\n"
          << "  timeout check 1s\n  retries 3\n  option redispatch\n"
          << "frontend players\n  bind 127.0.0.1:" << balancerPort_ << "\n  default_backend nodes\n"
          << "backend nodes\n  balance roundrobin\n  source " << kBalancerSource << "\n"
          << "  option httpchk GET /healthz\n  http-check expect status 200\n";
      for (const Node& n : nodes_) {
        cfg << "  server " << n.name << " 127.0.0.1:" << n.port << " send-proxy-v2 check port " << n.healthPort
            << " inter 500ms fall 2 rise 2\n";
      }
    }
    balancer_.reset(new Child({haproxy_, "-db", "-f", config}, dir_.path() + "/haproxy.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!Answers(balancerPort_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Answers(balancerPort_)) << balancer_->Log();
  }

  Node& NodeNamed(const std::string& name) {
    for (Node& n : nodes_) {
      if (n.name == name) return n;
    }
    return nodes_.front();
  }

  // An admin command on one node's admin socket, its answer.
  std::string Admin(const std::string& node, const std::string& command) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = NodeNamed(node).adminSocket;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = command + "\n";
      if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
      }
    }
    close(fd);
    return answer;
  }

  // Logged in on a port, the quiet time after the login answer over.
  std::unique_ptr<Client> Online(uint16_t port, int32_t id) {
    std::unique_ptr<Client> c(new Client(port));
    c->SendRaw(LoginFrame(id, KeyOf(id)));
    Frame answer;
    EXPECT_TRUE(c->Wait(S2C_LOGIN_RESULT, &answer, kWaitMs) && answer.h.arg3 == 0) << "login of " << id;
    c->Send(H(0, C2S_KEEPALIVE));
    EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER, nullptr, kWaitMs)) << id;
    return c;
  }
  std::unique_ptr<Client> OnlineAt(const std::string& node, int32_t id) { return Online(NodeNamed(node).port, id); }

  // The node whose log says user logged in (on a connection through the
  // balancer) after mark; empty when none does.
  std::string NodeOf(int32_t user, const std::map<std::string, size_t>& marks) {
    const std::string part = "user " + std::to_string(user) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      for (Node& n : nodes_) {
        if (!n.process->running()) continue;
        const std::string text = Slurp(dir_.path() + "/node-" + n.name + ".log", marks.at(n.name));
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
          const size_t end = text.find('\n', at);
          const std::string rest = text.substr(at, end - at);
          if (rest.find(": logged in") != std::string::npos) return n.name;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }
  std::map<std::string, size_t> Marks() {
    std::map<std::string, size_t> marks;
    for (Node& n : nodes_) marks[n.name] = n.process->Mark();
    return marks;
  }

  // Whether viewer's node has learned that his friend is online (news of a
  // login travels between nodes in the background): his friend list, asked
  // again until it shows the friend online.
  static bool SeesOnline(Client& viewer, int32_t friendId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      viewer.Send(H(0, C2S_GET_FRIEND_LIST));
      Frame list;
      if (!viewer.Wait(S2C_FRIEND_LIST, &list, kWaitMs, [](const Frame& f) { return f.h.arg3 > 0; })) return false;
      viewer.Send(H(0, C2S_FRIEND_LIST_RECEIVED));
      for (size_t i = 0; i < list.fields.size(); ++i) {
        const NatterUserRecord r = list.As<NatterUserRecord>(i);
        if (r.id == friendId && (r.kind & NATTER_KIND_ONLINE) != 0) return true;
      }
    }
    return false;
  }

  // Whether the plug-in reports a chat text, after its first `from` ones.
  static bool PluginGot(const testing::Host& host, const std::string& text, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (size_t count = from + 1; std::chrono::steady_clock::now() < deadline; ++count) {
      if (!host.WaitForCount("onChatText", count, std::chrono::milliseconds(kWaitMs))) return false;
      if (host.EventsNamed("onChatText")[count - 1].Text(0) == text) return true;
    }
    return false;
  }

  // Returns once the server has handled everything c sent before.
  static void Sync(Client& c) {
    c.Send(H(0, C2S_KEEPALIVE));
    EXPECT_TRUE(c.Wait(S2C_KEEPALIVE_ANSWER, nullptr, kWaitMs));
  }

  static bool Text(const Frame& f, int32_t from, const std::string& text) {
    return f.h.subjectId == from && f.Text(0) == text;
  }

  TempDir dir_;
  // Set by a test before SetUp: its own PostgreSQL server (which it stops),
  // and load users 30001.. in the new database.
  bool ownDatabaseServer_ = false;
  int loadUsers_ = 0;
  // The nodes to start, whether the new database gets the sample roster,
  // whether HAProxy goes in front, and the API's token file (node a serves
  // the API when it is set; apiPort_ is its port).
  std::vector<std::string> nodeNames_ = {"a", "b", "c"};
  bool sampleRoster_ = true;
  bool withBalancer_ = true;
  std::string apiTokens_;
  uint16_t apiPort_ = 0;
  PgCluster* pg_ = nullptr;
  std::string natsServer_, haproxy_, db_;
  const std::string natsPassword_ = "bus" + std::to_string(getpid()) + "x" + std::to_string(time(nullptr));
  std::unique_ptr<Child> nats_;
  uint16_t natsPort_ = 0;
  std::vector<Node> nodes_;
  std::unique_ptr<Child> balancer_;
  uint16_t balancerPort_ = 0;
};

TEST_F(ClusterTest, TextsPresenceInvitationsAndAdminReachUsersOnOtherNodes) {
  std::unique_ptr<Client> li = OnlineAt("b", kLi);
  std::unique_ptr<Client> zhang = OnlineAt("a", kZhang);
  // Presence across nodes: 李娜 on b hears of 张伟's login on a, and his list
  // shows her online.
  ASSERT_TRUE(li->Wait(S2C_USER_ONLINE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kZhang; }));
  ASSERT_TRUE(SeesOnline(*zhang, kLi));
  ASSERT_TRUE(SeesOnline(*li, kZhang));

  // Private texts both ways.
  zhang->Chat(kLi, "from a to b");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "from a to b"); }));
  li->Chat(kZhang, "from b to a");
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLi, "from b to a"); }));

  // A group text: to 李娜 on b at once, kept for alice (offline), who gets it
  // after her login on c.
  zhang->Send(H(kTeaHouse, C2S_ID_TEXT_6019), {Seg("tea for all")});
  Frame group;
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &group, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "tea for all"); }));
  EXPECT_EQ(group.h.arg3, NATTER_TEXT_GROUP);
  // A private text for 王芳, offline, kept too; she logs in on c.
  std::unique_ptr<Client> liu = OnlineAt("a", kLiu);
  liu->Chat(kWang, "while you were away");
  Sync(*liu);
  Sync(*zhang);
  std::unique_ptr<Client> alice = OnlineAt("c", kAlice);
  alice->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
  ASSERT_TRUE(alice->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "tea for all"); }));
  std::unique_ptr<Client> wang = OnlineAt("c", kWang);
  wang->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
  ASSERT_TRUE(
      wang->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLiu, "while you were away"); }));

  // A friend invitation from 李娜 on b to 王芳 on c, accepted: both get the
  // other's record.
  li->Send(H(kWang, C2S_PLAYER_6005));
  Frame prompt;
  ASSERT_TRUE(wang->Wait(S2C_PROMPT, &prompt, kWaitMs, [](const Frame& f) { return f.h.subjectId == kLi; }));
  EXPECT_EQ(prompt.h.arg3, 1);
  wang->Send(H(kLi, C2S_PROMPT_ANSWER, prompt.h.arg1, prompt.h.arg2, 0x0101));
  ASSERT_TRUE(li->Wait(S2C_USER_RECORD, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kWang; }));
  ASSERT_TRUE(wang->Wait(S2C_USER_RECORD, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kLi; }));

  // Admin from any node acts on all: who lists every user with his node, say
  // reaches users on other nodes, reconnect finds a user on another node.
  const std::string who = Admin("c", "who");
  EXPECT_NE(who.find("5 users online"), std::string::npos) << who;
  EXPECT_NE(who.find("10001 张伟"), std::string::npos) << who;
  EXPECT_NE(who.find("on node a"), std::string::npos) << who;
  EXPECT_NE(who.find("on node b"), std::string::npos) << who;
  EXPECT_NE(who.find("on node c"), std::string::npos) << who;
  EXPECT_NE(Admin("b", "say servers restart at noon").find("sent to 5 users"), std::string::npos);
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs,
                          [](const Frame& f) { return Text(f, 0, "servers restart at noon"); }));
  ASSERT_TRUE(wang->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs,
                         [](const Frame& f) { return Text(f, 0, "servers restart at noon"); }));
  EXPECT_NE(Admin("c", "reconnect 10001").find("sent to 1 users"), std::string::npos);
  ASSERT_TRUE(zhang->Wait(S2C_RECONNECT, nullptr, kWaitMs));

  // Presence: 刘洋 leaves a; 王芳 (his friend) on c hears it.
  liu.reset();
  ASSERT_TRUE(wang->Wait(S2C_USER_STATUS, nullptr, kWaitMs,
                         [](const Frame& f) { return f.h.subjectId == kLiu && f.h.arg1 == 0; }));

  // The bus password never shows: not in a node's log, not in its command line.
  for (Node& n : nodes_) {
    const std::string log = n.process->Log();
    EXPECT_EQ(log.find(natsPassword_), std::string::npos) << log;
    EXPECT_NE(log.find("nats://natter:***@127.0.0.1:"), std::string::npos) << log;
    std::ifstream cmdline("/proc/" + std::to_string(n.process->pid()) + "/cmdline", std::ios::binary);
    std::stringstream args;
    args << cmdline.rdbuf();
    EXPECT_EQ(args.str().find(natsPassword_), std::string::npos);
    EXPECT_NE(args.str().find("--node"), std::string::npos) << "the command line was read";
  }
}

// What a pass of a node's loop has for another node goes to it as one NATS
// message: texts written at once by two senders on a to a user on b reach
// him whole, once and in the order each sender wrote them.
TEST_F(ClusterTest, TextsWrittenAtOnceAcrossNodesArriveWholeAndInOrder) {
  std::unique_ptr<Client> li = OnlineAt("b", kLi);
  std::unique_ptr<Client> zhang = OnlineAt("a", kZhang);
  std::unique_ptr<Client> liu = OnlineAt("a", kLiu);
  // Node a knows where he is (else it keeps the texts for his next login).
  ASSERT_TRUE(SeesOnline(*zhang, kLi));
  // Within the chat limit's burst (10 at once): 8 texts from each sender,
  // each sender's in one write.
  constexpr int kEach = 8;
  for (Client* sender : {zhang.get(), liu.get()}) {
    std::string bytes;
    for (int i = 0; i < kEach; ++i) {
      const std::string text = "burst " + std::to_string(i);
      bytes += ClientFrame(H(kLi, C2S_CHAT_TEXT), {{text.data(), static_cast<uint32_t>(text.size()), false}});
    }
    sender->SendRaw(bytes);
  }
  for (int32_t from : {kZhang, kLiu}) {
    for (int i = 0; i < kEach; ++i) {
      Frame f;
      ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, &f, kWaitMs, [from](const Frame& x) { return x.h.subjectId == from; }))
          << "text " << i << " from " << from;
      EXPECT_EQ(f.Text(0), "burst " + std::to_string(i)) << "from " << from;
    }
  }
  // Nothing more from either sender: no text came twice.
  Sync(*li);
  for (const Frame& f : li->received()) {
    EXPECT_FALSE(f.h.type == S2C_CHAT_TEXT && (f.h.subjectId == kZhang || f.h.subjectId == kLiu))
        << "again: " << f.Text(0);
  }
}

// Two nodes, no balancer: the writers on a, the recipient on b.
class TwoNodesTest : public ClusterTest {
 protected:
  void SetUp() override {
    nodeNames_ = {"a", "b"};
    withBalancer_ = false;
    ClusterTest::SetUp();
  }
};

// A text kept for li while he was away, and texts written to him on another
// node right after his login there, before his kept texts have gone out (he
// has not confirmed his list yet): the kept one comes first, then the others
// as written, and each writer who has left meanwhile is shown offline behind
// his texts.
TEST_F(TwoNodesTest, TextsWrittenAtALoginOnAnotherNodeComeAfterTheTextsKeptForIt) {
  auto zhang = OnlineAt("a", kZhang);
  auto wang = OnlineAt("a", kWang);
  zhang->Chat(kLi, "one");
  Sync(*zhang);

  std::unique_ptr<Client> li(new Client(NodeNamed("b").port));
  li->SendRaw(LoginFrame(kLi, KeyOf(kLi)));
  ASSERT_TRUE(li->Wait(S2C_LOGIN_RESULT, nullptr, kWaitMs));
  // Node a has heard of his login: what they write now goes to b at once.
  ASSERT_TRUE(SeesOnline(*zhang, kLi));
  zhang->Chat(kLi, "two");
  wang->Chat(kLi, "from wang");
  Sync(*zhang);
  Sync(*wang);
  // Both leave; zhang's going reaches b behind what they wrote.
  wang.reset();
  zhang.reset();
  ASSERT_TRUE(li->Wait(S2C_USER_STATUS, nullptr, kWaitMs,
                       [](const Frame& f) { return f.h.subjectId == kZhang && f.h.arg1 == 0; }));
  // His list confirmed: the kept texts, and the proof behind them.
  li->Send(H(kLi, C2S_FRIEND_LIST_RECEIVED));
  ASSERT_TRUE(li->Wait(S2C_FRIEND_LIST, nullptr, kWaitMs, [](const Frame& f) { return f.h.arg3 == 0; }));
  EXPECT_EQ(TextsInOrderThenOffline(li->received(), {{kZhang, {"one", "two"}}, {kWang, {"from wang"}}}), "");
}

TEST_F(ClusterTest, ABlockOnOneNodeHoldsOnTheOthersOnceTheyHaveHeardOfIt) {
  auto li = OnlineAt("a", kLi);
  auto zhang = OnlineAt("b", kZhang);
  // Node b reads Li's relations into its memory with the first text.
  zhang->Chat(kLi, "before");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "before"); }));

  size_t mark = NodeNamed("b").process->Mark();
  li->Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 10));  // 10: blocked
  Sync(*li);
  ASSERT_TRUE(NodeNamed("b").process->WaitLog("user 10002 changed on another node", mark))
      << NodeNamed("b").process->Log();
  zhang->Chat(kLi, "blocked?");
  Frame error;
  ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error, kWaitMs));
  EXPECT_EQ(error.h.subjectId, kLi);
  EXPECT_EQ(error.h.arg3, 11) << "refused: he blocks this sender";

  // And lifted the same way: the friendship on the other side lets him back.
  mark = NodeNamed("b").process->Mark();
  li->Send(H(kZhang, C2S_SET_USER_KIND, 0, 0, 1));
  Sync(*li);
  ASSERT_TRUE(NodeNamed("b").process->WaitLog("user 10002 changed on another node", mark));
  zhang->Chat(kLi, "after");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "after"); }));
}

// An operator's mute, group change and ban on one node take effect on the
// others through the change notices and the router.
TEST_F(ClusterTest, AnOperationOnOneNodeHoldsOnEveryNode) {
  auto zhang = OnlineAt("b", kZhang);
  auto li = OnlineAt("c", kLi);
  size_t mark = NodeNamed("b").process->Mark();
  ASSERT_EQ(Admin("a", "mute 10001 1h"), "muted\n");
  ASSERT_TRUE(NodeNamed("b").process->WaitLog("user 10001 changed on another node", mark));
  zhang->Chat(kLi, "muted?");
  Frame error;
  ASSERT_TRUE(zhang->Wait(S2C_ERROR, &error, kWaitMs));
  EXPECT_EQ(error.h.arg3, 14) << "muted, as node a ordered";

  // Li, on c, sees 张伟 (on b) join a group made on a.
  ASSERT_EQ(Admin("a", "group add 20050 10002 Cluster"), "group created\n");
  ASSERT_TRUE(li->Wait(S2C_GROUP_CHANGE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == 20050; }));
  ASSERT_EQ(Admin("a", "group add-member 20050 10001"), "member added\n");
  ASSERT_TRUE(li->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, kWaitMs, [](const Frame& f) {
    return f.h.subjectId == 20050 && f.h.arg3 == 0 && JoinArgs(f.h.arg1, f.h.arg2) == kZhang;
  }));
  ASSERT_TRUE(zhang->Wait(S2C_GROUP_CHANGE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == 20050; }));

  // A ban on a: told on b and sent away; once b has heard of it (b holds
  // bans in memory), his login there is refused.
  mark = NodeNamed("b").process->Mark();
  ASSERT_EQ(Admin("a", "ban 10001 forever cheating"), "banned\n");
  Frame told;
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, &told, kWaitMs, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
  EXPECT_NE(told.Text().find("cheating"), std::string::npos) << told.Text();
  ASSERT_TRUE(zhang->Wait(S2C_RECONNECT, nullptr, kWaitMs));
  ASSERT_TRUE(NodeNamed("b").process->WaitLog("user 10001 changed on another node", mark));
  {
    Client again(NodeNamed("b").port);
    EXPECT_FALSE(again.Login(kZhang, KeyOf(kZhang)));
    Frame why;
    ASSERT_TRUE(again.Wait(S2C_CHAT_TEXT, &why, kWaitMs, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
    EXPECT_NE(why.Text().find("cheating"), std::string::npos) << "b's memory holds the reason: " << why.Text();
  }
  // Lifted on a: once b has heard of it, he logs in there again.
  mark = NodeNamed("b").process->Mark();
  ASSERT_EQ(Admin("a", "unban 10001"), "unbanned\n");
  ASSERT_TRUE(NodeNamed("b").process->WaitLog("user 10001 changed on another node", mark));
  Client back(NodeNamed("b").port);
  EXPECT_TRUE(back.Login(kZhang, KeyOf(kZhang)));
}

TEST_F(ClusterTest, DoubleLoginsAcrossNodes) {
  std::unique_ptr<Client> li = OnlineAt("c", kLi);
  std::unique_ptr<Client> first = OnlineAt("a", kZhang);
  ASSERT_TRUE(li->Wait(S2C_USER_ONLINE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kZhang; }));

  // A fresh login on b takes over: the copy on a is told and closed; his
  // friend sees no offline/online change.
  std::unique_ptr<Client> second = OnlineAt("b", kZhang);
  ASSERT_TRUE(first->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == 0; }));
  EXPECT_TRUE(first->ClosedWithin(kWaitMs));
  second->Chat(kLi, "still me");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "still me"); }));
  for (const Frame& f : li->received()) {
    EXPECT_FALSE(f.h.type == S2C_USER_STATUS && f.h.subjectId == kZhang) << "a flicker of 张伟's presence";
  }

  // The displaced copy comes back with a re-login on c: node b asks the live
  // copy, which confirms, so the re-login is refused.
  Client third(NodeNamed("c").port);
  third.Send(H(kZhang, C2S_RELOGIN, LowHalf(static_cast<int32_t>(KeyOf(kZhang))),
               HighHalf(static_cast<int32_t>(KeyOf(kZhang)))));
  ASSERT_TRUE(second->Wait(S2C_FRIEND_LIST, nullptr, kWaitMs, [](const Frame& f) { return f.h.arg3 == 0; }));
  second->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
  Frame answer;
  ASSERT_TRUE(third.Wait(S2C_RELOGIN_RESULT, &answer, kWaitMs));
  EXPECT_EQ(answer.h.arg3, 1);

  // A copy that does not answer (a dead connection) is closed after the
  // probe time, and the re-login accepted.
  Client fourth(NodeNamed("a").port);
  fourth.Send(H(kZhang, C2S_RELOGIN, LowHalf(static_cast<int32_t>(KeyOf(kZhang))),
                HighHalf(static_cast<int32_t>(KeyOf(kZhang)))));
  ASSERT_TRUE(fourth.Wait(S2C_RELOGIN_RESULT, &answer, kWaitMs));
  EXPECT_EQ(answer.h.arg3, 0);
  EXPECT_TRUE(second->ClosedWithin(kWaitMs));
  fourth.Chat(kLi, "back on a");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "back on a"); }));
}

TEST_F(ClusterTest, GuessesSpreadOverTheNodesMeetOneCount) {
  // A user id has 5 free failures in all, not 5 per node: five wrong keys
  // spread over the nodes cost nothing, the sixth, wherever it lands, locks.
  const char* order[] = {"a", "b", "c", "a", "b"};
  for (const char* node : order) {
    Client guess(NodeNamed(node).port);
    guess.SendRaw(LoginFrame(kWang, 12345));
    Frame answer;
    ASSERT_TRUE(guess.Wait(S2C_LOGIN_RESULT, &answer, kWaitMs));
    EXPECT_EQ(answer.h.arg3, 1);
  }
  const size_t mark = NodeNamed("c").process->Mark();
  Client sixth(NodeNamed("c").port);
  sixth.SendRaw(LoginFrame(kWang, 12345));
  ASSERT_TRUE(sixth.Wait(S2C_LOGIN_RESULT, nullptr, kWaitMs));
  std::string line;
  ASSERT_TRUE(NodeNamed("c").process->WaitLog("login of user 10003 refused", mark, &line));
  EXPECT_NE(line.find("user locked for"), std::string::npos) << line;
}

TEST_F(ClusterTest, ThroughTheBalancerALockedOutAddressLocksOutNobodyElse) {
  // Two players' machines, both behind HAProxy: the nodes know them apart by
  // the address HAProxy's PROXY header carries.
  const char* attacker = "127.0.0.11";
  const char* player = "127.0.0.12";
  auto guess = [&](const char* source, int32_t id, uint32_t key) {
    Client c(balancerPort_, source);
    c.SendRaw(LoginFrame(id, key));
    Frame answer;
    EXPECT_TRUE(c.Wait(S2C_LOGIN_RESULT, &answer, kWaitMs)) << source << " " << id;
    return answer.h.arg3 == 0;
  };
  const std::map<std::string, size_t> marks = Marks();
  // Unknown ids, spread by the balancer over the nodes: the attacker's
  // address has 20 free failures in all; each further one locks it, for 1 s,
  // then 2, 4... The player logs in between two refusals of the attacker's
  // right key, so the lock held all along; a loaded machine whose lock ran
  // out meanwhile has one more failure, and a longer lock, to try again with.
  for (int32_t id = 1; id <= 20; ++id) EXPECT_FALSE(guess(attacker, 600000 + id, 1)) << id;
  bool shown = false;
  for (int round = 0; round < 8 && !shown; ++round) {
    EXPECT_FALSE(guess(attacker, 600100 + round, 1));
    const bool lockedBefore = !guess(attacker, kWang, KeyOf(kWang));
    const bool playerIn = guess(player, kLi, KeyOf(kLi));
    EXPECT_TRUE(playerIn) << "another player behind the same balancer is never locked out";
    const bool lockedAfter = !guess(attacker, kWang, KeyOf(kWang));
    shown = lockedBefore && playerIn && lockedAfter;
  }
  EXPECT_TRUE(shown) << "the attacker's address was locked while the other player logged in";
  std::string all;
  for (Node& n : nodes_) all += Slurp(dir_.path() + "/node-" + n.name + ".log", marks.at(n.name));
  EXPECT_NE(all.find("too many failed logins from this address or for this user; locked for"), std::string::npos);
  EXPECT_NE(all.find("(127.0.0.11:"), std::string::npos) << all;
  EXPECT_NE(all.find("(127.0.0.12:"), std::string::npos) << all;
  EXPECT_NE(all.find(std::string("connected through the balancer at ") + kBalancerSource + ":"), std::string::npos);
  EXPECT_EQ(all.find("bad PROXY header"), std::string::npos) << all;
}

TEST_F(ClusterTest, AKilledNodesClientsComeBackThroughTheBalancerAndLoseNoKeptText) {
  // Players through the balancer, spread over the nodes.
  std::map<std::string, size_t> marks = Marks();
  std::unique_ptr<Client> zhang = Online(balancerPort_, kZhang);
  const std::string zhangNode = NodeOf(kZhang, marks);
  ASSERT_FALSE(zhangNode.empty());
  // 李娜 on another node than 张伟, straight to its port.
  const std::string liNode = zhangNode == "a" ? "b" : "a";
  std::unique_ptr<Client> li = OnlineAt(liNode, kLi);
  ASSERT_TRUE(SeesOnline(*zhang, kLi));
  ASSERT_TRUE(SeesOnline(*li, kZhang));
  zhang->Chat(kLi, "before");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "before"); }));

  // The node of 张伟 dies mid-conversation.
  Node& dead = NodeNamed(zhangNode);
  dead.process->Kill(SIGKILL);
  EXPECT_TRUE(zhang->ClosedWithin(kWaitMs));
  // A text sent to him now goes to a node that is gone but not yet taken
  // for gone (the test gives nodes 15 s): no node confirms it, and his
  // sender's node sends it again until he is back (or keeps it for his next
  // login once he is taken for offline): not lost.
  const size_t liMark = NodeNamed(liNode).process->Mark();
  li->Chat(kZhang, "while your node was down");
  ASSERT_TRUE(NodeNamed(liNode).process->WaitLog("text for user 10001 not confirmed by his node in time", liMark))
      << NodeNamed(liNode).process->Log();

  // His client comes back through the balancer (to a live node) with a
  // re-login, accepted once the dead session gave no sign of life.
  marks = Marks();
  Client back(balancerPort_);
  back.Send(H(kZhang, C2S_RELOGIN, LowHalf(static_cast<int32_t>(KeyOf(kZhang))),
              HighHalf(static_cast<int32_t>(KeyOf(kZhang)))));
  Frame answer;
  ASSERT_TRUE(back.Wait(S2C_RELOGIN_RESULT, &answer, kWaitMs));
  EXPECT_EQ(answer.h.arg3, 0);
  back.Send(H(0, C2S_FRIEND_LIST_RECEIVED));
  ASSERT_TRUE(
      back.Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLi, "while your node was down"); }));
  // The conversation goes on.
  back.Chat(kLi, "after");
  ASSERT_TRUE(li->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "after"); }));
  li->Chat(kZhang, "welcome back");
  ASSERT_TRUE(back.Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLi, "welcome back"); }));

  // The live nodes drop the dead one, and his users with it, by themselves.
  for (Node& n : nodes_) {
    if (!n.process->running()) continue;
    EXPECT_TRUE(n.process->WaitLog("node " + zhangNode + ": no beat")) << n.name;
  }
}

// The real plug-in (its test build, loaded as a game loads it, on its virtual
// clock) behind the balancer: its node dies under it, and it comes back on
// another node by itself after its back-off, which the test shortens by
// moving the plug-in's clock.
TEST_F(ClusterTest, APluginWhoseNodeDiesComesBackOnAnotherNodeAndGetsWhatWasSentMeanwhile) {
  testing::Host host;
  std::string error;
  ASSERT_TRUE(host.Load(&error)) << error;
  // The nodes run on real time: so does the plug-in's clock, but when the
  // test moves it.
  host.SetDivisor(1);
  std::map<std::string, size_t> marks = Marks();
  host.Prepare(balancerPort_, kAlice, KeyOf(kAlice));
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(host.WaitForEvent("onFriendList", std::chrono::milliseconds(kWaitMs))) << "the plug-in did not log in";
  const std::string aliceNode = NodeOf(kAlice, marks);
  ASSERT_FALSE(aliceNode.empty());
  // 张伟, her friend, on another node.
  const std::string zhangNode = aliceNode == "a" ? "b" : "a";
  std::unique_ptr<Client> zhang = OnlineAt(zhangNode, kZhang);
  ASSERT_TRUE(SeesOnline(*zhang, kAlice));
  zhang->Chat(kAlice, "before");
  ASSERT_TRUE(PluginGot(host, "before", 0));
  const size_t seen = host.Count("onChatText");

  NodeNamed(aliceNode).process->Kill(SIGKILL);
  const size_t zhangMark = NodeNamed(zhangNode).process->Mark();
  zhang->Chat(kAlice, "while you were gone");
  ASSERT_TRUE(NodeNamed(zhangNode).process->WaitLog("text for user 10005 not confirmed by his node in time", zhangMark));

  // The plug-in waits 20 to 39 s of its clock before it reconnects: move the
  // clock on until its new connection reaches a live node through the
  // balancer (the only client that comes that way), then let it run as usual:
  // the re-login's answer is waited for on that clock (5 s), and the test's
  // steps must not cut that wait short: at 250 ms every 100 ms, only a test
  // thread 2 s late to see the connection could.
  marks = Marks();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kWaitMs);
  std::string back;
  while (back.empty() && std::chrono::steady_clock::now() < deadline) {
    for (Node& n : nodes_) {
      if (!n.process->running()) continue;
      const std::string log = Slurp(dir_.path() + "/node-" + n.name + ".log", marks[n.name]);
      if (log.find("connected through the balancer") != std::string::npos) back = n.name;
    }
    if (back.empty()) {
      host.Advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(back.empty()) << "the plug-in did not come back";
  EXPECT_NE(back, aliceNode);
  ASSERT_TRUE(NodeNamed(back).process->WaitLog("user 10005 alice: logged in again", marks[back]));
  // What was kept for her comes with the re-login, and the chat goes on. (A
  // text whose confirmation died with her node is kept as well, and may come
  // twice: at least once, never lost.)
  ASSERT_TRUE(PluginGot(host, "while you were gone", seen));
  ASSERT_TRUE(SeesOnline(*zhang, kAlice));
  zhang->Chat(kAlice, "welcome back");
  ASSERT_TRUE(PluginGot(host, "welcome back", seen));
  host.Unload();
}

TEST_F(ClusterTest, NodesRideOutANatsRestartAndKeepWhatCouldNotGo) {
  std::unique_ptr<Client> zhang = OnlineAt("a", kZhang);
  std::unique_ptr<Client> li = OnlineAt("b", kLi);
  ASSERT_TRUE(zhang->Wait(S2C_USER_ONLINE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kLi; }));
  ASSERT_TRUE(SeesOnline(*zhang, kLi));
  ASSERT_TRUE(SeesOnline(*li, kZhang));

  std::map<std::string, size_t> marks = Marks();
  nats_->Kill(SIGTERM);
  for (Node& n : nodes_) ASSERT_TRUE(n.process->WaitLog("nats: connection lost", marks[n.name])) << n.name;
  // With the bus away a text to another node cannot go: it waits on the
  // sender's node, and the sender hears nothing wrong.
  for (int i = 0; i < 5; ++i) zhang->Chat(kLi, "through the outage " + std::to_string(i));
  Sync(*zhang);
  EXPECT_TRUE(li->Quiet(S2C_CHAT_TEXT, 300));

  marks = Marks();
  StartNats(natsPort_);
  for (Node& n : nodes_) ASSERT_TRUE(n.process->WaitLog("nats: connected", marks[n.name])) << n.name;
  // Texts flow again: what waited reaches 李娜, who stayed online, once the
  // bus is back (not at her next login), in order, each once, and before
  // what follows.
  zhang->Chat(kLi, "bus is back");
  std::vector<std::string> got;
  Frame f;
  while (li->Wait(S2C_CHAT_TEXT, &f, kWaitMs, [](const Frame& t) { return t.h.subjectId == kZhang; })) {
    got.push_back(f.Text(0));
    if (got.back() == "bus is back") break;
  }
  const std::vector<std::string> expected = {"through the outage 0", "through the outage 1", "through the outage 2",
                                             "through the outage 3", "through the outage 4", "bus is back"};
  EXPECT_EQ(got, expected);
  li->Chat(kZhang, "so it is");
  ASSERT_TRUE(zhang->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLi, "so it is"); }));
  for (Node& n : nodes_) EXPECT_EQ(n.process->Log().find("kept for his next login", marks[n.name]), std::string::npos);
}

// A partition of the bus: the nodes cannot hear of each other's logins, so
// a player may log in afresh, or come back with a re-login, on a node that
// cannot reach his session on another. When the bus is back the nodes agree
// which session is the newer: the older one is told, as for a double login,
// and closed, and every node lists each user once.
TEST_F(ClusterTest, AfterANatsOutageEachUserHasOneSessionAgain) {
  std::unique_ptr<Client> zhangOld = OnlineAt("a", kZhang);
  std::unique_ptr<Client> liOld = OnlineAt("a", kLi);
  std::unique_ptr<Client> alice = OnlineAt("c", kAlice);
  ASSERT_TRUE(SeesOnline(*alice, kZhang));

  std::map<std::string, size_t> marks = Marks();
  nats_->Kill(SIGKILL);
  for (Node& n : nodes_) ASSERT_TRUE(n.process->WaitLog("nats: connection lost", marks[n.name])) << n.name;

  // 张伟 logs in afresh on b; 李娜 comes back on b with a re-login, accepted
  // once her session on a (which b cannot reach) gave no sign of life.
  std::unique_ptr<Client> zhangNew = OnlineAt("b", kZhang);
  Client liNew(NodeNamed("b").port);
  ASSERT_TRUE(liNew.Relogin(kLi, KeyOf(kLi)));
  // Until the bus is back nobody has told the old sessions anything.
  EXPECT_FALSE(zhangOld->closed());
  EXPECT_FALSE(liOld->closed());

  marks = Marks();
  StartNats(natsPort_);
  for (Node& n : nodes_) ASSERT_TRUE(n.process->WaitLog("nats: connected", marks[n.name])) << n.name;
  // The older sessions, on a, are told and closed.
  for (Client* old : {zhangOld.get(), liOld.get()}) {
    ASSERT_TRUE(old->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) {
      return f.h.subjectId == 0 && f.h.arg3 == NATTER_TEXT_SERVER;
    }));
    EXPECT_TRUE(old->ClosedWithin(kWaitMs));
  }
  EXPECT_TRUE(NodeNamed("a").process->WaitLog("user 10001 has a newer session on node b", marks["a"]));
  // Each node lists each of them once, on b.
  for (Node& n : nodes_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string who;
    auto once = [&who](int32_t user) {
      const std::string start = "\n  " + std::to_string(user) + " ";
      const size_t at = who.find(start);
      if (at == std::string::npos || who.find(start, at + 1) != std::string::npos) return false;
      const std::string line = who.substr(at + 1, who.find('\n', at + 1) - (at + 1));
      const std::string node = " on node b";
      return line.size() > node.size() && line.compare(line.size() - node.size(), node.size(), node) == 0;
    };
    do {
      who = Admin(n.name, "who");
      if (once(kZhang) && once(kLi)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(once(kZhang) && once(kLi)) << "node " << n.name << ":\n" << who;
  }
  // Texts reach the new sessions.
  alice->Chat(kZhang, "one of you");
  ASSERT_TRUE(
      zhangNew->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kAlice, "one of you"); }));
  zhangNew->Chat(kLi, "and you");
  ASSERT_TRUE(liNew.Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kZhang, "and you"); }));
}

// A node whose loop stands still (SIGSTOP here; a stuck loop the same) still
// completes TCP connections in its kernel, but its health answer is its
// loop's: the balancer takes it out and sends new players elsewhere. A login
// its client gave up on while it stood still is not accepted when it turns
// again, and the balancer takes it back.
TEST_F(ClusterTest, AFrozenNodeFailsItsHealthCheckAndAcceptsNoLoginItsClientGaveUpOn) {
  Node& frozen = NodeNamed("b");
  size_t balancerMark = balancer_->Mark();
  std::unique_ptr<Client> zhangOld = OnlineAt("b", kZhang);
  std::unique_ptr<Client> bob = OnlineAt("b", kBob);
  kill(frozen.process->pid(), SIGSTOP);
  // bob goes on writing while b stands still: 12 texts, 2 more than his
  // burst; the stall (well over a second until the balancer has seen it) is
  // credited to him.
  for (int i = 0; i < 12; ++i) bob->Chat(kAlice, "while b stood still " + std::to_string(i));
  ASSERT_TRUE(balancer_->WaitLog("Server nodes/b is DOWN", balancerMark)) << balancer_->Log();
  // A login straight to the frozen node, given up on.
  {
    Client stale(frozen.port);
    stale.SendRaw(LoginFrame(kZhang, KeyOf(kZhang)));
    EXPECT_TRUE(stale.Quiet(S2C_LOGIN_RESULT, 300));
  }
  // New players through the balancer all reach a live node at once; 张伟
  // among them, taking over his session on b, which will hear of it.
  std::map<std::string, size_t> marks = Marks();
  std::vector<std::unique_ptr<Client>> players;
  for (int32_t id : {kZhang, kLi, kWang, kLiu, kAlice}) {
    players.push_back(Online(balancerPort_, id));
    EXPECT_NE(NodeOf(id, marks), "b") << id;
  }
  const size_t frozenMark = frozen.process->Mark();
  balancerMark = balancer_->Mark();
  kill(frozen.process->pid(), SIGCONT);
  // The stale connection is closed: as it reads the client's close, or, had
  // its key check come first, before its login is accepted.
  ASSERT_TRUE(frozen.process->WaitLog("): closed: closed by the client", frozenMark)) << frozen.process->Log();
  ASSERT_TRUE(balancer_->WaitLog("Server nodes/b is UP", balancerMark)) << balancer_->Log();
  EXPECT_TRUE(zhangOld->ClosedWithin(kWaitMs));
  ASSERT_TRUE(frozen.process->WaitLog("clients' rate budgets credited for it", frozenMark)) << frozen.process->Log();
  Sync(*bob);
  for (const Frame& f : bob->received()) EXPECT_FALSE(f.h.type == S2C_ERROR) << "refused: " << f.h.arg3;
  // 张伟's new session holds: a text reaches it.
  players[1]->Chat(kZhang, "still there?");
  ASSERT_TRUE(players[0]->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kLi, "still there?"); }));
  EXPECT_EQ(frozen.process->Log().find("user 10001 张伟: logged in", frozenMark), std::string::npos);
}

// ---- An operator's first evening, with natter-admin alone ------------------

// Two nodes on an empty database, the HTTP API on node a, and the operator's
// token in a file that natter-admin reads (NATTER_TOKEN_FILE): never on a
// command line. Each step is natter-admin run as the operator runs it; what
// it does is judged by plug-in-like clients logged in on node b (and a).
class OperatorWalkThrough : public ClusterTest {
 protected:
  void SetUp() override {
    nodeNames_ = {"a", "b"};
    sampleRoster_ = false;
    withBalancer_ = false;
    token_ = server::NewTokenText();
    ASSERT_FALSE(token_.empty());
    apiTokens_ = dir_.path() + "/api-tokens";
    std::ofstream(apiTokens_) << "operator admin " << server::HashTokenText(token_) << "\n";
    tokenFile_ = dir_.path() + "/operator-token";
    std::ofstream(tokenFile_) << token_ << "\n";
    ClusterTest::SetUp();
  }

  // natter-admin ARGS against node a's API; its exit code, what it printed
  // in *out. withToken false: no token anywhere.
  int Cli(const std::vector<std::string>& args, std::string* out = nullptr, bool withToken = true) {
    const std::string outPath = dir_.path() + "/cli-" + std::to_string(++cliRuns_) + ".out";
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> env = {"NATTER_URL=http://127.0.0.1:" + std::to_string(apiPort_),
                                      "HOME=" + dir_.path()};
      if (withToken) env.push_back("NATTER_TOKEN_FILE=" + tokenFile_);
      std::vector<char*> argv = {const_cast<char*>(NATTER_ADMIN_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string printed = Slurp(outPath, 0);
    if (out != nullptr) *out = printed;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A step that went wrong says what natter-admin said.
    if (code != 0) std::cerr << "natter-admin";
    if (code != 0) for (const std::string& a : args) std::cerr << " " << a;
    if (code != 0) std::cerr << " -> " << code << ": " << printed;
    return code;
  }

  // The number after "field": in a JSON answer (-1 when absent).
  static long long JsonNumber(const std::string& json, const std::string& field) {
    const std::string key = "\"" + field + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    size_t from = at + key.size();
    if (json[from] == '"') ++from;
    return atoll(json.c_str() + from);
  }

  // A login on a node's port; its answer's result (0: accepted; -1: none).
  // The connection goes to *client (logged in or not).
  int LoginAt(const std::string& node, int32_t id, uint32_t key, std::unique_ptr<Client>* client) {
    client->reset(new Client(NodeNamed(node).port));
    (*client)->SendRaw(LoginFrame(id, key));
    Frame answer;
    if (!(*client)->Wait(S2C_LOGIN_RESULT, &answer, kWaitMs)) return -1;
    if (answer.h.arg3 == 0) {
      (*client)->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
      Sync(**client);
    }
    return answer.h.arg3;
  }

  // Whether viewer's friend list, asked now, lists user.
  static bool Lists(Client& viewer, int32_t user) {
    Sync(viewer);
    viewer.received().clear();
    viewer.Send(H(0, C2S_GET_FRIEND_LIST));
    Frame list;
    EXPECT_TRUE(viewer.Wait(S2C_FRIEND_LIST, &list, kWaitMs));
    viewer.Send(H(0, C2S_FRIEND_LIST_RECEIVED));
    for (size_t i = 0; i < list.fields.size(); ++i) {
      if (list.As<NatterUserRecord>(i).id == user) return true;
    }
    return false;
  }

  std::string token_, tokenFile_;
  int cliRuns_ = 0;
};

TEST_F(OperatorWalkThrough, FromAnEmptyDatabaseToBansAndErasureEachSeenAtOnceOnTheOtherNode) {
  constexpr int32_t kKestrel = 50001, kWren = 50002, kHeron = 50003, kHawks = 20010;
  std::string out;
  // No token, no service: refused (4); the empty database has nobody.
  EXPECT_EQ(Cli({"whoami"}, nullptr, false), 4);
  ASSERT_EQ(Cli({"whoami"}, &out), 0);
  EXPECT_NE(out.find("operator"), std::string::npos) << out;
  ASSERT_EQ(Cli({"--json", "user", "list"}, &out), 0);
  EXPECT_NE(out.find("\"users\":[]"), std::string::npos) << out;
  {
    std::unique_ptr<Client> nobody;
    EXPECT_NE(LoginAt("b", 10005, 55555, &nobody), 0) << "no sample accounts";
  }

  // Three players: two keys given, one generated (answered once).
  ASSERT_EQ(Cli({"user", "add", "50001", "Kestrel", "--key", "111111"}), 0);
  ASSERT_EQ(Cli({"user", "add", "50002", "Wren", "--key", "222222"}), 0);
  ASSERT_EQ(Cli({"--json", "user", "add", "50003", "Heron", "--key", "generate"}, &out), 0);
  const long long heronKey = JsonNumber(out, "key");
  ASSERT_GE(heronKey, 0) << out;
  // They log in at once, on the node that did not create them too.
  std::unique_ptr<Client> kestrel, wren, heron;
  ASSERT_EQ(LoginAt("b", kKestrel, 111111, &kestrel), 0);
  ASSERT_EQ(LoginAt("a", kWren, 222222, &wren), 0);
  ASSERT_EQ(LoginAt("b", kHeron, static_cast<uint32_t>(heronKey), &heron), 0);

  // Kestrel and Wren made friends: each gets the other's record live.
  ASSERT_EQ(Cli({"relation", "set", "50001", "50002", "1"}), 0);
  ASSERT_EQ(Cli({"relation", "set", "50002", "50001", "1"}), 0);
  ASSERT_TRUE(kestrel->Wait(S2C_USER_RECORD, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kWren; }));
  ASSERT_TRUE(wren->Wait(S2C_USER_RECORD, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kKestrel; }));
  EXPECT_TRUE(SeesOnline(*kestrel, kWren));

  // A group, Kestrel its owner, Heron and Wren added: the members online see
  // the group and each join as in play, on both nodes.
  ASSERT_EQ(Cli({"group", "add", "20010", "Hawks", "--owner", "50001", "--text", "the first guild"}), 0);
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_CHANGE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kHawks; }));
  ASSERT_EQ(Cli({"group", "add-member", "20010", "50003"}), 0);
  ASSERT_TRUE(heron->Wait(S2C_GROUP_CHANGE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kHawks; }));
  auto joined = [](int32_t who) {
    return [who](const Frame& f) {
      return f.h.subjectId == kHawks && f.h.arg3 == 0 && JoinArgs(f.h.arg1, f.h.arg2) == who;
    };
  };
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, kWaitMs, joined(kHeron)));
  ASSERT_EQ(Cli({"group", "add-member", "20010", "50002"}), 0);
  ASSERT_TRUE(wren->Wait(S2C_GROUP_CHANGE, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kHawks; }));
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, kWaitMs, joined(kWren)));
  ASSERT_TRUE(heron->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, kWaitMs, joined(kWren)));
  // And the group is theirs: Wren's group text on a reaches b.
  wren->Send(H(kHawks, C2S_GROUP_TEXT), {Seg("hawks, assemble")});
  Frame group;
  ASSERT_TRUE(kestrel->Wait(S2C_CHAT_TEXT, &group, kWaitMs, [](const Frame& f) { return Text(f, kWren, "hawks, assemble"); }));
  EXPECT_EQ(group.h.arg3, NATTER_TEXT_GROUP);
  ASSERT_TRUE(heron->Wait(S2C_CHAT_TEXT, nullptr, kWaitMs, [](const Frame& f) { return Text(f, kWren, "hawks, assemble"); }));

  // Key rotation: the old key is refused on b at once, the new one logs in
  // (taking over Kestrel's session there).
  ASSERT_EQ(Cli({"user", "key", "50001", "333333"}), 0);
  {
    std::unique_ptr<Client> old;
    EXPECT_GT(LoginAt("b", kKestrel, 111111, &old), 0) << "the old key";
  }
  ASSERT_EQ(LoginAt("b", kKestrel, 333333, &kestrel), 0);

  // A key for one play session, as a game's login server sets one: it works
  // until the time user get shows, and from then on is refused.
  ASSERT_EQ(Cli({"user", "key", "50002", "444444", "--expires-in", "8s"}), 0);
  ASSERT_EQ(Cli({"--json", "user", "get", "50002"}, &out), 0);
  const long long expiresAt = JsonNumber(out, "key_expires_at");
  ASSERT_GT(expiresAt, static_cast<long long>(time(nullptr)) - 1) << out;
  ASSERT_LE(expiresAt, static_cast<long long>(time(nullptr)) + 8) << out;
  std::unique_ptr<Client> wrenSession;
  const int sessionLogin = LoginAt("b", kWren, 444444, &wrenSession);
  const long long loggedAt = time(nullptr);
  // Accepted while it works (a machine too slow to log in within 8 s shows
  // here as a refusal after the time, which is not the fault looked for).
  if (loggedAt < expiresAt) {
    EXPECT_EQ(sessionLogin, 0) << "the session key before its time";
  }
  wren = std::move(wrenSession);

  // A ban for good, with a reason: Heron on b is told and sent away; his
  // logins are refused on both nodes, with the notice.
  ASSERT_EQ(Cli({"ban", "50003", "--reason", "cheating in the arena"}), 0);
  Frame told;
  ASSERT_TRUE(heron->Wait(S2C_CHAT_TEXT, &told, kWaitMs, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
  EXPECT_NE(told.Text().find("cheating in the arena"), std::string::npos) << told.Text();
  ASSERT_TRUE(heron->Wait(S2C_RECONNECT, nullptr, kWaitMs));
  for (const char* node : {"b", "a"}) {
    std::unique_ptr<Client> again;
    EXPECT_GT(LoginAt(node, kHeron, static_cast<uint32_t>(heronKey), &again), 0) << "banned, on " << node;
    EXPECT_TRUE(again->Wait(S2C_CHAT_TEXT, &told, kWaitMs, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }))
        << node;
    EXPECT_NE(told.Text().find("cheating in the arena"), std::string::npos) << told.Text();
  }
  ASSERT_EQ(Cli({"--json", "bans"}, &out), 0);
  EXPECT_NE(out.find("\"user\":50003"), std::string::npos) << out;

  // The session key's time passes (the wall clock, waited for): refused.
  while (time(nullptr) < expiresAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    const size_t mark = NodeNamed("b").process->Mark();
    std::unique_ptr<Client> late;
    EXPECT_GT(LoginAt("b", kWren, 444444, &late), 0) << "the session key after its time";
    EXPECT_TRUE(NodeNamed("b").process->WaitLog("the key expired at", mark)) << NodeNamed("b").process->Log();
  }

  // Erasure: Wren goes from Kestrel's list and from the group at once, on b;
  // Wren himself is told and sent away; nothing of him is left.
  ASSERT_TRUE(Lists(*kestrel, kWren));
  ASSERT_EQ(Cli({"user", "delete", "50002", "--yes"}), 0);
  ASSERT_TRUE(kestrel->Wait(S2C_USER_RESET, nullptr, kWaitMs, [](const Frame& f) { return f.h.subjectId == kWren; }));
  ASSERT_TRUE(kestrel->Wait(S2C_GROUP_MEMBER_CHANGE, nullptr, kWaitMs, [](const Frame& f) {
    return f.h.subjectId == kHawks && f.h.arg3 == 1 && JoinArgs(f.h.arg1, f.h.arg2) == kWren;
  }));
  EXPECT_FALSE(Lists(*kestrel, kWren));
  if (loggedAt < expiresAt) {
    ASSERT_TRUE(wren->Wait(S2C_CHAT_TEXT, &told, kWaitMs, [](const Frame& f) { return f.h.arg3 == NATTER_TEXT_SERVER; }));
    EXPECT_NE(told.Text().find("removed"), std::string::npos) << told.Text();
  }
  EXPECT_EQ(Cli({"user", "get", "50002"}), 5) << "no such user";
  ASSERT_EQ(Cli({"--json", "group", "get", "20010"}, &out), 0);
  EXPECT_EQ(out.find("50002"), std::string::npos) << out;
  {
    std::unique_ptr<Client> gone;
    EXPECT_GT(LoginAt("b", kWren, 444444, &gone), 0) << "erased";
  }
  // The audit trail holds every step under the token's name.
  ASSERT_EQ(Cli({"--json", "audit", "--limit", "100"}, &out), 0);
  for (const char* op : {"user.create", "user.key", "group.create", "user.ban", "user.delete"}) {
    EXPECT_NE(out.find(std::string("\"") + op + "\""), std::string::npos) << op << "\n" << out;
  }
  EXPECT_NE(out.find("\"operator\""), std::string::npos) << out;
}

// ---- Chaos: players chatting through every fault -----------------------------

// 30 players (the load users 30001..30030) through the balancer, each sending
// a numbered text to the next one (2 of 3 of them to a player on another
// node) every 500 ms and a keep-alive as often; a player whose connection
// closes, or whose keep-alive goes unanswered for 3 s, connects again
// through the balancer after 500 ms and logs in again, as the plug-in does
// after its back-off. One fault at a time; after each, every player logs in
// once more to collect what was kept for him, and the phase's figures are
// checked against what the cluster promises (docs/cluster.md).
class ChaosTest : public ClusterTest {
 protected:
  static constexpr int kPlayers = 30;
  void SetUp() override {
    ownDatabaseServer_ = true;
    loadUsers_ = kPlayers;
    ClusterTest::SetUp();
  }
};

using Steady = std::chrono::steady_clock;

struct Player {
  int32_t id = 0;
  std::unique_ptr<Client> conn;
  int session = 0;  // sessions that logged in so far
  bool online = false;
  bool waiting = false;  // a login sent, its answer not yet here
  bool fresh = false;    // a re-login was refused: a fresh login next
  bool drained = false;  // kept texts in after the phase's last login
  bool loginBeat = false;  // the keep-alive sent right after the login
  Steady::time_point retryAt, lastBeat, answered, lastText, diedAt;
  int nextSeq = 0;
  // Connected when the fault broke connections (Chaos::Broke), and not yet
  // found dead since.
  bool beforeBreak = false;
};

struct TextRecord {
  Steady::time_point at;
  int32_t to = 0;
  bool excused = false;  // written within 50 ms of its connection's death, or after it
  int senderSession = 0;
  int got = 0;
  Steady::time_point firstGot;
};

struct PhaseFigures {
  std::string fault;
  int sent = 0, received = 0, lost = 0, excused = 0, refused = 0, duplicated = 0, duplicatedInSession = 0, reordered = 0, held = 0;
  double allBack = 0, presenceRight = 0;
};

class Chaos {
 public:
  Chaos(uint16_t balancer, int players) : balancer_(balancer) {
    for (int i = 0; i < players; ++i) {
      Player p;
      p.id = 30001 + i;
      players_.push_back(std::move(p));
    }
  }
  // Runs the players until `until`.
  void Run(Steady::time_point until, bool sending) {
    while (Steady::now() < until) Turn(sending);
  }
  // Runs until every player is online (false: not within limit).
  bool RunUntilAllOnline(Steady::time_point limit, bool sending) {
    while (Steady::now() < limit) {
      Turn(sending);
      if (AllOnline()) return true;
    }
    return false;
  }
  bool AllOnline() const {
    for (const Player& p : players_) {
      if (!p.online) return false;
    }
    return true;
  }
  // Every player logs in once more (a kept text comes at a login) and
  // confirms what came.
  bool Drain(Steady::time_point limit) {
    for (Player& p : players_) {
      Died(p, "drain");
      p.retryAt = Steady::now();
      p.drained = false;
    }
    while (Steady::now() < limit) {
      Turn(false);
      bool all = true;
      for (const Player& p : players_) all = all && p.online && p.drained;
      if (all) return true;
    }
    return false;
  }
  void StartPhase(const std::string& fault) {
    struck_ = Steady::now();
    texts_.clear();
    latestEver_.clear();
    reorders_.str("");
    refusals_.clear();
    figures_ = PhaseFigures();
    figures_.fault = fault;
  }
  PhaseFigures Figures() {
    for (const auto& entry : texts_) {
      const TextRecord& t = entry.second;
      ++figures_.sent;
      if (t.got > 0) {
        ++figures_.received;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(t.firstGot - t.at).count() > 5000) ++figures_.held;
        if (t.got > 1) figures_.duplicated += t.got - 1;
      } else if (t.excused) {
        ++figures_.excused;
      } else if (RefusedAfter(entry.first / 1000000, t.to, t.at)) {
        ++figures_.refused;
      } else {
        ++figures_.lost;
      }
    }
    return figures_;
  }
  std::vector<Player>& players() { return players_; }
  std::string Reorders() const { return reorders_.str(); }
  // The fault struck now: the times in Lost() count from here.
  void Struck() { struck_ = Steady::now(); }
  // The fault has just broken connections (a node or the balancer killed):
  // a player who finds his connection dead from now on may have written to
  // it after it died, which nothing can deliver, however long he took to
  // notice (his connection goes through the balancer, which closes it in its
  // own time).
  void Broke() {
    brokeAt_ = Steady::now();
    for (Player& p : players_) p.beforeBreak = p.conn != nullptr;
  }
  // One line per text lost: who wrote it to whom, when (from the fault), in
  // which of his sessions, and when his and the recipient's connections last
  // died.
  std::string Lost() const {
    std::ostringstream out;
    const auto ms = [this](Steady::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - struck_).count();
    };
    for (const auto& entry : texts_) {
      const TextRecord& t = entry.second;
      const int32_t from = static_cast<int32_t>(entry.first / 1000000);
      if (t.got > 0 || t.excused || RefusedAfter(from, t.to, t.at)) continue;
      const Player& sender = players_[static_cast<size_t>(from - 30001)];
      const Player& recipient = players_[static_cast<size_t>(t.to - 30001)];
      out << "\n  lost " << from << " -> " << t.to << " n " << entry.first % 1000000 << " written at " << ms(t.at)
          << " ms in his session " << t.senderSession << "; sender's last death " << ms(sender.diedAt)
          << " ms, recipient's " << ms(recipient.diedAt) << " ms";
    }
    return out.str();
  }

 private:
  static int64_t Key(int32_t from, int seq) { return int64_t{from} * 1000000 + seq; }
  // Whether the sender was told (an error for that recipient) after `at`.
  bool RefusedAfter(int32_t from, int32_t to, Steady::time_point at) const {
    auto it = refusals_.find(Key(from, to));
    if (it == refusals_.end()) return false;
    for (const Steady::time_point& when : it->second) {
      if (when >= at) return true;
    }
    return false;
  }

  void Died(Player& p, const char* why) {
    const auto now = Steady::now();
    // A connection the fault broke, found dead now (not closed by the drain).
    const bool broken = p.beforeBreak && strcmp(why, "drain") != 0;
    p.beforeBreak = false;
    if (p.conn) {
      // What this player wrote just before: may have gone with the
      // connection; so may what he wrote on a broken one after the fault.
      for (auto& entry : texts_) {
        if (entry.first / 1000000 != p.id) continue;
        const bool late = broken && entry.second.senderSession == p.session && entry.second.at >= brokeAt_;
        if (late || now - entry.second.at <= std::chrono::milliseconds(50)) entry.second.excused = true;
      }
    }
    p.conn.reset();
    p.online = false;
    p.waiting = false;
    p.diedAt = now;
    p.retryAt = now + std::chrono::milliseconds(500);
  }

  void Turn(bool sending) {
    const auto now = Steady::now();
    for (Player& p : players_) {
      if (!p.conn) {
        if (now < p.retryAt) continue;
        p.conn.reset(new Client(balancer_));
        if (!p.conn->connected()) {
          Died(p, "connect");
          continue;
        }
        const uint32_t key = static_cast<uint32_t>(p.id);
        if (p.session == 0 || p.fresh) {
          p.conn->SendRaw(LoginFrame(p.id, key));
        } else {
          p.conn->Send(H(p.id, C2S_RELOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key))));
        }
        p.fresh = false;
        p.waiting = true;
        p.lastBeat = p.answered = now;
        continue;
      }
      if (!p.conn->Pump(0) || p.conn->closed()) {
        Died(p, "closed");
        continue;
      }
      auto& frames = p.conn->received();
      while (!frames.empty()) {
        Frame f = std::move(frames.front());
        frames.pop_front();
        Take(p, f);
      }
      if (!p.conn) continue;
      if (p.online || p.waiting) {
        if (now - p.answered > std::chrono::seconds(p.waiting ? 8 : 3)) {
          Died(p, "silent");
          continue;
        }
      }
      if (!p.online) continue;
      if (now - p.lastBeat >= std::chrono::milliseconds(500)) {
        p.conn->Send(H(0, C2S_KEEPALIVE));
        p.lastBeat = now;
      }
      if (sending && now - p.lastText >= std::chrono::milliseconds(500)) {
        const int seq = ++p.nextSeq;
        const int32_t to = p.id == 30000 + static_cast<int32_t>(players_.size()) ? 30001 : p.id + 1;
        TextRecord& t = texts_[Key(p.id, seq)];
        t.at = now;
        t.to = to;
        t.senderSession = p.session;
        p.conn->Chat(to, "n " + std::to_string(seq));
        p.lastText = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void Take(Player& p, const Frame& f) {
    const auto now = Steady::now();
    switch (f.h.type) {
      case S2C_LOGIN_RESULT:
      case S2C_RELOGIN_RESULT:
        p.waiting = false;
        p.answered = now;
        if (f.h.arg3 != 0) {
          // A re-login refused while the old session still answers: a
          // fresh login takes it over.
          p.fresh = true;
          Died(p, "refused");
          return;
        }
        p.online = true;
        ++p.session;
        // As the plug-in after its login: its list confirmed, which brings
        // what was kept for it; the keep-alive's answer comes behind that.
        p.conn->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
        p.conn->Send(H(0, C2S_KEEPALIVE));
        p.lastBeat = now;
        p.loginBeat = true;
        lastInSession_.erase(p.id);
        seenInSession_.erase(p.id);
        break;
      case S2C_ERROR:
        // A text refused (the recipient's box for strangers is full): its
        // sender is told.
        refusals_[Key(p.id, f.h.subjectId)].push_back(now);
        break;
      case S2C_KEEPALIVE_ANSWER:
        p.answered = now;
        if (p.loginBeat) p.drained = true;
        p.loginBeat = false;
        break;
      case S2C_FRIEND_LIST:
        // Kept texts end with one; a sign-of-life question is one.
        p.conn->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
        p.answered = now;
        break;
      case S2C_CHAT_TEXT: {
        p.answered = now;
        const int32_t from = f.h.subjectId;
        const std::string text = f.Text(0);
        if (from == 0 || text.compare(0, 2, "n ") != 0) break;
        const int seq = atoi(text.c_str() + 2);
        auto it = texts_.find(Key(from, seq));
        if (it == texts_.end()) break;  // an earlier phase's
        TextRecord& t = it->second;
        const bool first = t.got++ == 0;
        if (first) t.firstGot = now;
        if (!seenInSession_[p.id].insert(Key(from, seq)).second) ++figures_.duplicatedInSession;
        // Order is kept per session of the sender: what a player wrote on a
        // connection he gave up (its node stood still) may come after what he
        // writes on his next one. Within one session of the recipient no
        // text comes after a later one; across his sessions (the kept path:
        // what waited for his next login) no text comes for the first time
        // after a later one has come; a text given again in a new session
        // (its confirmation lost) is a duplicate, not a reordering.
        int& last = lastInSession_[p.id][Key(from, t.senderSession)];
        int& latest = latestEver_[p.id][Key(from, t.senderSession)];
        if (seq < last || (first && seq < latest)) {
          ++figures_.reordered;
          reorders_ << "\n  " << from << " -> " << p.id << " n " << seq << " after n " << std::max(last, latest)
                    << (seq < last ? " in one session of his" : " in an earlier session of his") << ", "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(now - t.at).count() << " ms after it was written";
        }
        last = std::max(last, seq);
        if (first) latest = std::max(latest, seq);
        break;
      }
      default:
        break;
    }
  }

  uint16_t balancer_;
  std::vector<Player> players_;
  std::map<int64_t, TextRecord> texts_;
  std::map<int64_t, std::vector<Steady::time_point>> refusals_;
  std::map<int32_t, std::set<int64_t>> seenInSession_;
  std::map<int32_t, std::map<int64_t, int>> lastInSession_;
  std::map<int32_t, std::map<int64_t, int>> latestEver_;  // across his sessions, first arrivals
  std::ostringstream reorders_;  // one line per text that came out of order
  PhaseFigures figures_;
  Steady::time_point struck_;
  Steady::time_point brokeAt_;
};

TEST_F(ChaosTest, PlayersChatThroughEveryFaultAndTheClusterKeepsItsWord) {
  const auto secs = [](double s) { return std::chrono::milliseconds(static_cast<int64_t>(s * 1000)); };
  // Each player befriends the one he writes to: a friend's texts have the
  // whole box when they must be kept (a stranger's have a share of 5).
  for (int i = 0; i < kPlayers; ++i) {
    const std::string answer =
        Admin("a", "friend " + std::to_string(30001 + i) + " " + std::to_string(30001 + (i + 1) % kPlayers));
    ASSERT_NE(answer.find("are friends"), std::string::npos) << answer;
  }
  Chaos chaos(balancerPort_, kPlayers);
  ASSERT_TRUE(chaos.RunUntilAllOnline(Steady::now() + secs(60), false)) << "the players did not all log in";
  // Presence right: every node lists every player once.
  std::string wrongWho;  // the last answer that was not right, for a failure
  auto presenceRight = [this, &wrongWho]() {
    for (Node& n : nodes_) {
      const std::string who = Admin(n.name, "who");
      for (int i = 0; i < kPlayers; ++i) {
        const std::string line = "\n  " + std::to_string(30001 + i) + " ";
        const size_t at = who.find(line);
        if (at == std::string::npos || who.find(line, at + 1) != std::string::npos) {
          wrongWho = "who on node " + n.name + ", user " + std::to_string(30001 + i) + ":\n" + who;
          return false;
        }
      }
    }
    return true;
  };
  struct Fault {
    std::string name;
    std::function<void()> begin;
    double lasts;  // seconds until end runs
    std::function<void()> end;
    bool breaks;   // it closes players' connections (Chaos::Broke)
  };
  const std::vector<Fault> faults = {
      {"kill -9 of node b", [this] { NodeNamed("b").process->Kill(SIGKILL); }, 3,
       [this] { RestartNode(NodeNamed("b")); }, true},
      {"SIGSTOP of node c for 10 s", [this] { kill(NodeNamed("c").process->pid(), SIGSTOP); }, 10,
       [this] { kill(NodeNamed("c").process->pid(), SIGCONT); }, false},
      {"NATS killed, restarted after 5 s", [this] { nats_->Kill(SIGKILL); }, 5, [this] { StartNats(natsPort_); },
       false},
      {"PostgreSQL stopped, restarted after 5 s", [this] { pg_->StopServer(); }, 5, [this] { pg_->StartServer(); },
       false},
      {"HAProxy killed and restarted", [this] { balancer_->Kill(SIGKILL); }, 1, [this] { StartBalancer(); }, true},
  };
  std::vector<PhaseFigures> table;
  for (const Fault& fault : faults) {
    chaos.StartPhase(fault.name);
    chaos.Run(Steady::now() + secs(2), true);
    const auto struck = Steady::now();
    chaos.Struck();
    fault.begin();
    if (fault.breaks) chaos.Broke();
    chaos.Run(struck + secs(fault.lasts), true);
    fault.end();
    ASSERT_TRUE(chaos.RunUntilAllOnline(Steady::now() + secs(60), true)) << fault.name << ": players not back";
    const double allBack = std::chrono::duration<double>(Steady::now() - struck).count();
    const auto presenceDeadline = Steady::now() + secs(30);
    bool right = false;
    while (!(right = presenceRight()) && Steady::now() < presenceDeadline) chaos.Run(Steady::now() + secs(0.2), true);
    const double presence = std::chrono::duration<double>(Steady::now() - struck).count();
    EXPECT_TRUE(right) << fault.name << ": presence not right; " << wrongWho;
    // Texts under way arrive; then every player logs in once more.
    chaos.Run(Steady::now() + secs(4), false);
    ASSERT_TRUE(chaos.Drain(Steady::now() + secs(60))) << fault.name << ": the last logins did not all end";
    chaos.Run(Steady::now() + secs(1), false);
    PhaseFigures f = chaos.Figures();
    f.allBack = allBack;
    f.presenceRight = presence;
    table.push_back(f);
    // Nothing is lost but what a player wrote within 50 ms of his
    // connection's death (counted apart).
    EXPECT_EQ(f.lost, 0) << fault.name << chaos.Lost();
    EXPECT_EQ(f.duplicatedInSession, 0) << fault.name;
    EXPECT_EQ(f.reordered, 0) << fault.name << chaos.Reorders();
  }
  std::ostringstream out;
  out << "| Fault | sent | received | lost | lost at a connection's death | refused, sender told | duplicated | "
         "reordered | held past 5 s | all logged in after | presence right after |\n"
         "|---|---|---|---|---|---|---|---|---|---|---|\n";
  char buf[64];
  for (const PhaseFigures& f : table) {
    out << "| " << f.fault << " | " << f.sent << " | " << f.received << " | " << f.lost << " | " << f.excused << " | "
        << f.refused << " | " << f.duplicated << " | " << f.reordered << " | " << f.held << " | ";
    snprintf(buf, sizeof buf, "%.1f s | %.1f s |\n", f.allBack, f.presenceRight);
    out << buf;
  }
  std::cout << out.str();
}


// Players on two nodes chatting with one another (across the nodes, both
// ways, and within each node) while node a upgrades itself live, as in a
// rolling upgrade: every text is counted by sender, recipient and number.
class LiveUpgradeTest : public ClusterTest {
 protected:
  static constexpr int kPerNode = 4;
  void SetUp() override {
    nodeNames_ = {"a", "b"};
    withBalancer_ = false;
    loadUsers_ = 2 * kPerNode;
    ClusterTest::SetUp();
  }
};

// The players of the upgrade test: each sends a numbered text every 250 ms
// (within the chat rate) to the others in turn, and every frame that comes is
// judged: a text must be new and later than the last from its sender, and
// nobody may hear of anyone coming or going, be told to reconnect, or lose
// his connection.
class Chatters {
 public:
  struct Member {
    int32_t id = 0;
    std::unique_ptr<Client> conn;
    int nextSeq = 0;
    size_t nextTo = 0;
    Steady::time_point lastText, lastBeat;
    bool gone = false;
  };

  void Add(int32_t id, std::unique_ptr<Client> conn) {
    Member m;
    m.id = id;
    m.conn = std::move(conn);
    members_.push_back(std::move(m));
  }
  std::vector<Member>& members() { return members_; }
  // From now on any presence news is a change someone saw.
  void Forget() {
    for (Member& m : members_) m.conn->received().clear();
    news_.presence = 0;
  }
  void Run(Steady::time_point until, bool sending) {
    while (Steady::now() < until) Turn(sending);
  }
  // Runs (not sending) until every text sent has arrived; false at limit.
  bool AwaitAll(Steady::time_point limit) {
    while (Steady::now() < limit) {
      Turn(false);
      if (received_ == sent_) return true;
    }
    return received_ == sent_;
  }
  int sent() const { return sent_; }
  int received() const { return received_; }
  int duplicates() const { return duplicates_; }
  int reordered() const { return reordered_; }
  int presence() const { return news_.presence; }
  int disconnects() const { return disconnects_; }
  int reconnects() const { return news_.reconnects; }
  int errors() const { return news_.errors; }
  double slowestMs() const { return slowestMs_; }
  // Pairs (sender, recipient) with texts missing, for a failure's message.
  std::string Missing() const {
    std::ostringstream out;
    for (const auto& entry : sentTo_) {
      auto got = gotFrom_.find(entry.first);
      const int n = got == gotFrom_.end() ? 0 : got->second;
      if (n != entry.second) out << entry.first.first << "->" << entry.first.second << ": " << n << " of " << entry.second << "; ";
    }
    return out.str();
  }

 private:
  void Turn(bool sending) {
    const auto now = Steady::now();
    for (Member& m : members_) {
      if (m.gone) continue;
      if (!m.conn->Pump(0) || m.conn->closed()) {
        m.gone = true;
        ++disconnects_;
        continue;
      }
      auto& frames = m.conn->received();
      while (!frames.empty()) {
        Take(m, frames.front());
        frames.pop_front();
      }
      if (now - m.lastBeat >= std::chrono::seconds(2)) {
        m.conn->Send(H(0, C2S_KEEPALIVE));
        m.lastBeat = now;
      }
      if (!sending || now - m.lastText < std::chrono::milliseconds(250)) continue;
      // The others in turn, starting with the next one.
      const size_t self = static_cast<size_t>(&m - &members_[0]);
      const Member& to = members_[(self + 1 + m.nextTo++ % (members_.size() - 1)) % members_.size()];
      const int seq = ++m.nextSeq;
      sentAt_[Key(m.id, seq)] = now;
      ++sentTo_[std::make_pair(m.id, to.id)];
      ++sent_;
      m.conn->Chat(to.id, "u " + std::to_string(seq));
      m.lastText = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void Take(Member& m, const Frame& f) {
    if (news_.Count(f)) return;
    switch (f.h.type) {
      case S2C_FRIEND_LIST:
        // A sign-of-life question: answered as the plug-in does.
        m.conn->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
        break;
      case S2C_CHAT_TEXT: {
        const std::string text = f.Text(0);
        if (text.compare(0, 2, "u ") != 0) break;
        const int32_t from = f.h.subjectId;
        const int seq = atoi(text.c_str() + 2);
        if (!seen_[m.id].insert(Key(from, seq)).second) {
          ++duplicates_;
          break;
        }
        int& last = last_[std::make_pair(from, m.id)];
        if (seq < last) ++reordered_;
        last = std::max(last, seq);
        ++received_;
        ++gotFrom_[std::make_pair(from, m.id)];
        auto at = sentAt_.find(Key(from, seq));
        if (at != sentAt_.end()) {
          slowestMs_ = std::max(slowestMs_, std::chrono::duration<double, std::milli>(Steady::now() - at->second).count());
        }
        break;
      }
      default:
        break;
    }
  }
  static int64_t Key(int32_t from, int seq) { return int64_t{from} * 1000000 + seq; }

  std::vector<Member> members_;
  std::map<int64_t, Steady::time_point> sentAt_;
  std::map<std::pair<int32_t, int32_t>, int> sentTo_, gotFrom_, last_;
  std::map<int32_t, std::set<int64_t>> seen_;
  NewsTally news_;
  int sent_ = 0, received_ = 0, duplicates_ = 0, reordered_ = 0, disconnects_ = 0;
  double slowestMs_ = 0;
};

TEST_F(LiveUpgradeTest, ANodeUpgradedLiveLosesNoPlayerAndNoTextAndNobodySeesAnyoneGo) {
  constexpr int kPlayers = 2 * kPerNode;
  const auto secs = [](double s) { return std::chrono::milliseconds(static_cast<int64_t>(s * 1000)); };
  // Everyone is everyone's friend: a presence change would reach them all.
  for (int i = 0; i < kPlayers; ++i) {
    for (int j = i + 1; j < kPlayers; ++j) {
      const std::string answer = Admin("a", "friend " + std::to_string(30001 + i) + " " + std::to_string(30001 + j));
      ASSERT_NE(answer.find("are friends"), std::string::npos) << answer;
    }
  }
  Chatters players;
  for (int i = 0; i < kPlayers; ++i) {
    const int32_t id = 30001 + i;
    std::unique_ptr<Client> c(new Client(NodeNamed(i < kPerNode ? "a" : "b").port));
    c->SendRaw(LoginFrame(id, static_cast<uint32_t>(id)));
    Frame answer;
    ASSERT_TRUE(c->Wait(S2C_LOGIN_RESULT, &answer, kWaitMs) && answer.h.arg3 == 0) << "login of " << id;
    c->Send(H(0, C2S_FRIEND_LIST_RECEIVED));
    Sync(*c);
    players.Add(id, std::move(c));
  }
  // Everyone sees everyone online: whatever presence news comes now is a
  // change.
  for (Chatters::Member& m : players.members()) {
    for (int i = 0; i < kPlayers; ++i) {
      if (30001 + i != m.id) {
        ASSERT_TRUE(SeesOnline(*m.conn, 30001 + i)) << m.id << " sees " << 30001 + i;
      }
    }
  }
  players.Forget();

  // Chatting before, through and after the upgrade.
  players.Run(Steady::now() + secs(1.5), true);
  Node& a = NodeNamed("a");
  Node& b = NodeNamed("b");
  const size_t mark = a.process->Mark(), markB = b.process->Mark();
  // The new process is a grandchild: once the old one ends it comes to this
  // process, which stops it at the end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Child ask({NATTER_SERVER_BINARY, "--upgrade", a.adminSocket}, dir_.path() + "/upgrade.log");
  std::string line;
  const auto handedBy = Steady::now() + secs(kWaitMs / 1000.0);
  const std::string handed = "connections handed over to process ";
  while (!a.process->WaitLog(handed, mark, &line, 0) && Steady::now() < handedBy) players.Run(Steady::now() + secs(0.05), true);
  ASSERT_NE(line.find(handed), std::string::npos) << a.process->Log();
  const pid_t next = static_cast<pid_t>(atoi(line.c_str() + line.find(handed) + handed.size()));
  ASSERT_GT(next, 0) << line;
  EXPECT_EQ(ask.Exit(), 0) << Slurp(dir_.path() + "/upgrade.log", 0);
  EXPECT_EQ(a.process->Exit(), 0) << "the old process ends once it has handed everything over";
  a.process->Follow(next);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  while (!a.process->WaitLog("took over " + std::to_string(kPerNode) + " connections", mark, nullptr, 0) &&
         Steady::now() < handedBy) {
    players.Run(Steady::now() + secs(0.05), true);
  }
  ASSERT_TRUE(a.process->WaitLog("took over " + std::to_string(kPerNode) + " connections", mark, nullptr, 0))
      << a.process->Log();
  players.Run(Steady::now() + secs(1.5), true);
  ASSERT_TRUE(players.AwaitAll(Steady::now() + secs(kWaitMs / 1000.0)))
      << players.received() << " of " << players.sent() << " texts arrived; missing: " << players.Missing();
  EXPECT_EQ(players.disconnects(), 0);
  EXPECT_EQ(players.duplicates(), 0);
  EXPECT_EQ(players.reordered(), 0);
  EXPECT_EQ(players.presence(), 0) << "presence news seen through the upgrade";
  EXPECT_EQ(players.reconnects(), 0);
  EXPECT_EQ(players.errors(), 0);
  std::cout << players.sent() << " texts, the slowest in " << players.slowestMs() << " ms\n";
  // Node b took node a's new process for the node it knew: it saw it neither
  // go nor come back, and no text on either side waited for a next login.
  const std::string sinceB = Slurp(dir_.path() + "/node-b.log", markB);
  for (const char* part : {"node a restarted", "node a left", "node a: no beat", "node a joined", "kept here"}) {
    EXPECT_EQ(sinceB.find(part), std::string::npos) << part << " in node b's log:\n" << sinceB;
  }
  EXPECT_EQ(Slurp(dir_.path() + "/node-a.log", mark).find("kept here"), std::string::npos) << a.process->Log();

  // Each node lists every player once, the upgraded one from its new process.
  for (const char* node : {"b", "a"}) {
    const std::string who = Admin(node, "who");
    for (int i = 0; i < kPlayers; ++i) {
      const std::string entry = "\n  " + std::to_string(30001 + i) + " ";
      const size_t at = who.find(entry);
      EXPECT_TRUE(at != std::string::npos && who.find(entry, at + 1) == std::string::npos) << node << ":\n" << who;
    }
  }
}

}  // namespace
}  // namespace server_test
}  // namespace natter
