// The two exported entry points.
#include <string.h>

#include "host/state.h"
#include "natter.h"
#include "requests/host_requests.h"
#include "roster/roster.h"
#include "worker/connection.h"
#include "worker/worker.h"

using namespace natter;

namespace {

// The bodies of the two exports. noexcept: the plug-in throws nothing, and
// should anything ever throw, it must not unwind into the host's frames.
int32_t Startup(ChatClientInterface* record) noexcept {
  if (record == nullptr) return 1;
  record->copyUsersOfKind = copyUsersOfKind;
  record->copyGroups = copyGroups;
  record->copyGroupMembers = copyGroupMembers;
  record->setUserKind = setUserKind;
  record->sendPlayerValue6015 = sendPlayerValue6015;
  record->sendPlayerValue6008 = sendPlayerValue6008;
  record->sendPlayerValue6009 = sendPlayerValue6009;
  record->sendGroupPlayer = sendGroupPlayer;
  record->sendPlayer6005 = sendPlayer6005;
  record->sendId6006 = sendId6006;
  record->sendChatText = sendChatText;
  record->copyOwnProfile = copyOwnProfile;
  record->sendOwnProfile = sendOwnProfile;
  record->sendIdText6019 = sendIdText6019;
  SetHostRecord(*record);
  if (workerHandle.load() != 0) return 0;
  running = 1;
  StartWorker();
  return 0;
}

void Shutdown() noexcept {
  running = 0;
  WaitForWorkers();
  CloseConnection();
  platform::MutexLock lock(rosterMutex);
  FreeUsers();
  FreePending();
  ClearGroups();
  // The lists are gone: the next start's login asks for them again.
  rosterFreed = 1;
}

}  // namespace

extern "C" NATTER_API int32_t NATTER_CALL startupchatclient(ChatClientInterface* record) { return Startup(record); }

extern "C" NATTER_API void NATTER_CALL shutdownchatclient(void) { Shutdown(); }
