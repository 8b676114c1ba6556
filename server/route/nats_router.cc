#include "server/route/nats_router.h"
#include "server/store/store_factory.h"

#include <nats/nats.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace natter {
namespace server {

namespace {

constexpr const char* kPresenceSubject = "natter.presence";
constexpr const char* kAdminSubject = "natter.admin";
constexpr const char* kChangeSubject = "natter.changed";
constexpr const char* kEverything = "everything";

std::string DescribeChange(const StoreChange& change) {
  switch (change.kind) {
    case StoreChange::kUser:
      return "user " + std::to_string(change.id);
    case StoreChange::kGroup:
      return "group " + std::to_string(change.id);
    default:
      return kEverything;
  }
}

// "user N", "group N" or "everything"; false for anything else.
bool ParseChange(const std::string& text, StoreChange* change) {
  if (text == kEverything) {
    change->kind = StoreChange::kEverything;
    change->id = 0;
    return true;
  }
  const size_t space = text.find(' ');
  if (space == std::string::npos || space + 1 >= text.size() || space + 1 + 10 < text.size()) return false;
  const std::string word = text.substr(0, space);
  if (word == "user") {
    change->kind = StoreChange::kUser;
  } else if (word == "group") {
    change->kind = StoreChange::kGroup;
  } else {
    return false;
  }
  int64_t id = 0;
  for (size_t i = space + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    id = id * 10 + (text[i] - '0');
  }
  if (id <= 0 || id > INT32_MAX) return false;
  change->id = static_cast<int32_t>(id);
  return true;
}

// Message kinds, the first byte of every message.
enum : char {
  // natter.u.<id>
  kFrame = 'F',     // a frame for the user
  kText = 'T',      // a chat text: its frame, and what to keep when he is gone
  kTakeOver = 'D',  // a login on another node takes the session over
  kProbe = 'P',     // is the session alive? (a re-login elsewhere waits)
  // natter.n.<node>
  kProbeAnswer = 'A',
  kTextTaken = 'K',  // a text arrived: delivered or kept there
  kBatch = 'Y',       // what one node had for users of this one in a pass of its loop
  // natter.presence
  kBeat = 'B',      // a node's whole list
  kOn = 'O',        // a login on a node
  kOff = 'X',       // a logout on a node
  kHello = 'H',     // a node (re)joined: everybody beats at once
  kGoodbye = 'G',   // a node stops
  // natter.admin (requests; every node answers)
  kAdminAll = 'S',  // a frame for every user: answered with the count
  kAdminWho = 'W',  // the users: answered with one line each
};

std::string UserSubject(int32_t user) { return "natter.u." + std::to_string(user); }
std::string NodeSubject(const std::string& node) { return "natter.n." + node; }

// Entries of a batch (kBatch): a frame for a user, a chat text, or the
// confirmation of a text the receiving node sent.
enum : char { kEntryFrame = 'f', kEntryText = 't', kEntryTaken = 'k' };

// Little-endian integers and length-prefixed strings, appended to a string.
void PutU64(std::string* s, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  s->append(b, 8);
}
void PutI32(std::string* s, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  s->append(b, 4);
}
void PutStr(std::string* s, const std::string& v) {
  PutI32(s, static_cast<int32_t>(v.size()));
  s->append(v);
}

class Writer {
 public:
  explicit Writer(char kind) { s_ += kind; }
  Writer& U64(uint64_t v) {
    PutU64(&s_, v);
    return *this;
  }
  Writer& I32(int32_t v) {
    PutI32(&s_, v);
    return *this;
  }
  Writer& Str(const std::string& v) {
    PutStr(&s_, v);
    return *this;
  }
  const std::string& data() const { return s_; }

 private:
  std::string s_;
};

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s), p_(1) {}
  char kind() const { return s_.empty() ? '\0' : s_[0]; }
  uint64_t U64() {
    uint64_t v = 0;
    if (!Need(8)) return 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s_[p_ + i])) << (8 * i);
    p_ += 8;
    return v;
  }
  int32_t I32() {
    uint32_t v = 0;
    if (!Need(4)) return 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s_[p_ + i])) << (8 * i);
    p_ += 4;
    return static_cast<int32_t>(v);
  }
  std::string Str() {
    std::string v;
    StrInto(&v);
    return v;
  }
  // The same into a string kept from one call to the next (no allocation
  // once it has grown to size).
  void StrInto(std::string* v) {
    const int32_t n = I32();
    if (n < 0 || !Need(static_cast<size_t>(n))) {
      v->clear();
      return;
    }
    v->assign(s_, p_, static_cast<size_t>(n));
    p_ += static_cast<size_t>(n);
  }
  char Char() {
    if (!Need(1)) return '\0';
    return s_[p_++];
  }
  bool ok() const { return ok_; }
  bool done() const { return p_ >= s_.size(); }

 private:
  bool Need(size_t n) {
    if (s_.size() < p_ || s_.size() - p_ < n) ok_ = false;
    return ok_;
  }
  const std::string& s_;
  size_t p_;
  bool ok_ = true;
};

uint64_t RandomBoot() {
  uint64_t v = 0;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(&v), sizeof v);
  return v != 0 ? v : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The [begin, end) spans of the secrets in a NATS URL list: the password of
