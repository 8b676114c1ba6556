#include "checking_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "host/state.h"
#include "incoming/buffers.h"
#include "text/texts.h"
#include "natter.h"
#include "requests/host_requests.h"
#include "roster/roster.h"
#include "wire/frame.h"
#include "wire/receive.h"
#include "worker/connection.h"
#include "worker/link.h"
#include "worker/timers.h"

namespace natter {
namespace fuzzing {
namespace {

HostMode mode = HostMode::kChecking;
std::atomic<uint64_t> callbacks{0};
// Calls back into the plug-in only from the outermost callback: setUserKind
// reports through onUserState, which would otherwise call it again.
thread_local int depth = 0;

struct Buffer {
  const char* start;
  size_t size;
};

// The plug-in's own text buffers: a text inside one must end inside it.
const Buffer kBuffers[] = {
    {textBuffer, sizeof textBuffer},
    {promptNameBuffer, sizeof promptNameBuffer},
    {groupNameBuffer, sizeof groupNameBuffer},
    {groupTextBuffer, sizeof groupTextBuffer},
    {statusTextBuffer, sizeof statusTextBuffer},
};

void CheckTerminated(const char* field, size_t size, const char* what) {
  if (memchr(field, '\0', size) == nullptr) Fail(what);
}

// A text the plug-in hands over: inside one of its buffers and terminated
// there, or (held-back texts) terminated within a held-back text's size.
void CheckText(const char* text, const char* what) {
  if (text == nullptr) Fail(what);
  for (const Buffer& b : kBuffers) {
    if (text >= b.start && text < b.start + b.size) {
      CheckTerminated(text, static_cast<size_t>(b.start + b.size - text), what);
      return;
    }
  }
  CheckTerminated(text, sizeof(PendingMessage::text), what);
}

// A record pointer that must stay valid until shutdown: one of userList's.
void CheckRosterUser(const NatterUserRecord* record, const char* what) {
  if (record == nullptr) Fail(what);
  bool found = false;
  {
    platform::MutexLock lock(rosterMutex);
    for (int32_t i = 0; i < userList.count && !found; ++i) found = userList.ItemAt(i) == record;
  }
  if (!found) Fail(what);
  CheckTerminated(record->name, sizeof record->name, "user name without NUL");
  CheckTerminated(record->statusText, sizeof record->statusText, "user status text without NUL");
}

// Reads every byte of a record handed as a copy: the sanitizer objects when
// any of them lies outside live memory.
template <typename T>
void Touch(const T* record, const char* what) {
  if (record == nullptr) Fail(what);
  unsigned char sum = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
  for (size_t i = 0; i < sizeof(T); ++i) sum ^= bytes[i];
  volatile unsigned char sink = sum;
  (void)sink;
}

// Runs the queries and setUserKind the way a game's callbacks may. The result
// arrays are heap blocks of exactly the given capacity, so that a write past
// them is caught.
void CallBack(int32_t someId) {
  if (mode != HostMode::kCallingBack || depth > 1) return;
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(someId) % 4);
  NatterUserRecord* users = new NatterUserRecord[static_cast<size_t>(capacity)];
  NatterGroupRecord* groups = new NatterGroupRecord[static_cast<size_t>(capacity)];
  NatterMemberEntry* members = new NatterMemberEntry[static_cast<size_t>(capacity)];
  int32_t n = copyUsersOfKind(someId & NATTER_KIND_MASK, users, capacity);
  if (n < 0) Fail("copyUsersOfKind returned a negative count");
  for (int32_t i = 0; i < n && i < capacity; ++i) {
    CheckTerminated(users[i].name, sizeof users[i].name, "copied user name without NUL");
  }
  n = copyGroups(groups, capacity);
  if (n < 0) Fail("copyGroups returned a negative count");
  for (int32_t i = 0; i < n && i < capacity; ++i) {
    CheckTerminated(groups[i].name, sizeof groups[i].name, "copied group name without NUL");
    CheckTerminated(groups[i].text, sizeof groups[i].text, "copied group text without NUL");
  }
  n = copyGroupMembers(someId, members, capacity);
  if (n < 0) Fail("copyGroupMembers returned a negative count");
  unsigned char profile[NATTER_OWN_PROFILE_SIZE];
  copyOwnProfile(profile);
  setUserKind(someId, (someId >> 8) & NATTER_KIND_MASK);
  delete[] users;
  delete[] groups;
  delete[] members;
}

// Counts the call and tracks the nesting of callbacks for CallBack.
struct Enter {
  Enter() {
    ++depth;
    callbacks.fetch_add(1, std::memory_order_relaxed);
  }
  ~Enter() { --depth; }
};

void NATTER_CALL OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
  Enter enter;
  CheckText(text, "onChatText: text not terminated inside its buffer");
  if (text[0] == '\0') Fail("onChatText: empty text");
  switch (kind) {
    case NATTER_TEXT_SERVER:
      if (sender != nullptr || groupId != 0) Fail("onChatText: server text with a sender or group");
      break;
    case NATTER_TEXT_PRIVATE:
    case NATTER_TEXT_GROUP:
      CheckRosterUser(sender, "onChatText: sender is not a record of userList");
      break;
    default:
      Fail("onChatText: unknown kind");
  }
  CallBack(sender != nullptr ? sender->id : groupId);
}

void NATTER_CALL OnUserAdded(const NatterUserRecord* record, int32_t state) {
  Enter enter;
  Touch(record, "onUserAdded: null record");
  if (state != static_cast<int8_t>(record->kind)) Fail("onUserAdded: state is not the record's kind byte");
  CallBack(record->id);
}

void NATTER_CALL OnUserChanged(int32_t userId) {
  Enter enter;
  CallBack(userId);
}

void NATTER_CALL OnGroupInfo(const NatterGroupRecord* group) {
  Enter enter;
  Touch(group, "onGroupInfo: null record");
  CheckTerminated(group->name, sizeof group->name, "onGroupInfo: name without NUL");
  CheckTerminated(group->text, sizeof group->text, "onGroupInfo: text without NUL");
  CallBack(group->id);
}

void NATTER_CALL OnGroupClosed(int32_t groupId) {
  Enter enter;
  CallBack(groupId);
}

void NATTER_CALL OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
  Enter enter;
  Touch(member, "onGroupMemberAdded: null entry");
  CallBack(groupId);
}

