// The four roster queries offered to the host. They copy snapshots out of the
// roster under rosterMutex and never talk to the server. The worker never holds
// that lock while it calls the host, so a query made from inside a callback
// does not wait for the worker.
#include <string.h>

#include "requests/host_requests.h"
#include "roster/roster.h"

namespace natter {

namespace {

// A member entry as copyGroupMembers writes it: only the online bit of the
// kind, the name in bytes 8 to 30 zero-padded, byte 31 left as the host had it.
void WriteMemberEntry(unsigned char* out, const UserRecord& user) {
  memcpy(out + offsetof(MemberEntry, id), &user.id, sizeof user.id);
  memcpy(out + offsetof(MemberEntry, status), &user.memberStatus, sizeof user.memberStatus);
  out[offsetof(MemberEntry, statusDetail)] = user.statusDetail;
  out[offsetof(MemberEntry, kind)] = static_cast<unsigned char>(user.kind & kOnlineBit);
  constexpr size_t kNameBytes = sizeof(MemberEntry::name) - 1;
  unsigned char* name = out + offsetof(MemberEntry, name);
  size_t n = strnlen(user.name, kNameBytes);
  memcpy(name, user.name, n);
  memset(name + n, 0, kNameBytes - n);
}

}  // namespace

int32_t NATTER_CALL copyUsersOfKind(int32_t kind, void* array, int32_t capacity) noexcept {
  platform::MutexLock lock(rosterMutex);
  unsigned char* out = static_cast<unsigned char*>(array);
  int32_t count = 0;
  for (int32_t i = 0; i < userList.count; ++i) {
    const UserRecord* user = static_cast<const UserRecord*>(userList.ItemAt(i));
    if ((user->kind & kKindBits) != kind) continue;
    if (count < capacity) memcpy(out + static_cast<size_t>(count) * kUserRecordSize, user, kUserRecordSize);
    ++count;
  }
  return count;
}

int32_t NATTER_CALL copyGroups(void* array, int32_t capacity) noexcept {
  platform::MutexLock lock(rosterMutex);
  unsigned char* out = static_cast<unsigned char*>(array);
  for (int32_t i = 0; i < groupList.count && i < capacity; ++i) {
    memcpy(out + static_cast<size_t>(i) * kGroupRecordSize, groupList.ItemAt(i), kGroupRecordSize);
  }
  return groupList.count;
}

int32_t NATTER_CALL copyGroupMembers(int32_t groupId, void* array, int32_t capacity) noexcept {
  platform::MutexLock lock(rosterMutex);
  // Looking a group up creates it, as every group lookup does.
  const GroupRecord* group = FindOrCreateGroup(groupId);
  if (group == nullptr) return 0;
  unsigned char* out = static_cast<unsigned char*>(array);
  int32_t n = group->members.count;
  for (int32_t i = 0; i < n && i < capacity; ++i) {
    WriteMemberEntry(out + static_cast<size_t>(i) * kMemberEntrySize,
                     *static_cast<const UserRecord*>(group->members.ItemAt(i)));
  }
  return n;
}

void NATTER_CALL copyOwnProfile(void* buffer168) noexcept {
  if (buffer168 == nullptr) return;
  platform::MutexLock lock(rosterMutex);
  memcpy(buffer168, OwnProfile, kOwnProfileSize);
}

}  // namespace natter
