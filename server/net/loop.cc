#include "server/net/loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "server/net/conn.h"
#include "server/net/proxy_header.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

namespace {

constexpr int kReadChunk = 16384;
// Frames of one connection handled in one pass of the loop; the rest wait for
// the next pass, so that a burst of costly requests cannot starve others.
constexpr int kFramesPerPass = 32;
constexpr int kAcceptsPerPass = 64;

bool InAlphabet(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 60 && c <= 123;
}

// A client frame's content (after "#", before "!"): the sequence digit, 16
// header characters, then encoded fields separated by "/".
bool ValidClientContent(const char* p, int32_t n) {
  if (n < 1 + kEncodedHeaderLength || p[0] < '1' || p[0] > '9') return false;
  for (int32_t i = 1; i <= kEncodedHeaderLength; ++i) {
    if (!InAlphabet(p[i])) return false;
  }
  for (int32_t i = 1 + kEncodedHeaderLength; i < n; ++i) {
    if (p[i] != '/' && !InAlphabet(p[i])) return false;
  }
  return true;
}

// The unfinished rest of the input: empty, or the start of a frame.
bool ValidPartialFrame(const char* p, size_t n) {
  if (n == 0) return true;
  if (p[0] != '#') return false;
  if (n >= 2 && (p[1] < '1' || p[1] > '9')) return false;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] != '/' && !InAlphabet(p[i])) return false;
  }
  return true;
}

bool Fail(std::string* why, const std::string& what) {
  *why = what;
  return false;
}

}  // namespace

size_t Loop::connectionCount() const { return live_; }

Loop::Loop(const ServerOptions& options, Clock* clock, Metrics* metrics, bool reusePort)
    : options_(options), clock_(clock), metrics_(*metrics), reusePort_(reusePort) {}

Loop::~Loop() = default;

bool Loop::Listen(std::string* why) {
  if (!poller_.Open(why)) return false;

  sockaddr_in addr{};
  if (adopting_) {
    // The socket the previous process listened on, with whatever waits in
    // its backlog: nobody connecting meanwhile is refused.
    const int index = adopted_.listenFd;
    if (index < 0 || static_cast<size_t>(index) >= adoptedFds_.size()) return Fail(why, "no listening socket handed over");
    listen_ = adoptedFds_[static_cast<size_t>(index)];
    adoptedFds_[static_cast<size_t>(index)] = -1;
    socklen_t len = sizeof addr;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
      return Fail(why, "the listening socket handed over is not an IPv4 one");
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    if (ip != options_.listenAddress || (options_.port != 0 && ntohs(addr.sin_port) != options_.port)) {
      return Fail(why, "the listening socket handed over is on " + std::string(ip) + ":" +
                           std::to_string(ntohs(addr.sin_port)) + ", not on " + options_.listenAddress + ":" +
                           std::to_string(options_.port));
    }
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
    port_ = ntohs(addr.sin_port);
    poller_.Watch(listen_, kListenTag);
    acceptPaused_ = false;
    if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (options_.adminIn >= 0) adminOpen_ = poller_.Watch(options_.adminIn, kAdminTag);
    return true;
  }
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr) != 1) {
    return Fail(why, "not an IPv4 address: " + options_.listenAddress);
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return Fail(why, std::string("socket: ") + strerror(errno));
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The loops of one process each listen on the same port; the kernel
  // spreads new connections over them.
  if (reusePort_) setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, options_.listenBacklog > 0 ? options_.listenBacklog : SOMAXCONN) != 0) {
    const std::string e = strerror(errno);
    close(listen_);
    listen_ = -1;
    return Fail(why, "listen on " + options_.listenAddress + ":" + std::to_string(options_.port) + ": " + e);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  poller_.Watch(listen_, kListenTag);
  acceptPaused_ = false;
  if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

  if (options_.adminIn >= 0) {
    // Regular files and /dev/null cannot be watched; commands then come only
    // through PostAdmin.
    adminOpen_ = poller_.Watch(options_.adminIn, kAdminTag);
  }
  return true;
}

bool Loop::CloseAll() {
  now_ = clock_->NowMs();
  StopSides();
  bool any = false;
  for (auto& entry : conns_) {
    if (!entry.second->dead) {
      Flush(entry.second.get());  // a last try for what is queued
      Cut(entry.second.get(), "server stopping");
      any = true;
    }
  }
  Reap();
  return any;
}

void Loop::StopListening(bool anyClosed) {
  if (spareFd_ >= 0) {
    close(spareFd_);
    spareFd_ = -1;
  }
  if (listen_ >= 0) {
    if (!acceptPaused_) poller_.Forget(listen_);
    close(listen_);
    listen_ = -1;
    Log(anyClosed ? "stopped; all connections closed" : "stopped");
  }
  if (adminOpen_) {
    poller_.Forget(options_.adminIn);
    adminOpen_ = false;
  }
  metrics_.connectionsOpen.Set(0);
  metrics_.usersOnline.Set(0);
}