// user:password@, or a whole token@.
std::vector<std::pair<size_t, size_t>> SecretSpans(const std::string& urls) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t start = 0;
  while (start < urls.size()) {
    size_t end = urls.find(',', start);
    if (end == std::string::npos) end = urls.size();
    const size_t scheme = urls.find("://", start);
    const size_t authority = scheme != std::string::npos && scheme < end ? scheme + 3 : start;
    size_t authorityEnd = urls.find('/', authority);
    if (authorityEnd == std::string::npos || authorityEnd > end) authorityEnd = end;
    const size_t at = authorityEnd > authority ? urls.rfind('@', authorityEnd - 1) : std::string::npos;
    if (at != std::string::npos && at >= authority) {
      const size_t colon = urls.find(':', authority);
      if (colon != std::string::npos && colon < at) {
        spans.emplace_back(colon + 1, at);
      } else {
        spans.emplace_back(authority, at);
      }
    }
    start = end + 1;
  }
  return spans;
}

}  // namespace

bool ValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string MaskedNatsUrl(const std::string& url) { return MaskSpans(url, SecretSpans(url)); }

void ScrubNatsUrl(char* url) { ScrubSpans(url, SecretSpans(url)); }

NatsRouter::NatsRouter(NatsSettings settings)
    : settings_(std::move(settings)), boot_(RandomBoot()), nodeSubject_(NodeSubject(settings_.node)) {}

NatsRouter::~NatsRouter() { Stop(); }

// ---- libnats threads --------------------------------------------------------

void NatsRouter::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsRouter* self = static_cast<NatsRouter*>(closure);
  const char* data = natsMsg_GetData(msg);
  const int length = natsMsg_GetDataLength(msg);
  if (natsMsg_GetReply(msg) != nullptr && strcmp(natsMsg_GetSubject(msg), kAdminSubject) == 0) {
    self->AnswerAdmin(msg);
  }
  Item item;
  item.subject = natsMsg_GetSubject(msg);
  if (data != nullptr && length > 0) item.data.assign(data, static_cast<size_t>(length));
  natsMsg_Destroy(msg);
  // Who questions are answered above and need nothing from the loop.
  if (item.subject == kAdminSubject && !item.data.empty() && item.data[0] == kAdminWho) return;
  self->Queue(std::move(item));
}

void NatsRouter::AnswerAdmin(natsMsg* msg) {
  const int length = natsMsg_GetDataLength(msg);
  if (length < 1) return;
  const char kind = natsMsg_GetData(msg)[0];
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (kind == kAdminAll) {
      answer = std::to_string(described_.size());
    } else if (kind == kAdminWho) {
      Writer w('w');
      w.Str(settings_.node);
      w.I32(static_cast<int32_t>(described_.size()));
      for (const auto& entry : described_) w.Str(entry.second);
      answer = w.data();
    } else {
      return;
    }
  }
  natsConnection_Publish(nc_, natsMsg_GetReply(msg), answer.data(), static_cast<int>(answer.size()));
}

void NatsRouter::OnConnected(natsConnection*, void* closure) {
  Item item;
  item.kind = Item::kConnected;
  static_cast<NatsRouter*>(closure)->Queue(std::move(item));
}

void NatsRouter::OnDisconnected(natsConnection*, void* closure) {
  Item item;
  item.kind = Item::kDisconnected;
  static_cast<NatsRouter*>(closure)->Queue(std::move(item));
}

void NatsRouter::OnClosed(natsConnection*, void* closure) {
  NatsRouter* self = static_cast<NatsRouter*>(closure);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->closed_ = true;
  self->subsDone_.notify_all();
}

void NatsRouter::OnSubscriptionDone(void* closure) {
  NatsRouter* self = static_cast<NatsRouter*>(closure);
  std::lock_guard<std::mutex> lock(self->mutex_);
  --self->liveSubs_;
  self->subsDone_.notify_all();
}

void NatsRouter::Queue(Item item) {
  // The wake too under the lock: once Stop has set stopped_, nothing here
  // touches the loop any more.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  // One wake while items wait: the loop takes them all at its next Poll.
  const bool first = inbox_.empty();
  inbox_.push_back(std::move(item));
  if (first) wake_(wakeArg_);
}

// ---- Life cycle -------------------------------------------------------------

bool NatsRouter::Start(RouterEvents* events, void (*wake)(void*), void* wakeArg, std::string* error) {
  events_ = events;
  wake_ = wake;
  wakeArg_ = wakeArg;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
    closed_ = false;
  }
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, nullptr, 0);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, settings_.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, ("natter-server " + settings_.node).c_str());
  // Nothing comes back to its sender: a node handles its own users itself.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
  // One delivery thread for every subscription (one per user otherwise).
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  // A publish is written to the socket by the loop that makes it rather
  // than handed to libnats' flusher thread: the loop publishes once per pass
  // and node (PublishBatches), and waking another thread for each of those
  // writes cost two thread switches on a node's one processor.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  // Reconnect for ever, soon; and from the start: a node may come up before
  // the bus does.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnConnected, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, this);
  // A lost server is found within seconds even without a close.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    *error = std::string("nats options: ") + natsStatus_GetText(s);
    return false;
  }
  s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    *error = "nats " + MaskedNatsUrl(settings_.url) + ": " + natsStatus_GetText(s);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    nc_ = nullptr;
    return false;
  }
  if (!Subscribe(NodeSubject(settings_.node), &nodeSub_) || !Subscribe(kPresenceSubject, &presenceSub_) ||
      !Subscribe(kAdminSubject, &adminSub_) || !Subscribe(kChangeSubject, &changeSub_)) {
    *error = "nats: cannot subscribe";
    Stop();
    return false;
  }
  if (s == NATS_OK) OnConnected(nc_, this);
  events_->RouterLog("node " + settings_.node + " on nats " + MaskedNatsUrl(settings_.url) +
                     (s == NATS_OK ? "" : " (not reachable yet; connecting in the background)"));
  return true;
}

