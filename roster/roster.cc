/*
 * Keeps the roster: users, groups and held pending messages, each in a SortedPtrArray of heap
 * records keyed by their leading 32-bit id. User ids sort as unsigned numbers, while group and
 * pending keys sort as signed. The find-or-create functions keep ids unique. When an allocation or
 * insert fails, the record is deleted and null comes back. Group member lists point at the same
 * user records that userList owns, so groups never free users. The Clear and Free functions delete
 * records before emptying their lists.
 */
#include "roster/roster.h"

#include <new>
#include <string.h>

namespace natter {
namespace {

// Only the first word is read, through memcpy. That is why a pointer to a bare int32 key
// (FindSlot(&id), RemoveItem(&userId), IndexOf(&senderId)) can stand in for a whole record.
int32_t FirstWord(SortedPtrArray::Item p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Stamps each held message in order of arrival. It wraps after 2^32 messages, which
// TakeOldestPending's distance compare allows for.
uint32_t arrivalCounter = 0;

}  // namespace

// Users compare as unsigned, so an id of -1 (0xFFFFFFFF) sorts after every positive id. Groups and
// pending messages compare as signed.
bool UserIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b) {
  return static_cast<uint32_t>(FirstWord(a)) > static_cast<uint32_t>(FirstWord(b));
}
bool UserIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b) { return FirstWord(a) == FirstWord(b); }
bool GroupIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b) { return FirstWord(a) > FirstWord(b); }
bool GroupIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b) { return FirstWord(a) == FirstWord(b); }
bool PendingIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b) { return FirstWord(a) > FirstWord(b); }
bool PendingIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b) { return FirstWord(a) == FirstWord(b); }
bool IdIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b) { return ItemId(a) > ItemId(b); }
bool IdIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b) { return ItemId(a) == ItemId(b); }

// Writes exactly max bytes: the text up to its NUL or max, whichever comes first, then zeros. For
// example, with max 3, "hello" gives "hel" and "a" gives 'a',0,0. A null text gives all zeros.
void CopyCut(char* field, const char* text, size_t max) {
  size_t n = 0;
  if (text != nullptr) {
    while (n < max && text[n] != '\0') ++n;
    memcpy(field, text, n);
  }
  memset(field + n, 0, max - n);
}

// The new user starts fully zeroed with an unclassified kind, so the online bit is clear.
UserRecord* NewUser(int32_t id) {
  UserRecord* user = new (std::nothrow) UserRecord();
  if (user == nullptr) return nullptr;
  memset(user, 0, sizeof *user);
  user->id = id;
  user->kind = kKindUnclassified;
  return user;
}

