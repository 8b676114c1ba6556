// A connected pair of stream sockets for unit tests of the send and receive
// paths: one end goes into the block under test, the test reads or writes the
// other. Closed on destruction.
#ifndef NATTER_TESTS_UNIT_SOCKET_PAIR_H_
#define NATTER_TESTS_UNIT_SOCKET_PAIR_H_

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace natter {
namespace test_support {

class SocketPair {
 public:
  SocketPair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near_ = fds[0];
      far_ = fds[1];
    }
  }
  ~SocketPair() {
    CloseNear();
    CloseFar();
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  bool ok() const { return near_ >= 0 && far_ >= 0; }
  // The end handed to the code under test.
  platform::Socket near() const { return near_; }
  // The end the test reads or writes itself.
  platform::Socket far() const { return far_; }

  void CloseNear() {
    if (near_ >= 0) close(near_);
    near_ = -1;
  }
  void CloseFar() {
    if (far_ >= 0) close(far_);
    far_ = -1;
  }

  // Everything readable on the far end right now (the near end's sends have
  // completed by then: stream socketpairs deliver synchronously).
  std::string ReadFar() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t r = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  void WriteFar(const std::string& bytes) {
    (void)!send(far_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

}  // namespace test_support
}  // namespace natter

#endif  // NATTER_TESTS_UNIT_SOCKET_PAIR_H_