void NatsRouter::Stop() {
  if (nc_ == nullptr) return;
  // Texts not confirmed yet are kept rather than left to chance.
  std::vector<int32_t> waiting;
  for (const auto& entry : outbox_) waiting.push_back(entry.first);
  for (int32_t user : waiting) KeepOutbox(user, "this node stops");
  batches_.clear();
  confirmations_.clear();
  if (Connected()) {
    Publish(kPresenceSubject, Writer(kGoodbye).Str(settings_.node).data());
    natsConnection_FlushTimeout(nc_, 500);
  }
  for (auto& entry : local_) Unsubscribe(entry.second.sub);
  local_.clear();
  Unsubscribe(nodeSub_);
  Unsubscribe(presenceSub_);
  Unsubscribe(adminSub_);
  Unsubscribe(changeSub_);
  nodeSub_ = presenceSub_ = adminSub_ = changeSub_ = nullptr;
  {
    // The handlers may be running one last time: wait until every
    // subscription has seen its last one.
    std::unique_lock<std::mutex> lock(mutex_);
    subsDone_.wait_for(lock, std::chrono::seconds(5), [this] { return liveSubs_ == 0; });
    stopped_ = true;
    inbox_.clear();
    described_.clear();
  }
  natsConnection_Close(nc_);
  {
    // The connection's callbacks run on a thread of libnats, in order, the
    // closed one last: after it nothing calls in any more.
    std::unique_lock<std::mutex> lock(mutex_);
    subsDone_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  }
  DestroyRetired(true);
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
  nodes_.clear();
  remoteCount_.clear();
  remoteAt_.clear();
  waitingChanges_.clear();
  waitingOverflow_ = false;
  connected_ = false;
}

bool NatsRouter::Subscribe(const std::string& subject, natsSubscription** sub) {
  *sub = nullptr;
  if (natsConnection_Subscribe(sub, nc_, subject.c_str(), OnMessage, this) != NATS_OK) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++liveSubs_;
  }
  if (natsSubscription_SetOnCompleteCB(*sub, OnSubscriptionDone, this) != NATS_OK) {
    // Without the callback there is nothing to wait for.
    std::lock_guard<std::mutex> lock(mutex_);
    --liveSubs_;
  }
  return true;
}

void NatsRouter::Unsubscribe(natsSubscription* sub) {
  if (sub == nullptr) return;
  natsSubscription_Unsubscribe(sub);
  // Destroyed a while later, not now: libnats' reader may be handing a
  // message to it at this moment (it looks a subscription up, then locks
  // it), and libnats before 3.6 can then lock one freed under it. After the
  // unsubscription nothing finds it any more.
  retired_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetireMs), sub);
}

void NatsRouter::DestroyRetired(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!retired_.empty() && (all || retired_.front().first <= now)) {
    natsSubscription_Destroy(retired_.front().second);
    retired_.pop_front();
  }
}

bool NatsRouter::Connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsRouter::Publish(const std::string& subject, const std::string& data) {
  // Nothing is left in libnats' buffer while the bus is away: what cannot go
  // now is the caller's to keep or refuse.
  if (!Connected()) return false;
  return natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())) == NATS_OK;
}

// ---- The loop's side --------------------------------------------------------

void NatsRouter::Poll(uint64_t now) {
  // This node stood still (its loop stuck, the process stopped): the others'
  // beats waited unread, and are no sign that they are gone.
  if (now_ != 0 && now > now_ + 2 * settings_.beatMs) {
    for (auto& entry : nodes_) entry.second.lastBeat = std::max(entry.second.lastBeat, now - settings_.beatMs);
  }
  now_ = now;
  if (adoptedAges_) {
    adoptedAges_ = false;
    for (auto& entry : outbox_) {
      for (Outgoing& o : entry.second) o.writtenAt = now > o.writtenAt ? now - o.writtenAt : 0;
    }
    for (auto& entry : nodes_) entry.second.lastBeat = now;
  }
  polling_ = true;
  items_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.swap(inbox_);
  }
  for (const Item& item : items_) Handle(item, now);
  DestroyRetired(false);
  for (auto it = maybeElsewhere_.begin(); it != maybeElsewhere_.end();) {
    if (it->second == 0) it->second = now + settings_.textAckMs;
    it = it->second <= now ? maybeElsewhere_.erase(it) : std::next(it);
  }
  if (!outbox_.empty() && now >= nextOutboxScan_) {
    nextOutboxScan_ = now + 50;
    PollOutbox(now);
  }
  // What this pass had for other nodes: one message to each.
  PublishBatches();
  polling_ = false;
  if (!connected_) return;
  if (beatNow_ || now >= nextBeat_) {
    beatNow_ = false;
    PublishBeat();
    nextBeat_ = now + settings_.beatMs;
  }
  std::vector<std::string> gone;
  for (const auto& entry : nodes_) {
    if (now - entry.second.lastBeat >= settings_.nodeTimeoutMs) gone.push_back(entry.first);
  }
  for (const std::string& name : gone) {
    events_->RouterLog("node " + name + ": no beat for " + std::to_string(settings_.nodeTimeoutMs) +
                       " ms; its users are taken for offline");
    SetNodeUsers(name, nullptr);
  }
  // Notices from a node cut off may be lost with it.
  if (!gone.empty()) events_->ChangeHeard(StoreChange{StoreChange::kEverything, 0});
}