std::future<std::string> Loop::PostAdmin(const std::string& line) {
  std::promise<std::string> promise;
  std::future<std::string> answer = promise.get_future();
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.emplace_back(line, std::move(promise));
  }
  Wake();
  return answer;
}

void Loop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    postedTasks_.push_back(std::move(task));
  }
  Wake();
}

void Loop::RunPostedAdmin() {
  std::deque<std::pair<std::string, std::promise<std::string>>> work;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    work.swap(posted_);
    tasks.swap(postedTasks_);
  }
  for (auto& item : work) item.second.set_value(admin_(item.first));
  for (auto& task : tasks) task();
}

void Loop::RequestStop() {
  stop_.store(true);
  Wake();
}

Session* Loop::LiveSession(uint64_t id) const {
  auto it = conns_.find(id);
  return it == conns_.end() || it->second->dead ? nullptr : it->second.get();
}

std::vector<Session*> Loop::LiveSessions() const {
  std::vector<Session*> live;
  for (auto& entry : conns_) {
    if (!entry.second->dead) live.push_back(entry.second.get());
  }
  return live;
}

void Loop::LeavePreLogin(Conn* c) {
  if (!c->preLogin) return;
  c->preLogin = false;
  CountPreLogin(-1);
  if (!c->addressCounted) return;
  c->addressCounted = false;
  auto it = preLoginByAddress_.find(c->address);
  if (it != preLoginByAddress_.end() && --it->second <= 0) preLoginByAddress_.erase(it);
}

Loop::Conn* Loop::OldestIdlePreLogin() {
  // A connection that has sent its login never becomes idle again: its login
  // is accepted (it leaves the budget) or refused (it closes). So the ones
  // passed over at the front are dropped for good.
  while (!preLoginOrder_.empty()) {
    auto it = conns_.find(preLoginOrder_.front());
    Conn* c = it == conns_.end() ? nullptr : it->second.get();
    // A login being checked is not taken away from its client.
    if (c != nullptr && !c->dead && c->preLogin && !c->checking) return c;
    preLoginOrder_.pop_front();
  }
  return nullptr;
}

long Loop::CountLive(int step) {
  live_ = static_cast<size_t>(static_cast<long>(live_) + step);
  if (shared_ != nullptr) return shared_->live.fetch_add(step, std::memory_order_relaxed) + step;
  return static_cast<long>(live_);
}

long Loop::CountPreLogin(int step) {
  preLogin_ = static_cast<size_t>(static_cast<long>(preLogin_) + step);
  if (shared_ != nullptr) return shared_->preLogin.fetch_add(step, std::memory_order_relaxed) + step;
  return static_cast<long>(preLogin_);
}

int Loop::ConnectionBudget() const {
  return shared_ != nullptr ? shared_->maxConnections : options_.maxConnections;
}

int Loop::PreLoginBudget() const { return shared_ != nullptr ? shared_->maxPreLogin : options_.maxPreLogin; }

bool Loop::MakeRoom(const std::string& why) {
  Conn* oldest = OldestIdlePreLogin();
  if (oldest == nullptr) return false;
  ++metrics_.preLoginEvicted;
  oldest->quiet = true;
  LogLimited(&evictedLog_, Who(oldest) + ": closed: oldest of the connections not logged in, closed to make room (" +
                               why + ")");
  Cut(oldest, "made room");
  return true;
}

void Loop::PauseAccepting() {
  if (acceptPaused_ || listen_ < 0) return;
  poller_.Forget(listen_);
  acceptPaused_ = true;
  acceptResumeAt_ = now_ + options_.acceptPauseMs;
}

void Loop::LogLimited(LogLimit* limit, const std::string& line) {
  if (limit->any && now_ - limit->last < 1000) {
    ++limit->suppressed;
    return;
  }
  std::string text = line;
  if (limit->suppressed > 0) text += " (and " + std::to_string(limit->suppressed) + " like it not logged)";
  Log(text);
  limit->any = true;
  limit->last = now_;
  limit->suppressed = 0;
}

void Loop::Wake() { poller_.Wake(); }

void Loop::Log(const std::string& line) { options_.log(line); }

std::string Loop::Who(const Conn* c) const {
  std::string s = "conn " + std::to_string(c->id) + " (" + c->peer + ")";
  if (c->userId != 0) s += " user " + std::to_string(c->userId) + " " + c->userName;
  return s;
}

// ---- Live upgrade ----------------------------------------------------------

namespace {

// Times travel as offsets from the sender's clock at the hand-over.
int64_t Offset(uint64_t at, uint64_t now) { return static_cast<int64_t>(at - now); }
uint64_t At(int64_t offset, uint64_t now) {
  if (offset < 0 && static_cast<uint64_t>(-offset) > now) return 0;
  return now + static_cast<uint64_t>(offset);
}

}  // namespace

