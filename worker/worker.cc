// The worker thread's life: log in, then pass after pass of timers, a 100 ms
// readiness wait, one read and the dispatch of every complete frame, until the
// plug-in stops or the connection fails.
#include "worker/worker.h"

#include "host/state.h"
#include "incoming/dispatch.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "worker/link.h"
#include "worker/connection.h"
#include "worker/timers.h"

namespace natter {
namespace {

constexpr int32_t kReceiveBufferSize = 65536;
constexpr uint32_t kPassWaitMs = 100;

// Guards liveWorkers, the workerHandle transitions and systemThreads.
platform::Mutex lifeMutex;
// Handles of workers started through the system's thread creation, joined
// once they have ended so that none outlives shutdownchatclient. Every start
// first releases the handles of those that have ended, so at most the worker
// that starts its replacement and a few on their last instructions are here;
// a fixed array needs no memory that could run out.
constexpr int kMaxSystemThreads = 16;
uintptr_t systemThreads[kMaxSystemThreads];
int systemThreadCount = 0;

void WorkerEnded() {
  platform::MutexLock lock(lifeMutex);
  if (--liveWorkers == 0) workerHandle = 0;
}

void StepListRetryInterval() {
  if (listRetryInterval < kListRetryMaxMs) listRetryInterval += kListRetryStepMs;
}

// After the login that starts a loaded library's life, or the first login
// after shutdownchatclient freed the roster: empty the lists and ask for them.
void RequestLists() {
  {
    platform::MutexLock lock(rosterMutex);
    ClearGroups();
    memberRequestQueue.FreeSlots();
  }
  groupListAwaited = true;
  requestGroupList();
  {
    platform::MutexLock lock(rosterMutex);
    FreeUsers();
  }
  requestFriendList();
  uint32_t now = clock::TickCount();
  groupListRetryTimer.Arm(now);
  friendListRetryTimer.Arm(now);
  memberRequestTimer.Disable();
  loggedInOnce = 1;
  rosterFreed = 0;
}

// Logs in: the first login until accepted while no login was ever accepted,
// the re-login otherwise. False when the plug-in was stopped meanwhile.
bool LogIn() {
  if (!loggedInOnce) {
    while (running.load()) {
      while (!ConnectMessageServer() && running.load()) BackOffWait();
      if (!running.load()) return false;
      clock::SleepMs(100);
      if (FirstLoginAttempt()) break;
      BackOffWait();
    }
    if (!running.load()) return false;
    RequestLists();
    return true;
  }
  while (running.load() && !ReloginMessageServer()) BackOffWait();
  if (!running.load()) return false;
  if (rosterFreed) RequestLists();
  return true;
}

void RunTimers(uint32_t now) {
  if (keepAliveTimer.Expired(now, kKeepAliveMs)) {
    sendKeepAlive();
    keepAliveTimer.Arm(now);
  }
  if (friendListRetryTimer.Expired(now, listRetryInterval)) {
    friendListRetryTimer.Arm(now);
    requestFriendList();
    StepListRetryInterval();
  }
  if (groupListRetryTimer.Expired(now, listRetryInterval)) {
    groupListRetryTimer.Arm(now);
    requestGroupList();
    StepListRetryInterval();
  }
  if (memberRequestTimer.Expired(now, kMemberRequestDelayMs)) {
    bool queued = false;
    int32_t groupId = 0;
    {
      platform::MutexLock lock(rosterMutex);
      if (memberRequestQueue.count > 0) {
        queued = true;
        groupId = ItemId(memberRequestQueue.ItemAt(0));
        memberRequestQueue.RemoveAt(0);
      }
    }
    if (queued) requestGroupMembers(groupId);
    memberRequestTimer.Disable();
  }
  if (periodicTimer.Expired(now, kPeriodicMs)) {
    sendPeriodic();
    periodicTimer.Arm(now);
  }
}

// Hands one frame to the dispatcher; a reconnection order stops the cycle.
bool DeliverFrame(const MsgHeader& header, const TBlock& body, void* context) {
  if (header.type == S2C_RECONNECT) return false;
  Dispatch(header, body, *static_cast<uint32_t*>(context));
  return true;
}

// Closes the connection, backs off, and starts a replacement unless the
// plug-in is stopping. The caller ends right after.
void RestartWorker() {
  CloseConnection();
  BackOffWait();
  if (running.load()) StartWorker();
}

uint32_t WorkerLife() {
  if (!LogIn()) {
    CloseConnection();
    return 1;
  }
  uint32_t now = clock::TickCount();
  keepAliveTimer.Arm(now);
  silenceTimer.Arm(now);
  TBlock receiveBuffer(kReceiveBufferSize);
  // Frames that came right behind the login answer are dispatched now rather
  // than at the next read, which may be minutes away. Nothing older is left:
  // every close of a connection empties the stream.
  bool goOn = streamBlock.length == 0 || ReceiveCycle(nullptr, 0, DeliverFrame, &now);
  while (goOn) {
    if (!running.load()) {
      CloseConnection();
      return 0;
    }
    // A send that found the server not reading gave the connection up.
    if (sendGaveUp.load()) break;
    now = clock::TickCount();
    if (silenceTimer.Expired(now, kSilenceLimitMs)) break;
    RunTimers(now);
    int ready = clock::WaitReadable(connectionSocket.Get(), kPassWaitMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    int n = platform::SocketRecv(connectionSocket.Get(), receiveBuffer.data, receiveBuffer.capacity);
    if (n <= 0) break;
    keepAliveTimer.Arm(now);
    silenceTimer.Arm(now);
    if (!ReceiveCycle(receiveBuffer.data, n, DeliverFrame, &now)) break;
  }
  RestartWorker();
  return 0;
}

}  // namespace

uint32_t NATTER_CALL NatterSelectProc(void*) noexcept {
  // Held before the worker counts as ended, so the module stays loaded until
  // this thread has left its code, even when the host unloads it the moment
  // shutdownchatclient returns.
  const uintptr_t module = platform::HoldModuleForThread();
  uint32_t result = WorkerLife();
  WorkerEnded();  // the last use of plug-in state by this thread
  // From here shutdownchatclient may return and the host unload the module
  // while this thread still runs its code (a test build can stretch this).
  clock::WorkerExitPause();
  platform::EndThreadReleasingModule(module, result);
  return result;
}

void StartWorker() {
  bool full;
  {
    platform::MutexLock lock(lifeMutex);
    ++liveWorkers;
    // Release the handles of system threads that have ended since.
    for (int i = 0; i < systemThreadCount;) {
      if (platform::TryJoinSystemThread(systemThreads[i])) {
        systemThreads[i] = systemThreads[--systemThreadCount];
      } else {
        ++i;
      }
    }
    full = systemThreadCount == kMaxSystemThreads;
  }
  NatterCreateThreadFn createThread = HostCallback(&ChatClientInterface::createThread);
  uintptr_t handle;
  bool system = createThread == nullptr;
  if (system) {
    // With no room for its handle a thread is not started: as when the
    // system refuses one.
    handle = full ? 0 : platform::StartSystemThread(NatterSelectProc, nullptr);
  } else {
    handle = reinterpret_cast<uintptr_t>(createThread(nullptr, 0, NatterSelectProc, nullptr, 0, nullptr));
  }
  platform::MutexLock lock(lifeMutex);
  if (handle == 0) {
    // No thread was started. A restarting worker still counts itself, so the
    // handle stays non-zero until it has ended.
    if (--liveWorkers == 0) workerHandle = 0;
    return;
  }
  if (system && systemThreadCount < kMaxSystemThreads) systemThreads[systemThreadCount++] = handle;
  // The new worker may already have ended (stopped at once); the handle then
  // must not outlive it.
  workerHandle = liveWorkers > 0 ? handle : 0;
}

void WaitForWorkers() {
  // No send waits for room once `running` is 0 (TSockBlock::Send looks at
  // it between waits of at most 100 ms), so a worker, or a host request it
  // waits behind, is never held up by a server that has stopped reading.
  while (workerHandle.load() != 0 || liveWorkers.load() != 0) platform::RawSleep(10);
  uintptr_t ended[kMaxSystemThreads];
  int count;
  {
    platform::MutexLock lock(lifeMutex);
    count = systemThreadCount;
    for (int i = 0; i < count; ++i) ended[i] = systemThreads[i];
    systemThreadCount = 0;
  }
  for (int i = 0; i < count; ++i) platform::JoinSystemThread(ended[i]);
}

}  // namespace natter