void NatsRouter::Handle(const Item& item, uint64_t now) {
  if (item.kind == Item::kConnected) {
    if (!connected_) events_->RouterLog("nats: connected to " + MaskedNatsUrl(settings_.url));
    connected_ = true;
    // Nobody could beat while the bus was away: the clocks start again.
    for (auto& entry : nodes_) entry.second.lastBeat = now;
    Publish(kPresenceSubject, Writer(kHello).Str(settings_.node).data());
    beatNow_ = true;
    // What waited for the bus goes now.
    nextOutboxScan_ = 0;
    // Whatever the others changed while this node was away went unheard.
    events_->ChangeHeard(StoreChange{StoreChange::kEverything, 0});
    PublishWaitingChanges();
    return;
  }
  if (item.kind == Item::kDisconnected) {
    if (connected_) events_->RouterLog("nats: connection lost; reconnecting");
    connected_ = false;
    return;
  }
  if (item.subject.compare(0, 9, "natter.u.") == 0) {
    HandleUser(static_cast<int32_t>(strtol(item.subject.c_str() + 9, nullptr, 10)), item.data);
  } else if (item.subject == kPresenceSubject) {
    HandlePresence(item.data, now);
  } else if (item.subject == nodeSubject_) {
    Reader r(item.data);
    if (r.kind() == kBatch) {
      HandleBatch(item.data);
      return;
    }
    if (r.kind() == kTextTaken) {
      Confirmed(r.U64());
      return;
    }

    if (r.kind() != kProbeAnswer) return;
    const uint64_t token = r.U64();
    const int32_t alive = r.I32();
    if (r.ok()) events_->ProbeAnswered(token, alive != 0);
  } else if (item.subject == kChangeSubject) {
    HandleChange(item.data);
  } else if (item.subject == kAdminSubject) {
    Reader r(item.data);
    if (r.kind() != kAdminAll) return;
    const std::string origin = r.Str();
    const std::string what = r.Str();
    const std::string frame = r.Str();
    if (r.ok()) events_->Broadcast(frame, what, origin);
  }
}

void NatsRouter::HandleChange(const std::string& data) {
  StoreChange change;
  if (!ParseChange(data, &change)) {
    events_->RouterLog("nats: a change notice that says nothing known: " + data.substr(0, 40));
    return;
  }
  events_->ChangeHeard(change);
}

void NatsRouter::AnnounceChange(const StoreChange& change) {
  const std::string text = DescribeChange(change);
  if (waitingChanges_.empty() && !waitingOverflow_ && Publish(kChangeSubject, text)) return;
  // Kept, in no particular order: each one only says "drop this".
  if (waitingChanges_.size() >= kMaxWaitingChanges || change.kind == StoreChange::kEverything) {
    waitingOverflow_ = true;
    waitingChanges_.clear();
  } else if (!waitingOverflow_) {
    waitingChanges_.insert(text);
  }
  if (Connected()) PublishWaitingChanges();
}

void NatsRouter::PublishWaitingChanges() {
  if (waitingOverflow_) {
    if (!Publish(kChangeSubject, kEverything)) return;
    waitingOverflow_ = false;
    waitingChanges_.clear();
    return;
  }
  while (!waitingChanges_.empty()) {
    if (!Publish(kChangeSubject, *waitingChanges_.begin())) return;
    waitingChanges_.erase(waitingChanges_.begin());
  }
}

void NatsRouter::HandleUser(int32_t user, const std::string& data) {
  Reader r(data);
  auto it = local_.find(user);
  switch (r.kind()) {
    case kFrame: {
      const std::string frame = r.Str();
      if (r.ok() && it != local_.end()) it->second.endpoint->Push(frame);
      break;
    }
    case kText: {
      const std::string origin = r.Str();
      const uint64_t boot = r.U64();
      const uint64_t id = r.U64();
      const uint64_t previous = r.U64();
      r.I32();  // sender and group: what the sender's node keeps if he is gone
      r.I32();
      r.StrInto(&scratch_);
      r.StrInto(&scratch_);
      if (r.ok()) ReceiveText(user, origin, boot, id, previous, scratch_);
      break;
    }
    case kTakeOver: {
      const std::string origin = r.Str();
      const int32_t fresh = r.I32();
      const uint64_t epoch = r.U64();
      if (!r.ok() || origin == settings_.node) break;
      SeeEpoch(epoch);
      if (it == local_.end()) break;
      if (it->second.epoch > epoch) {
        // Two logins at once on two nodes: the newer one stays, here; the
        // other node hears of it from this one's news and gives way.
        events_->RouterLog("user " + std::to_string(user) + ": the login on node " + origin +
                           " is older than his session here, which stays");
        break;
      }
      events_->TakenOver(user, fresh != 0);
      break;
    }
    case kProbe: {
      const std::string origin = r.Str();
      const uint64_t token = r.U64();
      if (r.ok() && origin != settings_.node) events_->ProbeAsked(user, origin, token);
      break;
    }
    default:
      break;
  }
}

void NatsRouter::ReceiveText(int32_t user, const std::string& origin, uint64_t boot, uint64_t id, uint64_t previous,
                             const std::string& frame) {
  auto it = local_.find(user);
  if (it == local_.end()) {
    // He left this node while the text was on its way: not confirmed. His
    // sender's node sends it again to wherever he is now, or keeps it once it
    // sees him offline. Kept here, it could be kept twice (a node that stood
    // still finds each sending of it in its backlog), or come at a login
    // after texts written later.
    return;
  }
  // The texts of one node to one user are taken in the order of their ids,
  // each only once its predecessor has been: an id at or below the last one
  // taken is a sending again of a text he has.
  uint64_t& last = it->second.lastTaken[boot];
  if (id > last) {
    // The text before it (from the same node to him) has not come: it was
    // lost on the way. Neither is given nor confirmed; the sender sends both
    // again, in order.
    if (previous != 0 && previous > last) return;
    it->second.endpoint->PushText(frame);
    last = id;
  }
  std::vector<uint64_t>& ids = confirmations_[origin];
  ids.push_back(id);
  AskForPoll();
}

