/*
 * Runs the natter-server binary as a forked child on two loopback ports found free, with its
 * output in a log file that a second, read-only descriptor tails. Every live child sits in the
 * shared set running, so KillServers can SIGKILL it on a failure exit, while Stop and the
 * destructor reap it and take it out. WaitLog keeps any partial line in buffer_ between calls, so
 * each line is examined once. TextAtPace drives many clients from one thread: staggered sends of
 * texts that carry their send time, and polled reads that match arrivals back to those times.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "client.h"
#include "wire/codec.h"
#include "wire/protocol.h"

namespace natter {
namespace bench {

using Clock = std::chrono::steady_clock;

namespace {
std::set<pid_t> running;  // the servers started and not reaped yet
}  // namespace

void KillServers() {
  for (const pid_t pid : running) kill(pid, SIGKILL);
}

// Binds port 0 on loopback and reads back the port the kernel picked; returns 0 if any step fails.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

ServerProcess::ServerProcess(const std::string &binary, const std::vector<std::string> &args,
                             const std::string &logPath, uint64_t files)
    : logPath_(logPath) {
  port_ = FreePort();
  metricsPort_ = FreePort();
  std::vector<std::string> all = {"natter-server", "--listen", "127.0.0.1:" + std::to_string(port_), "--metrics",
                                  "127.0.0.1:" + std::to_string(metricsPort_)};
  all.insert(all.end(), args.begin(), args.end());
  const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Opened before the fork at offset 0 of the truncated file, so ReadOn sees everything the child
  // writes.
  log_ = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  // pid_ stays -1 here, so WaitListening returns false and the destructor has no child to kill.
  if (out < 0 || log_ < 0) return;
  std::vector<char *> argv;
  // execv needs non-const char*; these point into all's strings, which outlive the execv call in
  // the child.
  for (std::string &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (files > 0) {
      rlimit r{files, files};
      setrlimit(RLIMIT_NOFILE, &r);
    }
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);  // no admin commands; end of input is not a quit for a server
                    // with a log file
    dup2(out, 1);
    dup2(out, 2);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails; WaitLog then sees the exit through waitpid and returns "".
    _exit(127);
  }
  close(out);
  if (pid_ > 0) running.insert(pid_);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Blocking wait after SIGKILL reaps the child, so no zombie remains.
    waitpid(pid_, nullptr, 0);
    running.erase(pid_);
  }
  if (log_ >= 0) close(log_);
}

// Reads until end of file or an error and appends the raw bytes, which may end in a partial line.
void ServerProcess::ReadOn() {
  char chunk[65536];
  ssize_t n;
  while (log_ >= 0 && (n = read(log_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, static_cast<size_t>(n));
}

std::string ServerProcess::WaitLog(const std::string &part, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ReadOn();
    size_t eol;
    // Example: buffer "abc\nde" yields "abc" and keeps "de" for a later call.
    while ((eol = buffer_.find('\n')) != std::string::npos) {
      const std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      if (line.find(part) != std::string::npos) return line;
    }
    // Checked only after draining, so the last lines of a server that has exited are still
    // matched.
    if (Clock::now() >= deadline || pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) return "";
    usleep(5000);
  }
}

bool ServerProcess::WaitListening(int timeoutMs) { return !WaitLog("listening on 127.0.0.1:", timeoutMs).empty(); }

// Uses its own FILE from the start of the file, independent of log_'s offset and buffer_.
std::string ServerProcess::Log() {
  FILE *f = fopen(logPath_.c_str(), "r");
  std::string all;
  if (f == nullptr) return all;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.append(chunk, n);
  fclose(f);
  return all;
}

std::map<std::string, double> ServerProcess::Metrics() {
  const std::string answer = server_test::HttpGet(metricsPort_, "/metrics");
  // No end of headers means no answer or a cut-off one: an empty map.
  if (answer.find("\r\n\r\n") == std::string::npos) return {};
  return server_test::Samples(answer);
}

bool ServerProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      running.erase(pid_);
      pid_ = -1;
      return true;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  running.erase(pid_);
  pid_ = -1;
  return false;
}

bool LogInPlayers(uint16_t port, int32_t first, int count,
                  std::vector<std::unique_ptr<server_test::Client>> *players, int32_t *failed) {
  // Each client is kept in *players even when it is the one that fails.
  for (int32_t id = first; id < first + count; ++id) {
    players->emplace_back(new server_test::Client(port));
    if (!players->back()->connected() || !players->back()->Login(id, static_cast<uint32_t>(id))) {
      *failed = id;
      return false;
    }
  }
  return true;
}

void TextAtPace(std::vector<std::unique_ptr<server_test::Client>> &players, const std::vector<int32_t> &to,
                int everyMs, const std::atomic<int> &phase, PacedTexts *out) {
  const uint64_t period = static_cast<uint64_t>(everyMs) * 1000000;
  const size_t n = players.size();
  std::vector<uint64_t> due(n);
  const uint64_t start = NowNs();
  // Example: everyMs 250 and n 10 give a period of 250,000,000 ns, and player i is first due 25 ms
  // * i after start.
  for (size_t i = 0; i < n; ++i) due[i] = start + period * i / n;
  std::vector<pollfd> polls;
  for (auto &p : players) polls.push_back({p->fd(), POLLIN, 0});
  std::vector<FrameReader> readers(n);
  std::vector<InFrame> frames;
  char buffer[65536];
  std::set<uint64_t> underway;  // send times of the measured texts not arrived yet
  while (phase.load() < 3) {
    const uint64_t now = NowNs();
    // Phase 0 sends unmeasured warm-up texts, phase 1 measured ones, and from phase 2 on nothing
    // is sent.
    for (size_t i = 0; i < n && phase.load() < 2; ++i) {
      if (due[i] > now) continue;
      due[i] += period;
      uint64_t sentNs = NowNs();
      while (underway.count(sentNs) > 0) ++sentNs;  // each text's time its own
      if (phase.load() == 1) underway.insert(sentNs);
      const std::string text = std::to_string(sentNs);
      const FrameSegment body = {text.data(), static_cast<uint32_t>(text.size()), false};
      if (!SendWhole(players[i]->fd(), server_test::ClientFrame(server_test::H(to[i], C2S_CHAT_TEXT), {body}))) {
        out->sendFailed = true;
        return;
      }
    }
    uint64_t next = UINT64_MAX;
    for (uint64_t d : due) next = std::min(next, d);
    const uint64_t later = NowNs();
    // The wait is rounded down to whole ms; from phase 2 on, a 50 ms cap lets the change to phase
    // 3 be noticed.
    const int wait = phase.load() >= 2 ? 50 : next > later ? static_cast<int>((next - later) / 1000000) : 0;
    if (poll(polls.data(), polls.size(), wait) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      if (polls[i].revents == 0) continue;
      const ssize_t got = recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // A closed connection or a real error ends the run; EAGAIN after a spurious wakeup is
      // skipped.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        out->readFailed = true;
        return;
      }
      if (got <= 0) continue;
      const uint64_t arrived = NowNs();
      frames.clear();
      readers[i].Feed(buffer, static_cast<size_t>(got), &frames);
      for (const InFrame &f : frames) {
        if (f.header.type == S2C_ERROR) ++out->refused;
        if (f.header.type != S2C_CHAT_TEXT) continue;
        // Sized one past the encoded length to give the decoder room, then shrunk to the decoded
        // length.
        std::string body(f.body.size() + 1, '\0');
        body.resize(static_cast<size_t>(SixBitDecode(f.body.data(), &body[0], static_cast<uint32_t>(f.body.size()),
                                                     static_cast<int>(body.size()))));
        const uint64_t sentNs = strtoull(body.c_str(), nullptr, 10);
        // Only texts still in underway count, so warm-up texts and repeats add no latency.
        if (underway.erase(sentNs) > 0) out->latencies.push_back(arrived - sentNs);
      }
    }
  }
  const uint64_t end = NowNs();
  // Texts still in flight count with their wait up to now, a lower bound, and are reported as
  // lost.
  for (const uint64_t sentNs : underway) out->latencies.push_back(end - sentNs);
  out->lost = underway.size();
}

}  // namespace bench
}  // namespace natter
