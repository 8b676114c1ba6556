#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "requests/worker_requests.h"
#include "server/rate_limit.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are copied to the wire as they lie in memory");

namespace natter {
namespace server {

namespace {

// epoll tags below the first connection id.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kAdminTag = 3;
constexpr uint64_t kFirstConnId = 16;

constexpr int kReadChunk = 16384;
constexpr size_t kMaxChatText = 1023;  // bytes of GBK text one chat message carries
constexpr size_t kMaxAdminLine = 4096;

// Error codes shown by the client.
enum ErrorCode : int {
  kErrUnknownUser = 1,
  kErrUnknownGroup = 2,
  kErrFriendsFull = 3,
  kErrGroupsFull = 4,
  kErrTooFast = 5,
  kErrRefusesFriends = 6,
  kErrRefusesGroups = 7,
  kErrNobodyJoins = 10,
  kErrRefused = 11,
};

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

std::string GroupHead(const GroupRow& g, int32_t members) {
  char head[12];
  const int32_t values[3] = {g.id, g.owner, members};
  memcpy(head, values, sizeof head);
  return std::string(head, sizeof head);
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

void DefaultLog(const std::string& line) {
  char stamp[32];
  const time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s %s\n", stamp, line.c_str());
  fflush(stderr);
}

}  // namespace

// ---- Connection ------------------------------------------------------------

struct Server::Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  bool dead = false;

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

  uint64_t connectedAt = 0;
  uint64_t lastFrameAt = 0;
  TokenBucket frames;
  TokenBucket chats;

  size_t Pending() const { return out.size() - outOffset + held.size(); }
};

// ---- Life cycle ------------------------------------------------------------

Server::Server(ServerOptions options, Clock* clock)
    : options_(std::move(options)), clock_(clock), nextConnId_(kFirstConnId) {
  if (clock_ == nullptr) {
    ownClock_.reset(new TickClock());
    clock_ = ownClock_.get();
  }
  if (!options_.log) options_.log = DefaultLog;
}

Server::~Server() {
  Shutdown();
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

size_t Server::connectionCount() const {
  size_t n = 0;
  for (const auto& entry : conns_) n += entry.second->dead ? 0 : 1;
  return n;
}

bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::string why;
  if (!store_.Open(options_.dbPath, options_.seed, &why)) return fail("database " + options_.dbPath + ": " + why);
  if (options_.loadUsers > 0) {
    if (!store_.created()) {
      store_.Close();
      return fail("database " + options_.dbPath + ": load users are only added to a new database");
    }
    if (!store_.AddLoadUsers(options_.loadUsers, &why)) {
      store_.Close();
      return fail("database " + options_.dbPath + ": " + why);
    }
  }

  if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (wake_ < 0) wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) return fail(std::string("epoll: ") + strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr) != 1) {
    return fail("not an IPv4 address: " + options_.listenAddress);
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail(std::string("socket: ") + strerror(errno));
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 512) != 0) {
    const std::string e = strerror(errno);
    close(listen_);
    listen_ = -1;
    return fail("listen on " + options_.listenAddress + ":" + std::to_string(options_.port) + ": " + e);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ev.data.u64 = kListenTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);

  if (options_.adminIn >= 0) {
    ev.data.u64 = kAdminTag;
    // Regular files and /dev/null cannot be watched; commands then come only
    // through PostAdmin.
    adminOpen_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, options_.adminIn, &ev) == 0;
  }
  stop_.store(false);
  Log("listening on " + options_.listenAddress + ":" + std::to_string(port_) + ", database " + options_.dbPath);
  return true;
}

void Server::RequestStop() {
  stop_.store(true);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

void Server::Run() {
  while (!stop_.load()) Step(100);
  Shutdown();
}

void Server::Shutdown() {
  now_ = clock_->NowMs();
  bool any = false;
  for (auto& entry : conns_) {
    if (!entry.second->dead) {
      Flush(entry.second.get());  // a last try for what is queued
      Cut(entry.second.get(), "server stopping");
      any = true;
    }
  }
  Reap();
  if (listen_ >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
    close(listen_);
    listen_ = -1;
    Log(any ? "stopped; all connections closed" : "stopped");
  }
  if (adminOpen_) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.adminIn, nullptr);
    adminOpen_ = false;
  }
  store_.Close();
}

void Server::Log(const std::string& line) { options_.log(line); }

std::string Server::Who(const Conn* c) const {
  std::string s = "conn " + std::to_string(c->id) + " (" + c->peer + ")";
  if (c->userId != 0) s += " user " + std::to_string(c->userId) + " " + c->userName;
  return s;
}

