// The contract between the loop (net/) and the handlers (handlers/), the only
// header the two share. Session: one client's session as the handlers see
// it: who it is, the state the handlers keep for it (its login, the re-login
// probe, the friend-list confirmations, the delivery after login) and what
// they may ask of it (send, close, hold output back); the loop's connection
// (net/conn.h) implements it, and the handlers never see its descriptor,
// buffers or the poller. SessionHost: what the handlers may ask of the loop
// beyond one session. FrameHandler: what the loop tells the handlers. On the
// loop's thread only, but for SessionHost::Wake.
#ifndef NATTER_SERVER_HANDLERS_SESSION_H_
#define NATTER_SERVER_HANDLERS_SESSION_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "server/handlers/out_frame.h"
#include "server/route/router.h"
#include "wire/block.h"
#include "wire/protocol.h"

namespace natter {
namespace server {

// Session::probing of a re-login whose user's other session is on another
// loop or node.
constexpr uint64_t kRemoteProbe = ~uint64_t{0};

// Writes of one session under way in the store's writer (StoreWriter): at
// this many, its further frames wait until one is answered. One: a client's
// answers keep the order of its requests (a refusal of a kept text comes
// before the answer to what it sent next), while many sessions' writes
// still share each commit.
constexpr int kWriteWindow = 1;

// Refused frames logged per session; the rest are counted and the count
// logged when the session closes.
constexpr int kLoggedRefusals = 3;

class Session : public Endpoint {
 public:
  using Segments = std::vector<Segment>;

  // Queues a frame; nothing happens once the session is closed.
  void Send(const MsgHeader& header, const Segments& segments = {}) {
    if (!closed()) Push(ServerFrame(header, segments));
  }
  void SendError(int32_t subject, int code) {
    Send(Header(subject, S2C_ERROR, 0, 0, static_cast<int16_t>(code)));
  }
  // A chat text written just now by another user (Endpoint::PushText):
  // from the login until the texts kept for it have been sent, it waits
  // behind them (heldTexts), since it was written after them.
  void PushText(const std::string& frame) override {
    if (!textsHeld) {
      Push(frame);
    } else if (!closed()) {
      heldTexts.push_back(frame);
    }
  }
  // Closes the session once what is queued has gone out (or the grace time
  // has passed); nothing it sends is read any more.
  virtual void CloseWhenFlushed() = 0;
  // Closes the session now, logging reason.
  virtual void Cut(const std::string& reason) = 0;
  virtual bool closed() const = 0;
  // "conn N (peer)", with the user once logged in: how log lines name it.
  virtual std::string Who() const = 0;
  // Takes one chat text from the session's chat budget; false: too fast.
  virtual bool TakeChat() = 0;
  // The login is accepted: the session leaves the budget of connections not
  // logged in.
  virtual void LeavePreLogin() = 0;
  // Keeps output back until `until` or the client's next frame, and comes
  // back by the earliest of the session's deadlines (deliverAt included).
  virtual void Hold(uint64_t until) = 0;
  // A deadline of the state below (probeDeadline) was set for `at`.
  virtual void DueBy(uint64_t at) = 0;
  // Whether output is kept back (Hold) still.
  virtual bool holdingOutput() const = 0;
  // Reads the frames that waited behind the login's key check.
  virtual void ReadOn() = 0;
  // The client has closed its side (or the connection broke), though what it
  // sent before may still wait to be read: a login from it answers nobody.
  virtual bool PeerGone() const = 0;

  // Set by the loop when the session opens.
  uint64_t id = 0;
  std::string peer;         // address:port
  std::string address;      // address alone, for the login throttle

