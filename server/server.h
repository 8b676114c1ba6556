// natter-server's core, in rooms. A Server is one loop put together
// (server.cc): its Loop (net/loop.h: accepting, reading and writing buffers,
// deadlines, the admin and metrics side ports, over net/poller.h's
// descriptors) knows connections and frames only and hands each frame to the
// Handlers (handlers/handlers.h: what a message means, one file per concern,
// found through a table by type number), which see a connection only as its
// Session (handlers/session.h). What an operator can make the server do are
// its operations (ops/operations.cc), which the admin commands (ops/admin.cc)
// call. Handlers reach storage through Store (store/) and other users through
// Router (route/). ops/main.cc only parses the command line and wires signals
// and standard input to it; tests run it in-process, step it or run it on a
// thread, and inject a clock and TestHooks.
#ifndef NATTER_SERVER_SERVER_H_
#define NATTER_SERVER_SERVER_H_

#include <stdint.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "natter.h"
#include "text/gbk.h"
#include "server/filter/word_filter.h"
#include "server/handlers/login_guard.h"
#include "server/handlers/session.h"
#include "server/net/clock.h"
#include "server/metrics.h"
#include "server/net/handover.h"
#include "server/route/router.h"
#include "server/store/store.h"
#include "server/store/store_view.h"
#include "server/store/store_writer.h"
#include "server/test_hooks.h"
#include "wire/frame.h"

namespace natter {

class TBlock;
class msUserDataSplit;

namespace server {

struct ConnectionCounts;

struct ServerOptions {
  std::string dbPath = "natter.db";
  bool seed = false;                  // a new database gets the sample roster (--sample-roster)
  int loadUsers = 0;                  // and, for load tests, this many users 30001...
                                      //   (Store::AddLoadUsers); refused for an old database
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 7000;               // 0: any free port (see Server::port)
  int loops = 1;                      // event loops, each on its own thread (ServerGroup)

  size_t maxFrame = 4096;             // characters of one client frame, "#" to "!"
  size_t maxOutput = 1 << 20;         // bytes waiting to be sent to one client
  // Budgets of connections; 0 (the default) derives them (ResolveBudgets):
  // the connections from the descriptor limit, the rest from the connections.
  int maxConnections = 0;             // client connections in all
  int maxPreLogin = 0;                // connections not logged in yet, from everywhere
                                      //   (logins waiting for their key check included):
                                      //   beyond, the oldest idle one of them is closed
  // Log lines a client's doing causes, per source address: this many at
  // once, then this many a second; the rest counted and summarised.
  uint32_t logLinesBurst = 20;
  uint32_t logLinesPerSecond = 2;
  int maxPreLoginPerAddress = 0;      // and from one address: beyond, the new one is closed
  int listenBacklog = 0;              // connections the kernel queues before accept
                                      //   (0: the system's maximum, net.core.somaxconn)
  uint64_t acceptPauseMs = 100;       // out of descriptors: accepting pauses this long
  uint32_t chatBurst = 10;            // chat texts one client may send at once,
  uint32_t chatPerSecond = 5;         //   and on average; beyond: error 5
  uint32_t frameBurst = 100;          // frames of any kind at once,
  uint32_t framePerSecond = 50;       //   and on average; beyond: cut off
  int maxFriends = 100;               // entries in one user's list (error 3)
  int maxGroupsPerUser = 20;          // groups one user belongs to (error 4)
  int maxGroupMembers = 50;           // members of one group (error 4)
  int maxStoredTexts = 100;           // texts kept for one offline user (his box): private
                                      //   texts of users in his list may fill it, pushing
                                      //   out the oldest text of anyone else when it is full;
  int keptPerStranger = 5;            //   private texts of one user who is neither in his
  int keptFromStrangers = 10;         //   list nor in a group with him, and of all such;
  int keptPerSender = 20;             //   group texts of one sender, and private texts of
                                      //   one group member not in his list

