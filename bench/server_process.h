// The real natter-server binary as a child of a bench program: started with
// the arguments a run gives, its standard error in a file read line by line
// (a pipe nobody reads while clients storm it would stall it), its metrics
// read over HTTP, its processor time from /proc.
#ifndef NATTER_BENCH_SERVER_PROCESS_H_
#define NATTER_BENCH_SERVER_PROCESS_H_

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "server/server.h"

namespace natter {
namespace server_test {
class Client;
}  // namespace server_test

namespace bench {

// A port no one listens on now (bound to port 0 and released).
uint16_t FreePort();

// SIGKILL to every server still running: for a bench program's failure
// exit, which skips the destructors.
void KillServers();

class ServerProcess {
 public:
  // binary with args after "--listen 127.0.0.1:PORT --metrics 127.0.0.1:PORT";
  // files: the descriptor limit the child starts with (0: this process's).
  // Fail()s (the caller's) are left to the caller: started() tells.
  ServerProcess(const std::string &binary, const std::vector<std::string> &args, const std::string &logPath,
                uint64_t files = 0);
  ~ServerProcess();  // SIGKILL when still running
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Waits until it listens (its log says so); false after timeoutMs or when it
  // exited.
  bool WaitListening(int timeoutMs = 60000);
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // The first log line (from the last one taken) holding part; "" after
  // timeoutMs.
  std::string WaitLog(const std::string &part, int timeoutMs);
  // The whole log so far.
  std::string Log();
  // The metrics exposition's samples by name and labels (empty when
  // unanswered).
  std::map<std::string, double> Metrics();
  // SIGTERM, then SIGKILL after timeoutMs; true when it stopped of itself.
  bool Stop(int timeoutMs = 20000);

 private:
  void ReadOn();
  pid_t pid_ = -1;
  int log_ = -1;
  uint16_t port_ = 0, metricsPort_ = 0;
  std::string buffer_;
  std::string logPath_;
};

// ---- natter-server's core in a child of its own ---------------------------------

// S (server::Server, or server::ServerGroup for several loops) made from
// options in a forked child, with its descriptor limit raised, started and run
// until stopped. The child's pid; its port in *port. On a failure fail (which
// does not return) hears "pipe", what + ": " and the server's error (in the
// child), or what + " did not start".
template <typename S>
pid_t ForkServer(const server::ServerOptions &options, const std::string &what, uint16_t *port,
                 void (*fail)(const std::string &)) {
  int portPipe[2];
  if (pipe(portPipe) != 0) fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    RaiseFileLimit();
    S srv(options);
    std::string error;
    if (!srv.Start(&error)) fail(what + ": " + error);
    const uint16_t bound = srv.port();
    if (write(portPipe[1], &bound, sizeof bound) != sizeof bound) _exit(1);
    srv.Run();
    _exit(0);
  }
  *port = 0;
  if (read(portPipe[0], port, sizeof *port) != sizeof *port) fail(what + " did not start");
  close(portPipe[0]);
  close(portPipe[1]);
  return child;
}

// ---- Players of a server process ------------------------------------------------

// Logs users [first, first + count) in on port, each with his id for a key,
// into *players; false at the first that fails, his id in *failed.
bool LogInPlayers(uint16_t port, int32_t first, int count,
                  std::vector<std::unique_ptr<server_test::Client>> *players, int32_t *failed);

// What players texting at a steady pace saw.
struct PacedTexts {
  // From sending to arrival, of the texts sent while measuring; a text that
  // has not arrived by the end counts with its wait so far (its latency is at
  // least that).
  std::vector<uint64_t> latencies;
  size_t lost = 0;          // of those, not arrived by the end
  int refused = 0;          // errors the players were answered
  bool sendFailed = false;  // a player's connection would take no more: the texting stopped
  bool readFailed = false;  // a player was cut off: the texting stopped
};

// Player i sends a private text to user to[i] every everyMs (the players
// staggered over that time), each text holding the time it was sent; those
// sent in phase 1 are measured. Phase 2 sends nothing and waits for the last
// of them; phase 3 ends.
void TextAtPace(std::vector<std::unique_ptr<server_test::Client>> &players, const std::vector<int32_t> &to,
                int everyMs, const std::atomic<int> &phase, PacedTexts *out);

}  // namespace bench
}  // namespace natter

#endif  // NATTER_BENCH_SERVER_PROCESS_H_
