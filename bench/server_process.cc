#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "client.h"

namespace natter {
namespace bench {

using Clock = std::chrono::steady_clock;

namespace {
std::set<pid_t> running;  // the servers started and not reaped yet
}  // namespace

void KillServers() {
  for (const pid_t pid : running) kill(pid, SIGKILL);
}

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
  log_ = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0 || log_ < 0) return;
  std::vector<char *> argv;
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
    _exit(127);
  }
  close(out);
  if (pid_ > 0) running.insert(pid_);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running.erase(pid_);
  }
  if (log_ >= 0) close(log_);
}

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
    while ((eol = buffer_.find('\n')) != std::string::npos) {
      const std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      if (line.find(part) != std::string::npos) return line;
    }
    if (Clock::now() >= deadline || pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) return "";
    usleep(5000);
  }
}

bool ServerProcess::WaitListening(int timeoutMs) { return !WaitLog("listening on 127.0.0.1:", timeoutMs).empty(); }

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

}  // namespace bench
}  // namespace natter
