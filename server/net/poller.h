// The descriptors one event loop waits on: an epoll set, and an eventfd that
// other threads (and signal handlers) use to wake the loop. It knows
// descriptors, the tag each was given and their readiness; what a tag stands
// for (a connection, a listening socket, a side port) is the loop's. The
// loop's deadlines are its own: Wait takes how long it may block.
#ifndef NATTER_SERVER_NET_POLLER_H_
#define NATTER_SERVER_NET_POLLER_H_

#include <stdint.h>

#include <string>

namespace natter {
namespace server {

class Poller {
 public:
  // One descriptor's readiness, as Wait reports it.
  struct Event {
    uint64_t tag;
    bool writable;
    bool readable;  // also at a hang-up or an error: a read tells which
  };

  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Creates the set and the wake-up descriptor, once; false with "epoll: "
  // and the reason.
  bool Open(std::string* error);
  bool open() const { return epoll_ >= 0; }

  // Watches fd for input (and output, with write) under tag. False when the
  // descriptor cannot be watched (a regular file, say), errno telling why.
  bool Watch(int fd, uint64_t tag, bool write = false);
  // Changes what fd is watched for.
  void Rewatch(int fd, uint64_t tag, bool write);
  void Forget(int fd);

  // Any thread, and a signal handler: the loop's next (or current) Wait
  // returns.
  void Wake();
  // Waits at most timeoutMs (0: not at all) for ready descriptors; up to max
  // of them go to events. The wake-ups are taken here and not reported.
  // Returns how many descriptors were reported.
  int Wait(Event* events, int max, int timeoutMs);
  // Whether the last Wait was woken (Wake).
  bool woken() const { return woken_; }

 private:
  int epoll_ = -1;
  int wake_ = -1;
  bool woken_ = false;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_POLLER_H_
