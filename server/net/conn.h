// One client connection as the event loop keeps it: socket, buffers and
// deadlines; the handlers see it as its Session (handlers/session.h). Only the
// loop (net/) includes it.
#ifndef NATTER_SERVER_NET_CONN_H_
#define NATTER_SERVER_NET_CONN_H_

#include <stdint.h>

#include <deque>
#include <string>

#include "server/handlers/session.h"
#include "server/net/rate_limit.h"
#include "server/server.h"
#include "wire/block.h"

namespace natter {
namespace server {

// Poller tags below the first connection id (2 is the poller's own).
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kAdminTag = 3;
constexpr uint64_t kAdminListenTag = 4;
constexpr uint64_t kMetricsListenTag = 5;
constexpr uint64_t kFirstConnId = 16;
constexpr uint64_t kSideTagBit = uint64_t{1} << 62;  // admin socket and metrics exchanges
struct Server::Conn final : public Session {
  explicit Conn(Server* owner) : server(owner) {}
  void Push(const std::string& frame) override { server->Queue(this, frame); }
  std::string Describe() const override { return std::to_string(userId) + " " + userName + " (" + peer + ")"; }
  void Send(const MsgHeader& header, const Segments& segments) override {
    if (!dead) server->Queue(this, ServerFrame(header, segments));
  }
  void CloseWhenFlushed() override { server->CloseWhenFlushed(this); }
  void Cut(const std::string& reason) override { server->Cut(this, reason); }
  bool closed() const override { return dead; }
  std::string Who() const override { return server->Who(this); }
  bool TakeChat() override { return chats.Take(server->now_); }
  void LeavePreLogin() override { server->LeavePreLogin(this); }
  void Hold(uint64_t until) override {
    holding = true;
    holdUntil = until;
    server->DueBy(server->NextDeadline(this));
  }
  void DueBy(uint64_t at) override { server->DueBy(at); }
  bool holdingOutput() const override { return holding; }
  void ReadOn() override {
    if (inbox.length > 0) server->Consume(this);
  }

  Server* server;
  int fd = -1;
  bool dead = false;
  bool preLogin = true;     // counted in the budget of connections not logged in
  bool addressCounted = false;  // and in its address's (from a balancer: once its
                                //   header has told the client's address)
  bool awaitingProxy = false;   // from a balancer: its PROXY header is still due
  bool quiet = false;           // closed without a line of its own (a refusal logged
                                //   with the others)
  bool backlogged = false;  // frames wait for the next pass of the loop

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
