// The router of one node of a cluster: several natter-server processes on
// one PostgreSQL database that meet on a NATS server.
//
// Subjects (every node holds the same roles; no node is special):
//   natter.u.<id>     frames and orders for user <id>: the node that holds
//                     the user subscribes while he is logged in there, so a
//                     sender needs no lookup to reach him
//   natter.n.<node>   what one pass of another node's loop had for users of
//                     this node (texts and frames, one message per node and
//                     pass), the confirmations of texts, probe answers
//   natter.presence   who is where: a node's logins and logouts as they
//                     happen, and once a beat (every second) its whole list
//   natter.admin      admin orders for every node, answered at once by each
//   natter.changed    a user or a group a node changed in the database, as
//                     readable text ("user 10005", "group 20001", or
//                     "everything"): the others drop it from memory
//
// Presence: every node keeps, from natter.presence, the set of users of every
// other node, so "is X online" is answered from memory. A beat carries the
// whole list, so news lost while the bus was down is repaired by the next
// beat; a node whose beats stop for nodeTimeoutMs (killed, cut off) is
// dropped with its users, and the watchers of each of them hear it from their
// own node.
//
// Sessions: each local session has an epoch (NewEpoch), carried by its
// login announcement, its take-over and every beat. A node that hears of a
// newer session of one of its users on another node closes its own: after a
// partition heals, the first beats leave each user one session.
//
// Change notices: a node that changed a user or a group publishes it at once;
// the others drop their copy when they hear it, one hop later. A notice that
// cannot go out while the bus is away waits and goes out on reconnecting
// (beyond kMaxWaitingChanges of them, "everything" goes instead). A node that
// (re)connects, or drops another as gone, may have missed notices: it drops
// everything it holds.
//
// Threads: libnats calls in on its own threads; those calls only queue what
// came (under a mutex) and wake the loop, except for the admin questions,
// answered from a copy of the node's list kept under the same mutex. All
// server state is touched in Poll, on the loop's thread.
#ifndef NATTER_SERVER_ROUTE_NATS_ROUTER_H_
#define NATTER_SERVER_ROUTE_NATS_ROUTER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/route/router.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace natter {
namespace server {

struct NatsSettings {
  std::string url;              // nats://[USER:PASSWORD@]HOST:PORT[,nats://...]
  std::string node;             // this node's name, unique in the cluster
  uint64_t beatMs = 1000;       // a beat with the node's list this often
  uint64_t nodeTimeoutMs = 5000;  // a node without a beat this long is gone
  uint64_t gatherMs = 1000;     // admin answers from the other nodes: wait at most this
  uint64_t textAckMs = 3000;    // a text sent to another node and not confirmed by it
                                //   within this is sent again (with those behind it)
  uint64_t textHoldMs = 30000;  // a text that has not reached a node this long after it
                                //   was written is kept for the recipient's next login
};

// A node name: letters, digits, '-' and '_', 1 to 64 of them (it is part of
// a subject).
bool ValidNodeName(const std::string& name);
// The URL as it may be logged: a password or token is replaced by "***".
std::string MaskedNatsUrl(const std::string& url);
// Overwrites, in place, the secret characters of a NATS URL in a C string.
void ScrubNatsUrl(char* url);

class NatsRouter final : public Router, public Peers {
 public:
  explicit NatsRouter(NatsSettings settings);
  ~NatsRouter() override;
  NatsRouter(const NatsRouter&) = delete;
  NatsRouter& operator=(const NatsRouter&) = delete;

  bool Start(RouterEvents* events, void (*wake)(void*), void* wakeArg, std::string* error) override;
  void Stop() override;
  void Poll(uint64_t now) override;

