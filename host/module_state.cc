// Every global object of the plug-in, defined in one place so that their
// construction order at library load is fixed (declaration order within one
// translation unit) and their destruction at unload is its reverse.
// Destruction frees storage only: no socket is closed, and user and pending
// records are left to shutdownchatclient.
#include <atomic>
#include <string.h>

#include "host/state.h"
#include "platform/platform.h"
#include "roster/roster.h"
#include "wire/block.h"
#include "wire/frame.h"
#include "worker/link.h"
#include "worker/connection.h"
#include "worker/timers.h"

namespace natter {

// Locks first: they outlive everything they guard.
platform::Mutex frameMutex;
platform::Mutex rosterMutex;
platform::Mutex hostRecordMutex;

msUserDataBlock sendBlock(8192);
SortedPtrArray userList(UserIsAfter, UserIsSame);
SortedPtrArray groupList(GroupIsAfter, GroupIsSame);

namespace {
// Deletes the group records at unload, just before groupList frees its slots.
struct GroupListOwner {
  ~GroupListOwner() { ClearGroups(); }
} groupListOwner;
}  // namespace

UserRecord ownUserRecord = {0, 0, 0, kKindUnclassified, 0, {0, 0}, {0}, {0}, 0};
SequenceCounter frameSequence;
TSocket connectionSocket;
SortedPtrArray pendingMessages(PendingIsAfter, PendingIsSame);
UserGlobeBlock blockPool;
SortedPtrArray memberRequestQueue(IdIsAfter, IdIsSame);
FrameStream streamBlock;
std::atomic<int32_t> sendGaveUp{0};

uint8_t OwnProfile[kOwnProfileSize];
MsgHeader loginHeader;
int32_t loggedInOnce = 0;
int32_t rosterFreed = 0;

std::atomic<int32_t> running{0};
std::atomic<uintptr_t> workerHandle{0};
std::atomic<int32_t> liveWorkers{0};

Timer silenceTimer;
Timer keepAliveTimer;
Timer friendListRetryTimer;
Timer groupListRetryTimer;
Timer memberRequestTimer;
Timer periodicTimer;
uint32_t listRetryInterval = kListRetryStartMs;
bool groupListAwaited = false;

namespace {
ChatClientInterface hostRecord;  // the private copy; zero until the first start
}  // namespace

ChatClientInterface HostRecord() {
  platform::MutexLock lock(hostRecordMutex);
  return hostRecord;
}

ChatClientInterface& HostRecordSlots() { return hostRecord; }

namespace {

// Four numbers, then nothing but the 28 pointers SetHostRecord publishes.
static_assert(sizeof(ChatClientInterface) == 16 + 28 * sizeof(void*), "every slot is published");

template <typename F>
void PublishSlot(F ChatClientInterface::*member, const ChatClientInterface& from) {
  __atomic_store_n(&(hostRecord.*member), from.*member, __ATOMIC_RELEASE);
}

}  // namespace

void SetHostRecord(const ChatClientInterface& record) {
  platform::MutexLock lock(hostRecordMutex);
  // The numbers are read under the lock only; every pointer may be read
  // without it (HostCallback) and is published slot by slot.
  hostRecord.userId = record.userId;
  hostRecord.loginKey = record.loginKey;
  hostRecord.serverAddr = record.serverAddr;
  hostRecord.serverPort = record.serverPort;
  hostRecord.reserved = record.reserved;
  using R = ChatClientInterface;
  PublishSlot(&R::copyUsersOfKind, record);
  PublishSlot(&R::copyGroups, record);
  PublishSlot(&R::copyGroupMembers, record);
  PublishSlot(&R::setUserKind, record);
  PublishSlot(&R::sendPlayerValue6015, record);
  PublishSlot(&R::sendPlayerValue6008, record);
  PublishSlot(&R::sendPlayerValue6009, record);
  PublishSlot(&R::sendGroupPlayer, record);
  PublishSlot(&R::sendPlayer6005, record);
  PublishSlot(&R::sendId6006, record);
  PublishSlot(&R::sendChatText, record);
  PublishSlot(&R::copyOwnProfile, record);
  PublishSlot(&R::sendOwnProfile, record);
  PublishSlot(&R::sendIdText6019, record);
  PublishSlot(&R::onChatText, record);
  PublishSlot(&R::onUserAdded, record);
  PublishSlot(&R::onUserChanged, record);
  PublishSlot(&R::onGroupInfo, record);
  PublishSlot(&R::onGroupClosed, record);
  PublishSlot(&R::onGroupMemberAdded, record);
  PublishSlot(&R::onGroupMemberRemoved, record);
  PublishSlot(&R::onUserState, record);
  PublishSlot(&R::unused104, record);
  PublishSlot(&R::onFriendList, record);
  PublishSlot(&R::onGroupList, record);
  PublishSlot(&R::onNotice, record);
  PublishSlot(&R::createThread, record);
  PublishSlot(&R::askPlayer, record);
}

int32_t HostUserId() {
  platform::MutexLock lock(hostRecordMutex);
  return hostRecord.userId;
}

uint32_t HostLoginKey() {
  platform::MutexLock lock(hostRecordMutex);
  return hostRecord.loginKey;
}

}  // namespace natter