void Loop::Adopt(HandedLoop handed, const std::vector<int>& fds) {
  adopted_ = std::move(handed);
  adoptedFds_ = fds;
  adopting_ = true;
}

size_t Loop::TakeAdopted() {
  if (!adopting_) return 0;
  adopting_ = false;
  now_ = clock_->NowMs();
  if (adopted_.nextConnId > nextConnId_) nextConnId_ = adopted_.nextConnId;
  std::vector<Conn*> taken;
  std::vector<bool> online;
  for (HandedConn& h : adopted_.conns) {
    const size_t index = static_cast<size_t>(h.fd);
    if (h.fd < 0 || index >= adoptedFds_.size() || adoptedFds_[index] < 0 || conns_.count(h.id) != 0) continue;
    std::unique_ptr<Conn> c(new Conn(this));
    c->fd = adoptedFds_[index];
    adoptedFds_[index] = -1;
    c->id = h.id;
    c->peer = h.peer;
    c->address = h.address;
    c->preLogin = h.preLogin;
    c->addressCounted = h.addressCounted;
    c->awaitingProxy = h.awaitingProxy;
    if (!h.inbox.empty() && c->inbox.Append(h.inbox.data(), static_cast<int32_t>(h.inbox.size())) !=
                                static_cast<int32_t>(h.inbox.size())) {
      close(c->fd);
      continue;
    }
    c->out = std::move(h.out);
    c->held = std::move(h.held);
    c->closeWhenFlushed = h.closeWhenFlushed;
    c->closeDeadline = At(h.closeDeadline, now_);
    c->holding = h.holding;
    c->holdUntil = At(h.holdUntil, now_);
    c->connectedAt = At(h.connectedAt, now_);
    c->lastFrameAt = At(h.lastFrameAt, now_);
    c->frames = TokenBucket(options_.frameBurst, options_.framePerSecond, now_);
    c->frames.Restore(h.framesLevel, At(h.framesLast, now_));
    c->chats = TokenBucket(options_.chatBurst, options_.chatPerSecond, now_);
    c->chats.Restore(h.chatsLevel, At(h.chatsLast, now_));
    c->userId = h.userId;
    c->userName = h.userName;
    c->relogin = h.relogin;
    c->checking = h.checking;
    c->refusedFrames = h.refusedFrames;
    c->deliveryDue = h.deliveryDue;
    c->deliverAt = At(h.deliverAt, now_);
    c->unconfirmedLists.assign(h.unconfirmedLists.begin(), h.unconfirmedLists.end());
    c->keptSentUpTo = h.keptSentUpTo;
    c->pendingLogin = h.pendingLogin;
    c->probing = h.probing;
    c->probeToken = h.probeToken;
    c->probeDeadline = At(h.probeDeadline, now_);
    if (!poller_.Watch(c->fd, c->id)) {
      Log(Who(c.get()) + ": not taken over: " + strerror(errno));
      close(c->fd);
      continue;
    }
    CountLive(1);
    if (c->preLogin) CountPreLogin(1);
    if (c->addressCounted) ++preLoginByAddress_[c->address];
    if (c->id >= nextConnId_) nextConnId_ = c->id + 1;
    Conn* raw = c.get();
    conns_[c->id] = std::move(c);
    taken.push_back(raw);
    online.push_back(h.online);
  }
  // Descriptors that came without a connection to go with.
  for (int& fd : adoptedFds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  adopted_ = HandedLoop();
  for (size_t i = 0; i < taken.size(); ++i) frames_->Adopted(taken[i], online[i]);
  for (Conn* c : taken) {
    if (c->dead) continue;
    DueBy(NextDeadline(c));
    if (!c->out.empty()) dirty_.push_back(c);
    // Frames that had arrived and waited for a later pass of the old loop.
    if (c->inbox.length > 0 && !c->checking && !c->closeWhenFlushed && !c->awaitingProxy && !c->backlogged) {
      c->backlogged = true;
      backlog_.push_back(c);
    }
  }
  FlushAll();
  metrics_.connectionsOpen.Set(conns_.size());
  metrics_.usersOnline.Set(frames_->onlineCount());
  return taken.size();
}

void Loop::Settle() {
  now_ = clock_->NowMs();
  RunPostedAdmin();
  frames_->PassEnded(now_);
  FlushAll();
  Reap();
}

void Loop::Export(HandedLoop* out, std::vector<int>* fds) {
  now_ = clock_->NowMs();
  out->listenFd = -1;
  if (listen_ >= 0) {
    out->listenFd = static_cast<int>(fds->size());
    fds->push_back(listen_);
  }
  out->nextConnId = nextConnId_;
  out->conns.clear();
  for (const auto& entry : conns_) {
    const Conn* c = entry.second.get();
    if (c->dead) continue;
    HandedConn h;
    h.fd = static_cast<int>(fds->size());
    fds->push_back(c->fd);
    h.id = c->id;
    h.peer = c->peer;
    h.address = c->address;
    h.preLogin = c->preLogin;
    h.addressCounted = c->addressCounted;
    h.awaitingProxy = c->awaitingProxy;
    h.inbox.assign(c->inbox.data != nullptr ? c->inbox.data : "", static_cast<size_t>(c->inbox.length));
    h.out = c->out.substr(c->outOffset);
    // Texts written to him since a login whose kept texts are not sent yet
    // go ahead of those in the next process: the hand-over has no place for
    // them apart.
    for (const std::string& frame : c->heldTexts) h.out += frame;
    h.held = c->held;
    h.closeWhenFlushed = c->closeWhenFlushed;
    h.holding = c->holding;
    h.closeDeadline = Offset(c->closeDeadline, now_);
    h.holdUntil = Offset(c->holdUntil, now_);
    h.connectedAt = Offset(c->connectedAt, now_);
    h.lastFrameAt = Offset(c->lastFrameAt, now_);
    h.framesLevel = c->frames.level();
    h.framesLast = Offset(c->frames.last(), now_);
    h.chatsLevel = c->chats.level();
    h.chatsLast = Offset(c->chats.last(), now_);
    h.userId = c->userId;
    h.online = frames_->Holds(c);
    h.userName = c->userName;
    h.relogin = c->relogin;
    h.checking = c->checking;
    h.refusedFrames = c->refusedFrames;
    h.deliveryDue = c->deliveryDue;
    h.deliverAt = Offset(c->deliverAt, now_);
    h.unconfirmedLists.assign(c->unconfirmedLists.begin(), c->unconfirmedLists.end());
    h.keptSentUpTo = c->keptSentUpTo;
    h.pendingLogin = c->pendingLogin;
    h.probing = c->probing;
    h.probeToken = c->probeToken;
    h.probeDeadline = Offset(c->probeDeadline, now_);
    out->conns.push_back(std::move(h));
  }
}

// ---- Event loop ------------------------------------------------------------

namespace {

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) +
         1;
}

}  // namespace

