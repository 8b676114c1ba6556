/*
 * Runs both sides of a live upgrade over a Unix socket pair. On the old side, Upgrader spawns the
 * new binary with "--takeover 3", sends it the arguments ('A'), and waits on a thread of its own
 * for 'R' (ready) or 'N' (refused) before calling the ready callback. HandOver, valid only in
 * state kReady, then sends the descriptors in 'F' batches, the encoded state as 'S', and expects
 * 'T'. On the new side, Takeover mirrors each step. On failure the child is killed and reaped, and
 * reaped_ keeps waitpid from running twice.
 */
#include "server/ops/upgrade.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

extern char** environ;

namespace natter {
namespace server {

namespace {

// The descriptor the new process finds the channel on.
constexpr int kChannelFd = 3;

// Each argument is followed by a NUL, so {"a", ""} becomes "a\0\0" and an empty argument survives
// the trip.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// Bytes after the last NUL are dropped: "a\0b" gives {"a"}.
std::vector<std::string> SplitArgs(const std::string& bytes) {
  std::vector<std::string> args;
  size_t from = 0;
  while (from < bytes.size()) {
    const size_t nul = bytes.find('\0', from);
    if (nul == std::string::npos) break;
    args.push_back(bytes.substr(from, nul - from));
    from = nul + 1;
  }
  return args;
}

}  // namespace

std::string OwnBinary() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

// ---- The old process -------------------------------------------------------

Upgrader::Upgrader(std::string binary, std::vector<std::string> args, uint64_t timeoutMs,
                   std::function<void(const std::string&)> log)
    : binary_(std::move(binary)), args_(std::move(args)), timeoutMs_(timeoutMs), log_(std::move(log)) {}

// The waiter thread captures this, so it must be joined before any member it reads goes away.
Upgrader::~Upgrader() {
  if (waiter_.joinable()) {
    // The waiter may still wait for the new process: ending that ends the
    // wait. The waiter is joined before the process is reaped here, so the
    // two never reap it at once.
    if (pid_ > 0 && !reaped_.load()) kill(pid_, SIGKILL);
    waiter_.join();
  }
  Abort();
  if (socket_ >= 0) close(socket_);
}

// The pair is close-on-exec, so only the copy made by dup2 reaches the child.
bool Upgrader::Launch(std::function<void()> ready, std::string* why) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *why = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  // A new process that stops reading must not hold this one up for ever.
  timeval limit{static_cast<time_t>(timeoutMs_ / 1000), static_cast<suseconds_t>((timeoutMs_ % 1000) * 1000)};
  // For 2500 ms the limit is 2 s plus 500000 µs, and it bounds every later send on this end,
  // descriptor batches and state included.
  setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy: the only descriptor it inherits
  // besides the standard three.
  posix_spawn_file_actions_adddup2(&actions, pair[1], kChannelFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals this process keeps blocked for a thread of its own are the new
  // one's to handle.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const std::string fdText = std::to_string(kChannelFd);
  std::vector<char*> argv = {const_cast<char*>(binary_.c_str()), const_cast<char*>("--takeover"),
                             const_cast<char*>(fdText.c_str()), nullptr};
  // posix_spawn returns its error number instead of setting errno, hence strerror(error) below.
  const int error = posix_spawn(&pid_, binary_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's end so that the child's exit shows up here as a closed socket.
  close(pair[1]);
  if (error != 0) {
    close(pair[0]);
    pid_ = -1;
    state_ = kFailed;
    *why = "cannot start " + binary_ + ": " + strerror(error);
    return false;
  }
  socket_ = pair[0];
  waiter_ = std::thread([this, ready] { WaitReady(ready); });
  return true;
}

void Upgrader::WaitReady(std::function<void()> ready) {
  std::string why;
  char kind = 0;
  std::string bytes;
  std::vector<int> fds;
  if (!SendMessage(socket_, 'A', JoinArgs(args_))) {
    why = "it did not take its arguments";
  } else if (!ReceiveMessage(socket_, static_cast<int>(timeoutMs_), &kind, &bytes, &fds, &why)) {
    // ReceiveMessage reports "closed" when the peer's end is gone.
    why = why == "closed" ? "it exited before it was ready" : "it was not ready in time (" + why + ")";
  } else if (kind == 'N') {
    why = "it refused: " + bytes;
  } else if (kind != 'R') {
    why = "it said something else than ready";
  }
  for (int fd : fds) close(fd);
  if (!why.empty()) {
    state_ = kFailed;
    // ExitOf starts with " (it " both when the child ended by itself and after its own Abort ("
    // (it was killed)"), which is why "killed" is checked as well.
    const std::string exit = ExitOf();
    // However its end showed here (a closed or reset socket, a write
    // refused), a process that ended by itself ended before it was ready.
    if (exit.compare(0, 5, " (it ") == 0 && exit.find("killed") == std::string::npos) {
      why = "it exited before it was ready";
    }
    log_("upgrade: " + binary_ + " (process " + std::to_string(pid_) + ") failed: " + why + exit +
         "; this process serves on");
    return;
  }
  state_ = kReady;
  log_("upgrade: process " + std::to_string(pid_) + " is ready; handing over");
  // This runs on the waiter thread, not on the thread of Run.
  ready();
}

bool Upgrader::HandOver(const HandedState& state, const std::vector<int>& fds, std::string* why) {
  const auto fail = [&](const std::string& what) {
    *why = what;
    state_ = kFailed;
    *why += ExitOf();
    return false;
  };
  if (state_.load() != kReady) return fail("the new process is not ready");
  // With a batch size of 4, ten descriptors would go as batches of 4, 4 and 2; the 'S' message
  // follows only after every batch.
  for (size_t from = 0; from < fds.size(); from += kFdsPerMessage) {
    const size_t n = std::min(kFdsPerMessage, fds.size() - from);
    const std::vector<int> batch(fds.begin() + static_cast<ptrdiff_t>(from),
                                 fds.begin() + static_cast<ptrdiff_t>(from + n));
    if (!SendMessage(socket_, 'F', std::string(), batch)) return fail("the descriptors could not be sent");
  }
  if (!SendMessage(socket_, 'S', EncodeHandover(state))) return fail("the state could not be sent");
  char kind = 0;
  std::string bytes;
  std::vector<int> none;
  std::string error;
  // Any descriptors that came with a reply are closed, since none are expected.
  if (!ReceiveMessage(socket_, static_cast<int>(timeoutMs_), &kind, &bytes, &none, &error)) {
    for (int fd : none) close(fd);
    return fail(error == "closed" ? "it exited before it had taken over" : "it did not take over in time (" + error + ")");
  }
  if (kind == 'N') return fail("it refused: " + bytes);
  if (kind != 'T') return fail("it said something else than taken");
  return true;
}

// Blocks until the killed child is reaped; reaped_ is set only when waitpid returns that pid.
void Upgrader::Abort() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
}

// Polls at most 20 times, 10 ms apart (about 200 ms), without blocking, then kills and reaps the
// child.
std::string Upgrader::ExitOf() {
  if (pid_ <= 0 || reaped_) return std::string();
  // A process that closed its end is about to end: a moment to tell how.
  int status = 0;
  for (int i = 0; i < 20; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return " (it exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
      return " (it ended on signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    usleep(10000);
  }
  Abort();
  return " (it was killed)";
}

// ---- The new process -------------------------------------------------------

Takeover::~Takeover() {
  if (socket_ >= 0) close(socket_);
}

bool Takeover::ReceiveArguments(std::vector<std::string>* args, std::string* why) {
  // dup2 cleared close-on-exec on this descriptor; setting it again keeps the channel out of any
  // further child.
  fcntl(socket_, F_SETFD, FD_CLOEXEC);
  char kind = 0;
  std::string bytes;
  std::vector<int> fds;
  // Waits up to 10 s for the arguments.
  if (!ReceiveMessage(socket_, 10000, &kind, &bytes, &fds, why)) return false;
  for (int fd : fds) close(fd);
  if (kind != 'A') {
    *why = "no arguments from the old process";
    return false;
  }
  *args = SplitArgs(bytes);
  return true;
}

// Neither Ready nor Refuse checks whether the send succeeded; the old side learns of the outcome
// only from what it receives or from its timeout.
void Takeover::Ready() { SendMessage(socket_, 'R', std::string()); }

void Takeover::Refuse(const std::string& why) { SendMessage(socket_, 'N', why); }

// Waits up to 60 s for each message; 'F' messages carry descriptors only, so the loop goes on
// until the 'S' with the state arrives.
bool Takeover::ReceiveState(HandedState* state, std::vector<int>* fds, std::string* why) {
  for (;;) {
    char kind = 0;
    std::string bytes;
    if (!ReceiveMessage(socket_, 60000, &kind, &bytes, fds, why)) return false;
    if (kind == 'F') continue;
    if (kind != 'S') {
      *why = "unexpected message from the old process";
      return false;
    }
    if (!DecodeHandover(bytes, state)) {
      *why = "the old process's state is not of version " + std::to_string(kHandoverVersion);
      return false;
    }
    return true;
  }
}

// After 'T', reads until a receive fails, either because the old process ended and closed its end
// or because the timeout passed, then closes any descriptors received meanwhile.
void Takeover::Taken(uint64_t timeoutMs) {
  SendMessage(socket_, 'T', std::string());
  char kind = 0;
  std::string bytes, why;
  std::vector<int> fds;
  // The old process ends; its end of the socket closes with it.
  while (ReceiveMessage(socket_, static_cast<int>(timeoutMs), &kind, &bytes, &fds, &why)) {
  }
  for (int fd : fds) close(fd);
}

}  // namespace server
}  // namespace natter
