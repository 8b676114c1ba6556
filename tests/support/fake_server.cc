/*
 * This is a loopback TCP server for tests that runs on its own thread. It accepts connections,
 * cuts the incoming bytes into frames that start with '#' and end with '!', and records each frame
 * and connection. It answers logins and keepalives, and it writes queued outgoing pieces when they
 * fall due. Test threads never touch the sockets: they post closures through RunOnServer, and a
 * byte on the wake pipe interrupts poll so the loop runs them. mu_ guards every record that both
 * threads share, and cv_ is signalled for each change. sectionMu_ is held through each pass of the
 * loop, so Busy can tell that work is under way. Sends and closes act on the newest open
 * connection.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "wire/codec.h"
#include "wire/protocol.h"

namespace natter {
namespace testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Set on the server thread, so that calls made from a frame handler do not
// wait for the thread they run on.
thread_local const FakeServer* serverOfThisThread = nullptr;

// This is the wait limit for a posted command, and the base limit for a send.
constexpr Millis kCommandTimeout{10000};

void Fatal(const char* what) {
  std::fprintf(stderr, "fake server: %s: %s\n", what, strerror(errno));
  std::abort();
}

// The loop keeps sending until every byte is written, retrying on EINTR. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of SIGPIPE, and an error or a zero-byte send
// returns false.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}


}  // namespace

// ---- Login replies ----------------------------------------------------------

LoginReply LoginReply::Accept(std::string profile) {
  LoginReply r;
  r.profile = std::move(profile);
  return r;
}

// A reply with no profile gives a result frame with no fields, carrying this arg3.
LoginReply LoginReply::Refuse(int16_t arg3) {
  LoginReply r;
  r.arg3 = arg3;
  return r;
}

// This swaps the result type: a login gets the relogin result, and a relogin gets the login
// result.
LoginReply LoginReply::WrongType() {
  LoginReply r;
  r.wrongType = true;
  return r;
}

LoginReply LoginReply::Silent() {
  LoginReply r;
  r.action = Action::kSilent;
  return r;
}

LoginReply LoginReply::Close() {
  LoginReply r;
  r.action = Action::kClose;
  return r;
}

// These bytes are sent instead of a built frame; appended bytes are still added after them.
LoginReply LoginReply::Raw(std::string bytes) {
  LoginReply r;
  r.rawAnswer = std::move(bytes);
  return r;
}

// ---- Server -----------------------------------------------------------------

// The outcome of one Send call, shared between the caller and the server thread.
struct FakeServer::SendState {
  // queued is set when a piece is placed on a connection. finished is set when the last piece is
  // written or its connection closes. written is true only when that last write succeeded.
  bool queued = false;
  bool finished = false;
  bool written = false;
};

struct FakeServer::Outgoing {
  SteadyClock::time_point due;
  std::string bytes;
  bool closeAfter = false;
  bool reset = false;  // with closeAfter: close with a reset
  std::shared_ptr<SendState> state;  // set on the last piece of a send only
};

// index is 1-based into connections_. fd is -1 after a close, until the loop erases the entry.
struct FakeServer::Conn {
  int fd = -1;
  int index = 0;
  std::string inbuf;
  std::deque<Outgoing> out;
};

FakeServer::FakeServer() {
  // The pipe is non-blocking, so Wake never blocks and the loop's drain stops once the pipe is
  // empty.
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) Fatal("pipe2");
  if (!Listen()) Fatal("listen");
  thread_ = std::thread([this] { Loop(); });
}

// The thread is stopped and joined first, so the sockets are closed only when nothing else uses
// them.
FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (auto& c : conns_) {
    if (c->fd >= 0) close(c->fd);
  }
  if (listenFd_ >= 0) close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
}

// The socket binds to port_ and then reads back the bound port. Once a port is known, a later
// StartListening binds the same one, and SO_REUSEADDR allows that rebind.
bool FakeServer::Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  return true;
}

void FakeServer::Wake() {
  char c = 1;
  // A failed write is ignored: it can only fail when the pipe is full, and a full pipe already
  // wakes poll.
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
}

uint32_t FakeServer::Tick() {
  std::lock_guard<std::mutex> lock(clockMu_);
  // Without a clock set, every tick is 0.
  return clock_ ? clock_() : 0;
}

void FakeServer::SetClock(std::function<uint32_t()> clock) {
  std::lock_guard<std::mutex> lock(clockMu_);
  clock_ = std::move(clock);
}

void FakeServer::SetDefaultLoginReply(const LoginReply& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultLogin_ = reply;
}

void FakeServer::QueueLoginReply(const LoginReply& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  loginQueue_.push_back(reply);
}

void FakeServer::SetAnswerKeepAlive(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  answerKeepAlive_ = on;
}

void FakeServer::SetFrameHandler(std::function<void(const ReceivedFrame&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

bool FakeServer::RunOnServer(std::function<void()> fn) {
  // On the server thread the closure runs at once; queuing it and waiting would wait for the very
  // thread that has to run it.
  if (serverOfThisThread == this) {
    fn();
    return true;
  }
  // done is shared with the closure, so a closure that runs after its caller timed out still
  // writes to live memory.
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    commands_.push_back([this, fn, done] {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      *done = true;
      cv_.notify_all();
    });
  }
  Wake();
  std::unique_lock<std::mutex> lock(mu_);
  // This returns false on timeout, and also earlier when the server is stopping.
  return cv_.wait_for(lock, kCommandTimeout, [&] { return *done; });
}

// If there is no open connection, Enqueue never runs and queued stays false. The wait allows 10 s
// plus one delay per piece: 5 pieces 100 ms apart get 10.5 s.
bool FakeServer::QueueSend(std::vector<std::string> pieces, Millis delay, bool closeAfter, bool reset) {
  auto state = std::make_shared<SendState>();
  RunOnServer([this, pieces, delay, closeAfter, state, reset] {
    if (Conn* c = Newest()) Enqueue(*c, pieces, delay, closeAfter, state, reset);
  });
  std::unique_lock<std::mutex> lock(mu_);
  if (!state->queued) return false;
  // The caller is the loop itself, which writes the pieces in a later Flush, so waiting here would
  // never end.
  if (serverOfThisThread == this) return true;  // written later by this very thread
  Millis limit = kCommandTimeout + delay * static_cast<int>(pieces.size());
  cv_.wait_for(lock, limit, [&] { return state->finished; });
  return state->written;
}

bool FakeServer::SendFrame(const MsgHeader& header, const std::vector<std::string>& fields) {
  return Send(Frame(header, fields));
}

bool FakeServer::Send(const std::string& bytes) { return QueueSend({bytes}, Millis(0), false); }

bool FakeServer::SendPieces(const std::string& bytes, size_t pieceSize, Millis delay) {
  std::vector<std::string> pieces;
  // A piece size of 0 is taken as 1. "abcde" in pieces of 2 gives "ab", "cd" and "e".
  size_t step = std::max<size_t>(pieceSize, 1);
  for (size_t at = 0; at < bytes.size(); at += step) pieces.push_back(bytes.substr(at, step));
  return QueueSend(pieces, delay, false);
}

// The sizes are taken in turn, and whatever they leave over becomes one last piece. "abcdef" with
// sizes {1, 2} gives "a", "bc" and "def".
bool FakeServer::SendPieces(const std::string& bytes, const std::vector<size_t>& sizes, Millis delay) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t n : sizes) {
    if (at >= bytes.size()) break;
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  if (at < bytes.size()) pieces.push_back(bytes.substr(at));
  return QueueSend(pieces, delay, false);
}

bool FakeServer::SendAndClose(const std::string& bytes) { return QueueSend({bytes}, Millis(0), true); }

bool FakeServer::SendAndReset(const std::string& bytes) { return QueueSend({bytes}, Millis(0), true, true); }

void FakeServer::CloseConnection() {
  RunOnServer([this] {
    if (Conn* c = Newest()) CloseConn(*c, false);
  });
}

void FakeServer::ResetConnection() {
  RunOnServer([this] {
    if (Conn* c = Newest()) CloseConn(*c, false, true);
  });
}

// When set, new connections are still accepted and recorded, then closed at once.
void FakeServer::SetRefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = refuse;
}

void FakeServer::StopListening() {
  RunOnServer([this] {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
  });
}

bool FakeServer::StartListening() {
  auto result = std::make_shared<bool>(false);
  RunOnServer([this, result] {
    // The flag is written under mu_ because it is set on the server thread and read here. If the
    // command times out, false is returned.
    bool ok = listenFd_ >= 0 || Listen();
    std::lock_guard<std::mutex> lock(mu_);
    *result = ok;
  });
  std::lock_guard<std::mutex> lock(mu_);
  return *result;
}

// ---- Queries ----------------------------------------------------------------

int FakeServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(connections_.size());
}

std::vector<ConnectionInfo> FakeServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

ConnectionInfo FakeServer::Connection(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Indexes start at 1; an index out of range gives a default ConnectionInfo.
  if (index < 1 || index > static_cast<int>(connections_.size())) return ConnectionInfo{};
  return connections_[static_cast<size_t>(index - 1)];
}

bool FakeServer::WaitForConnections(int count, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool FakeServer::WaitForConnectionClosed(int index, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return index >= 1 && index <= static_cast<int>(connections_.size()) &&
           connections_[static_cast<size_t>(index - 1)].closed;
  });
}

std::vector<ReceivedFrame> FakeServer::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::vector<ReceivedFrame> FakeServer::FramesOn(int connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ReceivedFrame> out;
  for (const auto& f : frames_) {
    if (f.connection == connection) out.push_back(f);
  }
  return out;
}

std::vector<ReceivedFrame> FakeServer::FramesOfType(int16_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ReceivedFrame> out;
  for (const auto& f : frames_) {
    if (f.header.type == type) out.push_back(f);
  }
  return out;
}

size_t FakeServer::FrameCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_.size();
}

size_t FakeServer::CountOfType(int16_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(frames_.begin(), frames_.end(), [&](const ReceivedFrame& f) { return f.header.type == type; }));
}

// checked carries over between wake-ups, so each frame from `from` on is tested once. nullopt
// means the timeout passed with no match.
std::optional<ReceivedFrame> FakeServer::WaitForFrame(const std::function<bool(const ReceivedFrame&)>& pred,
                                                      Millis timeout, size_t from) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<ReceivedFrame> found;
  size_t checked = from;
  cv_.wait_for(lock, timeout, [&] {
    for (; checked < frames_.size(); ++checked) {
      if (pred(frames_[checked])) {
        found = frames_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedFrame> FakeServer::WaitForFrame(int16_t type, Millis timeout, size_t from) const {
  return WaitForFrame([type](const ReceivedFrame& f) { return f.header.type == type; }, timeout, from);
}

std::string FakeServer::Garbage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return garbage_;
}

// ---- Server thread ----------------------------------------------------------

FakeServer::Conn* FakeServer::Newest() {
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->fd >= 0) return it->get();
  }
  return nullptr;
}

// Each pass runs in a fixed order: poll, drain the wake pipe, run the commands, accept, read,
// flush due pieces, then drop closed connections.
void FakeServer::Loop() {
  serverOfThisThread = this;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
    }
    // Wait for the wake pipe, a new connection, data, or the next piece due.
    int timeoutMs = -1;
    auto now = SteadyClock::now();
    for (auto& c : conns_) {
      if (c->fd < 0 || c->out.empty()) continue;
      // The extra millisecond keeps poll, whose duration is truncated, from waking just before the
      // piece is due and spinning.
      auto wait = std::chrono::duration_cast<Millis>(c->out.front().due - now).count() + 1;
      int ms = static_cast<int>(std::max<long long>(wait, 0));
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    size_t firstConn = fds.size();
    for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0 && errno != EINTR) Fatal("poll");
    // The lock is held until the end of the pass, so Busy sees the loop as working while it
    // handles what poll returned.
    std::lock_guard<std::mutex> section(sectionMu_);

    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Commands run without mu_ held, because they take mu_ themselves.
    for (;;) {
      std::function<void()> command;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (commands_.empty()) break;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      command();
    }
    // A command may have closed or reopened the listener, so Accept runs only when the polled
    // descriptor is still the listening socket.
    if (listenFd_ >= 0 && firstConn == 2 && (fds[1].revents & POLLIN) && fds[1].fd == listenFd_) Accept();
    // Connections accepted in this pass are not in fds yet; read the others.
    size_t polled = fds.size() - firstConn;
    for (size_t i = 0; i < polled && i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      // A command or an earlier read may have closed this connection, so its descriptor must still
      // match the one polled.
      if (c.fd >= 0 && c.fd == fds[firstConn + i].fd && (fds[firstConn + i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadFrom(c);
      }
    }
    for (auto& c : conns_) {
      if (c->fd >= 0) Flush(*c);
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const std::unique_ptr<Conn>& c) { return c->fd < 0; }),
                 conns_.end());
  }
  serverOfThisThread = nullptr;
}

// This returns 1 while commands wait, while a pass holds sectionMu_, or while a socket is readable
// or has a due piece to write; otherwise it returns 0. Holding sectionMu_ keeps the loop from
// changing conns_ during the check.
int FakeServer::Busy(void* server) {
  FakeServer* self = static_cast<FakeServer*>(server);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (!self->commands_.empty()) return 1;  // a send or close the test asked for
  }
  std::unique_lock<std::mutex> section(self->sectionMu_, std::try_to_lock);
  if (!section.owns_lock()) return 1;
  std::vector<pollfd> fds;
  if (self->listenFd_ >= 0) fds.push_back({self->listenFd_, POLLIN, 0});
  auto now = SteadyClock::now();
  for (auto& c : self->conns_) {
    if (c->fd < 0) continue;
    short events = POLLIN;
    if (!c->out.empty() && c->out.front().due <= now) events |= POLLOUT;
    fds.push_back({c->fd, events, 0});
  }
  if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return 0;
  for (const pollfd& p : fds) {
    if (p.revents != 0) return 1;
  }
  return 0;
}

void FakeServer::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  uint32_t tick = Tick();
  bool refuse;
  int index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refuse = refuse_;
    ConnectionInfo info;
    // Refused connections are recorded too, so indexes count every accepted connection from 1.
    info.index = static_cast<int>(connections_.size()) + 1;
    info.acceptTick = tick;
    if (refuse) {
      info.refused = true;
      info.closed = true;
      info.closeTick = tick;
    }
    index = info.index;
    connections_.push_back(info);
    cv_.notify_all();
  }
  if (refuse) {
    close(fd);
    return;
  }
  int one = 1;
  // TCP_NODELAY sends each small reply at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->index = index;
  conns_.push_back(std::move(conn));
}

void FakeServer::ReadFrom(Conn& conn) {
  char buf[65536];
  ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
  // Acknowledge at once: a delayed acknowledgement would hold the plug-in's
  // next small frame back (Nagle) and make the stamps on frames run late.
  int quick = 1;
  setsockopt(conn.fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // A zero read means the peer closed the connection, and an error is treated the same way.
  if (n <= 0) {
    CloseConn(conn, true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_[static_cast<size_t>(conn.index - 1)].bytesReceived += static_cast<size_t>(n);
  }
  conn.inbuf.append(buf, static_cast<size_t>(n));
  ParseFrames(conn);
}

// Bytes before a '#' are kept as garbage. A '#' met before the closing '!' abandons the fragment.
// An optional leading digit sets f.digit, and the fixed-length header follows. The body is split
// on '/' and each field decoded, so a body "a/b" gives "a" and "b", while an empty body gives no
// fields at all.
void FakeServer::ParseFrames(Conn& conn) {
  for (;;) {
    std::string& in = conn.inbuf;
    size_t start = in.find('#');
    std::string skipped = in.substr(0, start == std::string::npos ? in.size() : start);
    if (!skipped.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      garbage_ += skipped;
    }
    if (start == std::string::npos) {
      in.clear();
      return;
    }
    in.erase(0, start);
    size_t stop = in.find_first_of("#!", 1);
    if (stop == std::string::npos) return;  // the rest of the frame is still to come
    if (in[stop] == '#') {                  // an unfinished fragment, abandoned
      std::lock_guard<std::mutex> lock(mu_);
      garbage_ += in.substr(0, stop);
      in.erase(0, stop);
      continue;
    }
    std::string raw = in.substr(0, stop + 1);
    in.erase(0, stop + 1);
    std::string content = raw.substr(1, raw.size() - 2);
    ReceivedFrame f;
    f.connection = conn.index;
    f.raw = raw;
    size_t headerAt = 0;
    if (!content.empty() && content[0] >= '0' && content[0] <= '9') {
      f.digit = content[0] - '0';
      headerAt = 1;
    }
    // A frame too short to hold a header is kept only as garbage.
    if (content.size() < headerAt + kEncodedHeaderLength) {
      std::lock_guard<std::mutex> lock(mu_);
      garbage_ += raw;
      continue;
    }
    f.header = DecodeHeader(content.substr(headerAt, kEncodedHeaderLength));
    f.body = content.substr(headerAt + kEncodedHeaderLength);
    if (!f.body.empty()) {
      size_t at = 0;
      for (;;) {
        size_t slash = f.body.find('/', at);
        f.rawFields.push_back(f.body.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      for (const auto& field : f.rawFields) f.fields.push_back(Decode(field));
    }
    f.tick = Tick();
    // The handler and flag are copied under the lock, and the handler is then called without it,
    // so it can call back into the server.
    std::function<void(const ReceivedFrame&)> handler;
    bool answerKeepAlive;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f.index = frames_.size();
      frames_.push_back(f);
      handler = handler_;
      answerKeepAlive = answerKeepAlive_;
      cv_.notify_all();
    }
    if (f.header.type == C2S_LOGIN || f.header.type == C2S_RELOGIN) HandleLogin(conn, f);
    if (f.header.type == C2S_KEEPALIVE && answerKeepAlive && conn.fd >= 0) {
      Enqueue(conn, {Frame(Header(S2C_KEEPALIVE_ANSWER))}, Millis(0), false, nullptr);
    }
    if (handler) handler(f);
    // The login reply or the handler may have closed the connection; in that case its buffer is
    // gone and parsing stops.
    if (conn.fd < 0) return;
  }
}

void FakeServer::HandleLogin(Conn& conn, const ReceivedFrame& frame) {
  LoginReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued replies are used once each, in order; when none are left, the default reply answers.
    if (!loginQueue_.empty()) {
      reply = loginQueue_.front();
      loginQueue_.pop_front();
    } else {
      reply = defaultLogin_;
    }
  }
  if (reply.action == LoginReply::Action::kSilent) return;
  if (reply.action == LoginReply::Action::kClose) {
    CloseConn(conn, false);
    return;
  }
  std::string bytes = reply.rawAnswer;
  if (bytes.empty()) {
    bool first = frame.header.type == C2S_LOGIN;
    int16_t type = (first != reply.wrongType) ? S2C_LOGIN_RESULT : S2C_RELOGIN_RESULT;
    std::vector<std::string> fields;
    if (!reply.profile.empty()) fields.push_back(reply.profile);
    // The result echoes the login's subject id and carries the reply's arg3.
    bytes = Frame(Header(type, frame.header.subjectId, 0, 0, reply.arg3), fields);
  }
  bytes += reply.appended;
  std::vector<std::string> pieces;
  if (reply.pieceSize == 0) {
    pieces.push_back(bytes);
  } else {
    for (size_t at = 0; at < bytes.size(); at += reply.pieceSize) pieces.push_back(bytes.substr(at, reply.pieceSize));
  }
  Enqueue(conn, pieces, reply.pieceDelay, false, nullptr);
}

void FakeServer::Enqueue(Conn& conn, std::vector<std::string> pieces, Millis delay, bool closeAfter,
                         std::shared_ptr<SendState> state, bool reset) {
  // Pieces are timed from now, or from the last queued piece, so a new send never overtakes one
  // already waiting. Three pieces 100 ms apart fall due at +0, +100 and +200 ms.
  auto due = SteadyClock::now();
  if (!conn.out.empty()) due = std::max(due, conn.out.back().due);
  // An empty send still gets one empty piece, so the close flag and the send state have a piece to
  // ride on.
  if (pieces.empty()) pieces.emplace_back();
  for (size_t i = 0; i < pieces.size(); ++i) {
    Outgoing o;
    o.due = due + delay * static_cast<int>(i);
    o.bytes = std::move(pieces[i]);
    bool last = i + 1 == pieces.size();
    o.closeAfter = closeAfter && last;
    o.reset = reset;
    if (last) o.state = state;
    conn.out.push_back(std::move(o));
  }
  if (state) {
    std::lock_guard<std::mutex> lock(mu_);
    state->queued = true;
  }
}

// Every piece already due is written. A failed write closes the connection as if the peer had
// closed it.
void FakeServer::Flush(Conn& conn) {
  auto now = SteadyClock::now();
  while (conn.fd >= 0 && !conn.out.empty() && conn.out.front().due <= now) {
    Outgoing o = std::move(conn.out.front());
    conn.out.pop_front();
    bool ok = WriteAll(conn.fd, o.bytes);
    if (o.state) {
      std::lock_guard<std::mutex> lock(mu_);
      o.state->finished = true;
      o.state->written = ok;
      cv_.notify_all();
    }
    if (!ok) {
      CloseConn(conn, true);
    } else if (o.closeAfter) {
      CloseConn(conn, false, o.reset);
    }
  }
}

void FakeServer::CloseConn(Conn& conn, bool byPeer, bool reset) {
  if (conn.fd < 0) return;
  if (reset) {
    // A zero linger time makes close send RST and drop unsent bytes.
    linger off{1, 0};
    setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  close(conn.fd);
  conn.fd = -1;
  uint32_t tick = Tick();
  std::lock_guard<std::mutex> lock(mu_);
  // Unsent pieces are marked finished with written left false, so a waiting QueueSend returns
  // false instead of timing out.
  for (auto& o : conn.out) {
    if (o.state) o.state->finished = true;
  }
  conn.out.clear();
  if (!conn.inbuf.empty()) garbage_ += conn.inbuf;
  conn.inbuf.clear();
  ConnectionInfo& info = connections_[static_cast<size_t>(conn.index - 1)];
  info.closed = true;
  info.closedByPeer = byPeer;
  info.closeTick = tick;
  cv_.notify_all();
}

}  // namespace testing
}  // namespace natter
