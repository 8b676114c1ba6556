// Delivery between the event loops of one process. LoopHub, shared by the
// loops, knows on which loop every logged-in user is; each loop's HubRouter
// delivers a frame for a user of its own loop straight to his connection and
// queues one for a user of another loop to that loop, waking it; that loop
// hands it over in Poll. Everything one loop asks of another (a session taken
// over, a sign of life, an admin order) travels the same way and arrives as
// the RouterEvents a node of a cluster gets from the other nodes, so the
// message handlers cannot tell a loop from a node.
//
// Threads: the hub's map of users and each loop's queue have their own
// mutex, never held together; a loop's own users are also in its router's
// map, which only that loop touches, so a frame between two users of one
// loop takes no lock.
#ifndef NATTER_SERVER_ROUTE_HUB_ROUTER_H_
#define NATTER_SERVER_ROUTE_HUB_ROUTER_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/route/router.h"

namespace natter {
namespace server {

// How a loop is named in the log and in admin answers: "loop 2".
std::string LoopName(int index);

class LoopHub {
 public:
  explicit LoopHub(int loops);
  LoopHub(const LoopHub&) = delete;
  LoopHub& operator=(const LoopHub&) = delete;

  int loops() const { return static_cast<int>(queues_.size()); }
  // Users logged in on every loop together.
  size_t usersOnline() const;

 private:
  friend class HubRouter;

  // Something one loop hands to another.
  struct Item {
    enum Kind { kFrame, kText, kTakeOver, kProbeAsk, kProbeAnswer, kBroadcast } kind = kFrame;
    int32_t user = 0;
    const Endpoint* endpoint = nullptr;  // kTakeOver: the session to take over
    std::string frame;                   // kFrame, kText, kBroadcast
    TextToKeep keep;                     // kText
    std::string what;                    // kBroadcast
    bool flag = false;                   // kTakeOver: fresh; kProbeAnswer: alive
    uint64_t token = 0;                  // kProbeAsk, kProbeAnswer
    int origin = 0;                      // the loop it comes from
  };
  struct Queue {
    std::mutex mutex;
    bool open = false;
    void (*wake)(void*) = nullptr;
    void* wakeArg = nullptr;
    std::deque<Item> items;
  };
  struct Where {
    int loop = 0;
    const Endpoint* endpoint = nullptr;
    std::string description;  // Endpoint::Describe, taken on its own loop
  };

  // Queues item for loop; false when that loop is not running.
  bool Post(int loop, Item item);
  // The loop user is on (-1: none), and the endpoint there.
  int Find(int32_t user, const Endpoint** endpoint = nullptr) const;

  std::vector<std::unique_ptr<Queue>> queues_;
  mutable std::mutex usersMutex_;
  std::unordered_map<int32_t, Where> users_;
};

class HubRouter final : public Router, public Peers {
 public:
  HubRouter(LoopHub* hub, int index) : hub_(hub), index_(index) {}

  bool Start(RouterEvents* events, void (*wake)(void*), void* wakeArg, std::string* error) override;
  // Takes this loop out of the hub; what is still queued for it is dropped,
  // but for texts, which are kept for their recipients.
  void Stop() override;
  void Poll(uint64_t now) override;

  void Attach(int32_t user, Endpoint* endpoint) override;
  void Detach(int32_t user, const Endpoint* endpoint) override;
  bool IsOnline(int32_t user) const override;
  bool SendTo(int32_t user, const std::string& frame) override;
  bool SendText(int32_t user, const std::string& frame, const TextToKeep& keep) override;
  void TakeOver(int32_t user, bool fresh) override;
  void AskProbe(int32_t user, uint64_t token) override;
  void AnswerProbe(const std::string& origin, uint64_t token, bool alive) override;
  size_t SendToOthers(const std::string& frame, const std::string& what) override;
  std::vector<std::string> WhoElsewhere() override;
  Peers* peers() override { return this; }
  std::string where() const override { return " on " + LoopName(index_); }

 private:
  // A frame for user, a text when keep is set.
  bool Send(int32_t user, const std::string& frame, const TextToKeep* keep);
  void Handle(LoopHub::Item& item);
  // Asks loop to take over user's session endpoint (only if it is still his).
  void PostTakeOver(int loop, int32_t user, const Endpoint* endpoint, bool fresh);

  LoopHub* const hub_;
  const int index_;
  RouterEvents* events_ = nullptr;
  // This loop's users: its thread only.
  std::unordered_map<int32_t, Endpoint*> local_;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_ROUTE_HUB_ROUTER_H_
