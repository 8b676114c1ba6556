// A listener whose backlog is full: the kernel drops further connection
// attempts, so a connect to it neither succeeds nor fails (a server address
// that never answers).
#ifndef NATTER_TESTS_SUPPORT_BLACK_HOLE_H_
#define NATTER_TESTS_SUPPORT_BLACK_HOLE_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace natter {
namespace testing {

class BlackHole {
 public:
  BlackHole() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      fcntl(s, F_SETFL, O_NONBLOCK);
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~BlackHole() {
    for (int s : fillers_) close(s);
    close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_SUPPORT_BLACK_HOLE_H_
