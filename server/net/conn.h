// One client connection as the event loop keeps it: socket, buffers and
// deadlines; the handlers see it as its Session (handlers/session.h). Only the
// loop (net/) includes it.
#ifndef NATTER_SERVER_NET_CONN_H_
#define NATTER_SERVER_NET_CONN_H_

#include <poll.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "server/handlers/session.h"
#include "server/net/rate_limit.h"
#include "server/net/loop.h"
#include "wire/block.h"

namespace natter {
namespace server {

struct Loop::Conn final : public Session {
  explicit Conn(Loop* owner) : loop(owner) {}
  void Push(const std::string& frame) override { loop->Queue(this, frame); }
  std::string Describe() const override { return std::to_string(userId) + " " + userName + " (" + peer + ")"; }
  void CloseWhenFlushed() override { loop->CloseWhenFlushed(this); }
  void Cut(const std::string& reason) override { loop->Cut(this, reason); }
  bool closed() const override { return dead; }
  std::string Who() const override { return loop->Who(this); }
  bool TakeChat() override { return chats.Take(loop->now_); }
  void LeavePreLogin() override { loop->LeavePreLogin(this); }
  void Hold(uint64_t until) override {
    holding = true;
    holdUntil = until;
    loop->DueBy(loop->NextDeadline(this));
  }
  void DueBy(uint64_t at) override { loop->DueBy(at); }
  bool holdingOutput() const override { return holding; }
  void ReadOn() override {
    if (inbox.length > 0 || draining) loop->Consume(this);
  }
  bool PeerGone() const override {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  Loop* loop;
  int fd = -1;
  bool dead = false;
  bool preLogin = true;     // counted in the budget of connections not logged in
  bool addressCounted = false;  // and in its address's (from a balancer: once its
                                //   header has told the client's address)
  bool awaitingProxy = false;   // from a balancer: its PROXY header is still due
  bool healthCheck = false;     // the balancer's own (LOCAL), no frame yet: a health check
  bool quiet = false;           // closed without a line of its own (a refusal logged
                                //   with the others)
  bool backlogged = false;  // frames wait for the next pass of the loop
  bool draining = false;    // its client gave up while the loop stood still: what it
                            //   sent is handled, nothing goes to it, and it is
                            //   closed once its input is done

  TBlock inbox;             // received bytes not yet taken as frames
  std::string out;          // bytes to send; out[outOffset..] still waits
  size_t outOffset = 0;
  std::string held;         // frames kept back during the quiet time after a login
  bool writeInterest = false;
  bool closeWhenFlushed = false;
  uint64_t closeDeadline = 0;
  bool holding = false;
  uint64_t holdUntil = 0;

  uint64_t connectedAt = 0;
  uint64_t lastFrameAt = 0;
  TokenBucket frames;
  TokenBucket chats;

  size_t Pending() const { return out.size() - outOffset + held.size(); }
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_CONN_H_
