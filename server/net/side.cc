// The operational surfaces beside the players' port: admin commands on a
// unix socket (one command a connection: a line in, the answer out, closed)
// and the metrics in Prometheus text format on a loopback HTTP port. Both are
// served by the same loop, in small bounded exchanges.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "server/net/conn.h"
#include "server/net/loop.h"

namespace natter {
namespace server {

namespace {

constexpr size_t kMaxSideRequest = 8192;
constexpr uint64_t kSideTimeoutMs = 5000;
// Each port has its own budget of exchanges at once, so that whatever
// crowds the metrics port (a scraper gone wrong, silent connections) leaves
// the admin socket room for its commands.
constexpr size_t kMaxAdminSides = 8;
constexpr size_t kMaxMetricsSides = 8;
constexpr size_t kMaxHealthSides = 8;
constexpr size_t kMaxAdminLine = 4096;

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a reader that does not read gets what fitted
    }
  }
}

}  // namespace

// Admin commands on a descriptor of their own (standard input), one a line;
// the answers go to options.adminOut.
void Loop::ReadAdmin() {
  char buffer[1024];
  const ssize_t n = read(options_.adminIn, buffer, sizeof buffer);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    poller_.Forget(options_.adminIn);
    adminOpen_ = false;
    Log("admin input closed");
    return;
  }
  adminBuffer_.append(buffer, static_cast<size_t>(n));
  size_t eol;
  while ((eol = adminBuffer_.find('\n')) != std::string::npos) {
    const std::string line = adminBuffer_.substr(0, eol);
    adminBuffer_.erase(0, eol + 1);
    const std::string answer = admin_(line);
    if (options_.adminOut >= 0 && !answer.empty()) {
      const std::string text = answer + "\n";
      ssize_t ignored = write(options_.adminOut, text.data(), text.size());
      (void)ignored;
    }
  }
  if (adminBuffer_.size() > kMaxAdminLine) adminBuffer_.clear();
}

