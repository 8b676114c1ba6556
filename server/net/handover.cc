/*
 * Turns the loops a process hands over into one byte string and back, and carries such strings,
 * with descriptors, over a unix stream socket. Writer appends fixed-width little-endian integers
 * and length-prefixed strings. Reader takes them back in the same order; a read past the end
 * clears its ok flag, and every later read then yields zero or empty, so the decoders run on and
 * check once at the end. PutConn and GetConn, and EncodeHandover and DecodeHandover, must keep
 * their fields in exactly the same order, since nothing in the bytes names a field.
 */
#include "server/net/handover.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace natter {
namespace server {

namespace {

// Fixed-width little-endian values and length-prefixed strings.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  // A string is its size as eight bytes, then its bytes: "ab" becomes 02 00 00 00 00 00 00 00
  // followed by 'a' 'b'.
  void Str(const std::string& s) {
    U64(s.size());
    out_ += s;
  }
  std::string& data() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  // Yields 0 once the input is exhausted or already failed, like every other read.
  uint8_t U8() { return Take(1) ? static_cast<uint8_t>(in_[at_ - 1]) : 0; }
  uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
  uint64_t U64() { return Little(8); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  bool Bool() { return U8() != 0; }
  std::string Str() {
    const uint64_t n = U64();
    // The length is compared with what remains rather than added to at_, so a huge length in
    // damaged bytes cannot wrap the sum past the end.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return std::string();
    }
    at_ += n;
    return in_.substr(at_ - n, n);
  }
  bool ok() const { return ok_; }
  // Fails on trailing bytes as well as on a short input: every byte must have been used.
  bool done() const { return ok_ && at_ == in_.size(); }