// ---- Event loop ------------------------------------------------------------

void Server::Step(int timeoutMs) {
  if (epoll_ < 0) return;
  now_ = clock_->NowMs();
  RunDeadlines(now_);
  RunPostedAdmin();
  FlushAll();
  Reap();

  epoll_event events[64];
  const int n = epoll_wait(epoll_, events, 64, timeoutMs);
  now_ = clock_->NowMs();
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag == kListenTag) {
      Accept();
    } else if (tag == kWakeTag) {
      uint64_t count;
      ssize_t ignored = read(wake_, &count, sizeof count);
      (void)ignored;
    } else if (tag == kAdminTag) {
      ReadAdmin();
    } else {
      auto it = conns_.find(tag);
      if (it == conns_.end() || it->second->dead) continue;
      Conn* c = it->second.get();
      if (events[i].events & EPOLLOUT) Flush(c);
      if (!c->dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) Read(c);
    }
  }
  RunPostedAdmin();
  FlushAll();
  Reap();
}

void Server::Accept() {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Log(std::string("accept failed: ") + strerror(errno));
      return;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
    if (connectionCount() >= static_cast<size_t>(options_.maxConnections)) {
      close(fd);
      Log("refused connection from " + peer + ": " + std::to_string(options_.maxConnections) +
          " connections already open");
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Conn> c(new Conn());
    c->id = nextConnId_++;
    c->fd = fd;
    c->peer = peer;
    c->connectedAt = c->lastFrameAt = now_;
    c->frames = TokenBucket(options_.frameBurst, options_.framePerSecond, now_);
    c->chats = TokenBucket(options_.chatBurst, options_.chatPerSecond, now_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      Log("refused connection from " + peer + ": " + strerror(errno));
      continue;
    }
    Log(Who(c.get()) + ": connected");
    conns_[c->id] = std::move(c);
  }
}

void Server::Read(Conn* c) {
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
  if (c->inbox.Append(buffer, static_cast<int32_t>(n)) != n) {
    Cut(c, "out of memory for its input");
    return;
  }
  Consume(c);
}

void Server::Consume(Conn* c) {
  TBlock& in = c->inbox;
  FrameScanner scanner;
  const char* expected = in.data;  // where the next frame's "#" must stand
  for (TBlock* frame = scanner.Start(&in); frame != nullptr; frame = scanner.NextFrame()) {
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
    HandleFrame(c, header, body);
    if (c->dead) return;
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
  if (used > 0) {
    memmove(in.data, in.data + used, rest);
    in.length = static_cast<int32_t>(rest);
  }
  // A large buffer left by a burst is given back once it is drained.
  if (in.length == 0 && in.capacity > kReadChunk * 2) in.Release();
}

void Server::Queue(Conn* c, const std::string& frame) {
  if (c == nullptr || c->dead) return;
  (c->holding ? c->held : c->out) += frame;
  if (c->Pending() > options_.maxOutput) {
    Cut(c, "does not read what it is sent (" + std::to_string(c->Pending()) + " bytes waiting)");
    return;
  }
  if (!c->holding) dirty_.push_back(c);
}

void Server::Flush(Conn* c) {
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

void Server::FlushAll() {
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

void Server::UpdateInterest(Conn* c) {
  const bool want = c->outOffset < c->out.size();
  if (want == c->writeInterest) return;
  epoll_event ev{};
  ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  ev.data.u64 = c->id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  c->writeInterest = want;
}

void Server::Cut(Conn* c, const std::string& reason) {
  if (c->dead) return;
  c->dead = true;
  reapDue_ = true;
  Log(Who(c) + ": closed: " + reason);
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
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
  const int32_t user = c->userId;
  if (user != 0) {
    auto it = online_.find(user);
    if (it != online_.end() && it->second == c) {
      online_.erase(it);
      NotifyOffline(user);
    }
  }
}

void Server::CloseWhenFlushed(Conn* c) {
  c->closeWhenFlushed = true;
  c->closeDeadline = now_ + options_.closeGraceMs;
  dirty_.push_back(c);
}

void Server::Reap() {
  if (!reapDue_) return;
  reapDue_ = false;
  dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [](Conn* c) { return c->dead; }), dirty_.end());
  for (auto it = conns_.begin(); it != conns_.end();) {
    it = it->second->dead ? conns_.erase(it) : std::next(it);
  }
}

void Server::RunDeadlines(uint64_t now) {
  for (auto& entry : conns_) {
    Conn* c = entry.second.get();
    if (c->dead) continue;
    if (c->holding && now >= c->holdUntil) ReleaseHold(c);
    if (c->deliveryDue && !c->holding && now >= c->deliverAt) Deliver(c);
    if (c->dead) continue;
    if (c->closeWhenFlushed && now >= c->closeDeadline) {
      Cut(c, "its last answer could not be delivered in time");
    } else if (c->userId == 0 && now - c->connectedAt >= options_.loginTimeoutMs) {
      Cut(c, "no login within " + std::to_string(options_.loginTimeoutMs / 1000) + " s");
    } else if (c->userId != 0 && now - c->lastFrameAt >= options_.idleTimeoutMs) {
      Cut(c, "silent for " + std::to_string(options_.idleTimeoutMs / 1000) + " s");
    }
  }
}

void Server::ReleaseHold(Conn* c) {
  if (!c->holding) return;
  c->holding = false;
  if (!c->held.empty()) {
    c->out += c->held;
    c->held.clear();
    dirty_.push_back(c);
  }
}

// ---- Admin -----------------------------------------------------------------

void Server::ReadAdmin() {
  char buffer[1024];
  const ssize_t n = read(options_.adminIn, buffer, sizeof buffer);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.adminIn, nullptr);
    adminOpen_ = false;
    Log("admin input closed");
    return;
  }
  adminBuffer_.append(buffer, static_cast<size_t>(n));
  size_t eol;
  while ((eol = adminBuffer_.find('\n')) != std::string::npos) {
    const std::string line = adminBuffer_.substr(0, eol);
    adminBuffer_.erase(0, eol + 1);
    const std::string answer = Admin(line);
    if (options_.adminOut >= 0 && !answer.empty()) {
      const std::string text = answer + "\n";
      ssize_t ignored = write(options_.adminOut, text.data(), text.size());
      (void)ignored;
    }
  }
  if (adminBuffer_.size() > kMaxAdminLine) adminBuffer_.clear();
}