  // Kept by the handlers; the loop reads the login (the login and silence
  // time-outs, how log lines name the session) and checking (later frames
  // wait).
  int32_t userId = 0;       // 0 until a login is accepted
  std::string userName;     // UTF-8, for the log
  bool relogin = false;
  bool checking = false;    // its login key is being checked: its later frames wait
  bool gone = false;        // its client gave up while the loop stood still (Gone)
  int writesInFlight = 0;   // its writes not answered yet; at kWriteWindow its frames wait
  int refusedFrames = 0;    // refused frames; the first few are logged
  bool deliveryDue = false;
  uint64_t deliverAt = 0;
  // The number of the write that read his delivery (Handlers::writesPosted_):
  // what was written before it reached him with it.
  uint64_t deliveryWrite = 0;
  // From the login until its kept texts have been sent: texts written
  // meanwhile wait here, in the order they came, and follow the kept ones.
  bool textsHeld = false;
  std::vector<std::string> heldTexts;
  // Until the store has said whether texts are kept for him: then they go
  // anyway (0: it has said so, and they wait for the delivery).
  uint64_t textsHeldUntil = 0;
  // Proof of delivery for kept texts: the client answers every friend-list
  // answer (7002) with a confirmation (6023), after dispatching everything
  // sent before it. One entry per 7002 sent and not yet confirmed.
  struct ListSent {
    int64_t keptUpTo;          // the highest kept text sent before it (0: none)
    // A sign of life asked of this session for a re-login of its user
    // elsewhere: where that re-login waits (empty: on this loop; else the
    // loop or node to answer) and its question (0: none).
    std::string probeOrigin;
    uint64_t probeToken = 0;
  };
  std::deque<ListSent> unconfirmedLists;
  int64_t keptSentUpTo = 0;
  // The login being handled (also a re-login waiting for the user's other
  // session to show a sign of life).
  MsgHeader pendingLogin{};
  bool loginBadBody = false;   // its body disagrees with its header
  bool waitingTurn = false;    // it waits for key checks under way
  uint64_t probing = 0;     // that session's id (0: not waiting; kRemoteProbe: on another loop or node)
  uint64_t probeToken = 0;  // the question asked of it
  uint64_t probeDeadline = 0;
};

// What the handlers may ask of the loop beyond one session.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The loop's time of this pass, in milliseconds.
  virtual uint64_t now() const = 0;
  // The open session with this id (null: none).
  virtual Session* LiveSession(uint64_t id) const = 0;
  // Every open session.
  virtual std::vector<Session*> LiveSessions() const = 0;
  // From any thread: the loop makes a pass soon (PassEnded follows).
  virtual void Wake() = 0;
  // Logs a line that a client from address caused, within that address's
  // share of the log (net/log_gate.h).
  virtual void LogFrom(const std::string& address, const std::string& line) = 0;
};

// What the loop tells the handlers; the only way it reaches them.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // A client frame arrived on an open session.
  virtual void Frame(Session* session, const MsgHeader& header, const TBlock& body) = 0;
  // The session has just closed (its Cut): it sends and receives no more.
  virtual void Closed(Session* session) = 0;
  // The session's client gave up while the loop stood still: what it sent
  // before is still handled, but nothing is handed to it any more (its user
  // may be logged in elsewhere already). Closed follows once its input is
  // handled.
  virtual void Gone(Session* session) { (void)session; }
  // The loop walks its sessions' deadlines: runs what of the state the
  // handlers keep (deliverAt, probeDeadline) is due at now.
  virtual void Due(Session* session, uint64_t now) = 0;
  // The earliest moment at which Due has something to run for the session
  // (UINT64_MAX: none).
  virtual uint64_t NextDue(const Session* session) const = 0;
  // A pass of the loop begins running deadlines.
  virtual void Tick(uint64_t now) = 0;
  // A pass of the loop has handled its events: what came from other threads
  // (key checks) and from the other loops or nodes is taken now.
  virtual void PassEnded(uint64_t now) = 0;
  // A session handed over by the process this one replaces (a live
  // upgrade), with the state the handlers keep for it: it is theirs from now
  // on, as it was the other process's, and nobody is told anything (its
  // user stays online); a login whose key was being checked is checked
  // again here.
  // online: the session was its user's (not one being replaced).
  virtual void Adopted(Session* session, bool online) = 0;
  // Whether session is the one its user is reached through (what Adopted
  // is told in the next process).
  virtual bool Holds(const Session* session) const = 0;
  // Users logged in on this loop (the metrics).
  virtual size_t onlineCount() const = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_SESSION_H_