 private:
  // Keeps at_ <= in_.size(), which the subtraction above and the one here rely on.
  bool Take(size_t n) {
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  uint64_t Little(int n) {
    if (!Take(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    // Byte i weighs 256^i: the bytes 34 12 00 00 give 0x1234.
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(in_[at_ - n + i])} << (8 * i);
    return v;
  }

  // Held by reference: the string must outlive the Reader.
  const std::string& in_;
  size_t at_ = 0;
  bool ok_ = true;
};

void PutHeader(Writer* w, const MsgHeader& h) {
  w->U32(static_cast<uint32_t>(h.subjectId));
  // Each int16 goes through uint16, so -1 travels as FF FF 00 00 and GetHeader's cast back to
  // int16 restores -1.
  for (int16_t v : {h.type, h.arg1, h.arg2, h.arg3}) w->U32(static_cast<uint16_t>(v));
}

MsgHeader GetHeader(Reader* r) {
  MsgHeader h{};
  h.subjectId = static_cast<int32_t>(r->U32());
  h.type = static_cast<int16_t>(r->U32());
  h.arg1 = static_cast<int16_t>(r->U32());
  h.arg2 = static_cast<int16_t>(r->U32());
  h.arg3 = static_cast<int16_t>(r->U32());
  return h;
}

void PutConn(Writer* w, const HandedConn& c) {
  w->U32(static_cast<uint32_t>(c.fd));
  w->U64(c.id);
  w->Str(c.peer);
  w->Str(c.address);
  w->U8(c.preLogin);
  w->U8(c.addressCounted);
  w->U8(c.awaitingProxy);
  w->Str(c.inbox);
  w->Str(c.out);
  w->Str(c.held);
  w->U8(c.closeWhenFlushed);
  w->U8(c.holding);
  // Signed, because these are offsets from the sender's clock and may lie in the past.
  for (int64_t v : {c.closeDeadline, c.holdUntil, c.connectedAt, c.lastFrameAt}) w->I64(v);
  w->U64(c.framesLevel);
  w->U64(c.chatsLevel);
  w->I64(c.framesLast);
  w->I64(c.chatsLast);
  w->U32(static_cast<uint32_t>(c.userId));
  w->U8(c.online);
  w->Str(c.userName);
  w->U8(c.relogin);
  w->U8(c.checking);
  w->U8(c.deliveryDue);
  w->U32(static_cast<uint32_t>(c.refusedFrames));
  w->I64(c.deliverAt);
  // The count comes first so that GetConn knows how many entries to read.
  w->U64(c.unconfirmedLists.size());
  for (const Session::ListSent& l : c.unconfirmedLists) {
    w->I64(l.keptUpTo);
    w->Str(l.probeOrigin);
    w->U64(l.probeToken);
  }
  w->I64(c.keptSentUpTo);
  PutHeader(w, c.pendingLogin);
  w->U64(c.probing);
  w->U64(c.probeToken);
  w->I64(c.probeDeadline);
}

HandedConn GetConn(Reader* r) {
  HandedConn c;
  c.fd = static_cast<int>(r->U32());
  c.id = r->U64();
  c.peer = r->Str();
  c.address = r->Str();
  c.preLogin = r->Bool();
  c.addressCounted = r->Bool();
  c.awaitingProxy = r->Bool();
  c.inbox = r->Str();
  c.out = r->Str();
  c.held = r->Str();
  c.closeWhenFlushed = r->Bool();
  c.holding = r->Bool();
  c.closeDeadline = r->I64();
  c.holdUntil = r->I64();
  c.connectedAt = r->I64();
  c.lastFrameAt = r->I64();
  c.framesLevel = r->U64();
  c.chatsLevel = r->U64();
  c.framesLast = r->I64();
  c.chatsLast = r->I64();
  c.userId = static_cast<int32_t>(r->U32());
  c.online = r->Bool();
  c.userName = r->Str();
  c.relogin = r->Bool();
  c.checking = r->Bool();
  c.deliveryDue = r->Bool();
  c.refusedFrames = static_cast<int32_t>(r->U32());
  c.deliverAt = r->I64();
  const uint64_t lists = r->U64();
  // Checking ok stops a damaged count from running through billions of empty entries once the
  // bytes have run out.
  for (uint64_t i = 0; i < lists && r->ok(); ++i) {
    Session::ListSent l{};
    l.keptUpTo = r->I64();
    l.probeOrigin = r->Str();
    l.probeToken = r->U64();
    c.unconfirmedLists.push_back(l);
  }
  c.keptSentUpTo = r->I64();
  c.pendingLogin = GetHeader(r);
  c.probing = r->U64();
  c.probeToken = r->U64();
  c.probeDeadline = r->I64();
  return c;
}

bool Fail(std::string* why, const std::string& what) {
  if (why != nullptr) *why = what;
  return false;
}

}  // namespace

std::string EncodeHandover(const HandedState& state) {
  Writer w;
  // The version leads, so that DecodeHandover can refuse any other before reading further.
  w.U32(kHandoverVersion);
  w.U64(state.loops.size());
  for (const HandedLoop& loop : state.loops) {
    w.U32(static_cast<uint32_t>(loop.listenFd));
    w.U64(loop.nextConnId);
    w.U64(loop.conns.size());
    for (const HandedConn& c : loop.conns) PutConn(&w, c);
    w.Str(loop.peers);
  }
  return std::move(w.data());
}

bool DecodeHandover(const std::string& bytes, HandedState* state) {
  Reader r(bytes);
  if (r.U32() != kHandoverVersion) return false;
  const uint64_t loops = r.U64();
  // Cleared first, so a reused state holds only these loops; on a false return it may still hold
  // the loops read so far.
  state->loops.clear();
  for (uint64_t i = 0; i < loops && r.ok(); ++i) {
    HandedLoop loop;
    loop.listenFd = static_cast<int>(r.U32());
    loop.nextConnId = r.U64();
    const uint64_t conns = r.U64();
    for (uint64_t j = 0; j < conns && r.ok(); ++j) loop.conns.push_back(GetConn(&r));
    loop.peers = r.Str();
    state->loops.push_back(std::move(loop));
  }
  return r.done();
}

bool SendMessage(int socket, char kind, const std::string& bytes, const std::vector<int>& fds) {
  // The length must fit the four bytes of the header.
  if (fds.size() > kFdsPerMessage || bytes.size() > UINT32_MAX) return false;
  char head[5];
  head[0] = kind;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  // The length goes little-endian, as in the state's own encoding.
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>(n >> (8 * i));
  // The descriptors ride on the header's first byte.
  iovec iov{head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    // Sized for exactly this many descriptors and zeroed before the CMSG macros fill it in.
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Zero bytes sent counts as failure too; otherwise the loop below would resend the whole header.
  if (sent <= 0) return false;
  size_t done = static_cast<size_t>(sent);
  // sendmsg may send only part of the header. The descriptors went with its first byte, so the
  // rest goes by plain send: with 3 bytes sent, head[3..4] and then the body.
  std::string rest = std::string(head + done, sizeof head - done) + bytes;
  done = 0;
  while (done < rest.size()) {
    const ssize_t w = send(socket, rest.data() + done, rest.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool ReceiveMessage(int socket, int timeoutMs, char* kind, std::string* bytes, std::vector<int>* fds,
                    std::string* why) {
  // A single deadline covers both reads, so the time-out bounds the whole message, not each read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reads exactly n bytes into out, taking any descriptors that come along.
  auto readExactly = [&](char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Fail(why, "timed out");
      pollfd p{socket, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Fail(why, ready == 0 ? "timed out" : strerror(errno));
      iovec iov{out + got, n - got};
      // Room for kFdsPerMessage descriptors. Any more are cut off by the kernel and reported
      // through MSG_CTRUNC.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsPerMessage)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // The descriptors received are marked close-on-exec.
      const ssize_t r = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
      // The socket may be non-blocking, so nothing may be ready even after poll; the loop then
      // polls again.
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return Fail(why, "closed");
      if (r < 0) return Fail(why, strerror(errno));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count is the payload length of the control message divided by the size of
        // an int.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* given = reinterpret_cast<const int*>(CMSG_DATA(c));
        // Descriptors are appended before the truncation check below, so *fds may hold some even
        // when false is returned.
        for (size_t i = 0; i < count; ++i) fds->push_back(given[i]);
      }
      if (msg.msg_flags & MSG_CTRUNC) return Fail(why, "descriptors lost (truncated)");
      got += static_cast<size_t>(r);
    }
    return true;
  };
  char head[5];
  if (!readExactly(head, sizeof head)) return false;
  *kind = head[0];
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(head[1 + i])} << (8 * i);
  // The body is read straight into the sized string; an empty body needs no read at all.
  bytes->assign(n, '\0');
  return n == 0 || readExactly(&(*bytes)[0], n);
}

}  // namespace server
}  // namespace natter