UserRecord* FindUser(int32_t id) {
  // Every text and status change looks its user up, so the search runs here
  // on the ids themselves rather than through the array's compare callbacks:
  // the same order (ids as unsigned numbers, as UserIsAfter) and, the ids
  // being unique (FindOrCreateUser), the same answer.
  const uint32_t key = static_cast<uint32_t>(id);
  SortedPtrArray::Item* const items = userList.items;
  int32_t lo = 0;
  int32_t n = userList.count;
  // Finds the first id not below the key. For example, with ids [2,5,9] and key 5: half 1 reads 5,
  // so n becomes 1. Then half 0 reads 2, so lo becomes 1 and n becomes 0.
  while (n > 0) {
    const int32_t half = n / 2;
    const uint32_t at = static_cast<uint32_t>(static_cast<UserRecord*>(items[lo + half])->id);
    if (at < key) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  // lo equals count when every id is smaller. Otherwise it names the first larger-or-equal id,
  // which matches only if equal.
  if (lo < userList.count) {
    UserRecord* const user = static_cast<UserRecord*>(items[lo]);
    if (user->id == id) return user;
  }
  return nullptr;
}

// *created is true whenever no user existed, even if the allocation or insert then fails and null
// is returned.
UserRecord* FindOrCreateUser(int32_t id, bool* created) {
  UserRecord* user = FindUser(id);
  if (created != nullptr) *created = user == nullptr;
  if (user == nullptr) {
    user = NewUser(id);
    if (user != nullptr && userList.Insert(user) < 0) {
      delete user;
      user = nullptr;
    }
  }
  return user;
}

// The whole wire kind, online bit included, replaces the old one. Name and status text are cut to
// 23 and 31 bytes and zero-padded.
void CopyFromWire(UserRecord& user, const NatterUserRecord& wire) {
  user.id = wire.id;
  user.attribute = wire.attribute;
  user.statusDetail = wire.statusDetail;
  user.kind = wire.kind;
  user.status = wire.status;
  memcpy(user.spare, wire.spare, sizeof user.spare);
  memset(user.name, 0, sizeof user.name);
  memcpy(user.name, wire.name, strnlen(wire.name, 23));
  memset(user.statusText, 0, sizeof user.statusText);
  memcpy(user.statusText, wire.statusText, strnlen(wire.statusText, 31));
  user.memberStatus = wire.status;
}

// Only ORs in the entry's online bit and never clears it. The user's own kind bits stay.
void CopyFromMemberEntry(UserRecord& user, const MemberEntry& entry) {
  user.memberStatus = entry.status;
  user.statusDetail = entry.statusDetail;
  user.kind = static_cast<uint8_t>(user.kind | (entry.kind & kOnlineBit));
  memset(user.name, 0, sizeof user.name);
  memcpy(user.name, entry.name, strnlen(entry.name, 23));
}

// Users whose kind is never-online never get the online bit.
void MarkOnline(UserRecord& user) {
  if ((user.kind & kKindBits) != kKindNeverOnline) user.kind = static_cast<uint8_t>(user.kind | kOnlineBit);
}

GroupRecord::GroupRecord(int32_t groupId)
    : id(groupId), attribute1(0), attribute2(0), name(), text(), members(UserIsAfter, UserIsSame), membersLoaded(0) {}

// As with users, *created reports a missing group even when creating it fails.
GroupRecord* FindOrCreateGroup(int32_t id, bool* created) {
  SortedPtrArray::Item* slot = groupList.FindSlot(&id);
  if (created != nullptr) *created = slot == nullptr;
  if (slot != nullptr) return static_cast<GroupRecord*>(*slot);
  GroupRecord* group = new (std::nothrow) GroupRecord(id);
  if (group != nullptr && groupList.Insert(group) < 0) {
    delete group;
    group = nullptr;
  }
  return group;
}

// Both texts are cut to one byte short of their field. The last byte keeps the zero that the
// constructor's value-initialisation gave it.
void SetGroupFields(GroupRecord& group, const GroupHead& head, const char* name, const char* text) {
  group.id = head.id;
  group.attribute1 = head.attribute1;
  group.attribute2 = head.attribute2;
  CopyCut(group.name, name, sizeof group.name - 1);
  CopyCut(group.text, text, sizeof group.text - 1);
}

// Stores the user's pointer, not a copy, and skips users already present.
void AddMember(GroupRecord& group, UserRecord* user) {
  if (group.members.IndexOf(user) < 0) group.members.Insert(user);
}

// Drops only the list entry. The user record stays owned by userList.
void RemoveMember(GroupRecord& group, int32_t userId) { group.members.RemoveItem(&userId); }

// Frees only the slots of each member list, never the users they point to.
void ClearGroups() {
  for (int32_t i = 0; i < groupList.count; ++i) {
    GroupRecord* group = static_cast<GroupRecord*>(groupList.ItemAt(i));
    group->members.FreeSlots();
    delete group;
  }
  groupList.FreeSlots();
}

void FreeUsers() {
  for (int32_t i = 0; i < userList.count; ++i) delete static_cast<UserRecord*>(userList.ItemAt(i));
  userList.FreeSlots();
}

void FreePending() {
  for (int32_t i = 0; i < pendingMessages.count; ++i) delete static_cast<PendingMessage*>(pendingMessages.ItemAt(i));
  pendingMessages.FreeSlots();
}

// If allocation or insert fails, the message is silently dropped.
void HoldPendingMessage(int32_t senderId, const char* text, int32_t groupId) {
  PendingMessage* m = new (std::nothrow) PendingMessage();
  if (m == nullptr) return;
  m->senderId = senderId;
  m->groupId = groupId;
  memset(m->text, 0, sizeof m->text);
  CopyCut(m->text, text, sizeof m->text - 1);
  m->arrival = arrivalCounter++;
  if (pendingMessages.Insert(m) < 0) delete m;
}

PendingMessage* TakeOldestPending(int32_t senderId) {
  // A sender's texts sit next to each other in the list (same key); the search
  // meets one of them, and the oldest is found among its neighbours.
  int32_t i = pendingMessages.IndexOf(&senderId);
  if (i < 0) return nullptr;
  int32_t first = i;
  while (first > 0 && static_cast<PendingMessage*>(pendingMessages.ItemAt(first - 1))->senderId == senderId) --first;
  int32_t oldest = first;
  // A worked example of the wrap: arrivals 0xFFFFFFFF and then 0. 0 − 0xFFFFFFFF is 1, which is
  // positive, so the earlier message stays oldest.
  for (int32_t j = first; j < pendingMessages.count; ++j) {
    PendingMessage* m = static_cast<PendingMessage*>(pendingMessages.ItemAt(j));
    if (m->senderId != senderId) break;
    // Arrival numbers only grow; compare by distance so a wrap keeps the order.
    if (static_cast<int32_t>(m->arrival - static_cast<PendingMessage*>(pendingMessages.ItemAt(oldest))->arrival) < 0)
      oldest = j;
  }
  PendingMessage* m = static_cast<PendingMessage*>(pendingMessages.ItemAt(oldest));
  // Only the pointer leaves the list. The caller now owns the message and must delete it.
  pendingMessages.RemoveAt(oldest);
  return m;
}

}  // namespace natter