uint64_t Loop::BusyMs() const {
  const uint64_t since = busySince_.load(std::memory_order_relaxed);
  if (since == 0) return 0;
  const uint64_t now = SteadyMs();
  return now > since ? now - since : 0;
}

void Loop::Step(int timeoutMs) {
  if (!poller_.open()) return;
  busySince_.store(SteadyMs(), std::memory_order_relaxed);
  now_ = clock_->NowMs();
  RunDeadlines(now_);
  RunPostedAdmin();
  FlushAll();
  Reap();

  // Up to kPassEvents connections read in one pass: what they send to one
  // another is queued and goes out at the pass's end, one send per
  // connection, so the busier the loop the more each send carries.
  Poller::Event events[kPassEvents];
  const int waitMs = backlog_.empty() ? timeoutMs : 0;
  busySince_.store(0, std::memory_order_relaxed);
  const int n = poller_.Wait(events, kPassEvents, waitMs);
  busySince_.store(SteadyMs(), std::memory_order_relaxed);
  now_ = clock_->NowMs();
  CreditStall(waitMs);
  // Loop latency is real processing time, whatever clock the deadlines use.
  const auto busyFrom = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].tag;
    if (tag == kListenTag) {
      Accept();
    } else if (tag == kAdminTag) {
      ReadAdmin();
    } else if (tag == kAdminListenTag || tag == kMetricsListenTag || tag == kHealthListenTag) {
      AcceptSide(tag);
    } else if (tag & kSideTagBit) {
      ReadSide(tag & ~kSideTagBit);
    } else {
      auto it = conns_.find(tag);
      if (it == conns_.end() || it->second->dead) continue;
      Conn* c = it->second.get();
      if (events[i].writable) Flush(c);
      if (!c->dead && events[i].readable) Read(c);
    }
  }
  frames_->PassEnded(now_);
  std::vector<Conn*> backlog;
  backlog.swap(backlog_);
  for (Conn* c : backlog) {
    c->backlogged = false;
    if (!c->dead) Consume(c);
  }
  RunPostedAdmin();
  FlushAll();
  Reap();
  metrics_.connectionsOpen.Set(conns_.size());
  metrics_.usersOnline.Set(frames_->onlineCount());
  if (n > 0 || poller_.woken() || !backlog.empty()) {
    metrics_.ObserveLatency(std::chrono::duration<double>(std::chrono::steady_clock::now() - busyFrom).count());
  }
}