void NatsRouter::HandleBatch(const std::string& data) {
  Reader r(data);
  const std::string origin = r.Str();
  const uint64_t boot = r.U64();
  if (!r.ok() || origin == settings_.node) return;
  while (r.ok() && !r.done()) {
    const char entry = r.Char();
    if (entry == kEntryTaken) {
      const uint64_t id = r.U64();
      if (r.ok()) Confirmed(id);
      continue;
    }
    const int32_t user = r.I32();
    if (entry == kEntryFrame) {
      r.StrInto(&scratch_);
      if (!r.ok()) return;
      auto it = local_.find(user);
      if (it != local_.end()) it->second.endpoint->Push(scratch_);
    } else if (entry == kEntryText) {
      const uint64_t id = r.U64();
      const uint64_t previous = r.U64();
      r.StrInto(&scratch_);
      if (!r.ok()) return;
      ReceiveText(user, origin, boot, id, previous, scratch_);
    } else {
      return;
    }
  }
}

void NatsRouter::AskForPoll() {
  // Gathered outside Poll (by a handler of the pass): make sure a Poll
  // follows soon, also when nothing else wakes the loop.
  if (!polling_ && !pollAsked_) {
    pollAsked_ = true;
    wake_(wakeArg_);
  }
}

std::string* NatsRouter::BatchFor(int32_t user) {
  if (!Connected()) return nullptr;
  auto at = remoteAt_.find(user);
  // Held on no node or on more than one as far as this node knows: the
  // user's own subject reaches him wherever he is.
  if (at == remoteAt_.end() || remoteCount_.count(user) == 0 || remoteCount_[user] != 1) return nullptr;
  AskForPoll();
  return &NodeBatch(at->second);
}

std::string& NatsRouter::NodeBatch(const std::string& node) {
  std::string& batch = batches_[node];
  // Well below NATS's largest message (1 MB by default): a pass that has
  // more for one node sends it in several.
  if (batch.size() >= kMaxBatchBytes) {
    Publish(NodeSubject(node), batch);
    batch.clear();
  }
  if (batch.empty()) {
    batch += kBatch;
    PutStr(&batch, settings_.node);
    PutU64(&batch, boot_);
  }
  return batch;
}

void NatsRouter::PublishBatches() {
  pollAsked_ = false;
  // The confirmations of the pass go with what this node has for the same
  // node, or in a batch of their own.
  if (Connected()) {
    for (auto& entry : confirmations_) {
      if (entry.second.empty()) continue;
      for (uint64_t id : entry.second) {
        std::string& batch = NodeBatch(entry.first);
        batch += kEntryTaken;
        PutU64(&batch, id);
      }
      entry.second.clear();
    }
  }
  for (auto& entry : batches_) {
    if (entry.second.empty()) continue;
    // Not sent (the bus went away): the texts in it are sent again when not
    // confirmed in time, as any lost on the way.
    Publish(NodeSubject(entry.first), entry.second);
    entry.second.clear();
  }
  // Not connected: the texts are confirmed when sent again.
  confirmations_.clear();
}

void NatsRouter::HandlePresence(const std::string& data, uint64_t now) {
  Reader r(data);
  const char kind = r.kind();
  const std::string name = r.Str();
  if (!r.ok() || name == settings_.node) {
    if (r.ok() && kind == kBeat && r.U64() != boot_) {
      events_->RouterLog("another node calls itself " + name + "; node names must be unique");
    }
    return;
  }
  switch (kind) {
    case kBeat: {
      const uint64_t boot = r.U64();
      const int32_t count = r.I32();
      Sessions users;
      for (int32_t i = 0; i < count && r.ok(); ++i) {
        const int32_t user = r.I32();
        users[user] = r.U64();
      }
      if (!r.ok()) return;
      const bool known = nodes_.count(name) != 0 && nodes_[name].boot != 0;
      if (!known) events_->RouterLog("node " + name + " joined with " + std::to_string(users.size()) + " users");
      Node& n = nodes_[name];
      if (known && n.boot != 0 && n.boot != boot) events_->RouterLog("node " + name + " restarted");
      n.boot = boot;
      n.lastBeat = now;
      SetNodeUsers(name, &users);
      // After a partition both sides may hold a session of one user: the
      // older one gives way, on whichever node it is.
      for (const auto& entry : users) Reconcile(name, entry.first, entry.second);
      break;
    }
    case kOn:
    case kOff: {
      const int32_t user = r.I32();
      const uint64_t epoch = kind == kOn ? r.U64() : 0;
      if (!r.ok()) return;
      if (nodes_.count(name) == 0) nodes_[name].lastBeat = now;  // its first beat follows
      if (kind == kOn) {
        AddRemote(name, user);
        Reconcile(name, user, epoch);
      } else {
        RemoveRemote(name, user);
      }
      break;
    }
    case kHello:
      beatNow_ = true;
      // A node that (re)joined may have missed texts sent to its users (a
      // live upgrade's new process has just subscribed for them): what waits
      // for its confirmation goes again now, not at its time-out.
      if (nodes_.count(name) != 0) {
        for (auto& entry : outbox_) {
          if (nodes_[name].users.count(entry.first) == 0) continue;
          for (Outgoing& o : entry.second) o.sent = false;
          nextOutboxScan_ = 0;
        }
      }
      break;
    case kGoodbye:
      if (nodes_.count(name) != 0) {
        events_->RouterLog("node " + name + " left");
        SetNodeUsers(name, nullptr);
      }
      break;
    default:
      break;
  }
}

void NatsRouter::AddRemote(const std::string& name, int32_t user) {
  if (nodes_[name].users.insert(user).second) {
    ++remoteCount_[user];
    remoteAt_[user] = name;
  }
}