  void Attach(int32_t user, Endpoint* endpoint) override;
  void Detach(int32_t user, const Endpoint* endpoint) override;
  void DetachGone(int32_t user, const Endpoint* endpoint) override;
  bool IsOnline(int32_t user) const override;
  bool SendTo(int32_t user, const std::string& frame) override;
  bool SendText(int32_t user, const std::string& frame, const TextToKeep& keep) override;
  void TakeOver(int32_t user, bool fresh) override;
  void AskProbe(int32_t user, uint64_t token) override;
  void AnswerProbe(const std::string& origin, uint64_t token, bool alive) override;
  size_t SendToOthers(const std::string& frame, const std::string& what) override;
  std::vector<std::string> WhoElsewhere() override;
  Peers* peers() override { return this; }
  void AnnounceChange(const StoreChange& change) override;
  // A live upgrade's new process goes on as this one: the same boot (so the
  // others take it for the same node, which it is, and know its texts sent
  // again from those they have), the same sessions' epochs and the texts
  // they have been given, what is known of the other nodes, and the texts
  // not confirmed yet, which it sends again.
  std::string Export() override;
  void Adopt(const std::string& state) override;
  // This node's name in the cluster.
  std::string node() const { return settings_.node; }
  std::string where() const override { return node().empty() ? std::string() : " on node " + node(); }

 private:
  struct Local {
    Endpoint* endpoint = nullptr;
    __natsSubscription* sub = nullptr;
    uint64_t epoch = 0;  // when the session's login was accepted (NewEpoch)
    // The last text from each other node (by its boot) this session was
    // given: a text sent again is not given twice, and one whose predecessor
    // is missing waits for it.
    std::unordered_map<uint64_t, uint64_t> lastTaken;
  };
  // A chat text for a user on another node, until that node confirms it:
  // in the order written, per recipient.
  struct Outgoing {
    uint64_t id = 0;
    TextToKeep keep;
    std::string frame;
    uint64_t writtenAt = 0;
    bool sent = false;
    uint64_t deadline = 0;  // sent: confirmed by then, or sent again
  };
  struct Node {
    uint64_t lastBeat = 0;
    uint64_t boot = 0;
    std::set<int32_t> users;
  };
  // A user another node holds, and the epoch of his session there.
  using Sessions = std::map<int32_t, uint64_t>;
  // What came from NATS, waiting for the loop.
  struct Item {
    enum Kind { kMessage, kConnected, kDisconnected } kind = kMessage;
    std::string subject;
    std::string data;
  };

  static void OnMessage(__natsConnection* nc, __natsSubscription* sub, __natsMsg* msg, void* closure);
  static void OnConnected(__natsConnection* nc, void* closure);
  static void OnDisconnected(__natsConnection* nc, void* closure);
  static void OnClosed(__natsConnection* nc, void* closure);
  static void OnSubscriptionDone(void* closure);
  void Queue(Item item);
  void AnswerAdmin(__natsMsg* msg);  // on a libnats thread

  void Handle(const Item& item, uint64_t now);
  void HandleUser(int32_t user, const std::string& data);
  // A chat text from node origin for user: given to him (once, in order) and
  // confirmed with the pass's confirmations.
  void ReceiveText(int32_t user, const std::string& origin, uint64_t boot, uint64_t id, uint64_t previous,
                   const std::string& frame);
  void HandleBatch(const std::string& data);
  // Batches: what a pass of the loop has for users of another node goes to
  // that node in one message at the end of the pass (PublishBatches, from
  // Poll), with the confirmations for it: a message per node and pass, not
  // per text. The batch for the node that holds user, or null when this
  // node knows of no single one (the user's own subject is used then).
  std::string* BatchFor(int32_t user);
  // The batch for node, started (or sent and started again when full).
  std::string& NodeBatch(const std::string& node);
  static constexpr size_t kMaxBatchBytes = 64 * 1024;
  void PublishBatches();
  void AskForPoll();
  void HandlePresence(const std::string& data, uint64_t now);
  bool Publish(const std::string& subject, const std::string& data);
  bool Subscribe(const std::string& subject, __natsSubscription** sub);
  // Unsubscribes at once; the subscription is destroyed kRetireMs later.
  void Unsubscribe(__natsSubscription* sub);
  void DestroyRetired(bool all);
  void PublishBeat();
  // Replaces what is known of a node's users (nullptr: the node is gone),
  // telling the events of every user whose presence changed by it.
  void SetNodeUsers(const std::string& name, const Sessions* users);
  // Session epochs: microseconds of the wall clock, never below one more
  // than any epoch seen from another node (a hybrid logical clock), so a
  // login that follows news of another one is always the newer.
  uint64_t NewEpoch();
  void SeeEpoch(uint64_t epoch);
  // Another node holds a session of user since epoch: an older one here gives
  // way to it (told and closed, as for a double login).
  void Reconcile(const std::string& name, int32_t user, uint64_t epoch);
  void AddRemote(const std::string& name, int32_t user);
  void RemoveRemote(const std::string& name, int32_t user);
  bool Connected() const;
  void HandleChange(const std::string& data);
  void PublishWaitingChanges();
  std::vector<std::string> Gather(const std::string& request);

