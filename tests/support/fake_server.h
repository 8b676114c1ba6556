// A scriptable message server for end-to-end tests. It listens on 127.0.0.1
// on an ephemeral port, accepts the plug-in's connections one after another,
// records every frame it receives, answers logins the way a test scripts it,
// and sends frames, raw bytes or byte pieces on command. All socket work runs
// on the server's own thread; every public function is thread-safe.
#ifndef NATTER_TESTS_SUPPORT_FAKE_SERVER_H_
#define NATTER_TESTS_SUPPORT_FAKE_SERVER_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "natter.h"
#include "support/wire_text.h"
#include "wire/frame.h"

namespace natter {
namespace testing {

using Millis = std::chrono::milliseconds;

// Builders of wire text and records live in support/wire_text.h.

// ---- What the server saw ----------------------------------------------------

struct ReceivedFrame {
  size_t index = 0;      // position among all frames this server received
  int connection = 0;    // 1-based index of the connection it came on
  int digit = -1;        // the sequence digit, -1 when none stood after "#"
  MsgHeader header{};
  std::string raw;       // "#" ... "!" exactly as received
  std::string body;      // the text after the 16 header characters
  // The body split on "/": a body "A/B/" gives "A", "B", ""; an empty body
  // gives no field. fields holds each one decoded.
  std::vector<std::string> rawFields;
  std::vector<std::string> fields;
  uint32_t tick = 0;     // the server's clock when the frame was complete

  int16_t type() const { return header.type; }
};

struct ConnectionInfo {
  int index = 0;                 // 1-based, in order of acceptance
  bool refused = false;          // closed by the server right after accepting
  bool closed = false;
  bool closedByPeer = false;     // the plug-in closed it (end of stream or error)
  uint32_t acceptTick = 0;
  uint32_t closeTick = 0;
  size_t bytesReceived = 0;
};

// How the server answers one login frame (C2S_LOGIN or C2S_RELOGIN).
struct LoginReply {
  enum class Action { kAnswer, kSilent, kClose };
  Action action = Action::kAnswer;
  int16_t arg3 = 0;              // 0 accepts, anything else refuses
  bool wrongType = false;        // S2C_RELOGIN_RESULT to a login and vice versa
  std::string profile;           // bytes of the first body field; empty: no body
  std::string rawAnswer;         // when set, written instead of the answer frame
  std::string appended;          // raw bytes written right behind, in the same write
  size_t pieceSize = 0;          // 0: one write; otherwise pieces of this many bytes
  Millis pieceDelay{30};         // real time between pieces

  static LoginReply Accept(std::string profile = {});
  static LoginReply Refuse(int16_t arg3 = 1);
  static LoginReply WrongType();
  static LoginReply Silent();
  static LoginReply Close();
  static LoginReply Raw(std::string bytes);
};

class FakeServer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and starts the server thread.
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }

  // The clock stamped on frames and connections (the plug-in's virtual clock
  // in tests); none gives 0. Clearing it waits for a call in progress.
  void SetClock(std::function<uint32_t()> clock);

  // For the virtual clock's gate (set_gate of the test hooks, context: the
  // server): non-zero while the server thread is handling what it received,
  // or a connection (or the listening socket) has input it has not yet taken
  // in, or output due that the socket would take now, or a send or close the
  // test asked for is still to be done. Holding the clock while
  // it is busy stamps every frame, connection and close with the virtual time
  // at which it happened, however late the machine schedules this thread,
  // and lets no wait of the worker run out before the answers due were sent.
  static int Busy(void* server);

  // Login answers: the queued replies are used in order, one per login frame;
  // when the queue is empty the default reply is used (accept, no profile).
  void SetDefaultLoginReply(const LoginReply& reply);
  void QueueLoginReply(const LoginReply& reply);

  // Answer every C2S_KEEPALIVE with S2C_KEEPALIVE_ANSWER (off by default).
  void SetAnswerKeepAlive(bool on);

