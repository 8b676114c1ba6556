// The roster: users, groups with their members, and private texts held back
// until their sender is known. Records begin with the wire layouts the server
// sends and the host receives.
//
// Locking: rosterMutex guards every list and every record in them. The worker
// holds it while it changes the roster and releases it before it calls the
// host, so a host callback may call any query or setUserKind (which take the
// lock themselves) and may wait for host threads that do. It is never held
// while a frame is sent.
//
// While the worker runs it is the only thread that adds users to the user
// list or removes them (host threads only read the lists, and setUserKind
// changes a user's kind byte through StoreKind), so the worker itself may
// look users up and read their kind byte (LoadKind) without the lock; it
// takes the lock to change anything.
#ifndef NATTER_ROSTER_ROSTER_H_
#define NATTER_ROSTER_ROSTER_H_

#include <stddef.h>
#include <stdint.h>

#include "natter.h"
#include "platform/platform.h"
#include "roster/sorted_ptr_array.h"

namespace natter {

constexpr uint8_t kOnlineBit = 0x80;
constexpr uint8_t kKindBits = 0x7F;
constexpr uint8_t kKindUnclassified = 12;
// Users of this kind are not marked online by arrival messages.
constexpr uint8_t kKindNeverOnline = 10;

// A user: the 68-byte wire record, then the status last given by a member
// entry, a full record or a status change.
struct UserRecord {
  int32_t id;
  int16_t attribute;
  uint8_t statusDetail;
  uint8_t kind;
  int16_t status;
  uint8_t spare[2];
  char name[24];
  char statusText[32];
  int16_t memberStatus;
};
static_assert(offsetof(UserRecord, kind) == offsetof(NatterUserRecord, kind), "user layout");
static_assert(offsetof(UserRecord, statusText) == offsetof(NatterUserRecord, statusText), "user layout");
static_assert(offsetof(UserRecord, memberStatus) == 68, "memberStatus follows the 68 wire bytes");
constexpr int32_t kUserRecordSize = 68;

inline const NatterUserRecord* AsWire(const UserRecord* u) { return reinterpret_cast<const NatterUserRecord*>(u); }

using MemberEntry = NatterMemberEntry;
constexpr int32_t kMemberEntrySize = 32;

// The 12-byte head of a group on the wire.
struct GroupHead {
  int32_t id;
  int32_t attribute1;
  int32_t attribute2;
};
static_assert(sizeof(GroupHead) == 12, "group head is 12 bytes");

// A group: the 172-byte record, then its members (pointers into userList,
// ascending by unsigned id, not owned).
struct GroupRecord {
  int32_t id;
  int32_t attribute1;
  int32_t attribute2;
  char name[32];
  char text[128];
  SortedPtrArray members;
  int32_t membersLoaded;

  explicit GroupRecord(int32_t groupId);
};
static_assert(offsetof(GroupRecord, name) == offsetof(NatterGroupRecord, name), "group layout");
static_assert(offsetof(GroupRecord, text) == offsetof(NatterGroupRecord, text), "group layout");
static_assert(offsetof(GroupRecord, members) >= 172, "members follow the 172 wire bytes");
constexpr int32_t kGroupRecordSize = 172;

inline const NatterGroupRecord* AsWire(const GroupRecord* g) { return reinterpret_cast<const NatterGroupRecord*>(g); }

// A private text whose sender is not in userList yet.
struct PendingMessage {
  int32_t senderId;
  int32_t groupId;
  char text[256];
  uint32_t arrival;  // arrival order, so a sender's texts are released in order
};

constexpr int32_t kOwnProfileSize = NATTER_OWN_PROFILE_SIZE;

// Global lists and records; defined with the module state (load order fixed).
extern SortedPtrArray userList;         // UserRecord*, ascending unsigned id; owns
extern SortedPtrArray groupList;        // GroupRecord*, ascending signed id; owns
extern UserRecord ownUserRecord;        // the player; only its id is read
extern SortedPtrArray pendingMessages;  // PendingMessage*, ascending signed senderId; owns
extern SortedPtrArray memberRequestQueue;  // group ids, ascending signed
extern uint8_t OwnProfile[kOwnProfileSize];
extern platform::Mutex rosterMutex;

// List callbacks.
bool UserIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool UserIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool GroupIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool GroupIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool PendingIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool PendingIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool IdIsAfter(SortedPtrArray::Item a, SortedPtrArray::Item b);
bool IdIsSame(SortedPtrArray::Item a, SortedPtrArray::Item b);

// A user's kind byte, read and written as one atomic byte: the worker reads it
// without the lock (see above) while setUserKind may write it.
inline uint8_t LoadKind(const UserRecord& user) { return __atomic_load_n(&user.kind, __ATOMIC_RELAXED); }
inline void StoreKind(UserRecord& user, uint8_t kind) { __atomic_store_n(&user.kind, kind, __ATOMIC_RELAXED); }

// Everything below REQUIRES: rosterMutex held, except FindUser on the worker
// thread (see above).

// Out of memory: a record or slot that cannot be had is not made. The
// functions that make one return null then, and the message that wanted it is
// dropped by its handler; nothing throws.

// A new user: zero but id and kind 12. Not inserted. Null without memory.
UserRecord* NewUser(int32_t id);
// The user with that id in userList, or null.
UserRecord* FindUser(int32_t id);
// Finds the user, or makes a new one and inserts it (*created tells which).
// Null when a new one could not be made or inserted.
UserRecord* FindOrCreateUser(int32_t id, bool* created = nullptr);
// Takes every field of a received 68-byte record; names are cut to 23 and 31
// bytes; memberStatus = status.
void CopyFromWire(UserRecord& user, const NatterUserRecord& wire);
// memberStatus, statusDetail and name from a member entry; the entry's online
// bit is added, never cleared.
void CopyFromMemberEntry(UserRecord& user, const MemberEntry& entry);
// Sets the online bit unless the user's kind is 10.
void MarkOnline(UserRecord& user);

// The group with that id; a new empty one is inserted when absent. Null when
// a new one could not be made or inserted.
GroupRecord* FindOrCreateGroup(int32_t id, bool* created = nullptr);
// Head, name (at most 31 bytes) and text (at most 127 bytes) of a group.
void SetGroupFields(GroupRecord& group, const GroupHead& head, const char* name, const char* text);
// Not added when the member list cannot grow.
void AddMember(GroupRecord& group, UserRecord* user);
void RemoveMember(GroupRecord& group, int32_t userId);
// Deletes every group with its member list and empties groupList.
void ClearGroups();
// Deletes every user and empties userList.
void FreeUsers();
// Deletes every held-back text and empties pendingMessages.
void FreePending();

// Holds a text back (cut to 255 bytes) for a sender not yet known; dropped
// when memory for it cannot be had.
void HoldPendingMessage(int32_t senderId, const char* text, int32_t groupId);
// Removes the oldest held-back text of senderId and returns it (the caller
// deletes it), or null when none is left.
PendingMessage* TakeOldestPending(int32_t senderId);

// Copies at most max bytes of text into a field of max + 1 bytes, zero-filling
// the rest of the max bytes; the last byte is left alone.
void CopyCut(char* field, const char* text, size_t max);

}  // namespace natter

#endif  // NATTER_ROSTER_ROSTER_H_