  uint64_t loginQuietMs = 300;        // after a login answer, nothing else for this long
                                      //   or until the client's next frame
  uint64_t deliveryDelayMs = 2000;    // kept texts and invitations: at the friend-list
                                      //   confirmation, or this long after the login
  uint64_t loginTimeoutMs = 30000;    // a connection must log in within this
  uint64_t idleTimeoutMs = 900000;    // a logged-in client must send something within this:
                                      //   a client that only receives sends nothing but its
                                      //   periodic request, every 600 s
  int tcpKeepAliveIdleS = 300;        // TCP keep-alive probes on a silent socket after this
                                      //   (0: none); a vanished peer is found ~2 min later
  uint64_t closeGraceMs = 5000;       // time to deliver a last answer before closing
  uint64_t reloginProbeMs = 3000;     // a re-login while online elsewhere: how long the other
                                      //   connection has to show a sign of life
  bool fullSync = false;              // every commit waits for the disk (SQLite synchronous=FULL)
  // Users and groups held in memory in front of the database (StoreView):
  // at most this many of each; beyond, one not used lately makes room.
  size_t viewUsers = StoreView::kDefaultMaxUsers;
  size_t viewGroups = StoreView::kDefaultMaxGroups;

  // Logins. Keys are checked on this many threads per loop, never on the
  // loop (0: the cores divided among the loops, at least one).
  int keyCheckThreads = 0;
  // Failed logins: free ones per source address and per user id, then a
  // lock-out of that address or id growing from 1 s, doubling with every
  // further failure, to at most 15 minutes; forgotten after an hour without
  // failures.
  int loginFreeFailuresPerAddress = 20;
  int loginFreeFailuresPerUser = 5;
  uint64_t loginLockBaseMs = 1000;
  uint64_t loginLockMaxMs = 15 * 60000;
  uint64_t loginForgetMs = 60 * 60000;

  // Invitations and join requests: after a "no", the same asker asks the
  // same answerer again only after a cool-down, of 1 minute after the first
  // "no", doubling with every further one to at most a day; forgotten a week
  // after the last "no".
  uint64_t inviteCoolDownBaseMs = 60000;
  uint64_t inviteCoolDownMaxMs = 24 * 3600000ULL;
  uint64_t inviteCoolDownForgetMs = 7 * 24 * 3600000ULL;

  // A node of a cluster: the NATS server(s) its nodes meet on (empty: a
  // single server, as ever) and this node's name, unique in the cluster.
  std::string natsUrl;
  std::string node;
  uint64_t clusterBeatMs = 1000;      // a node tells the others its users this often,
  uint64_t clusterNodeTimeoutMs = 5000;  // and is taken for gone after this long without

  // Load balancers (IPv4 addresses) whose connections begin with a PROXY
  // header (version 1 or 2) carrying their client's address; that address
  // then stands for the connection in the logs, the budgets of connections
  // not logged in and the failed-login counts. Nobody else's header is read.
  std::vector<std::string> proxyFrom;

  // Word lists applied to everything players write (filter/word_filter.h),
  // read when the server starts and again on SIGHUP or the admin command
  // reload. wordFilters holds the lists in force, shared by the loops of a
  // process; the Server (or ServerGroup) makes it from wordLists when null.
  std::vector<WordListSpec> wordLists;
  std::shared_ptr<WordFilters> wordFilters;

  std::string adminSocket;            // unix socket for admin commands (empty: none)
  std::string metricsAddress;         // Prometheus metrics over HTTP: a loopback address
  uint16_t metricsPort = 9105;        //   (empty: none) and port (0: any free one)
  std::string healthAddress;          // GET /healthz for load balancers' checks, answered
  uint16_t healthPort = 0;            //   by the event loop: any address (empty: none)
  int adminIn = -1;                   // admin commands, one a line (e.g. standard input)
  int adminOut = -1;                  // their answers

  // Live upgrades: the binary started to take the process over (empty: the
  // one this process was started from), and how long it has to say it is
  // ready, and then to take everything over, before this process gives up
  // on it and serves on.
  std::string upgradeBinary;
  uint64_t upgradeTimeoutMs = 10000;