  // Called on the server thread for every frame after it was recorded (and
  // after a login was answered). It may call the Send functions, which then
  // queue their bytes without waiting.
  void SetFrameHandler(std::function<void(const ReceivedFrame&)> handler);

  // Sending goes to the newest open connection; false when there is none or
  // the bytes could not be written. Each waits until the bytes are written.
  bool SendFrame(const MsgHeader& header, const std::vector<std::string>& fields = {});
  bool Send(const std::string& bytes);
  // The bytes in pieces of pieceSize (the last may be shorter), delay apart.
  bool SendPieces(const std::string& bytes, size_t pieceSize, Millis delay);
  // The bytes in pieces of the given sizes (what remains goes last), delay apart.
  bool SendPieces(const std::string& bytes, const std::vector<size_t>& sizes, Millis delay);
  // Writes bytes (possibly part of a frame), then closes the connection.
  bool SendAndClose(const std::string& bytes);
  // Writes bytes, then resets the connection (RST instead of an orderly close).
  bool SendAndReset(const std::string& bytes);
  // Closes the newest open connection.
  void CloseConnection();
  // Resets the newest open connection: the peer sees ECONNRESET.
  void ResetConnection();

  // Accept new connections and close them at once.
  void SetRefuseConnections(bool refuse);
  // Closes the listening socket: connection attempts are rejected.
  void StopListening();
  // Listens again on the same port.
  bool StartListening();

  int ConnectionCount() const;
  std::vector<ConnectionInfo> Connections() const;
  ConnectionInfo Connection(int index) const;
  bool WaitForConnections(int count, Millis timeout) const;
  bool WaitForConnectionClosed(int index, Millis timeout) const;

  std::vector<ReceivedFrame> Frames() const;
  std::vector<ReceivedFrame> FramesOn(int connection) const;
  std::vector<ReceivedFrame> FramesOfType(int16_t type) const;
  size_t FrameCount() const;
  size_t CountOfType(int16_t type) const;
  // The first frame from index `from` on that satisfies pred, waiting up to
  // timeout for it to arrive.
  std::optional<ReceivedFrame> WaitForFrame(const std::function<bool(const ReceivedFrame&)>& pred, Millis timeout,
                                            size_t from = 0) const;
  std::optional<ReceivedFrame> WaitForFrame(int16_t type, Millis timeout, size_t from = 0) const;
  // Bytes received outside any frame, and candidates too short to be frames.
  std::string Garbage() const;

 private:
  struct SendState;
  struct Outgoing;
  struct Conn;

  void Loop();
  bool Listen();
  void Wake();
  // Runs fn on the server thread and waits for it (runs at once when called
  // from the server thread).
  bool RunOnServer(std::function<void()> fn);
  bool QueueSend(std::vector<std::string> pieces, Millis delay, bool closeAfter, bool reset = false);
  Conn* Newest();
  void Accept();
  void ReadFrom(Conn& conn);
  void ParseFrames(Conn& conn);
  void HandleLogin(Conn& conn, const ReceivedFrame& frame);
  void Enqueue(Conn& conn, std::vector<std::string> pieces, Millis delay, bool closeAfter,
               std::shared_ptr<SendState> state, bool reset = false);
  void Flush(Conn& conn);
  void CloseConn(Conn& conn, bool byPeer, bool reset = false);
  uint32_t Tick();

  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  // Open connections. Changed by the server thread only, and only while it
  // holds sectionMu_, which it holds from the end of each poll to the next.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex sectionMu_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::function<void()>> commands_;
  std::vector<ReceivedFrame> frames_;
  std::vector<ConnectionInfo> connections_;
  std::string garbage_;
  std::deque<LoginReply> loginQueue_;
  LoginReply defaultLogin_;
  bool refuse_ = false;
  bool answerKeepAlive_ = false;
  std::function<void(const ReceivedFrame&)> handler_;

  std::mutex clockMu_;
  std::function<uint32_t()> clock_;

  std::thread thread_;
};

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_SUPPORT_FAKE_SERVER_H_