// Between two returns from the poller the loop waits at most waitMs and does
// a pass's work; much more than that means it stood still (stuck in a call,
// or the process stopped). What clients sent meanwhile waited in the kernel
// and is read now, all at once: their rate budgets get the stall back, so a
// client is judged by when he sent, not by when the loop got round to it.
void Loop::CreditStall(int waitMs) {
  constexpr uint64_t kStallMs = 1000;      // below this, a slow pass, not a stall
  constexpr uint64_t kMaxCreditMs = 60000;
  constexpr uint64_t kGraceMs = 2000;      // to read through what waited
  const uint64_t last = lastTurn_;
  lastTurn_ = now_;
  if (last == 0 || now_ <= last + static_cast<uint64_t>(waitMs) + kStallMs) return;
  const uint64_t stall = std::min(now_ - last - static_cast<uint64_t>(waitMs), kMaxCreditMs);
  std::vector<Conn*> gone;
  for (auto& entry : conns_) {
    Conn* c = entry.second.get();
    if (c->dead) continue;
    c->frames.Credit(stall, now_, kGraceMs);
    c->chats.Credit(stall, now_, kGraceMs);
    if (c->PeerGone()) gone.push_back(c);
  }
  // Clients that gave up meanwhile (their players may be logged in on
  // another node by now): first none of them is handed anything more, so
  // that what is for their users, from here or from other nodes, goes where
  // those users are now (or is kept) rather than into a dead connection;
  // then everything each of them sent before it gave up is handled, also
  // behind the store's writes, and only then is it closed.
  for (Conn* c : gone) frames_->Gone(c);
  // What the other nodes said meanwhile is read next, with the time as it is
  // now: who logged in where (take-overs and sign-of-life questions for the
  // gone sessions find none here now).
  frames_->PassEnded(now_);
  for (Conn* c : gone) {
    if (c->dead) continue;
    c->draining = true;
    poller_.Forget(c->fd);
    for (int i = 0; i < 4096; ++i) {
      char buffer[kReadChunk];
      const ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c->closeWhenFlushed) continue;
      if (c->inbox.Append(buffer, static_cast<int32_t>(n)) != n) break;
    }
    if (c->awaitingProxy || c->checking || c->preLogin || c->closeWhenFlushed) {
      // Not logged in (or refused, or its login not answered yet): a login
      // now would only displace the one its player has made since.
      Cut(c, "closed by the client while the loop stood still");
      continue;
    }
    if (c->writesInFlight < kWriteWindow) Consume(c);  // else once the store has answered (ReadOn)
  }
  Log("the loop stood still for " + std::to_string(stall) + " ms; clients' rate budgets credited for it");
}

void Loop::Accept() {
  // At most kAcceptsPerPass connections a pass: in a storm the listening
  // socket never runs dry while clients keep connecting, and a loop that
  // accepted until it did would read no login (and start no key check)
  // until the last connection of the storm was in. The rest stay queued in
  // the kernel and are taken in the next pass, after the logins that have
  // come meanwhile.
  for (int taken = 0; taken < kAcceptsPerPass; ++taken) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors (or kernel memory): a connection that has not
        // logged in and waits for nothing of ours gives its descriptor to the
        // newcomer, which may be a player coming back.
        if (MakeRoom(error == EMFILE || error == ENFILE ? "out of descriptors" : "out of memory")) continue;
        // None: the waiting connection would make the listening socket
        // readable forever. Take it with the spare descriptor and close it,
        // so that its client hears at once, and stop accepting a while.
        if (spareFd_ >= 0) {
          close(spareFd_);
          spareFd_ = -1;
          const int taken = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          if (taken >= 0) {
            close(taken);
            ++metrics_.connectionsRefused;
          }
          spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        LogLimited(&acceptLog_, std::string("accept: ") + strerror(error) + "; connections refused, accepting paused");
        PauseAccepting();
      } else {
        LogLimited(&acceptLog_, std::string("accept: ") + strerror(error));
      }
      return;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
    // A balancer's connections are counted under their clients' addresses,
    // once their headers have told them.
    const bool balancer =
        std::find(options_.proxyFrom.begin(), options_.proxyFrom.end(), ip) != options_.proxyFrom.end();
    // Budgets: connections not logged in yet have their own, smaller one and
    // one per address, so that they never crowd out players and logins from
    // elsewhere.
    std::string refusal;
    bool counted = false;
    if (!balancer && preLoginByAddress_[ip] >= options_.maxPreLoginPerAddress) {
      refusal = std::to_string(options_.maxPreLoginPerAddress) + " connections from " + ip + " not logged in yet";
    } else {
      // The newcomer is counted before room is made for it. Closing an idle
      // connection in its place then never takes the process's count below
      // the bound, where another loop accepting at that moment would find
      // room that is not there; and as each count is taken in one step, two
      // loops cannot both have the last place.
      counted = true;
      const long live = CountLive(1);
      const long preLogin = CountPreLogin(1);
      if (live > ConnectionBudget()) {
        if (!MakeRoom(std::to_string(ConnectionBudget()) + " connections open")) {
          refusal = std::to_string(ConnectionBudget()) + " connections already open";
        }
      } else if (preLogin > PreLoginBudget()) {
        // Logins waiting for their key checks are never closed: beyond the
        // budget with nothing idle to close, the newcomer is let in all the
        // same (the connections' budget above still holds).
        MakeRoom(std::to_string(PreLoginBudget()) + " connections not logged in");
      }
    }
    auto fromAddress = preLoginByAddress_.find(ip);
    if (fromAddress != preLoginByAddress_.end() && fromAddress->second == 0) preLoginByAddress_.erase(fromAddress);
    if (!refusal.empty()) {
      if (counted) {
        CountLive(-1);
        CountPreLogin(-1);
      }
      ++metrics_.connectionsRefused;
      close(fd);
      LogLimited(&refusedConnLog_, "refused connection from " + peer + ": " + refusal);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.tcpKeepAliveIdleS > 0) {
      // The idle limit is long; the kernel's probes find a peer that vanished
      // without a word much sooner.
      const int idle = options_.tcpKeepAliveIdleS, interval = 30, count = 4;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    std::unique_ptr<Conn> c(new Conn(this));
    c->id = nextConnId_++;
    c->fd = fd;
    c->peer = peer;
    c->address = ip;
    c->connectedAt = c->lastFrameAt = now_;
    DueBy(NextDeadline(c.get()));
    c->frames = TokenBucket(options_.frameBurst, options_.framePerSecond, now_);
    c->chats = TokenBucket(options_.chatBurst, options_.chatPerSecond, now_);
    if (!poller_.Watch(fd, c->id)) {
      CountLive(-1);
      CountPreLogin(-1);
      close(fd);
      Log("refused connection from " + peer + ": " + strerror(errno));
      continue;
    }
    // A balancer's connection is logged once its header has told whose it is.
    if (!balancer) LogFrom(c->address, Who(c.get()) + ": connected");
    ++metrics_.connectionsAccepted;
    if (preLoginOrder_.size() > 2 * preLogin_ + 64) {
      // Mostly ones that have logged in or gone: keep the rest, in order.
      std::deque<uint64_t> kept;
      for (uint64_t id : preLoginOrder_) {
        auto it = conns_.find(id);
        if (it != conns_.end() && !it->second->dead && it->second->preLogin) kept.push_back(id);
      }
      preLoginOrder_.swap(kept);
    }
    preLoginOrder_.push_back(c->id);
    if (balancer) {
      c->awaitingProxy = true;
    } else {
      ++preLoginByAddress_[c->address];
      c->addressCounted = true;
    }
    conns_[c->id] = std::move(c);
  }
}

