// Module state of the host boundary: the private copy of the host's record and
// the start/stop handshake with the worker.
#ifndef NATTER_HOST_STATE_H_
#define NATTER_HOST_STATE_H_

#include <atomic>
#include <stdint.h>

#include "natter.h"
#include "platform/platform.h"

namespace natter {

// 1 while a worker is wanted: from startupchatclient until shutdownchatclient.
extern std::atomic<int32_t> running;
// Not 0 while a worker thread exists; 0 exactly when liveWorkers is 0.
extern std::atomic<uintptr_t> workerHandle;
// Worker threads started and not yet past their last use of plug-in state.
extern std::atomic<int32_t> liveWorkers;

// The private copy of the host's record, refreshed by every startupchatclient.
// Read it only through these accessors: a later startupchatclient may refresh
// it while the worker reads it.
ChatClientInterface HostRecord();
void SetHostRecord(const ChatClientInterface& record);

// The copy itself. SetHostRecord writes it under its lock and every pointer
// in it with a release store of its own; HostRecord reads it whole under the
// lock, HostCallback one slot with an acquire load and no lock.
ChatClientInterface& HostRecordSlots();

// Reads one callback from the private copy at the moment of the call:
//   if (auto cb = HostCallback(&ChatClientInterface::onNotice)) cb(text, 1);
// Only that slot is read, with one atomic load: the dispatch of every message
// calls this. A refresh running at the same time gives the slot's old or new
// value, never a torn one.
template <typename F>
F HostCallback(F ChatClientInterface::*member) {
  return __atomic_load_n(&(HostRecordSlots().*member), __ATOMIC_ACQUIRE);
}

int32_t HostUserId();
uint32_t HostLoginKey();

}  // namespace natter

#endif  // NATTER_HOST_STATE_H_