std::future<std::string> Server::PostAdmin(const std::string& line) {
  std::promise<std::string> promise;
  std::future<std::string> answer = promise.get_future();
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.emplace_back(line, std::move(promise));
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
  }
  return answer;
}

void Server::RunPostedAdmin() {
  std::deque<std::pair<std::string, std::promise<std::string>>> work;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    work.swap(posted_);
  }
  for (auto& item : work) item.second.set_value(Admin(item.first));
}

std::string Server::Admin(const std::string& rawLine) {
  const std::string line = Trim(rawLine);
  if (line.empty()) return std::string();
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));

  std::vector<Conn*> everyone;
  for (auto& entry : online_) everyone.push_back(entry.second);
  std::sort(everyone.begin(), everyone.end(), [](Conn* a, Conn* b) { return a->userId < b->userId; });

  if (command == "say") {
    std::string gbk;
    if (argument.empty()) return "usage: say TEXT";
    if (!gbk_.ToGbk(argument, &gbk)) return "the text cannot be written in GBK";
    const std::string frame = ServerFrame(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER),
                                          {Segment(TruncateGbk(gbk, kMaxChatText))});
    for (Conn* c : everyone) Queue(c, frame);
    Log("admin: server text sent to " + std::to_string(everyone.size()) + " users");
    return "sent to " + std::to_string(everyone.size()) + " users";
  }
  if (command == "reconnect") {
    std::vector<Conn*> targets;
    if (argument == "all") {
      targets = everyone;
    } else {
      char* end = nullptr;
      const long id = strtol(argument.c_str(), &end, 10);
      if (argument.empty() || *end != '\0') return "usage: reconnect USER-ID | all";
      Conn* c = ConnOf(static_cast<int32_t>(id));
      if (c == nullptr) return "user " + argument + " is not online";
      targets.push_back(c);
    }
    const std::string frame = ServerFrame(Header(0, S2C_RECONNECT));
    for (Conn* c : targets) {
      Log("admin: " + Who(c) + " told to reconnect");
      Queue(c, frame);
    }
    return "sent to " + std::to_string(targets.size()) + " users";
  }
  if (command == "who") {
    std::string answer = std::to_string(everyone.size()) + " users online";
    for (Conn* c : everyone) answer += "\n  " + std::to_string(c->userId) + " " + c->userName + " (" + c->peer + ")";
    return answer;
  }
  if (command == "quit") {
    Log("admin: quit");
    RequestStop();
    return "stopping";
  }
  if (command == "help") {
    return "commands:\n"
           "  say TEXT              send TEXT to every user online\n"
           "  reconnect ID | all    tell a user (or everyone) to reconnect\n"
           "  who                   list the users online\n"
           "  quit                  stop the server";
  }
  return "unknown command '" + command + "'; try help";
}