  // One line per connection event, refused frame and admin action. Default:
  // standard error with the local time in front.
  std::function<void(const std::string&)> log;
};

// What the loops of one process share; ServerGroup hands it to each loop. A
// Server built without it is its process's only loop and owns all of this.
struct LoopShare {
  int index = 0;                     // loop 0 also serves the admin socket, standard input and metrics
  StoreView* store = nullptr;        // open, safe to call from every loop's thread
  Throttles throttles;               // safe to call from every loop's thread
  StoreWriter* writer = nullptr;     // the store's writer, shared by the loops
  std::unique_ptr<Router> router;    // reaches the users of the other loops
  bool reusePort = false;            // the listening port is shared with the other loops
  std::function<std::string()> metrics;  // the exposition of all loops together
  std::function<bool()> othersTurn;      // whether the other loops turn (loop 0's /healthz)
  ConnectionCounts* counts = nullptr;    // the connections of all loops, against the process's budgets
};

// The default log: the line on standard error with the local time in front.
void LogToStderr(const std::string& line);

// Descriptors a process keeps besides its client connections: standard
// streams, the poller, wake-ups, listening and side sockets, the database
// files or connection, the bus, the spare descriptor of each loop.
int ReservedDescriptors(int loops);
// Fills in the budgets options leave at 0, for all options.loops loops
// together: maxConnections from the descriptor limit (less the reserved
// ones); maxPreLogin as many (a login waiting costs a few hundred bytes, a
// descriptor is the scarcer); maxPreLoginPerAddress a 64th of that, at
// least 64; listenBacklog from /proc/sys/net/core/somaxconn; keyCheckThreads
// the cores divided among the loops. Idempotent.
void ResolveBudgets(ServerOptions* options);
// A warning for the log when the descriptor limit cannot hold the budgets
// (empty: none).
std::string DescriptorWarning(const ServerOptions& options);

// What a server (or the loops of one) stores through, not opened yet: the
// engine options.dbPath names (or hooks.makeEngine's) behind a StoreView of
// options.viewUsers and viewGroups; nothing is held in memory for a
// PostgreSQL database without a bus, which other servers may change unheard.
std::unique_ptr<StoreView> MakeServerStore(const ServerOptions& options, const TestHooks& hooks = TestHooks());

// The lock-out and cool-down counts options ask for: in memory, or in the
// database several servers share when shared is not null (keys under
// "address:", "user:" and "refusal:").
OwnedThrottles MakeThrottles(const ServerOptions& options, SharedLoginFailures* shared);

// Kinds with a meaning for the server.
constexpr int kFriendKind = 1;     // what an accepted friend invitation gives both sides
constexpr int kBlockedKind = 10;   // the owner refuses texts and invitations from this user
constexpr int kUnclassifiedKind = NATTER_KIND_UNCLASSIFIED;
constexpr size_t kMaxChatText = 1023;  // bytes of GBK text one chat message carries

class Handlers;
class Loop;
class LoopOperations;

class Server {
 public:
  // clock: null for the system's tick count; otherwise not owned.
  explicit Server(ServerOptions options, Clock* clock = nullptr, TestHooks hooks = TestHooks());
  // One loop of several (ServerGroup).
  Server(ServerOptions options, Clock* clock, LoopShare share, TestHooks hooks = TestHooks());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the database and starts listening.
  bool Start(std::string* error);
  // The port actually listened on.
  uint16_t port() const;
  uint16_t metricsPort() const;

  // One pass of the loop: runs due deadlines, waits at most timeoutMs for
  // events, handles them and sends what became ready.
  void Step(int timeoutMs);
  // Steps until RequestStop, then closes every connection.
  void Run();
  // Steps until RequestStop; the connections stay open.
  void RunUntilStop();
  // May be called from any thread and from a signal handler.
  void RequestStop();
  bool stopping() const;
  // Closes every connection and the listening socket; Start may follow.
  void Shutdown();

  // Live upgrade (ops/upgrade.h). Adopt, before Start: the listening
  // socket and sessions to take over instead of listening anew. On a loop
  // that no longer steps: Settle takes what other threads left for it and
  // sends what it can; Export describes the loop for the next process;
  // ReleaseSides and RetakeSides close and reopen the admin socket and the
  // metrics port; ReleaseStore and RetakeStore close and reopen the store
  // this server owns (a loop of several owns none).
  void Adopt(HandedLoop handed, const std::vector<int>& fds);
  // After Start (of every loop), nothing failing after it: the adopted
  // sessions become this loop's; nothing is sent or read on them before
  // the first Step. How many there were.
  size_t TakeAdopted();
  void Settle();
  // Waits for the writes this server's own writer has under way (a loop of
  // several shares its owner's); whether there were any. Settle then runs
  // their answers.
  bool DrainWrites();
  void Export(HandedLoop* out, std::vector<int>* fds);
  void ReleaseSides();
  bool RetakeSides(std::string* why);
  void ReleaseStore();
  bool RetakeStore(std::string* why);
  // The hand-over failed: the stop that froze the loop is forgotten.
  void Resume();
  // What the admin command "upgrade" does (set by the process's ServerGroup;
  // none: the command says upgrades are not offered here).
  void SetUpgrade(std::function<std::string()> upgrade) { upgrade_ = std::move(upgrade); }