void Loop::Read(Conn* c) {
  // A gone client's input has been read to its end (CreditStall).
  if (c->draining) return;
  char buffer[kReadChunk];
  const ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
  if (n == 0) {
    Cut(c, "closed by the client");
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Cut(c, std::string("read failed: ") + strerror(errno));
    }
    return;
  }
  // After a refused login nothing the client sent behind it is looked at.
  if (c->closeWhenFlushed) return;
  if (c->inbox.Append(buffer, static_cast<int32_t>(n)) != n) {
    Cut(c, "out of memory for its input");
    return;
  }
  if (c->awaitingProxy && !TakeProxyHeader(c)) return;
  if (c->checking) {
    // Frames behind a login wait for its answer, within bounds.
    if (static_cast<size_t>(c->inbox.length) > options_.maxFrame * 4) {
      Cut(c, "sends too much before its login is answered");
    }
    return;
  }
  if (c->writesInFlight >= kWriteWindow) {
    // Frames behind a full window of writes wait for the store, within
    // the bound of what may wait to be sent to it.
    if (static_cast<size_t>(c->inbox.length) > options_.maxOutput) {
      Cut(c, "sends more changes than the database takes");
    }
    return;
  }
  Consume(c);
}

bool Loop::TakeProxyHeader(Conn* c) {
  ProxyHeader header;
  std::string why;
  const ProxyParse result =
      ParseProxyHeader(c->inbox.data, static_cast<size_t>(c->inbox.length), &header, &why);
  if (result == ProxyParse::kNeedMore) return false;
  if (result == ProxyParse::kMalformed) {
    Cut(c, "from a balancer, bad PROXY header: " + why);
    return false;
  }
  c->awaitingProxy = false;
  Compact(c, c->inbox.data + header.length);
  const std::string balancer = c->peer;
  if (!header.local) {
    c->peer = ProxyPeer(header);
    c->address = AddressKey(header.address);
  }
  if (preLoginByAddress_[c->address] >= options_.maxPreLoginPerAddress) {
    // Refused as at the accept, and logged as sparingly.
    ++metrics_.connectionsRefused;
    LogLimited(&refusedConnLog_, "refused connection from " + c->peer + " through the balancer at " + balancer + ": " +
                                     std::to_string(options_.maxPreLoginPerAddress) + " connections from " +
                                     c->address + " not logged in yet");
    c->quiet = true;
    Cut(c, "refused");
    return false;
  }
  if (header.local) {
    // A health check, as a rule: logged only if it goes on to send a frame.
    c->healthCheck = true;
  } else {
    LogFrom(c->address, Who(c) + ": connected through the balancer at " + balancer);
  }
  ++preLoginByAddress_[c->address];
  c->addressCounted = true;
  return true;
}

