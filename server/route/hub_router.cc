/*
 * Implements delivery between the loops of one process: each loop's HubRouter keeps its own users
 * in local_ and registers them in the shared LoopHub, whose users_ map says which loop holds each
 * user. A send to a user of this loop goes straight to his endpoint; otherwise it becomes an Item
 * posted to the other loop's queue, which that loop drains in Poll and dispatches in Handle to its
 * RouterEvents. Start must open a loop's queue before anything can be posted to it; Stop closes
 * it, removes the loop's users from the hub and passes queued texts to KeepText.
 */
#include "server/route/hub_router.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

namespace natter {
namespace server {

std::string LoopName(int index) { return "loop " + std::to_string(index); }

namespace {

// The loop a name from LoopName stands for (-1: none).
int LoopIndex(const std::string& name) {
  const std::string prefix = "loop ";
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  char* end = nullptr;
  const long index = strtol(name.c_str() + prefix.size(), &end, 10);
  // The number must be non-empty, run to the end of the string and not be negative: "loop 12"
  // gives 12, while "loop ", "loop 3x" and "loop -1" give -1, which Post then refuses.
  return *end == '\0' && end != name.c_str() + prefix.size() && index >= 0 ? static_cast<int>(index) : -1;
}

}  // namespace

LoopHub::LoopHub(int loops) {
  // At least one queue even for loops of zero or less, so index 0 always exists; queues are held
  // by pointer because a Queue holds a mutex and cannot move when the vector grows.
  for (int i = 0; i < std::max(1, loops); ++i) queues_.emplace_back(new Queue());
}

size_t LoopHub::usersOnline() const {
  std::lock_guard<std::mutex> lock(usersMutex_);
  return users_.size();
}

bool LoopHub::Post(int loop, Item item) {
  // The -1 of a failed Find or LoopIndex is refused here.
  if (loop < 0 || loop >= loops()) return false;
  Queue& q = *queues_[static_cast<size_t>(loop)];
  std::lock_guard<std::mutex> lock(q.mutex);
  // A queue never started, or already stopped, refuses the item and the caller sees false.
  if (!q.open) return false;
  q.items.push_back(std::move(item));
  // The loop takes its whole queue in one pass: one wake-up is enough until
  // it has.
  if (q.items.size() == 1) q.wake(q.wakeArg);
  return true;
}

int LoopHub::Find(int32_t user, const Endpoint** endpoint) const {
  std::lock_guard<std::mutex> lock(usersMutex_);
  auto it = users_.find(user);
  if (it == users_.end()) return -1;
  if (endpoint != nullptr) *endpoint = it->second.endpoint;
  return it->second.loop;
}

bool HubRouter::Start(RouterEvents* events, void (*wake)(void*), void* wakeArg, std::string*) {
  events_ = events;
  // index_ is not checked here: it must be below hub_->loops().
  LoopHub::Queue& q = *hub_->queues_[static_cast<size_t>(index_)];
  std::lock_guard<std::mutex> lock(q.mutex);
  q.open = true;
  q.wake = wake;
  q.wakeArg = wakeArg;
  // Whatever was queued before this Start is dropped.
  q.items.clear();
  return true;
}

void HubRouter::Stop() {
  std::deque<LoopHub::Item> left;
  {
    LoopHub::Queue& q = *hub_->queues_[static_cast<size_t>(index_)];
    std::lock_guard<std::mutex> lock(q.mutex);
    // A second Stop returns here, so no text is kept twice.
    if (!q.open) return;
    q.open = false;
    q.wake = nullptr;
    // Taken under the queue lock but handled after it, so KeepText runs with no hub mutex held.
    left.swap(q.items);
  }
  {
    // Normally none are left: the loop's connections closed before this.
    std::lock_guard<std::mutex> lock(hub_->usersMutex_);
    for (auto it = hub_->users_.begin(); it != hub_->users_.end();) {
      it = it->second.loop == index_ ? hub_->users_.erase(it) : std::next(it);
    }
  }
  local_.clear();
  for (LoopHub::Item& item : left) {
    if (item.kind == LoopHub::Item::kText) events_->KeepText(item.user, item.keep);
  }
}

void HubRouter::Poll(uint64_t) {
  std::deque<LoopHub::Item> items;
  {
    LoopHub::Queue& q = *hub_->queues_[static_cast<size_t>(index_)];
    std::lock_guard<std::mutex> lock(q.mutex);
    // The whole queue is taken at once and handled outside the lock, so Handle may post to any
    // loop, this one included; items posted meanwhile find an empty queue, wake the loop again and
    // wait for the next Poll.
    items.swap(q.items);
  }
  for (LoopHub::Item& item : items) Handle(item);
}

void HubRouter::Handle(LoopHub::Item& item) {
  switch (item.kind) {
    case LoopHub::Item::kFrame:
    case LoopHub::Item::kText: {
      auto it = local_.find(item.user);
      // A text goes through PushText, a plain frame through Push; a frame for a user no longer
      // here is dropped, and only a text is kept.
      if (it != local_.end() && item.kind == LoopHub::Item::kText) {
        it->second->PushText(item.frame);
      } else if (it != local_.end()) {
        it->second->Push(item.frame);
      } else if (item.kind == LoopHub::Item::kText) {
        // He left this loop after the sender's loop looked him up.
        events_->KeepText(item.user, item.keep);
      }
      return;
    }
    case LoopHub::Item::kTakeOver: {
      // Only the session the taking loop saw: a newer login here stays.
      auto it = local_.find(item.user);
      if (it != local_.end() && it->second == item.endpoint) events_->TakenOver(item.user, item.flag);
      return;
    }
    case LoopHub::Item::kProbeAsk:
      // The origin travels as a name such as "loop 2", which AnswerProbe turns back into index 2.
      events_->ProbeAsked(item.user, LoopName(item.origin), item.token);
      return;
    case LoopHub::Item::kProbeAnswer:
      events_->ProbeAnswered(item.token, item.flag);
      return;
    case LoopHub::Item::kBroadcast:
      events_->Broadcast(item.frame, item.what, LoopName(item.origin));
      return;
  }
}

void HubRouter::Attach(int32_t user, Endpoint* endpoint) {
  local_[user] = endpoint;
  // Describe is called here, on the endpoint's own loop, so WhoElsewhere on another loop reads
  // only the stored string.
  LoopHub::Where where{index_, endpoint, endpoint->Describe()};
  // The displaced entry is noted under usersMutex_ and posted only after it is released, since the
  // hub mutex and a queue mutex are never held together.
  int displacedLoop = -1;
  const Endpoint* displaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(hub_->usersMutex_);
    LoopHub::Where& slot = hub_->users_[user];
    // An earlier entry on this same loop is simply replaced; only one on another loop is taken
    // over, e.g. user 7 on loop 1 attaching on loop 2 posts a take-over of loop 1's endpoint.
    if (slot.endpoint != nullptr && slot.loop != index_) {
      displacedLoop = slot.loop;
      displaced = slot.endpoint;
    }
    slot = std::move(where);
  }
  // Two logins of one user on two loops at once: the later one to attach
  // wins, as a fresh login does.
  if (displaced != nullptr) PostTakeOver(displacedLoop, user, displaced, true);
}

void HubRouter::PostTakeOver(int loop, int32_t user, const Endpoint* endpoint, bool fresh) {
  LoopHub::Item item;
  item.kind = LoopHub::Item::kTakeOver;
  item.user = user;
  item.endpoint = endpoint;
  item.flag = fresh;
  item.origin = index_;
  hub_->Post(loop, std::move(item));
}

void HubRouter::Detach(int32_t user, const Endpoint* endpoint) {
  auto it = local_.find(user);
  // Only the registered endpoint is removed: detaching an old session after a newer login of the
  // same user leaves the newer one in both maps.
  if (it != local_.end() && it->second == endpoint) local_.erase(it);
  std::lock_guard<std::mutex> lock(hub_->usersMutex_);
  auto where = hub_->users_.find(user);
  if (where != hub_->users_.end() && where->second.loop == index_ && where->second.endpoint == endpoint) {
    hub_->users_.erase(where);
  }
}

// Local users are checked first, without a lock; the hub's map covers the other loops.
bool HubRouter::IsOnline(int32_t user) const { return local_.count(user) != 0 || hub_->Find(user) >= 0; }

bool HubRouter::SendTo(int32_t user, const std::string& frame) { return Send(user, frame, nullptr); }

bool HubRouter::SendText(int32_t user, const std::string& frame, const TextToKeep& keep) {
  return Send(user, frame, &keep);
}

bool HubRouter::Send(int32_t user, const std::string& frame, const TextToKeep* keep) {
  auto it = local_.find(user);
  if (it != local_.end()) {
    if (keep != nullptr) {
      it->second->PushText(frame);
    } else {
      it->second->Push(frame);
    }
    return true;
  }
  const int loop = hub_->Find(user);
  // A user the hub places on this loop but local_ lacks is reported undelivered rather than posted
  // to this loop's own queue.
  if (loop < 0 || loop == index_) return false;
  LoopHub::Item item;
  item.kind = keep != nullptr ? LoopHub::Item::kText : LoopHub::Item::kFrame;
  item.user = user;
  item.frame = frame;
  // The keep data is copied only for texts, so the receiving loop can hand it to KeepText if the
  // user has gone.
  if (keep != nullptr) item.keep = *keep;
  item.origin = index_;
  return hub_->Post(loop, std::move(item));
}

void HubRouter::TakeOver(int32_t user, bool fresh) {
  const Endpoint* endpoint = nullptr;
  const int loop = hub_->Find(user, &endpoint);
  // The endpoint found here rides along, so the other loop ends only that session.
  if (loop < 0 || loop == index_) return;
  PostTakeOver(loop, user, endpoint, fresh);
}

void HubRouter::AskProbe(int32_t user, uint64_t token) {
  const int loop = hub_->Find(user);
  LoopHub::Item item;
  item.user = user;
  item.token = token;
  item.origin = index_;
  if (loop >= 0 && loop != index_) {
    item.kind = LoopHub::Item::kProbeAsk;
    if (hub_->Post(loop, std::move(item))) return;
  }
  // Gone meanwhile: nobody to ask, so no session that could answer.
  LoopHub::Item none;
  none.kind = LoopHub::Item::kProbeAnswer;
  none.token = token;
  none.flag = false;
  none.origin = index_;
  // The "not alive" answer is queued to this loop itself, so ProbeAnswered still arrives through
  // Poll, never from inside AskProbe.
  hub_->Post(index_, std::move(none));
}

void HubRouter::AnswerProbe(const std::string& origin, uint64_t token, bool alive) {
  LoopHub::Item item;
  item.kind = LoopHub::Item::kProbeAnswer;
  item.token = token;
  item.flag = alive;
  item.origin = index_;
  // An origin that is no loop name gives -1, and Post drops the answer.
  hub_->Post(LoopIndex(origin), std::move(item));
}

size_t HubRouter::SendToOthers(const std::string& frame, const std::string& what) {
  size_t users = 0;
  {
    std::lock_guard<std::mutex> lock(hub_->usersMutex_);
    // Counted under the lock before posting: the result is the users on other loops at this
    // moment, not how many the frame reached.
    for (const auto& entry : hub_->users_) users += entry.second.loop != index_ ? 1 : 0;
  }
  for (int loop = 0; loop < hub_->loops(); ++loop) {
    if (loop == index_) continue;
    LoopHub::Item item;
    item.kind = LoopHub::Item::kBroadcast;
    item.frame = frame;
    item.what = what;
    item.origin = index_;
    hub_->Post(loop, std::move(item));
  }
  return users;
}

std::vector<std::string> HubRouter::WhoElsewhere() {
  std::vector<std::pair<int32_t, std::string>> others;
  {
    std::lock_guard<std::mutex> lock(hub_->usersMutex_);
    for (const auto& entry : hub_->users_) {
      if (entry.second.loop != index_) {
        others.emplace_back(entry.first, entry.second.description + " on " + LoopName(entry.second.loop));
      }
    }
  }
  // Pairs compare by user id first, so the lines come in id order whatever the hash map's order.
  std::sort(others.begin(), others.end());
  std::vector<std::string> lines;
  for (auto& other : others) lines.push_back(std::move(other.second));
  return lines;
}

}  // namespace server
}  // namespace natter