  // Runs one admin command on the loop's thread and returns its answer.
  std::string Admin(const std::string& line);
  // From another thread: the command runs in the next pass of the loop.
  std::future<std::string> PostAdmin(const std::string& line);
  // From any thread: task runs on the loop's thread in its next pass (the
  // HTTP API's way to its operations).
  void Post(std::function<void()> task);
  // The wall clock in Unix seconds (TestHooks::unixNow or the system's).
  int64_t UnixNow() const;

  // Operations (ops/operations.cc): what an operator can make the server do,
  // for every surface that offers it (the admin commands now). On the loop's
  // thread only; each logs what it did.
  //
  // A server text (GBK, cut to kMaxChatText) to every user online here and
  // on the other loops or nodes; how many users it went to.
  size_t SayToEveryone(const std::string& gbk);
  // Tells every user online, here and elsewhere, to reconnect; how many.
  size_t ReconnectEveryone();
  // Tells user to reconnect; label names him in the log. False when he is
  // not online.
  bool ReconnectUser(int32_t user, const std::string& label);
  // Makes two users friends (kind 1 both ways), telling them if online.
  enum class Befriended { kDone, kNoSuchUser, kListFull };
  Befriended Befriend(int32_t a, int32_t b);
  // The users online, one line each: this loop's by id, then the others'.
  std::vector<std::string> UsersOnline();
  // Whether user is online here, on another loop or on another node.
  bool IsOnline(int32_t user);
  // Stops the server (RequestStop), logged as an admin order.
  void Quit();
  // Reads the word lists from their files again and puts them in force at
  // once; false (with why, the old lists kept) when one cannot be read. The
  // lines describe the lists now in force.
  bool ReloadWordLists(std::string* why, std::vector<std::string>* lines);
  // A name, status text, group name or group text (UTF-8) an operation is
  // about to write for a player, through the word lists: masked in place, or
  // false (with the refusing list in *why) when a refusing list meets it.
  // Any thread.
  bool FilterWrittenText(std::string* utf8, std::string* why);
  // Puts words in force as the list name (a new one when no list has that
  // name) until the next reload; for tools that hand lists over.
  bool ReplaceWordList(const std::string& name, FilterMode mode, std::vector<std::string> words, std::string* why);

  Store& store() { return *store_; }
  size_t connectionCount() const;
  size_t onlineCount() const;
  // Readable from any thread.
  const Metrics& metrics() const { return metrics_; }
  // Any thread: how long the loop has been in its present pass of work (real
  // milliseconds; 0 while it waits for events). A pass far longer than a
  // second is a loop that is stuck.
  uint64_t BusyMs() const;

 private:
  friend class LoopOperations;
  friend class Operations;
  // Makes the loop and the handlers and wires them together.
  void MakeHandlers(bool reusePort);
  void Log(const std::string& line);
  // What the metrics port serves: this loop's, or all loops' together.
  std::string MetricsText() const;
  static void WakeLoop(void* loop);

  ServerOptions options_;
  TestHooks hooks_;
  std::unique_ptr<Clock> ownClock_;
  Clock* clock_;
  Metrics metrics_;
  // Before everything that may wake the loop from another thread (key
  // checks, the router): destroyed after it.
  std::unique_ptr<Loop> loop_;
  const bool shared_;           // one loop of several: the store is not this loop's to open or close
  std::function<std::string()> allMetrics_;
  std::function<bool()> othersTurn_;
  ConnectionCounts* counts_ = nullptr;
  std::function<std::string()> upgrade_;
  bool adopting_ = false;
  std::unique_ptr<StoreView> ownStore_;
  StoreView* store_;
  // Writes leave the loop through it: this server's own (from Start to
  // Shutdown), or the one the loops of a process share.
  std::unique_ptr<StoreWriter> ownWriter_;
  StoreWriter* writer_ = nullptr;
  std::unique_ptr<Router> router_;
  Peers* peers_ = nullptr;  // router_->peers(): null for a single server's one loop
  // In memory; or, on a database several servers share, in the database.
  OwnedThrottles ownThrottles_;
  Throttles throttles_;
  text::GbkConverter gbk_;
  // Last: destroyed first, while the loop its key checks wake still stands.
  std::unique_ptr<Handlers> handlers_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_SERVER_H_