void NatsRouter::RemoveRemote(const std::string& name, int32_t user) {
  auto node = nodes_.find(name);
  if (node == nodes_.end() || node->second.users.erase(user) == 0) return;
  auto it = remoteCount_.find(user);
  if (it != remoteCount_.end() && --it->second <= 0) remoteCount_.erase(it);
  auto at = remoteAt_.find(user);
  if (at != remoteAt_.end() && at->second == name) remoteAt_.erase(at);
}

void NatsRouter::SetNodeUsers(const std::string& name, const Sessions* users) {
  static const Sessions kNone;
  const Sessions& next = users != nullptr ? *users : kNone;
  const std::set<int32_t> before = nodes_[name].users;
  std::vector<std::pair<int32_t, bool>> changed;
  for (int32_t user : before) {
    if (next.count(user) != 0) continue;
    RemoveRemote(name, user);
    if (!IsOnline(user)) changed.emplace_back(user, false);
  }
  for (const auto& entry : next) {
    const int32_t user = entry.first;
    if (before.count(user) != 0) continue;
    const bool was = IsOnline(user);
    AddRemote(name, user);
    if (!was) changed.emplace_back(user, true);
  }
  if (users == nullptr) nodes_.erase(name);
  for (const auto& c : changed) events_->PresenceRepaired(c.first, c.second);
}

uint64_t NatsRouter::NewEpoch() {
  const uint64_t wall = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  lastEpoch_ = std::max(wall, lastEpoch_ + 1);
  return lastEpoch_;
}

void NatsRouter::SeeEpoch(uint64_t epoch) { lastEpoch_ = std::max(lastEpoch_, epoch); }

void NatsRouter::Reconcile(const std::string& name, int32_t user, uint64_t epoch) {
  SeeEpoch(epoch);
  auto it = local_.find(user);
  if (it == local_.end()) return;
  // Equal epochs (two clocks that agree to the microsecond): the node names
  // decide, the same way on both sides.
  const bool older = it->second.epoch < epoch || (it->second.epoch == epoch && settings_.node < name);
  if (!older) return;
  events_->RouterLog("user " + std::to_string(user) + " has a newer session on node " + name +
                     "; the one here gives way");
  events_->TakenOver(user, true);
}

void NatsRouter::PublishBeat() {
  Writer w(kBeat);
  w.Str(settings_.node).U64(boot_).I32(static_cast<int32_t>(local_.size()));
  for (const auto& entry : local_) w.I32(entry.first).U64(entry.second.epoch);
  Publish(kPresenceSubject, w.data());
}

