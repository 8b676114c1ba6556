// Delivery: "send this frame to user X" is all a message handler knows. Where
// X is connected (this loop, another loop, another node) is the router's
// business; LocalRouter serves the one loop of this process, HubRouter
// (hub_router.h) one of several loops of a process, NatsRouter
// (nats_router.h) a node of a cluster whose nodes meet on a NATS server. The
// latter two are also the Peers of their loop: the others it hears from and
// asks things of.
#ifndef NATTER_SERVER_ROUTE_ROUTER_H_
#define NATTER_SERVER_ROUTE_ROUTER_H_

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/store.h"

namespace natter {
namespace server {

// Where frames for one logged-in user go: a connection of some loop.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues one complete server frame for sending. Called on the thread of
  // the loop that owns the endpoint.
  virtual void Push(const std::string& frame) = 0;
  // Queues a chat text another user has just written (not one kept for a
  // login): a session may send these only after the texts kept for it.
  virtual void PushText(const std::string& frame) { Push(frame); }
  // One line for the admin command "who": id, name, address.
  virtual std::string Describe() const = 0;
};

// A chat text as it is kept when its recipient turns out to be offline by the
// time it reaches him (on another node): sender, group (0: private), UTF-8.
struct TextToKeep {
  int32_t sender = 0;
  int32_t groupId = 0;
  std::string utf8;
};

// What a router hands to the loop that owns it: events that came from other
// nodes. Called on the loop's thread only, from Router::Poll.
class RouterEvents {
 public:
  virtual ~RouterEvents() = default;
  // A login on another node takes this node's session of user over. fresh:
  // a fresh login (the session is told and closed); otherwise a re-login
  // after this session gave no sign of life (it is closed as dead).
  virtual void TakenOver(int32_t user, bool fresh) = 0;
  // A re-login on node origin asks whether user's session here is alive;
  // answer with Router::AnswerProbe(origin, token, ...).
  virtual void ProbeAsked(int32_t user, const std::string& origin, uint64_t token) = 0;
  // The answer to Router::AskProbe: alive, or no session of the user there.
  virtual void ProbeAnswered(uint64_t token, bool alive) = 0;
  // A text for a user who left this node before it arrived: keep it.
  virtual void KeepText(int32_t recipient, const TextToKeep& text) = 0;
  // user came or went on a node that could not tell (it died, or the news
  // was lost while the bus was down): tell the watchers on this node only.
  virtual void PresenceRepaired(int32_t user, bool online) = 0;
  // An admin order from node origin for every user on this node.
  virtual void Broadcast(const std::string& frame, const std::string& what, const std::string& origin) = 0;
  // Another node changed a user or a group in the database the nodes share
  // (or this node may have missed such news: kEverything): drop what memory
  // holds of it.
  virtual void ChangeHeard(const StoreChange& change) = 0;
  virtual void RouterLog(const std::string& line) = 0;
};

class Peers;

// Delivery: all a message handler knows of where users are. Every loop has
// one; what only a loop with others beside it does is Peers (peers()).
class Router {
 public:
  virtual ~Router() = default;

  // user is now reached through endpoint (replacing any earlier one).
  virtual void Attach(int32_t user, Endpoint* endpoint) = 0;
  // Forgets user's endpoint, only when it is still this one.
  virtual void Detach(int32_t user, const Endpoint* endpoint) = 0;
  // As Detach, for an endpoint whose client gave up while this loop stood
  // still: he may have logged in elsewhere meanwhile, which this loop may not
  // have heard yet, so a text for him is better sent after him than kept.
  virtual void DetachGone(int32_t user, const Endpoint* endpoint) { Detach(user, endpoint); }
  // Online here or on any other loop or node.
  virtual bool IsOnline(int32_t user) const = 0;
  // Queues frame for user; false when user is not online (or cannot be
  // reached now: the caller then keeps or refuses what it sent).
  virtual bool SendTo(int32_t user, const std::string& frame) = 0;
  // A chat text: as SendTo, and a loop or node that finds the user gone when
  // it arrives keeps it for him instead.
  virtual bool SendText(int32_t user, const std::string& frame, const TextToKeep& keep) = 0;
  // Where this router's users are, as admin answers put it after each of
  // them (" on node a", " on loop 0"); empty for a single server.
  virtual std::string where() const = 0;

  // The other loops or nodes; null for the one loop of a single server.
  virtual Peers* peers() { return nullptr; }
};

// The other loops of this process (HubRouter) or nodes of a cluster
// (NatsRouter), as one loop sees them.
class Peers {
 public:
  virtual ~Peers() = default;
  // Connects to whatever carries frames between loops or nodes. wake is
  // called from any thread when Poll has work.
  virtual bool Start(RouterEvents* events, void (*wake)(void*), void* wakeArg, std::string* error) = 0;
  virtual void Stop() = 0;
  // On the loop's thread, every pass: hands what came from the others to the
  // events, and keeps the bookkeeping (beats, dead nodes).
  virtual void Poll(uint64_t now) = 0;

  // Double logins. A login here takes over any session of the user on
  // another loop or node (RouterEvents::TakenOver there).
  virtual void TakeOver(int32_t user, bool fresh) = 0;
  // A re-login here of a user online elsewhere: asks that loop or node
  // whether its session is alive; the answer comes as
  // RouterEvents::ProbeAnswered.
  virtual void AskProbe(int32_t user, uint64_t token) = 0;
  virtual void AnswerProbe(const std::string& origin, uint64_t token, bool alive) = 0;

  // Admin orders for the others: frame to every user on them (what says what
  // it is, for their logs); returns how many users they hold.
  virtual size_t SendToOthers(const std::string& frame, const std::string& what) = 0;
  // The others' users, one line each ("who").
  virtual std::vector<std::string> WhoElsewhere() = 0;

  // This loop changed a user or a group in a database other nodes share:
  // they hear it as RouterEvents::ChangeHeard. The loops of one process share
  // one StoreView and have nobody to tell.
  virtual void AnnounceChange(const StoreChange& change) { (void)change; }

  // Live upgrade. Export, on a loop that no longer steps: what the process
  // that takes this loop over needs to go on as this one among the others
  // (who it is to them, what it knows of them, what it has under way with
  // them), once what this one sent has gone out. Adopt, before Start: that,
  // from the process handed over from. Nothing to hand for the loops of one
  // process, which all go over together.
  virtual std::string Export() { return std::string(); }
  virtual void Adopt(const std::string& state) { (void)state; }
};

// Every user on the one loop of this process. REQUIRES: used on that loop's
// thread only.
class LocalRouter final : public Router {
 public:
  void Attach(int32_t user, Endpoint* endpoint) override;
  void Detach(int32_t user, const Endpoint* endpoint) override;
  bool IsOnline(int32_t user) const override;
  bool SendTo(int32_t user, const std::string& frame) override;
  bool SendText(int32_t user, const std::string& frame, const TextToKeep& keep) override;
  std::string where() const override { return std::string(); }

 private:
  std::unordered_map<int32_t, Endpoint*> endpoints_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_ROUTE_ROUTER_H_
