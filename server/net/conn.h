// One client connection as the event loop keeps it: socket, buffers,
// deadlines and the login it carries. Shared by the loop (net/loop.cc), the
// message handlers (handlers/) and the admin commands (ops/admin.cc); nothing
// outside server/ includes it.
#ifndef NATTER_SERVER_NET_CONN_H_
#define NATTER_SERVER_NET_CONN_H_

#include <stdint.h>

#include <deque>
#include <string>

#include "server/net/rate_limit.h"
#include "server/route/router.h"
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
// Conn::probing of a re-login whose user's other session is on another loop
// or node.
constexpr uint64_t kRemoteProbe = ~uint64_t{0};

// Refused frames logged per connection; the rest are counted and the count
// logged when the connection closes.
constexpr int kLoggedRefusals = 3;

// Sent as a server text to a connection replaced by a newer login of its user.
constexpr const char* kDisplacedNotice =
    "You logged in from another place; this connection is closed. Log in again here to take over.";

struct Server::Conn final : public Endpoint {
  explicit Conn(Server* owner) : server(owner) {}
  void Push(const std::string& frame) override { server->Queue(this, frame); }
  std::string Describe() const override { return std::to_string(userId) + " " + userName + " (" + peer + ")"; }

  Server* server;
  uint64_t id = 0;
  int fd = -1;
  std::string peer;         // address:port
  std::string address;      // address alone, for the login throttle
  bool dead = false;
  bool preLogin = true;     // counted in the budget of connections not logged in
  bool addressCounted = false;  // and in its address's (from a balancer: once its
                                //   header has told the client's address)
  bool awaitingProxy = false;   // from a balancer: its PROXY header is still due
  bool quiet = false;           // closed without a line of its own (a refusal logged
                                //   with the others)
  int refusedFrames = 0;    // refused frames; the first few are logged
  bool backlogged = false;  // frames wait for the next pass of the loop
  bool checking = false;    // its login key is being checked: its later frames wait

  TBlock inbox;             // received bytes not yet taken as frames
  std::string out;          // bytes to send; out[outOffset..] still waits
  size_t outOffset = 0;
  std::string held;         // frames kept back during the quiet time after a login
  bool writeInterest = false;
  bool closeWhenFlushed = false;
  uint64_t closeDeadline = 0;

  int32_t userId = 0;       // 0 until a login is accepted
  std::string userName;     // UTF-8, for the log
  bool relogin = false;
  bool holding = false;
  uint64_t holdUntil = 0;
  bool deliveryDue = false;
  uint64_t deliverAt = 0;
  // Proof of delivery for kept texts: the client answers every friend-list
  // answer (7002) with a confirmation (6023), after dispatching everything
  // sent before it. One entry per 7002 sent and not yet confirmed: the
  // highest kept text sent before it (0: none).
  struct ListSent {
    int64_t keptUpTo;          // the highest kept text sent before it (0: none)
    // A sign of life asked of this connection for a re-login of its user
    // elsewhere: where that re-login waits (empty: on this loop; else the
    // loop or node to answer) and its question (0: none).
    std::string probeOrigin;
    uint64_t probeToken = 0;
  };
  std::deque<ListSent> unconfirmedLists;
  int64_t keptSentUpTo = 0;
  // A re-login waiting for the user's other connection to show a sign of life.
  MsgHeader pendingLogin{};
  uint64_t probing = 0;     // that connection's id (0: not waiting; kRemoteProbe: on another loop or node)
  uint64_t probeToken = 0;  // the question asked of it
  uint64_t probeDeadline = 0;

  uint64_t connectedAt = 0;
  uint64_t lastFrameAt = 0;
  TokenBucket frames;
  TokenBucket chats;

  size_t Pending() const { return out.size() - outOffset + held.size(); }
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_NET_CONN_H_