void NatsRouter::Attach(int32_t user, Endpoint* endpoint) {
  // The session's epoch: the one its take-over of other nodes' sessions
  // carried, else a new one.
  uint64_t epoch = 0;
  auto claimed = claimed_.find(user);
  if (claimed != claimed_.end()) {
    epoch = claimed->second;
    claimed_.erase(claimed);
  } else {
    epoch = NewEpoch();
  }
  maybeElsewhere_.erase(user);
  auto it = local_.find(user);
  if (it != local_.end()) {
    it->second.endpoint = endpoint;
    it->second.epoch = epoch;
    it->second.lastTaken.clear();
    Publish(kPresenceSubject, Writer(kOn).Str(settings_.node).I32(user).U64(epoch).data());
  } else {
    Local l;
    l.endpoint = endpoint;
    l.epoch = epoch;
    auto taken = adoptedTaken_.find(user);
    if (taken != adoptedTaken_.end()) {
      l.lastTaken = std::move(taken->second);
      adoptedTaken_.erase(taken);
    }
    Subscribe(UserSubject(user), &l.sub);
    local_[user] = l;
    // After the subscription: whoever learns that he is here reaches him.
    Publish(kPresenceSubject, Writer(kOn).Str(settings_.node).I32(user).U64(epoch).data());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  described_[user] = endpoint->Describe();
}

void NatsRouter::Detach(int32_t user, const Endpoint* endpoint) {
  auto it = local_.find(user);
  if (it == local_.end() || it->second.endpoint != endpoint) return;
  Unsubscribe(it->second.sub);
  local_.erase(it);
  Publish(kPresenceSubject, Writer(kOff).Str(settings_.node).I32(user).data());
  std::lock_guard<std::mutex> lock(mutex_);
  described_.erase(user);
}

void NatsRouter::DetachGone(int32_t user, const Endpoint* endpoint) {
  auto it = local_.find(user);
  if (it == local_.end() || it->second.endpoint != endpoint) return;
  Detach(user, endpoint);
  // Until a text sent now would have been confirmed: by then this node has
  // read the news of where he is. The time is set by the next Poll (now_ is
  // from before the stall).
  maybeElsewhere_[user] = 0;
}

bool NatsRouter::IsOnline(int32_t user) const { return local_.count(user) != 0 || remoteCount_.count(user) != 0; }

bool NatsRouter::SendTo(int32_t user, const std::string& frame) {
  auto it = local_.find(user);
  if (it != local_.end()) {
    it->second.endpoint->Push(frame);
    return true;
  }
  // Published also when he is not known online here: news of a login on
  // another node may still be on its way, and a subject nobody holds costs
  // nothing. Texts (SendText) are kept instead.
  if (std::string* batch = BatchFor(user)) {
    *batch += kEntryFrame;
    PutI32(batch, user);
    PutStr(batch, frame);
  } else {
    Publish(UserSubject(user), Writer(kFrame).Str(frame).data());
  }
  return remoteCount_.count(user) != 0;
}

bool NatsRouter::SendText(int32_t user, const std::string& frame, const TextToKeep& keep) {
  auto it = local_.find(user);
  if (it != local_.end()) {
    HandOverOutbox(user, it->second.endpoint);
    it->second.endpoint->PushText(frame);
    return true;
  }
  auto queued = outbox_.find(user);
  // Offline: kept by the caller, unless texts to him still wait here (they
  // are kept in order, this one behind them), or he may have moved on while
  // this node stood still.
  if (remoteCount_.count(user) == 0 && (queued == outbox_.end() || queued->second.empty())) {
    auto moved = maybeElsewhere_.find(user);
    if (moved == maybeElsewhere_.end()) return false;
    if (moved->second != 0 && moved->second <= now_) {
      maybeElsewhere_.erase(moved);
      return false;
    }
  }
  if (outboxSize_ >= kMaxOutbox) return false;
  Outgoing o;
  o.id = nextText_++;
  o.keep = keep;
  o.frame = frame;
  o.writtenAt = now_;
  // The box of a recipient stays while he is online: no allocation for
  // each text once it has grown to size.
  std::deque<Outgoing>& box = queued != outbox_.end() ? queued->second : outbox_[user];
  box.push_back(std::move(o));
  outboxUser_[box.back().id] = user;
  ++outboxSize_;
  FlushOutbox(user, false);
  return true;
}

void NatsRouter::FlushOutbox(int32_t user, bool direct) {
  if (!Connected()) return;
  auto it = outbox_.find(user);
  if (it == outbox_.end()) return;
  // First sendings go with the pass's batch to his node; texts sent again
  // go to his own subject, which reaches him wherever he is now.
  std::string* batch = direct ? nullptr : BatchFor(user);
  uint64_t previous = 0;
  for (Outgoing& o : it->second) {
    if (!o.sent && batch != nullptr) {
      *batch += kEntryText;
      PutI32(batch, user);
      PutU64(batch, o.id);
      PutU64(batch, previous);
      PutStr(batch, o.frame);
      o.sent = true;
      o.deadline = now_ + settings_.textAckMs;
    } else if (!o.sent) {
      if (!Publish(UserSubject(user), Writer(kText)
                                          .Str(settings_.node)
                                          .U64(boot_)
                                          .U64(o.id)
                                          .U64(previous)
                                          .I32(o.keep.sender)
                                          .I32(o.keep.groupId)
                                          .Str(o.keep.utf8)
                                          .Str(o.frame)
                                          .data())) {
        return;
      }
      o.sent = true;
      o.deadline = now_ + settings_.textAckMs;
    }
    previous = o.id;
  }
}

void NatsRouter::HandOverOutbox(int32_t user, Endpoint* endpoint) {
  auto it = outbox_.find(user);
  if (it == outbox_.end()) return;
  for (const Outgoing& o : it->second) {
    endpoint->PushText(o.frame);
    outboxUser_.erase(o.id);
  }
  outboxSize_ -= it->second.size();
  outbox_.erase(it);
}

void NatsRouter::KeepOutbox(int32_t user, const std::string& why) {
  auto it = outbox_.find(user);
  if (it == outbox_.end()) return;
  if (it->second.empty()) {
    outbox_.erase(it);
    return;
  }
  events_->RouterLog(std::to_string(it->second.size()) + " texts for user " + std::to_string(user) +
                     " kept here: " + why);
  for (const Outgoing& o : it->second) {
    events_->KeepText(user, o.keep);
    outboxUser_.erase(o.id);
  }
  outboxSize_ -= it->second.size();
  outbox_.erase(it);
}

void NatsRouter::Confirmed(uint64_t id) {
  auto owner = outboxUser_.find(id);
  if (owner == outboxUser_.end()) return;
  const int32_t user = owner->second;
  outboxUser_.erase(owner);
  auto it = outbox_.find(user);
  if (it == outbox_.end()) return;
  std::deque<Outgoing>& box = it->second;
  for (auto o = box.begin(); o != box.end(); ++o) {
    if (o->id != id) continue;
    box.erase(o);
    --outboxSize_;
    break;
  }
}

// Texts for users on other nodes: sent when the bus is there, sent again (with
// every text behind them, so that they arrive in order) when not confirmed in
// time, and kept for the recipient's next login only when he has gone
// offline or nothing reached him for textHoldMs.
void NatsRouter::PollOutbox(uint64_t now) {
  std::vector<int32_t> users;
  for (const auto& entry : outbox_) users.push_back(entry.first);
  for (int32_t user : users) {
    auto here = local_.find(user);
    if (here != local_.end()) {
      HandOverOutbox(user, here->second.endpoint);
      continue;
    }
    std::deque<Outgoing>& box = outbox_[user];
    if (box.empty()) {
      // Kept while texts came; dropped once none has for a scan.
      outbox_.erase(user);
      continue;
    }
    const Outgoing& first = box.front();
    if (!IsOnline(user)) {
      // Sent texts may still be confirmed (his node keeps what comes after
      // he left); what could not go is kept here.
      if (!first.sent || first.deadline <= now) KeepOutbox(user, "he is offline");
      continue;
    }
    if (now - first.writtenAt >= settings_.textHoldMs) {
      KeepOutbox(user, "not confirmed by his node for " + std::to_string(settings_.textHoldMs / 1000) + " s");
      continue;
    }
    if (first.sent && first.deadline <= now) {
      events_->RouterLog("text for user " + std::to_string(user) +
                         " not confirmed by his node in time; sent again with the " +
                         std::to_string(box.size() - 1) + " behind it");
      for (Outgoing& o : box) o.sent = false;
      FlushOutbox(user, true);
    }
    if (!box.back().sent) FlushOutbox(user, false);
  }
}

std::string NatsRouter::Export() {
  // What this process published last (texts, their confirmations) goes out
  // before the next one takes its place.
  PublishBatches();
  if (Connected()) natsConnection_FlushTimeout(nc_, 1000);
  Writer w('U');
  w.U64(boot_).U64(nextText_).U64(lastEpoch_);
  w.I32(static_cast<int32_t>(nodes_.size()));
  for (const auto& entry : nodes_) {
    w.Str(entry.first).U64(entry.second.boot).I32(static_cast<int32_t>(entry.second.users.size()));
    for (int32_t user : entry.second.users) w.I32(user);
  }
  w.I32(static_cast<int32_t>(local_.size()));
  for (const auto& entry : local_) {
    w.I32(entry.first).U64(entry.second.epoch).I32(static_cast<int32_t>(entry.second.lastTaken.size()));
    for (const auto& last : entry.second.lastTaken) w.U64(last.first).U64(last.second);
  }
  w.I32(static_cast<int32_t>(outbox_.size()));
  for (const auto& entry : outbox_) {
    w.I32(entry.first).I32(static_cast<int32_t>(entry.second.size()));
    for (const Outgoing& o : entry.second) {
      w.U64(o.id).I32(o.keep.sender).I32(o.keep.groupId).Str(o.keep.utf8).Str(o.frame);
      w.U64(now_ > o.writtenAt ? now_ - o.writtenAt : 0);
    }
  }
  return w.data();
}

void NatsRouter::Adopt(const std::string& state) {
  Reader r(state);
  if (r.kind() != 'U') return;
  boot_ = r.U64();
  nextText_ = r.U64();
  lastEpoch_ = r.U64();
  const int32_t nodes = r.I32();
  for (int32_t i = 0; i < nodes && r.ok(); ++i) {
    const std::string name = r.Str();
    Node& n = nodes_[name];
    n.boot = r.U64();
    const int32_t users = r.I32();
    for (int32_t j = 0; j < users && r.ok(); ++j) AddRemote(name, r.I32());
  }
  const int32_t locals = r.I32();
  for (int32_t i = 0; i < locals && r.ok(); ++i) {
    const int32_t user = r.I32();
    claimed_[user] = r.U64();
    const int32_t boots = r.I32();
    std::unordered_map<uint64_t, uint64_t>& taken = adoptedTaken_[user];
    for (int32_t j = 0; j < boots && r.ok(); ++j) {
      const uint64_t boot = r.U64();
      taken[boot] = r.U64();
    }
  }
  const int32_t boxes = r.I32();
  for (int32_t i = 0; i < boxes && r.ok(); ++i) {
    const int32_t user = r.I32();
    const int32_t n = r.I32();
    std::deque<Outgoing>& box = outbox_[user];
    for (int32_t j = 0; j < n && r.ok(); ++j) {
      Outgoing o;
      o.id = r.U64();
      o.keep.sender = r.I32();
      o.keep.groupId = r.I32();
      o.keep.utf8 = r.Str();
      o.frame = r.Str();
      o.writtenAt = r.U64();  // its age, until the first Poll
      outboxUser_[o.id] = user;
      box.push_back(std::move(o));
      ++outboxSize_;
    }
    if (box.empty()) outbox_.erase(user);
  }
  adoptedAges_ = true;
}

void NatsRouter::TakeOver(int32_t user, bool fresh) {
  const uint64_t epoch = NewEpoch();
  claimed_[user] = epoch;
  Publish(UserSubject(user), Writer(kTakeOver).Str(settings_.node).I32(fresh ? 1 : 0).U64(epoch).data());
}

void NatsRouter::AskProbe(int32_t user, uint64_t token) {
  // Unanswered (the bus or the other node is down), the probe runs out and
  // the re-login is accepted, as for a dead session.
  Publish(UserSubject(user), Writer(kProbe).Str(settings_.node).U64(token).data());
}

void NatsRouter::AnswerProbe(const std::string& origin, uint64_t token, bool alive) {
  Publish(NodeSubject(origin), Writer(kProbeAnswer).U64(token).I32(alive ? 1 : 0).data());
}

std::vector<std::string> NatsRouter::Gather(const std::string& request) {
  std::vector<std::string> answers;
  if (!Connected() || nodes_.empty()) return answers;
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return answers;
  if (natsConnection_SubscribeSync(&sub, nc_, inbox) == NATS_OK &&
      natsConnection_PublishRequest(nc_, kAdminSubject, inbox, request.data(), static_cast<int>(request.size())) ==
          NATS_OK) {
    // Every node answers from its libnats thread, never from its loop, so
    // two nodes asking each other at once do not wait on each other.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.gatherMs);
    while (answers.size() < nodes_.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, left) != NATS_OK) break;
      const char* data = natsMsg_GetData(msg);
      answers.emplace_back(data != nullptr ? data : "", static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
    }
  }
  // A late answer may be on its way to it: retired, as every subscription.
  Unsubscribe(sub);
  natsInbox_Destroy(inbox);
  return answers;
}

size_t NatsRouter::SendToOthers(const std::string& frame, const std::string& what) {
  size_t total = 0;
  for (const std::string& answer : Gather(Writer(kAdminAll).Str(settings_.node).Str(what).Str(frame).data())) {
    total += static_cast<size_t>(strtoul(answer.c_str(), nullptr, 10));
  }
  return total;
}

std::vector<std::string> NatsRouter::WhoElsewhere() {
  std::vector<std::string> lines;
  for (const std::string& answer : Gather(Writer(kAdminWho).data())) {
    Reader r(answer);
    const std::string name = r.Str();
    const int32_t count = r.I32();
    for (int32_t i = 0; i < count && r.ok(); ++i) {
      const std::string line = r.Str();
      if (r.ok()) lines.push_back(line + " on node " + name);
    }
  }
  return lines;
}

}  // namespace server
}  // namespace natter
