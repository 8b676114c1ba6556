// The real natter-server binary as a child of a bench program: started with
// the arguments a run gives, its standard error in a file read line by line
// (a pipe nobody reads while clients storm it would stall it), its metrics
// read over HTTP, its processor time from /proc.
#ifndef NATTER_BENCH_SERVER_PROCESS_H_
#define NATTER_BENCH_SERVER_PROCESS_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "kit.h"

namespace natter {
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

}  // namespace bench
}  // namespace natter

#endif  // NATTER_BENCH_SERVER_PROCESS_H_