  const NatsSettings settings_;
  uint64_t boot_;  // changes only when taken over from the process before (Adopt)
  RouterEvents* events_ = nullptr;
  void (*wake_)(void*) = nullptr;
  void* wakeArg_ = nullptr;
  __natsConnection* nc_ = nullptr;
  __natsSubscription* nodeSub_ = nullptr;
  __natsSubscription* presenceSub_ = nullptr;
  __natsSubscription* adminSub_ = nullptr;
  __natsSubscription* changeSub_ = nullptr;

  // Loop thread only.
  std::unordered_map<int32_t, Local> local_;
  std::map<std::string, Node> nodes_;
  std::unordered_map<int32_t, int> remoteCount_;  // nodes holding the user
  std::unordered_map<int32_t, std::string> remoteAt_;  // the last node heard holding him
  const std::string nodeSubject_;  // this node's own
  std::map<std::string, std::string> batches_;  // by node, for this pass
  std::map<std::string, std::vector<uint64_t>> confirmations_;  // text ids, by node
  bool polling_ = false;
  bool pollAsked_ = false;
  std::deque<Item> items_;  // what Poll took from inbox_
  std::string scratch_;
  bool connected_ = false;
  bool beatNow_ = false;
  uint64_t now_ = 0;
  uint64_t nextText_ = 1;
  uint64_t lastEpoch_ = 0;
  // The epoch a login took with its take-over, for its Attach; and the
  // sessions taken over from the process before: their epochs here too, and
  // the last text from each node they had been given.
  std::unordered_map<int32_t, uint64_t> claimed_;
  std::unordered_map<int32_t, std::unordered_map<uint64_t, uint64_t>> adoptedTaken_;
  // Times taken over are ages until the first Poll makes them times.
  bool adoptedAges_ = false;
  std::unordered_map<int32_t, std::deque<Outgoing>> outbox_;
  // Users whose connections here were found given up after this node stood
  // still, until when: texts for them are sent after them (they may be on
  // another node already, news this node has not read yet) rather than kept.
  std::unordered_map<int32_t, uint64_t> maybeElsewhere_;
  std::unordered_map<uint64_t, int32_t> outboxUser_;  // text id -> recipient
  size_t outboxSize_ = 0;
  uint64_t nextOutboxScan_ = 0;  // the time-outs are looked at every 50 ms
  static constexpr size_t kMaxOutbox = 100000;
  // Sends what waits for user (when the bus is there), each text naming the
  // one before it; direct: to his own subject, not with the pass's batch.
  void FlushOutbox(int32_t user, bool direct);
  // Keeps every text waiting for user for his next login, in order.
  void KeepOutbox(int32_t user, const std::string& why);
  void PollOutbox(uint64_t now);
  // user has logged in here: what waited for him elsewhere is his at once.
  void HandOverOutbox(int32_t user, Endpoint* endpoint);
  void Confirmed(uint64_t id);
  uint64_t nextBeat_ = 0;
  // Change notices that could not go out yet, and whether there were more.
  static constexpr size_t kMaxWaitingChanges = 1000;
  std::set<std::string> waitingChanges_;
  bool waitingOverflow_ = false;

  // Shared with libnats threads.
  mutable std::mutex mutex_;
  std::condition_variable subsDone_;
  bool stopped_ = false;
  bool closed_ = false;  // libnats has called the closed callback
  int liveSubs_ = 0;
  std::deque<Item> inbox_;
  // Loop thread only: subscriptions given up, with when to destroy them.
  static constexpr uint64_t kRetireMs = 2000;
  std::deque<std::pair<std::chrono::steady_clock::time_point, __natsSubscription*>> retired_;
  std::map<int32_t, std::string> described_;  // this node's users for "who"
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_ROUTE_NATS_ROUTER_H_