// ---- Output helpers --------------------------------------------------------

void Server::Send(Conn* c, const MsgHeader& header, const Segments& segments) {
  if (c == nullptr || c->dead) return;
  Queue(c, ServerFrame(header, segments));
}

void Server::SendError(Conn* c, int32_t subject, int code) {
  Send(c, Header(subject, S2C_ERROR, 0, 0, static_cast<int16_t>(code)));
}

void Server::SendTo(int32_t user, const MsgHeader& header, const Segments& segments) {
  Send(ConnOf(user), header, segments);
}

void Server::Refuse(Conn* c, const MsgHeader& h, const std::string& reason) {
  Log(Who(c) + ": refused " + std::to_string(h.type) + ": " + reason);
}

bool Server::ListFull(int32_t owner, int32_t other) {
  return store_.RelationKind(owner, other) < 0 && store_.CountRelations(owner) >= options_.maxFriends;
}

Server::Conn* Server::ConnOf(int32_t user) const {
  auto it = online_.find(user);
  return it == online_.end() ? nullptr : it->second;
}

std::string Server::GbkOf(const std::string& utf8) {
  std::string gbk;
  // Everything stored was checked on the way in; a failure leaves the text out.
  if (!gbk_.ToGbk(utf8, &gbk)) gbk.clear();
  return gbk;
}

NatterUserRecord Server::RecordFor(int32_t viewer, const UserRow& user) {
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = user.id;
  r.attribute = user.attribute;
  r.statusDetail = user.statusDetail;
  const int kind = store_.RelationKind(viewer, user.id);
  r.kind = static_cast<uint8_t>(kind > 0 ? kind : kUnclassifiedKind);
  if (kind != kBlockedKind && IsOnline(user.id)) r.kind |= NATTER_KIND_ONLINE;
  r.status = user.status;
  FillText(r.name, sizeof r.name, GbkOf(user.name));
  FillText(r.statusText, sizeof r.statusText, GbkOf(user.statusText));
  return r;
}

NatterMemberEntry Server::MemberEntry(const UserRow& user) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = user.id;
  e.status = user.status;
  e.statusDetail = user.statusDetail;
  e.kind = IsOnline(user.id) ? NATTER_KIND_ONLINE : 0;
  FillText(e.name, sizeof e.name, GbkOf(user.name));
  return e;
}

bool Server::FieldBytes(const msUserDataSplit& split, std::string* out) {
  if (split.IsEmpty()) return false;
  std::string bytes(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
  const int32_t n = ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()));
  if (n < 0 || static_cast<size_t>(n) >= bytes.size()) return false;
  bytes.resize(static_cast<size_t>(n));
  *out = std::move(bytes);
  return true;
}

bool Server::ReadText(const msUserDataSplit& split, size_t max, std::string* gbk, std::string* utf8) {
  std::string bytes;
  if (!FieldBytes(split, &bytes)) return false;
  // A sender may end its text with a NUL; nothing after one belongs to it.
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  bytes = TruncateGbk(bytes, max);
  if (bytes.empty() || !gbk_.ToUtf8(bytes, utf8)) return false;
  *gbk = std::move(bytes);
  return true;
}

int Server::FindPlayer(int32_t id, msUserDataSplit* split, UserRow* out) {
  if (id != 0) return store_.FindUser(id, out) ? 0 : 1;
  std::string gbk, utf8;
  if (!ReadText(*split, 23, &gbk, &utf8)) return -1;
  split->NextField();
  return store_.FindUserByName(utf8, out) ? 0 : 1;
}

// ---- Messages --------------------------------------------------------------

