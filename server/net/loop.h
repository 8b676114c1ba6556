// The event loop of one Server: the listening socket, accepting (budgets of
// connections not logged in, the PROXY header of balancers, pauses when out
// of descriptors), reading and writing buffers, frame checks and rate limits,
// deadlines, and the admin and metrics side ports, over net/poller.h. It
// knows no message type: a frame goes to the FrameHandler, a closed session
// and a session's deadlines too; what it offers the handlers is their
// SessionHost and each connection's Session (handlers/session.h). On the
// loop's thread, but for Wake, RequestStop and PostAdmin.
#ifndef NATTER_SERVER_NET_LOOP_H_
#define NATTER_SERVER_NET_LOOP_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/handlers/session.h"
#include "server/metrics.h"
#include "server/net/clock.h"
#include "server/net/log_gate.h"
#include "server/net/handover.h"
#include "server/net/poller.h"
#include "server/server.h"

namespace natter {
namespace server {

// Poller tags below the first connection id (2 is the poller's own).
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kAdminTag = 3;
constexpr uint64_t kAdminListenTag = 4;
constexpr uint64_t kMetricsListenTag = 5;
constexpr uint64_t kHealthListenTag = 6;
constexpr uint64_t kFirstConnId = 16;
constexpr uint64_t kSideTagBit = uint64_t{1} << 62;  // admin socket and metrics exchanges
constexpr int kPassEvents = 256;       // readiness events taken in one pass of the loop
// The connections of all the loops of one process, against the process's
// budgets: descriptors and memory are the process's, and the kernel spreads
// new connections over the loops unevenly, so a loop that has been given
// more than its share must not close logins while the others have room.
struct ConnectionCounts {
  std::atomic<long> live{0};      // connections open
  std::atomic<long> preLogin{0};  // of those, not logged in yet
  int maxConnections = 0;         // the process's budgets
  int maxPreLogin = 0;
};

class Loop final : public SessionHost {
 public:
  // options, clock and metrics outlive the loop. reusePort: the listening
  // port is shared with the other loops of the process.
  Loop(const ServerOptions& options, Clock* clock, Metrics* metrics, bool reusePort);
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Before Listen: who gets the frames; what answers an admin line (standard
  // input, the admin socket, PostAdmin); what the metrics port serves.
  void SetFrameHandler(FrameHandler* frames) { frames_ = frames; }
  void SetAdmin(std::function<std::string(const std::string&)> admin) { admin_ = std::move(admin); }
  void SetMetricsText(std::function<std::string()> text) { metricsText_ = std::move(text); }
  // Whether the process's other loops turn, asked when a side port is asked
  // for /healthz (none: this loop alone counts; it turns, since it answers).
  void SetOthersTurn(std::function<bool()> turn) { othersTurn_ = std::move(turn); }
  // Before Listen: the counts the process's loops keep together, whose
  // budgets then hold instead of this loop's share of them (none: this
  // loop's own counts against its options).
  void ShareCounts(ConnectionCounts* counts) { shared_ = counts; }

  // Opens the poller, listens and watches the admin input.
  bool Listen(std::string* why);
  bool StartSides(std::string* error);
  void StopSides();
  // Closes the side ports and every connection; whether there was any.
  bool CloseAll();
  // Closes the listening socket (logging "stopped", with anyClosed telling
  // whether connections were) and stops watching the admin input.
  void StopListening(bool anyClosed);

  void Step(int timeoutMs);

  // Live upgrade (net/handover.h). Before Listen: the listening socket and
  // the connections to take over from the process this one replaces
  // (descriptors: what came beside the state, indexed by it), instead of
  // listening anew.
  void Adopt(HandedLoop handed, const std::vector<int>& fds);
  // After the handlers have started: the adopted connections become this
  // loop's sessions (FrameHandler::Adopted), and whatever of their input
  // waited is read on. Returns how many there were.
  size_t TakeAdopted();
  // On a loop that no longer steps: takes what other threads left for it,
  // sends what it can, and describes its listening socket and connections
  // for the next process; their descriptors are appended to *fds.
  void Settle();
  void Export(HandedLoop* out, std::vector<int>* fds);
  void RequestStop();
  bool stopping() const { return stop_.load(); }
  // Start has succeeded: a stop requested before is forgotten.
  void ClearStop() { stop_.store(false); }
  std::future<std::string> PostAdmin(const std::string& line);
  // From any thread: task runs on the loop's thread in its next pass.
  void Post(std::function<void()> task);

  uint16_t port() const { return port_; }
  uint16_t metricsPort() const { return metricsPort_; }
  // Any thread: how long the loop has been in its present pass of work, in
  // real milliseconds; 0 while it waits for events.
  uint64_t BusyMs() const;
  size_t connectionCount() const;

  // SessionHost.
  uint64_t now() const override { return now_; }
  Session* LiveSession(uint64_t id) const override;
  std::vector<Session*> LiveSessions() const override;
  void Wake() override;
  void LogFrom(const std::string& address, const std::string& line) override { gate_.Line(address, now_, line); }

 private:
  struct Conn;

  // Event loop.
  void Accept();
  void Read(Conn* c);
  void Consume(Conn* c);
  // A balancer's connection: takes the PROXY header from the inbox. False
  // while it is incomplete, and when it was bad and the connection is cut.
  bool TakeProxyHeader(Conn* c);
  // Drops the input before next, which lies within the connection's inbox.
  void Compact(Conn* c, const char* next);
  void Flush(Conn* c);
  void FlushAll();
  void UpdateInterest(Conn* c);
  // Runs what is due of every connection's deadlines (a login or a silence
  // timed out, a hold or a delivery after login, a probe, a closing grace).
  // The connections are walked only once the earliest deadline has come:
  // walking them on every pass would cost time in proportion to the
  // connections for every batch of events.
  void RunDeadlines(uint64_t now);
  // A deadline at `at` was set on some connection: the next walk comes no
  // later than that.
  void DueBy(uint64_t at) {
    if (at < nextDeadline_) nextDeadline_ = at;
  }
  // The earliest moment at which one of c's deadlines falls due.
  uint64_t NextDeadline(const Conn* c) const;
  void Reap();
  void PauseAccepting();
  void LeavePreLogin(Conn* c);
  // The oldest connection not logged in that is idle: it has no login being
  // checked (nor a re-login waiting for its probe). Null: none.
  Conn* OldestIdlePreLogin();
  // Closes the oldest idle connection not logged in to make room at a bound
  // (why: which); false when there is none.
  bool MakeRoom(const std::string& why);
  // Logs line, or counts it when a line of the same limiter went out less
  // than a second ago; the next line that goes out says how many were not.
  struct LogLimit {
    uint64_t last = 0;
    bool any = false;
    uint64_t suppressed = 0;
  };
  void LogLimited(LogLimit* limit, const std::string& line);
  void ReadAdmin();
  void AcceptSide(uint64_t listenTag);
  void CreditStall(int waitMs);
  void ReadSide(uint64_t id);
  void ExpireSides(uint64_t now);
  void RunPostedAdmin();

  // Output.
  void Queue(Conn* c, const std::string& frame);
  void ReleaseHold(Conn* c);
  void CloseWhenFlushed(Conn* c);
  void Cut(Conn* c, const std::string& reason);
  void Log(const std::string& line);
  std::string Who(const Conn* c) const;

  const ServerOptions& options_;
  Clock* clock_;
  Metrics& metrics_;
  const bool reusePort_;
  FrameHandler* frames_ = nullptr;
  std::function<std::string(const std::string&)> admin_;
  std::function<std::string()> metricsText_;
  std::function<bool()> othersTurn_;
  // Before everything that may wake the loop from another thread (key
  // checks, the router): destroyed after it.
  Poller poller_;
  uint64_t nextDeadline_ = 0;  // no connection has a deadline before this
  int listen_ = -1;
  uint16_t port_ = 0;
  bool adminOpen_ = false;
  std::string adminBuffer_;
  std::atomic<bool> stop_{false};
  uint64_t now_ = 0;
  uint64_t lastTurn_ = 0;  // when the poller last returned
  // When the present pass of work began (steady clock, ms, never 0); 0 while
  // the loop waits in the poller.
  std::atomic<uint64_t> busySince_{0};

  struct Side {
    int fd = -1;
    bool admin = false;
    bool health = false;  // from the health port: /healthz only
    std::string in;
    uint64_t openedAt = 0;
  };
  int adminListen_ = -1;
  int metricsListen_ = -1;
  uint16_t metricsPort_ = 0;
  int healthListen_ = -1;
  uint64_t nextSideId_ = 1;
  std::unordered_map<uint64_t, Side> sides_;
  int spareFd_ = -1;            // given up to accept (and close) one connection when out of descriptors
  bool acceptPaused_ = false;
  uint64_t acceptResumeAt_ = 0;
  LogLimit acceptLog_;
  LogGate gate_{[this](const std::string& line) { Log(line); }, options_.logLinesBurst, options_.logLinesPerSecond};
  LogLimit refusedConnLog_;
  LogLimit evictedLog_;
  size_t preLogin_ = 0;
  // Ids of the connections not logged in, oldest first (ids only grow). Ones
  // that have logged in, closed or sent their login since stay until they
  // reach the front or the next compaction.
  std::deque<uint64_t> preLoginOrder_;
  std::unordered_map<std::string, int> preLoginByAddress_;
  size_t live_ = 0;  // connections open (not closed), the dead awaiting Reap aside
  ConnectionCounts* shared_ = nullptr;
  // live_ and preLogin_ changed by one, the shared counts with them; the
  // count after the change that the budgets judge (the process's when the
  // loops share their counts, else this loop's).
  long CountLive(int step);
  long CountPreLogin(int step);
  // The connections' (the not logged in's) budget those counts are held to.
  int ConnectionBudget() const;
  int PreLoginBudget() const;

  uint64_t nextConnId_ = kFirstConnId;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> dirty_;
  std::vector<Conn*> backlog_;  // connections with frames left for the next pass
  bool reapDue_ = false;

  HandedLoop adopted_;            // Adopt, until TakeAdopted
  std::vector<int> adoptedFds_;
  bool adopting_ = false;

  std::mutex postedMutex_;
  std::deque<std::pair<std::string, std::promise<std::string>>> posted_;
  std::deque<std::function<void()>> postedTasks_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_LOOP_H_