void Loop::Consume(Conn* c) {
  TBlock& in = c->inbox;
  FrameScanner scanner;
  const char* expected = in.data;  // where the next frame's "#" must stand
  int handled = 0;
  for (TBlock* frame = scanner.Start(&in); frame != nullptr; frame = scanner.NextFrame()) {
    if (handled++ == kFramesPerPass) {
      // The rest in the next pass of the loop.
      Compact(c, expected);
      if (!c->backlogged) backlog_.push_back(c);
      c->backlogged = true;
      return;
    }
    if (frame->data - 1 != expected) {
      Cut(c, "garbage on the wire");
      return;
    }
    if (static_cast<size_t>(frame->length) + 2 > options_.maxFrame) {
      Cut(c, "frame longer than " + std::to_string(options_.maxFrame) + " characters");
      return;
    }
    if (!ValidClientContent(frame->data, frame->length)) {
      Cut(c, "malformed frame");
      return;
    }
    expected = scanner.consumed;
    if (!c->frames.Take(now_)) {
      Cut(c, "flooding (more than " + std::to_string(options_.frameBurst) + " frames at once)");
      return;
    }
    // The content after the sequence digit is a header and a body, exactly
    // as in a server frame.
    const TBlock content(frame->data + 1, frame->length - 1);
    MsgHeader header;
    DecodeFrameHeader(content, &header);
    const TBlock body = FrameBody(content);
    c->lastFrameAt = now_;
    // The client has read its login answer: what was kept back may follow.
    ReleaseHold(c);
    if (c->healthCheck) {
      c->healthCheck = false;
      LogFrom(c->address, Who(c) + ": connected (the balancer's own)");
    }
    frames_->Frame(c, header, body);
    if (c->dead) return;
    if (c->checking || c->closeWhenFlushed || c->writesInFlight >= kWriteWindow) {
      // The rest waits for the login's answer or the store, or is never
      // looked at.
      Compact(c, expected);
      return;
    }
  }
  // Whatever the scanner passed over without returning it (a NUL, a frame too
  // short for its header) is garbage too.
  if (scanner.consumed != nullptr && scanner.consumed != expected) {
    Cut(c, "garbage on the wire");
    return;
  }
  const size_t used = static_cast<size_t>(expected - in.data);
  const size_t rest = static_cast<size_t>(in.length) - used;
  if (!ValidPartialFrame(expected, rest)) {
    Cut(c, "garbage on the wire");
    return;
  }
  if (rest + 1 > options_.maxFrame) {
    Cut(c, "frame longer than " + std::to_string(options_.maxFrame) + " characters");
    return;
  }
  Compact(c, expected);
  // Every whole frame its gone client sent has been handled.
  if (c->draining) Cut(c, "closed by the client while the loop stood still");
}

void Loop::Compact(Conn* c, const char* next) {
  TBlock& in = c->inbox;
  const size_t used = static_cast<size_t>(next - in.data);
  const size_t rest = static_cast<size_t>(in.length) - used;
  if (used > 0) {
    memmove(in.data, in.data + used, rest);
    in.length = static_cast<int32_t>(rest);
  }
  // A large buffer left by a burst is given back once it is drained.
  if (in.length == 0 && in.capacity > kReadChunk * 2) in.Release();
}

void Loop::Queue(Conn* c, const std::string& frame) {
  if (c == nullptr || c->dead || c->draining) return;
  (c->holding ? c->held : c->out) += frame;
  if (c->Pending() > options_.maxOutput) {
    Cut(c, "does not read what it is sent (" + std::to_string(c->Pending()) + " bytes waiting)");
    return;
  }
  if (!c->holding) dirty_.push_back(c);
}

void Loop::Flush(Conn* c) {
  while (!c->dead && c->outOffset < c->out.size()) {
    const ssize_t n = send(c->fd, c->out.data() + c->outOffset, c->out.size() - c->outOffset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outOffset += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      Cut(c, std::string("write failed: ") + strerror(errno));
      return;
    }
  }
  if (c->dead) return;
  if (c->outOffset == c->out.size()) {
    c->out.clear();
    c->outOffset = 0;
    if (c->closeWhenFlushed) {
      Cut(c, "closed after its last answer");
      return;
    }
  } else if (c->outOffset > (1 << 16) && c->outOffset * 2 > c->out.size()) {
    c->out.erase(0, c->outOffset);
    c->outOffset = 0;
  }
  UpdateInterest(c);
}

