/*
 * Lets one loop wait on tagged descriptors through an epoll set and be woken from elsewhere
 * through an eventfd. Open must succeed before Watch, Rewatch, Forget or Wait, since those hand
 * epoll_ straight to the kernel. Wake raises the eventfd's counter, and that readiness comes back
 * through Wait under kWakeTag. Wait drains it into the woken_ flag rather than reporting it as an
 * event. Every other event carries back the tag given at Watch or Rewatch.
 */
#include "server/net/poller.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace natter {
namespace server {

namespace {

// The wake-up descriptor's tag: no tag the loop gives a descriptor of its own.
constexpr uint64_t kWakeTag = 2;
constexpr int kMaxEvents = 256;

}  // namespace

Poller::~Poller() {
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

bool Poller::Open(std::string* error) {
  // A second call after success returns at once; after a partial failure only the missing
  // descriptor is created again.
  if (epoll_ >= 0 && wake_ >= 0) return true;
  if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (wake_ < 0) wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    if (error != nullptr) *error = std::string("epoll: ") + strerror(errno);
    return false;
  }
  Watch(wake_, kWakeTag);
  return true;
}

bool Poller::Watch(int fd, uint64_t tag, bool write) {
  epoll_event ev{};
  ev.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  ev.data.u64 = tag;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::Rewatch(int fd, uint64_t tag, bool write) {
  epoll_event ev{};
  ev.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Poller::Forget(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Wake() {
  if (wake_ >= 0) {
    const uint64_t one = 1;
    // Wakes before the next Wait add to one counter, so they surface as a single readiness.
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

int Poller::Wait(Event* events, int max, int timeoutMs) {
  epoll_event ready[kMaxEvents];
  // The kernel is never asked for more than kMaxEvents, so the stack array cannot overflow
  // whatever max is.
  const int n = epoll_wait(epoll_, ready, max < kMaxEvents ? max : kMaxEvents, timeoutMs);
  int reported = 0;
  woken_ = false;
  for (int i = 0; i < n; ++i) {
    // The wake-up entry uses one of the max slots but is not reported: with three ready, one the
    // wake-up, Wait returns 2 and woken() is true.
    if (ready[i].data.u64 == kWakeTag) {
      uint64_t count;
      // Reading resets the counter to zero, so the next Wait does not see the same wake-up again.
      ssize_t ignored = read(wake_, &count, sizeof count);
      (void)ignored;
      woken_ = true;
      continue;
    }
    events[reported].tag = ready[i].data.u64;
    events[reported].writable = (ready[i].events & EPOLLOUT) != 0;
    events[reported].readable = (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    ++reported;
  }
  return reported;
}

}  // namespace server
}  // namespace natter
