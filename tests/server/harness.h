// Runs a natter-server in-process on its own thread (each of its loops on a
// thread, with options.loops), with a fresh database in a temporary directory
// (kept across restarts of the same harness), a free loopback port and its
// log captured.
#ifndef NATTER_TESTS_SERVER_HARNESS_H_
#define NATTER_TESTS_SERVER_HARNESS_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/clock.h"
#include "server/ops/server_group.h"
#include "server/server.h"

namespace natter {
namespace server_test {

// How long a test waits for an event before it calls it missing: long
// enough that a sanitizer build on a loaded machine still sees it, as it only
// bounds a failing test.
constexpr int kPatienceMs = 20000;

// Polls done() every millisecond until it holds (true) or timeoutMs pass
// (false): for a state another thread reaches, such as a counter of the
// server's; the time-out only bounds a failing test.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kPatienceMs);

// A clock that moves only when told to.
class ManualClock : public server::Clock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void Advance(uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint64_t> now_{1000000};
};

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ServerThread {
 public:
  // Options get the database path, port 0 and the log capture filled in.
  explicit ServerThread(server::ServerOptions options = server::ServerOptions(), server::Clock* clock = nullptr,
                        server::TestHooks hooks = server::TestHooks());
  ~ServerThread();

  // The database the first Start creates gets no sample roster.
  void EmptyDatabase() { options_.seed = false; }
  // Starts (again, after Stop) on the same database. False with the reason
  // in error() when the server does not start.
  bool Start();
  void Stop();

  uint16_t port() const { return port_; }
  // With hooks.loopPortsApart: each loop's own port, by loop.
  std::vector<uint16_t> ports() const { return ports_; }
  server::ServerGroup& group() { return *group_; }
  uint16_t metricsPort() const { return metricsPort_; }
  const std::string& error() const { return error_; }
  const std::string& dbPath() const { return options_.dbPath; }
  // An admin command, run in the server's loop.
  std::string Admin(const std::string& line);
  // Everything logged so far.
  std::vector<std::string> Log();
  bool Logged(const std::string& part);
  // Waits up to timeoutMs for a log line containing part.
  bool WaitLogged(const std::string& part, int timeoutMs = 5000);
  // Waits up to timeoutMs for count log lines containing part.
  bool WaitLoggedCount(const std::string& part, size_t count, int timeoutMs = 5000);

  // Holds the server's loop inside its next log line that contains part,
  // until ReleaseLoop: input sent meanwhile by several clients is all waiting
  // when the loop goes on, so a test can judge in what order it is served.
  void HoldLoopAt(const std::string& part);
  // Waits up to timeoutMs until the loop is held.
  bool WaitLoopHeld(int timeoutMs = 5000);
  void ReleaseLoop();

 private:
  TempDir dir_;
  server::ServerOptions options_;
  server::TestHooks hooks_;
  server::Clock* clock_;
  std::unique_ptr<server::ServerGroup> group_;
  uint16_t port_ = 0;
  std::vector<uint16_t> ports_;
  uint16_t metricsPort_ = 0;
  std::string error_;
  std::mutex logMutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
  std::string holdAt_;   // hold the loop at a line containing this
  bool held_ = false;    // the loop is held now
};

// The GBK bytes of a UTF-8 text (empty when it cannot be converted).
std::string Gbk(const std::string& utf8);

}  // namespace server_test
}  // namespace natter

#endif  // NATTER_TESTS_SERVER_HARNESS_H_
