// Group messages: the group list, a group's member list, members joining and
// leaving, and groups described, closed or given a new text.
#include <string.h>

#include "host/state.h"
#include "incoming/buffers.h"
#include "incoming/handlers.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "worker/timers.h"

namespace natter {

namespace {

// Reads the text field the split stands on into buffer; an empty or missing
// field gives the empty text, never what an earlier group left there.
void ReadGroupText(const msUserDataSplit& split, char* buffer, int32_t size) {
  if (ReadTextField(split, buffer, size) < 0) buffer[0] = '\0';
}

// Reads one group's three fields (head, name, text) from the split, which
// stands on the head, and leaves it on the field after the text. Returns false
// when the head does not fit its 12 bytes: such a group is not to be applied.
bool ReadGroupFields(msUserDataSplit& split, GroupHead& head) {
  bool headFits = ReadRecordField(split, &head, sizeof head);
  split.NextField();
  ReadGroupText(split, groupNameBuffer, kGroupNameBufferSize);
  split.NextField();
  ReadGroupText(split, groupTextBuffer, kGroupTextBufferSize);
  split.NextField();
  return headFits;
}

// REQUIRES: rosterMutex held.
GroupRecord* StoreGroup(const GroupHead& head) {
  GroupRecord* group = FindOrCreateGroup(head.id);
  if (group != nullptr) SetGroupFields(*group, head, groupNameBuffer, groupTextBuffer);
  return group;
}

}  // namespace

void HandleGroupList(const MsgHeader& header, const TBlock& body, uint32_t now) {
  groupListRetryTimer.Disable();
  int32_t count = 0;
  {
    platform::MutexLock lock(rosterMutex);
    // Only the answer to the lists requested after login is taken in; later
    // answers would re-queue every group for its members.
    if (groupList.count > 0 && !groupListAwaited) return;
    groupListAwaited = false;

    if (header.arg3 > 0) {
      // The head is zeroed once per message: a short head keeps the bytes the
      // previous group of this message left.
      GroupHead head;
      memset(&head, 0, sizeof head);
      msUserDataSplit split(&body);
      while (!split.AtEnd() && !split.IsEmpty()) {
        if (!ReadGroupFields(split, head)) continue;
        if (StoreGroup(head) == nullptr) continue;
        memberRequestQueue.Insert(IdItem(head.id));
        memberRequestTimer.Arm(now);
      }
      count = groupList.count;
    }
  }
  if (auto onGroupList = HostCallback(&ChatClientInterface::onGroupList)) onGroupList(count);
}

void HandleGroupMembers(const MsgHeader& header, const TBlock& body, uint32_t now) {
  GroupRecord* group;
  {
    platform::MutexLock lock(rosterMutex);
    group = FindOrCreateGroup(header.subjectId);
    if (group == nullptr) return;
    group->members.FreeSlots();
  }

  // Zeroed once per message, like the group head.
  MemberEntry entry;
  memset(&entry, 0, sizeof entry);
  for (msUserDataSplit split(&body); !split.IsEmpty(); split.NextField()) {
    if (!ReadRecordField(split, &entry, kMemberEntrySize)) continue;
    {
      platform::MutexLock lock(rosterMutex);
      UserRecord* user = FindOrCreateUser(entry.id);
      if (user == nullptr) continue;
      CopyFromMemberEntry(*user, entry);
      AddMember(*group, user);
    }
    if (auto onGroupMemberAdded = HostCallback(&ChatClientInterface::onGroupMemberAdded)) {
      onGroupMemberAdded(group->id, &entry);
    }
  }

  {
    platform::MutexLock lock(rosterMutex);
    group->membersLoaded = 1;
  }
  // The next queued group is requested a while after this answer.
  memberRequestTimer.Arm(now);
}

void HandleGroupMemberChange(const MsgHeader& header, const TBlock& body) {
  int32_t groupId = header.subjectId;
  int32_t memberId = JoinArgs(header.arg1, header.arg2);
  if (groupId < 0) return;

  switch (header.arg3) {
    case 0: {
      MemberEntry entry;
      memset(&entry, 0, sizeof entry);
      msUserDataSplit split(&body);
      if (!ReadRecordField(split, &entry, kMemberEntrySize)) return;
      {
        platform::MutexLock lock(rosterMutex);
        // The header names the member; when he is not known under that id he
        // is found or made under the entry's id, so one id never gets two
        // records.
        UserRecord* user = FindUser(memberId);
        if (user == nullptr) user = FindOrCreateUser(entry.id);
        GroupRecord* group = FindOrCreateGroup(groupId);
        if (user == nullptr || group == nullptr) return;
        CopyFromMemberEntry(*user, entry);
        AddMember(*group, user);
      }
      if (auto onGroupMemberAdded = HostCallback(&ChatClientInterface::onGroupMemberAdded)) {
        onGroupMemberAdded(groupId, &entry);
      }
      break;
    }

    case 1: {
      bool playerLeft;
      {
        platform::MutexLock lock(rosterMutex);
        if (GroupRecord* group = FindOrCreateGroup(groupId)) RemoveMember(*group, memberId);
        playerLeft = memberId == ownUserRecord.id;
      }
      // The player leaving a group is, for the host, the group closing.
      if (playerLeft) {
        if (auto onGroupClosed = HostCallback(&ChatClientInterface::onGroupClosed)) onGroupClosed(groupId);
      } else if (auto onGroupMemberRemoved = HostCallback(&ChatClientInterface::onGroupMemberRemoved)) {
        onGroupMemberRemoved(groupId, memberId);
      }
      break;
    }

    default:
      break;
  }
}

void HandleGroupChange(const MsgHeader& header, const TBlock& body) {
  msUserDataSplit split(&body);
  switch (header.arg3) {
    case 0: {
      GroupHead head;
      memset(&head, 0, sizeof head);
      if (split.IsEmpty()) return;
      if (!ReadGroupFields(split, head)) return;
      GroupRecord* group;
      {
        platform::MutexLock lock(rosterMutex);
        group = StoreGroup(head);
      }
      if (auto onGroupInfo = HostCallback(&ChatClientInterface::onGroupInfo)) onGroupInfo(AsWire(group));
      // Fetched at once, outside the queue and its timer.
      requestGroupMembers(head.id);
      break;
    }

    case 1:
      // The record stays in groupList with its members.
      if (auto onGroupClosed = HostCallback(&ChatClientInterface::onGroupClosed)) onGroupClosed(header.subjectId);
      break;

    case 2: {
      ReadGroupText(split, groupTextBuffer, kGroupTextBufferSize);
      // The host is shown the new text in a record of its own; the group in
      // groupList keeps its text and is not created.
      GroupRecord changed(header.subjectId);
      CopyCut(changed.text, groupTextBuffer, sizeof changed.text - 1);
      if (auto onGroupInfo = HostCallback(&ChatClientInterface::onGroupInfo)) onGroupInfo(AsWire(&changed));
      break;
    }

    default:
      break;
  }
}

}  // namespace natter