void Server::HandleFrame(Conn* c, const MsgHeader& h, const TBlock& body) {
  c->lastFrameAt = now_;
  // The client has read its login answer: what was kept back may follow.
  ReleaseHold(c);
  if (c->userId == 0) {
    if (h.type == C2S_LOGIN || h.type == C2S_RELOGIN) {
      Login(c, h, body, h.type == C2S_RELOGIN);
    } else {
      Refuse(c, h, "not logged in");
    }
    return;
  }
  switch (h.type) {
    case C2S_LOGIN:
    case C2S_RELOGIN:
      Refuse(c, h, "already logged in");
      break;
    case C2S_GET_FRIEND_LIST:
      FriendList(c, h);
      break;
    case C2S_GET_GROUP_LIST:
      GroupList(c, h);
      break;
    case C2S_GET_GROUP_MEMBERS:
      GroupMembers(c, h);
      break;
    case C2S_GET_USER:
      GetUser(c, h);
      break;
    case C2S_CHAT_TEXT:
      ChatText(c, h, body);
      break;
    case C2S_ID_TEXT_6019:
      GroupText(c, h, body);
      break;
    case C2S_SET_USER_KIND:
      SetKind(c, h);
      break;
    case C2S_OWN_PROFILE:
      OwnProfile(c, h, body);
      break;
    case C2S_PLAYER_6005:
      InviteFriend(c, h, body);
      break;
    case C2S_GROUP_PLAYER:
      InviteToGroup(c, h, body);
      break;
    case C2S_ID_6006:
      RequestJoin(c, h);
      break;
    case C2S_PROMPT_ANSWER:
      PromptAnswer(c, h);
      break;
    case C2S_FRIEND_LIST_RECEIVED:
      if (c->deliveryDue) Deliver(c);
      break;
    case C2S_KEEPALIVE:
      Send(c, Header(0, S2C_KEEPALIVE_ANSWER));
      break;
    case C2S_PERIODIC:
      break;  // nothing to do: any frame keeps the connection alive
    default:
      Refuse(c, h, "not a request this server serves");
      break;
  }
}

void Server::Login(Conn* c, const MsgHeader& h, const TBlock& body, bool relogin) {
  const int16_t answerType = relogin ? S2C_RELOGIN_RESULT : S2C_LOGIN_RESULT;
  const int32_t user = h.subjectId;
  const uint32_t key = static_cast<uint32_t>(JoinArgs(h.arg1, h.arg2));
  bool ok = user > 0;
  std::string why = "unknown user or wrong key";
  if (ok && !relogin) {
    // The body repeats the key; a body that disagrees with the header is refused.
    msUserDataSplit split(&body);
    std::string bytes;
    if (FieldBytes(split, &bytes)) {
      uint32_t bodyKey = 0;
      if (bytes.size() == 4) memcpy(&bodyKey, bytes.data(), 4);
      if (bytes.size() != 4 || bodyKey != key) {
        ok = false;
        why = "the key in the body does not match the header";
      }
    }
  }
  UserRow row;
  ok = ok && store_.CheckKey(user, key) && store_.FindUser(user, &row);
  if (!ok) {
    Log(Who(c) + ": login of user " + std::to_string(user) + " refused: " + why);
    Send(c, Header(user, answerType, 0, 0, 1));
    CloseWhenFlushed(c);
    return;
  }
  Conn* previous = ConnOf(user);
  if (previous != nullptr) {
    // The newest login wins; friends see no offline/online flicker.
    online_.erase(user);
    Cut(previous, "replaced by a new login from " + c->peer);
  }
  c->userId = user;
  c->userName = row.name;
  c->relogin = relogin;
  online_[user] = c;
  if (relogin) {
    Send(c, Header(user, answerType));
  } else {
    Send(c, Header(user, answerType), {Segment(row.profile)});
  }
  // Nothing else goes out until the client has read its answer: its login
  // read takes only the first frame of what arrives.
  c->holding = true;
  c->holdUntil = now_ + options_.loginQuietMs;
  c->deliveryDue = true;
  c->deliverAt = now_ + options_.deliveryDelayMs;
  Log(Who(c) + ": " + (relogin ? "logged in again" : "logged in"));
  if (previous == nullptr) NotifyOnline(row);
}

