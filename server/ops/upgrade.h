// Live upgrades: a running natter-server starts a new binary and hands it
// its listening sockets and every connection with its session, so that no
// player notices. The two processes talk over a unix socket the new one gets
// as a descriptor (natter-server --takeover FD):
//
//   old -> new  'A'  the command-line arguments to run with (not on the new
//                    process's command line, where a password would show)
//   new -> old  'R'  ready: the arguments are good, the state may come
//               'N'  refused, with the reason (then, or at any later step)
//   old -> new  'F'  descriptors, in batches, before the state
//               'S'  the state (net/handover.h), versioned
//   new -> old  'T'  taken: the new process has opened the store and holds
//                    every session; it sends and reads nothing until the old
//                    one has gone (the socket's end of stream)
//
// The old process keeps serving until 'R'; then its loops stop, it sends
// what waits, closes its store (so that the new one is the only writer) and
// hands everything over. Anything but 'T' in time (the new binary exits, or
// refuses, or hangs) and the old process kills it, reopens its store and
// serves on, its players none the wiser.
#ifndef NATTER_SERVER_OPS_UPGRADE_H_
#define NATTER_SERVER_OPS_UPGRADE_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/handover.h"

namespace natter {
namespace server {

// The old process's side of one upgrade.
class Upgrader {
 public:
  // log: the process's log; the arguments go to the new process.
  Upgrader(std::string binary, std::vector<std::string> args, uint64_t timeoutMs,
           std::function<void(const std::string&)> log);
  // Kills a new process that has not taken over, and waits for it.
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Starts the new binary and, on a thread of its own, waits for it to be
  // ready; then calls ready (on that thread). False with *why when it cannot
  // be started at all.
  bool Launch(std::function<void()> ready, std::string* why);
  pid_t pid() const { return pid_; }
  // After a hand-over: the thread that waited for the new process has done
  // its part; it is joined so the process ends with no thread left behind.
  void JoinWaiter() {
    if (waiter_.joinable()) waiter_.join();
  }
  // Whether the new process is still starting or ready (not failed).
  bool pending() const { return state_.load() != kFailed; }
  // After ready: hands state and the descriptors over and waits for the new
  // process to take them. False with *why otherwise (the caller serves on).
  bool HandOver(const HandedState& state, const std::vector<int>& fds, std::string* why);
  // Gives up on the new process: kills it and waits for it.
  void Abort();

 private:
  enum State { kStarting, kReady, kFailed };
  void WaitReady(std::function<void()> ready);
  // The new process's exit, when it has exited (waited for), as words.
  std::string ExitOf();

  const std::string binary_;
  const std::vector<std::string> args_;
  const uint64_t timeoutMs_;
  std::function<void(const std::string&)> log_;
  int socket_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> reaped_{false};  // the waiter's thread and the loop's both reap
  std::atomic<int> state_{kStarting};
  std::thread waiter_;
};

// The new process's side: what main does with --takeover FD.
class Takeover {
 public:
  explicit Takeover(int socket) : socket_(socket) {}
  ~Takeover();
  Takeover(const Takeover&) = delete;
  Takeover& operator=(const Takeover&) = delete;

  // The arguments the old process runs with.
  bool ReceiveArguments(std::vector<std::string>* args, std::string* why);
  void Ready();
  void Refuse(const std::string& why);
  // The state and the descriptors that came with it.
  bool ReceiveState(HandedState* state, std::vector<int>* fds, std::string* why);
  // Everything is taken: tells the old process and waits (at most timeoutMs)
  // until it has gone.
  void Taken(uint64_t timeoutMs);

 private:
  int socket_;
};

// The path of the binary this process runs, read at start (a package
// upgrade replaces the file; the path then names the new binary).
std::string OwnBinary();

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_OPS_UPGRADE_H_