bool Loop::StartSides(std::string* error) {
  if (!options_.adminSocket.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.adminSocket.size() >= sizeof addr.sun_path) {
      *error = "admin socket path too long: " + options_.adminSocket;
      return false;
    }
    memcpy(addr.sun_path, options_.adminSocket.c_str(), options_.adminSocket.size() + 1);
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st;
    if (lstat(options_.adminSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(options_.adminSocket.c_str());
    adminListen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (adminListen_ < 0 || bind(adminListen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(options_.adminSocket.c_str(), 0660) != 0 || listen(adminListen_, 8) != 0) {
      *error = "admin socket " + options_.adminSocket + ": " + strerror(errno);
      if (adminListen_ >= 0) close(adminListen_);
      adminListen_ = -1;
      return false;
    }
    poller_.Watch(adminListen_, kAdminListenTag);
    Log("admin commands on " + options_.adminSocket);
  }
  if (!options_.metricsAddress.empty()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.metricsPort);
    // Unauthenticated: loopback only.
    if (inet_pton(AF_INET, options_.metricsAddress.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
      *error = "metrics address must be a loopback address (127.x.y.z): " + options_.metricsAddress;
      return false;
    }
    metricsListen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (metricsListen_ >= 0) setsockopt(metricsListen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (metricsListen_ < 0 || bind(metricsListen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(metricsListen_, 8) != 0) {
      *error = "metrics on " + options_.metricsAddress + ":" + std::to_string(options_.metricsPort) + ": " +
               strerror(errno);
      if (metricsListen_ >= 0) close(metricsListen_);
      metricsListen_ = -1;
      return false;
    }
    socklen_t len = sizeof addr;
    getsockname(metricsListen_, reinterpret_cast<sockaddr*>(&addr), &len);
    metricsPort_ = ntohs(addr.sin_port);
    poller_.Watch(metricsListen_, kMetricsListenTag);
    Log("metrics on http://" + options_.metricsAddress + ":" + std::to_string(metricsPort_) + "/metrics");
  }
  if (!options_.healthAddress.empty()) {
    // Answered by this loop between its other work: a balancer's check fails
    // while the loop is stuck or the process stopped, although the kernel
    // still completes its TCP connections.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.healthPort);
    const std::string where = options_.healthAddress + ":" + std::to_string(options_.healthPort);
    if (inet_pton(AF_INET, options_.healthAddress.c_str(), &addr.sin_addr) != 1) {
      *error = "health checks on " + where + ": not an IPv4 address";
      return false;
    }
    healthListen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (healthListen_ >= 0) setsockopt(healthListen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (healthListen_ < 0 || bind(healthListen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(healthListen_, 8) != 0) {
      *error = "health checks on " + where + ": " + strerror(errno);
      if (healthListen_ >= 0) close(healthListen_);
      healthListen_ = -1;
      return false;
    }
    socklen_t len = sizeof addr;
    getsockname(healthListen_, reinterpret_cast<sockaddr*>(&addr), &len);
    poller_.Watch(healthListen_, kHealthListenTag);
    Log("health checks on http://" + options_.healthAddress + ":" + std::to_string(ntohs(addr.sin_port)) +
        "/healthz");
  }
  return true;
}

void Loop::StopSides() {
  for (auto& entry : sides_) close(entry.second.fd);
  sides_.clear();
  if (adminListen_ >= 0) {
    close(adminListen_);
    adminListen_ = -1;
    unlink(options_.adminSocket.c_str());
  }
  if (metricsListen_ >= 0) {
    close(metricsListen_);
    metricsListen_ = -1;
  }
  if (healthListen_ >= 0) {
    close(healthListen_);
    healthListen_ = -1;
  }
}

void Loop::AcceptSide(uint64_t listenTag) {
  const bool admin = listenTag == kAdminListenTag;
  const bool health = listenTag == kHealthListenTag;
  const int listenFd = admin ? adminListen_ : health ? healthListen_ : metricsListen_;
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t open = 0;
    for (const auto& entry : sides_) open += entry.second.admin == admin && entry.second.health == health ? 1 : 0;
    if (open >= (admin ? kMaxAdminSides : health ? kMaxHealthSides : kMaxMetricsSides)) {
      close(fd);
      continue;
    }
    const uint64_t id = nextSideId_++;
    if (!poller_.Watch(fd, kSideTagBit | id)) {
      close(fd);
      continue;
    }
    Side& side = sides_[id];
    side.fd = fd;
    side.admin = admin;
    side.health = health;
    side.openedAt = now_;
  }
}

void Loop::ReadSide(uint64_t id) {
  auto it = sides_.find(id);
  if (it == sides_.end()) return;
  Side& side = it->second;
  char buffer[2048];
  const ssize_t n = recv(side.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) side.in.append(buffer, static_cast<size_t>(n));
  std::string answer;
  bool done = n <= 0 || side.in.size() > kMaxSideRequest;
  if (side.admin) {
    const size_t eol = side.in.find('\n');
    if (eol != std::string::npos || (n == 0 && !side.in.empty())) {
      const std::string line = side.in.substr(0, eol);
      Log("admin socket: " + line.substr(0, line.find(' ')));
      answer = admin_(line) + "\n";
      done = true;
    }
  } else if (side.in.find("\r\n\r\n") != std::string::npos || side.in.find("\n\n") != std::string::npos) {
    auto asks = [&side](const std::string& path) {
      const std::string line = "GET " + path;
      return side.in.compare(0, line.size() + 1, line + " ") == 0 ||
             side.in.compare(0, line.size() + 1, line + "\r") == 0;
    };
    // The health answer: this loop has just turned (it answers), and so have
    // the process's others. A stuck loop's players are stuck with it, so a
    // balancer is to send no more there: 503 (and while this loop is the
    // stuck one, no answer at all, which a balancer's check counts the same).
    const bool healthz = asks("/healthz");
    const bool stalled = healthz && othersTurn_ && !othersTurn_();
    const bool metrics = !side.health && asks("/metrics");
    const std::string body =
        metrics ? metricsText_() : stalled ? "stalled\n" : healthz ? "ok\n" : "not found\n";
    answer = std::string(stalled                ? "HTTP/1.0 503 Service Unavailable\r\n"
                         : metrics || healthz ? "HTTP/1.0 200 OK\r\n"
                                              : "HTTP/1.0 404 Not Found\r\n") +
             (metrics ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      : "Content-Type: text/plain; charset=utf-8\r\n") +
             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    done = true;
  }
  if (!done) return;
  if (!answer.empty()) SendAll(side.fd, answer);
  poller_.Forget(side.fd);
  close(side.fd);
  sides_.erase(it);
}

void Loop::ExpireSides(uint64_t now) {
  for (auto it = sides_.begin(); it != sides_.end();) {
    if (now - it->second.openedAt >= kSideTimeoutMs) {
      poller_.Forget(it->second.fd);
      close(it->second.fd);
      it = sides_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace server
}  // namespace natter
