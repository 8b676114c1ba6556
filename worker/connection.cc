// Connecting to the message server and the two login exchanges: the first
// login (which carries the login key and brings the player's profile back) and
// the shorter re-login used after every reconnection.
#include "worker/connection.h"

#include <string.h>

#include "host/state.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "wire/receive.h"
#include "worker/link.h"
#include "worker/timers.h"

namespace natter {
namespace {

// Every wait of the worker is cut into steps of this length, with `running`
// looked at between them: a stop is noticed within one step, whatever is left
// of the wait.
constexpr uint32_t kStepMs = 100;

// Waits in steps until wait(s) reports the socket ready (1) or failed (-1);
// gives up (0) after limitMs or once `running` drops.
int WaitWhileRunning(int (*wait)(platform::Socket, uint32_t), platform::Socket s, uint32_t limitMs) {
  uint32_t start = clock::TickCount();
  while (running.load()) {
    uint32_t elapsed = static_cast<uint32_t>(clock::TickCount() - start);
    if (elapsed >= limitMs) return 0;
    int r = wait(s, limitMs - elapsed < kStepMs ? limitMs - elapsed : kStepMs);
    if (r != 0) return r;
  }
  return 0;
}

// Waits for the connection to be writable, so that a login frame is never
// written into a connection that cannot take it.
bool WaitWritableWhileRunning(platform::Socket s, uint32_t limitMs) {
  return WaitWhileRunning(clock::WaitWritable, s, limitMs) == 1;
}

// Builds the login frame with the given header and segments and writes it
// whole. restartSequence and pauseMs serve the re-login, whose frame always
// carries digit 1 and goes out 100 ms after it was built.
bool SendLoginFrame(const FrameSegment* segments, int count, bool restartSequence, uint32_t pauseMs) {
  if (!WaitWritableWhileRunning(connectionSocket.Get(), kLoginSendLimitMs)) return false;
  platform::MutexLock lock(frameMutex);
  if (restartSequence) frameSequence.Restart();
  int32_t length = BuildFrame(loginHeader, segments, count);
  if (length == 0) return false;  // out of memory: nothing to send
  if (pauseMs > 0) clock::SleepMs(pauseMs);
  return SendBuiltFrame(platform::RawTickCount()) == length;
}

// Reads the answer to a login frame: waits up to waitMs for the first complete
// frame (TCP may deliver it in pieces) and decodes its header into
// loginHeader. The answer's body goes to bodyOut, and the bytes received after
// the answer's frame go to restOut: an accepted login keeps them in streamBlock
// for the main loop to dispatch. Gives the exchange up once `running` drops.
bool ReadLoginAnswer(uint32_t waitMs, TBlock* bodyOut, TBlock* restOut) {
  platform::Socket s = connectionSocket.Get();
  TBlock received;
  char chunk[4096];
  uint32_t start = clock::TickCount();
  for (;;) {
    uint32_t elapsed = static_cast<uint32_t>(clock::TickCount() - start);
    if (elapsed >= waitMs) return false;
    if (WaitWhileRunning(clock::WaitReadable, s, waitMs - elapsed) != 1) return false;
    int n = platform::SocketRecv(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    if (received.Append(chunk, n) != n) return false;
    FrameScanner scanner;
    TBlock* frame = scanner.Start(&received);
    if (frame == nullptr) {
      if (received.length > kStreamLimit) return false;
      continue;
    }
    DecodeFrameHeader(*frame, &loginHeader);
    if (bodyOut != nullptr) {
      TBlock body = FrameBody(*frame);
      bodyOut->Append(body.data, body.length);
    }
    const char* rest = scanner.consumed;
    int32_t restLength = static_cast<int32_t>(received.data + received.length - rest);
    if (restLength > 0) restOut->Append(rest, restLength);
    return true;
  }
}

void SetOwnId(int32_t userId) {
  platform::MutexLock lock(rosterMutex);
  ownUserRecord.id = userId;
}

}  // namespace

void CloseConnection() {
  // What this connection brought and nobody consumed goes with it.
  DiscardStream();
  platform::Socket s = connectionSocket.Get();
  if (s == platform::kNoSocket) return;
  // A host request waiting for room in the connection while it holds
  // frameMutex finds the send failing after its next short wait.
  platform::SocketShutdown(s);
  {
    platform::MutexLock lock(frameMutex);
    connectionSocket.Set(platform::kNoSocket);
    sendBlock.socket.Set(platform::kNoSocket);
  }
  platform::SocketClose(s);
}

int32_t ConnectMessageServer() {
  ChatClientInterface record = HostRecord();
  CloseConnection();
  platform::Socket s = platform::TcpSocket();
  if (s == platform::kNoSocket) return 0;
  connectionSocket.Set(s);
  int r = platform::ConnectStart(s, record.serverAddr, record.serverPort);
  uint32_t start = clock::TickCount();
  while (r == 0) {
    if (!running.load() || static_cast<uint32_t>(clock::TickCount() - start) >= kConnectLimitMs) {
      r = -1;
      break;
    }
    int w = clock::WaitWritable(s, kStepMs);
    if (w == 1) r = platform::ConnectFinish(s) ? 1 : -1;
    if (w < 0) r = -1;
  }
  if (r != 1) {
    CloseConnection();
    return 0;
  }
  platform::MutexLock lock(frameMutex);
  sendBlock.socket.Set(s);
  sendGaveUp.store(0);
  return 1;
}

int32_t BackOffSeconds() { return static_cast<int32_t>(clock::TickCount() % 20u) + 20; }

void BackOffWait() {
  const int32_t steps = BackOffSeconds() * static_cast<int32_t>(1000 / kStepMs);
  for (int32_t i = 0; i < steps && running.load(); ++i) clock::SleepMs(kStepMs);
}

int32_t FirstLoginAttempt() {
  int32_t userId = HostUserId();
  uint32_t key = HostLoginKey();
  SetOwnId(userId);
  loginHeader = MsgHeader{userId, C2S_LOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key)), 0};
  uint8_t keyBytes[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key >> 16),
                         static_cast<uint8_t>(key >> 24)};
  FrameSegment body{keyBytes, 4, false};
  if (!SendLoginFrame(&body, 1, false, 0)) return 0;
  TBlock answerBody;
  TBlock rest;
  if (!ReadLoginAnswer(kFirstLoginAnswerMs, &answerBody, &rest)) return 0;
  if (loginHeader.type != S2C_LOGIN_RESULT || loginHeader.arg3 != 0) return 0;
  streamBlock.Append(rest.data, rest.length);
  periodicTimer.Arm(clock::TickCount());
  msUserDataSplit split(&answerBody);
  if (!split.IsEmpty()) {
    platform::MutexLock lock(rosterMutex);
    ReadField(split, OwnProfile, kOwnProfileSize);
  }
  return 1;
}

int32_t ReloginMessageServer() {
  if (!ConnectMessageServer()) return 0;
  int32_t userId = HostUserId();
  uint32_t key = HostLoginKey();
  SetOwnId(userId);
  loginHeader = MsgHeader{userId, C2S_RELOGIN, LowHalf(static_cast<int32_t>(key)), HighHalf(static_cast<int32_t>(key)), 0};
  if (!SendLoginFrame(nullptr, 0, true, 100)) return 0;
  if (!running.load()) return 0;
  TBlock rest;
  if (!ReadLoginAnswer(kReloginAnswerMs, nullptr, &rest)) return 0;
  if (loginHeader.type != S2C_RELOGIN_RESULT || loginHeader.arg3 != 0) return 0;
  streamBlock.Append(rest.data, rest.length);
  return 1;
}

}  // namespace natter