void Server::Deliver(Conn* c) {
  c->deliveryDue = false;
  const int32_t me = c->userId;
  if (c->relogin) {
    // The client kept its list while it was away: bring the online marks up
    // to date.
    for (const RelationRow& r : store_.Relations(me)) {
      if (r.kind == kBlockedKind) continue;
      Send(c, Header(r.user.id, S2C_USER_STATUS, IsOnline(r.user.id) ? 1 : 0, 0, 0));
    }
  }
  const std::vector<StoredText> texts = store_.TakeTexts(me);
  // Each sender is described first, so that the client can show the text at
  // once (a group text from an unknown writer would be dropped).
  std::set<int32_t> described;
  for (const StoredText& t : texts) {
    if (!described.insert(t.sender).second) continue;
    UserRow sender;
    if (!store_.FindUser(t.sender, &sender)) continue;
    const NatterUserRecord record = RecordFor(me, sender);
    Send(c, Header(sender.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
  }
  for (const StoredText& t : texts) {
    const std::string gbk = GbkOf(t.text);
    if (gbk.empty()) continue;
    if (t.groupId != 0) {
      Send(c, Header(t.sender, S2C_CHAT_TEXT, LowHalf(t.groupId), HighHalf(t.groupId), NATTER_TEXT_GROUP),
           {Segment(gbk)});
    } else {
      Send(c, Header(t.sender, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_PRIVATE), {Segment(gbk)});
    }
  }
  if (!texts.empty()) Log(Who(c) + ": " + std::to_string(texts.size()) + " kept texts delivered");
  for (const Invitation& inv : store_.InvitationsFor(me)) SendPrompt(c, inv);
}

void Server::NotifyOnline(const UserRow& user) {
  for (const auto& watcher : store_.Watchers(user.id)) {
    Conn* w = ConnOf(watcher.first);
    if (w == nullptr || watcher.second == kBlockedKind) continue;
    const NatterUserRecord record = RecordFor(watcher.first, user);
    Send(w, Header(user.id, S2C_USER_ONLINE), {Segment(&record, sizeof record)});
  }
}

void Server::NotifyOffline(int32_t user) {
  for (const auto& watcher : store_.Watchers(user)) {
    Conn* w = ConnOf(watcher.first);
    if (w == nullptr || watcher.second == kBlockedKind) continue;
    Send(w, Header(user, S2C_USER_STATUS, 0, 0, 0));
  }
}

void Server::FriendList(Conn* c, const MsgHeader&) {
  const std::vector<RelationRow> rows = store_.Relations(c->userId);
  Segments fields;
  for (const RelationRow& r : rows) {
    const NatterUserRecord record = RecordFor(c->userId, r.user);
    fields.emplace_back(&record, sizeof record);
  }
  const int16_t count = static_cast<int16_t>(std::min<size_t>(rows.size(), 32767));
  Send(c, Header(c->userId, S2C_FRIEND_LIST, 0, 0, count), fields);
}

void Server::GroupList(Conn* c, const MsgHeader&) {
  const std::vector<GroupRow> groups = store_.GroupsOf(c->userId);
  Segments fields;
  for (const GroupRow& g : groups) {
    fields.emplace_back(GroupHead(g, store_.CountMembers(g.id)));
    fields.push_back(TextSegment(TruncateGbk(GbkOf(g.name), 31)));
    fields.push_back(TextSegment(TruncateGbk(GbkOf(g.text), 127)));
  }
  const int16_t count = static_cast<int16_t>(std::min<size_t>(groups.size(), 32767));
  Send(c, Header(c->userId, S2C_GROUP_LIST, 0, 0, count), fields);
}

void Server::GroupMembers(Conn* c, const MsgHeader& h) {
  GroupRow group;
  if (!store_.FindGroup(h.subjectId, &group) || !store_.IsMember(group.id, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  Segments fields;
  for (const UserRow& m : store_.Members(group.id)) {
    const NatterMemberEntry entry = MemberEntry(m);
    fields.emplace_back(&entry, sizeof entry);
  }
  Send(c, Header(group.id, S2C_GROUP_MEMBERS), fields);
}

void Server::GetUser(Conn* c, const MsgHeader& h) {
  UserRow user;
  if (!store_.FindUser(h.subjectId, &user)) {
    Refuse(c, h, "no user " + std::to_string(h.subjectId));
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  const NatterUserRecord record = RecordFor(c->userId, user);
  Send(c, Header(user.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
}

void Server::ChatText(Conn* c, const MsgHeader& h, const TBlock& body) {
  if (!c->chats.Take(now_)) {
    Refuse(c, h, "chat too fast");
    SendError(c, h.subjectId, kErrTooFast);
    return;
  }
  msUserDataSplit split(&body);
  UserRow to;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found < 0) {
    Refuse(c, h, "no recipient named");
    return;
  }
  if (found > 0) {
    Refuse(c, h, "unknown recipient");
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text");
    return;
  }
  if (store_.RelationKind(to.id, c->userId) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to.id) + " does not take texts from this user");
    SendError(c, to.id, kErrRefused);
    return;
  }
  Conn* target = ConnOf(to.id);
  if (target != nullptr) {
    Send(target, Header(c->userId, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_PRIVATE), {Segment(gbk)});
  } else if (!store_.StoreText(to.id, c->userId, 0, utf8, options_.maxStoredTexts)) {
    Refuse(c, h, "no room to keep a text for user " + std::to_string(to.id));
  }
}

void Server::GroupText(Conn* c, const MsgHeader& h, const TBlock& body) {
  if (!c->chats.Take(now_)) {
    Refuse(c, h, "chat too fast");
    SendError(c, h.subjectId, kErrTooFast);
    return;
  }
  const int32_t groupId = h.subjectId;
  if (!store_.IsMember(groupId, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(groupId) + " with this user in it");
    SendError(c, groupId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text");
    return;
  }
  const std::string frame = ServerFrame(
      Header(c->userId, S2C_CHAT_TEXT, LowHalf(groupId), HighHalf(groupId), NATTER_TEXT_GROUP), {Segment(gbk)});
  for (const UserRow& m : store_.Members(groupId)) {
    if (m.id == c->userId) continue;
    Conn* target = ConnOf(m.id);
    if (target != nullptr) {
      Queue(target, frame);
    } else if (!store_.StoreText(m.id, c->userId, groupId, utf8, options_.maxStoredTexts)) {
      Log(Who(c) + ": group text not kept for user " + std::to_string(m.id) + ": no room");
    }
  }
}

void Server::SetKind(Conn* c, const MsgHeader& h) {
  const int kind = h.arg3;
  if (kind < 1 || kind > 127) {
    Refuse(c, h, "kind " + std::to_string(kind) + " outside 1..127");
    return;
  }
  if (h.subjectId == c->userId) {
    Refuse(c, h, "a user has no entry for himself");
    return;
  }
  if (!store_.FindUser(h.subjectId, nullptr)) {
    Refuse(c, h, "unknown user");
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  if (ListFull(c->userId, h.subjectId)) {
    Refuse(c, h, "list full");
    SendError(c, h.subjectId, kErrFriendsFull);
    return;
  }
  store_.SetRelation(c->userId, h.subjectId, kind);
}

void Server::OwnProfile(Conn* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  std::string bytes;
  if (!FieldBytes(split, &bytes) || bytes.size() != kProfileSize) {
    Refuse(c, h, "a profile has " + std::to_string(kProfileSize) + " bytes");
    return;
  }
  store_.SetProfile(c->userId, bytes);
}

void Server::SendPrompt(Conn* c, const Invitation& inv) {
  UserRow inviter;
  if (c == nullptr || !store_.FindUser(inv.inviter, &inviter)) return;
  const std::string name = GbkOf(inviter.name);
  Send(c,
       Header(inv.inviter, S2C_PROMPT, LowHalf(inv.groupId), HighHalf(inv.groupId), static_cast<int16_t>(inv.kind)),
       {TextSegment(name)});
}

void Server::InviteFriend(Conn* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  UserRow to;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  const int32_t me = c->userId;
  if (to.id == me) {
    Refuse(c, h, "an invitation to oneself");
    return;
  }
  if (store_.RelationKind(me, to.id) == kFriendKind && store_.RelationKind(to.id, me) == kFriendKind) {
    Refuse(c, h, "already friends with user " + std::to_string(to.id));
    return;
  }
  if (store_.RelationKind(to.id, me) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to.id) + " takes no invitation from this user");
    SendError(c, to.id, kErrRefusesFriends);
    return;
  }
  if (ListFull(me, to.id) || ListFull(to.id, me)) {
    Refuse(c, h, "list full");
    SendError(c, to.id, kErrFriendsFull);
    return;
  }
  const Invitation inv{kFriendInvitation, me, to.id, 0};
  if (!store_.AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(ConnOf(to.id), inv);
}

void Server::InviteToGroup(Conn* c, const MsgHeader& h, const TBlock& body) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_.FindGroup(h.subjectId, &group) || !store_.IsMember(group.id, me)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  UserRow to;
  const int found = FindPlayer(JoinArgs(h.arg1, h.arg2), &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) SendError(c, group.id, kErrUnknownUser);
    return;
  }
  if (store_.IsMember(group.id, to.id)) {
    Refuse(c, h, "user " + std::to_string(to.id) + " is already in group " + std::to_string(group.id));
    return;
  }
  if (store_.RelationKind(to.id, me) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to.id) + " takes no invitation from this user");
    SendError(c, to.id, kErrRefusesGroups);
    return;
  }
  if (store_.CountMembers(group.id) >= options_.maxGroupMembers ||
      store_.CountGroupsOf(to.id) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the invitee's groups full");
    SendError(c, group.id, kErrGroupsFull);
    return;
  }
  const Invitation inv{kGroupInvitation, me, to.id, group.id};
  if (!store_.AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(ConnOf(to.id), inv);
}

void Server::RequestJoin(Conn* c, const MsgHeader& h) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_.FindGroup(h.subjectId, &group)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId));
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  if (store_.IsMember(group.id, me)) {
    Refuse(c, h, "already in group " + std::to_string(group.id));
    return;
  }
  if (store_.RelationKind(group.owner, me) == kBlockedKind) {
    Refuse(c, h, "the owner of group " + std::to_string(group.id) + " lets this user not in");
    SendError(c, group.id, kErrNobodyJoins);
    return;
  }
  if (store_.CountMembers(group.id) >= options_.maxGroupMembers ||
      store_.CountGroupsOf(me) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or own groups full");
    SendError(c, group.id, kErrGroupsFull);
    return;
  }
  const Invitation inv{kJoinRequest, me, group.owner, group.id};
  if (!store_.AddInvitation(inv)) {
    Refuse(c, h, "the same request is already waiting");
    return;
  }
  SendPrompt(ConnOf(group.owner), inv);
}