void Loop::FlushAll() {
  // Flushing may cut a connection, which may queue more: work on a copy.
  while (!dirty_.empty()) {
    std::vector<Conn*> batch;
    batch.swap(dirty_);
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    for (Conn* c : batch) {
      if (!c->dead) Flush(c);
    }
  }
}

void Loop::UpdateInterest(Conn* c) {
  const bool want = c->outOffset < c->out.size();
  if (want == c->writeInterest) return;
  poller_.Rewatch(c->fd, c->id, want);
  c->writeInterest = want;
}

void Loop::Cut(Conn* c, const std::string& reason) {
  if (c->dead) return;
  c->dead = true;
  reapDue_ = true;
  CountLive(-1);
  LeavePreLogin(c);
  if (c->refusedFrames > kLoggedRefusals) {
    LogFrom(c->address, Who(c) + ": " + std::to_string(c->refusedFrames - kLoggedRefusals) + " more refused frames not logged");
  }
  // A balancer's health check (connected and closed without a byte, or its
  // own connection without a frame) is counted, not logged.
  const bool healthCheck = c->healthCheck || (c->awaitingProxy && c->inbox.length == 0 && reason == "closed by the client");
  if (healthCheck) {
    gate_.HealthCheck(c->address, now_);
  } else if (!c->quiet) {
    LogFrom(c->address, Who(c) + ": closed: " + reason);
  }
  poller_.Forget(c->fd);
  // A last try for what is queued (the errors that explain the cut, say),
  // and unread input is dropped, so that the close is an orderly one rather
  // than a reset that could destroy those bytes on their way.
  if (c->outOffset < c->out.size()) {
    ssize_t ignored =
        send(c->fd, c->out.data() + c->outOffset, c->out.size() - c->outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  char sink[kReadChunk];
  for (int i = 0; i < 4 && recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(c->fd);
  c->fd = -1;
  frames_->Closed(c);
}

void Loop::CloseWhenFlushed(Conn* c) {
  c->closeWhenFlushed = true;
  c->closeDeadline = now_ + options_.closeGraceMs;
  DueBy(c->closeDeadline);
  dirty_.push_back(c);
}

void Loop::Reap() {
  if (!reapDue_) return;
  reapDue_ = false;
  dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [](Conn* c) { return c->dead; }), dirty_.end());
  backlog_.erase(std::remove_if(backlog_.begin(), backlog_.end(), [](Conn* c) { return c->dead; }), backlog_.end());
  for (auto it = conns_.begin(); it != conns_.end();) {
    it = it->second->dead ? conns_.erase(it) : std::next(it);
  }
}

void Loop::RunDeadlines(uint64_t now) {
  if (!sides_.empty()) ExpireSides(now);
  gate_.Flush(now);
  if (acceptPaused_ && now >= acceptResumeAt_ && listen_ >= 0) {
    poller_.Watch(listen_, kListenTag);
    acceptPaused_ = false;
  }
  frames_->Tick(now);
  if (now < nextDeadline_) return;
  // Deadlines set while the walk runs (by what it does) lower this again.
  nextDeadline_ = UINT64_MAX;
  uint64_t next = UINT64_MAX;
  for (auto& entry : conns_) {
    Conn* c = entry.second.get();
    if (c->dead) continue;
    if (c->holding && now >= c->holdUntil) ReleaseHold(c);
    frames_->Due(c, now);
    if (c->dead) continue;
    if (c->closeWhenFlushed && now >= c->closeDeadline) {
      Cut(c, "its last answer could not be delivered in time");
    } else if (c->userId == 0 && now - c->connectedAt >= options_.loginTimeoutMs) {
      Cut(c, "no login within " + std::to_string(options_.loginTimeoutMs / 1000) + " s");
    } else if (c->userId != 0 && now - c->lastFrameAt >= options_.idleTimeoutMs) {
      Cut(c, "silent for " + std::to_string(options_.idleTimeoutMs / 1000) + " s");
    }
    if (!c->dead) next = std::min(next, NextDeadline(c));
  }
  DueBy(next);
}

namespace {
uint64_t After(uint64_t from, uint64_t ms) { return ms > UINT64_MAX - from ? UINT64_MAX : from + ms; }
}  // namespace

uint64_t Loop::NextDeadline(const Conn* c) const {
  uint64_t at = c->userId == 0 ? After(c->connectedAt, options_.loginTimeoutMs)
                               : After(c->lastFrameAt, options_.idleTimeoutMs);
  if (c->holding) at = std::min(at, c->holdUntil);
  at = std::min(at, frames_->NextDue(c));
  if (c->closeWhenFlushed) at = std::min(at, c->closeDeadline);
  return at;
}

void Loop::ReleaseHold(Conn* c) {
  if (!c->holding) return;
  c->holding = false;
  if (!c->held.empty()) {
    c->out += c->held;
    c->held.clear();
    dirty_.push_back(c);
  }
}

}  // namespace server
}  // namespace natter