void NATTER_CALL OnGroupMemberRemoved(int32_t groupId, int32_t memberId) {
  Enter enter;
  CallBack(groupId ^ memberId);
}

void NATTER_CALL OnUserState(int32_t userId, const NatterUserRecord* record) {
  Enter enter;
  CheckRosterUser(record, "onUserState: record is not a record of userList");
  if (record->id != userId) Fail("onUserState: id and record disagree");
  CallBack(userId);
}

void NATTER_CALL OnFriendList(int32_t count) {
  Enter enter;
  if (count < 0) Fail("onFriendList: negative count");
  CallBack(count);
}

void NATTER_CALL OnGroupList(int32_t count) {
  Enter enter;
  if (count < 0) Fail("onGroupList: negative count");
  CallBack(count);
}

void NATTER_CALL OnNotice(const char* text, int32_t flag) {
  Enter enter;
  CheckText(text, "onNotice: text not terminated inside its buffer");
  if (flag != 1) Fail("onNotice: flag is not 1");
  CallBack(flag);
}

void NATTER_CALL AskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
  Enter enter;
  if (answer == nullptr || context == nullptr) Fail("askPlayer: no answer function or context");
  if (title != kPromptTitle) CheckText(title, "askPlayer: title not terminated");
  CheckText(text, "askPlayer: question not terminated inside its buffer");
  // Answered at once; the answer frees the context.
  answer(context, static_cast<int32_t>(strlen(text) & 1));
}

}  // namespace

void Fail(const char* what) {
  fprintf(stderr, "checking host: %s\n", what);
  abort();
}

void InstallHost(HostMode m, int32_t userId) {
  mode = m;
  ChatClientInterface record;
  memset(&record, 0, sizeof record);
  record.userId = userId;
  if (m != HostMode::kSilent) {
    record.onChatText = OnChatText;
    record.onUserAdded = OnUserAdded;
    record.onUserChanged = OnUserChanged;
    record.onGroupInfo = OnGroupInfo;
    record.onGroupClosed = OnGroupClosed;
    record.onGroupMemberAdded = OnGroupMemberAdded;
    record.onGroupMemberRemoved = OnGroupMemberRemoved;
    record.onUserState = OnUserState;
    record.onFriendList = OnFriendList;
    record.onGroupList = OnGroupList;
    record.onNotice = OnNotice;
    record.askPlayer = AskPlayer;
  }
  SetHostRecord(record);
  {
    platform::MutexLock lock(rosterMutex);
    ownUserRecord.id = userId;
  }
  {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(platform::kNoSocket);
  }
  callbacks = 0;
}

void ResetPluginState() {
  {
    platform::MutexLock lock(rosterMutex);
    FreeUsers();
    FreePending();
    ClearGroups();
    memberRequestQueue.FreeSlots();
    ownUserRecord.id = 0;
    memset(OwnProfile, 0, sizeof OwnProfile);
  }
  // The received stream is emptied the way the receive cycle empties it (a
  // NUL byte ends every candidate before it), so that whatever the cycle
  // remembers about the kept bytes is forgotten with them.
  static const char kNul = '\0';
  ReceiveCycle(&kNul, 1, [](const MsgHeader&, const TBlock&, void*) { return true; }, nullptr);
  if (streamBlock.length != 0) Fail("stream not emptied");
  silenceTimer = Timer{};
  keepAliveTimer = Timer{};
  friendListRetryTimer = Timer{};
  groupListRetryTimer = Timer{};
  memberRequestTimer = Timer{};
  periodicTimer = Timer{};
  listRetryInterval = kListRetryStartMs;
  groupListAwaited = false;
  memset(&loginHeader, 0, sizeof loginHeader);
}

uint64_t CallbackCount() { return callbacks.load(); }

}  // namespace fuzzing
}  // namespace natter