void Server::PromptAnswer(Conn* c, const MsgHeader& h) {
  const int kind = (static_cast<uint16_t>(h.arg3) >> 8) & 0xFF;
  const bool yes = (h.arg3 & 0xFF) != 0;
  const int32_t groupId = kind == kFriendInvitation ? 0 : JoinArgs(h.arg1, h.arg2);
  const Invitation inv{kind, h.subjectId, c->userId, groupId};
  if (!store_.TakeInvitation(inv)) {
    Refuse(c, h, "no such invitation waits for this user");
    return;
  }
  // The one who asked: the inviter, or for a join request the requester.
  const int32_t asker = inv.inviter;
  if (!yes) {
    Log(Who(c) + ": refused invitation " + std::to_string(kind) + " of user " + std::to_string(asker));
    SendError(ConnOf(asker), c->userId, kErrRefused);
    return;
  }
  if (kind == kFriendInvitation) {
    if (ListFull(asker, c->userId) || ListFull(c->userId, asker)) {
      Refuse(c, h, "list full");
      SendError(c, asker, kErrFriendsFull);
      SendError(ConnOf(asker), c->userId, kErrFriendsFull);
      return;
    }
    MakeFriends(asker, c->userId);
    return;
  }
  GroupRow group;
  if (!store_.FindGroup(groupId, &group)) {
    Refuse(c, h, "group " + std::to_string(groupId) + " is gone");
    SendError(c, groupId, kErrUnknownGroup);
    return;
  }
  // Who joins: the invitee for an invitation, the requester for a join request.
  const int32_t joiner = kind == kGroupInvitation ? c->userId : asker;
  if (store_.IsMember(group.id, joiner)) return;
  if (store_.CountMembers(group.id) >= options_.maxGroupMembers ||
      store_.CountGroupsOf(joiner) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the joiner's groups full");
    SendError(c, group.id, kErrGroupsFull);
    SendError(ConnOf(asker), group.id, kErrGroupsFull);
    return;
  }
  JoinGroup(group, joiner);
}

void Server::MakeFriends(int32_t a, int32_t b) {
  store_.SetRelation(a, b, kFriendKind);
  store_.SetRelation(b, a, kFriendKind);
  UserRow ua, ub;
  if (!store_.FindUser(a, &ua) || !store_.FindUser(b, &ub)) return;
  Log("users " + std::to_string(a) + " and " + std::to_string(b) + " are now friends");
  const NatterUserRecord forA = RecordFor(a, ub);
  const NatterUserRecord forB = RecordFor(b, ua);
  SendTo(a, Header(b, S2C_USER_RECORD), {Segment(&forA, sizeof forA)});
  SendTo(b, Header(a, S2C_USER_RECORD), {Segment(&forB, sizeof forB)});
}

void Server::JoinGroup(const GroupRow& group, int32_t user) {
  UserRow joiner;
  if (!store_.AddMember(group.id, user) || !store_.FindUser(user, &joiner)) return;
  Log("user " + std::to_string(user) + " joined group " + std::to_string(group.id));
  const NatterMemberEntry entry = MemberEntry(joiner);
  const std::string change = ServerFrame(
      Header(group.id, S2C_GROUP_MEMBER_CHANGE, LowHalf(user), HighHalf(user), 0), {Segment(&entry, sizeof entry)});
  for (const UserRow& m : store_.Members(group.id)) {
    if (m.id != user) Queue(ConnOf(m.id), change);
  }
  SendTo(user, Header(group.id, S2C_GROUP_CHANGE, 0, 0, 0),
         {Segment(GroupHead(group, store_.CountMembers(group.id))), TextSegment(TruncateGbk(GbkOf(group.name), 31)),
          TextSegment(TruncateGbk(GbkOf(group.text), 127))});
}

}  // namespace server
}  // namespace natter
