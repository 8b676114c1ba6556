// Friend and user messages: the friend list, users coming online, chat texts,
// kind resets, user records on request and status changes.
#include <string.h>

#include "host/state.h"
#include "incoming/buffers.h"
#include "incoming/handlers.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "worker/timers.h"

namespace natter {

namespace {

// onUserAdded's state: the received kind byte, sign-extended.
int32_t KindState(const NatterUserRecord& record) { return static_cast<int8_t>(record.kind); }

// Reads the single user record of a body into record and finds or creates
// that user (created tells which). Null, with nothing changed, when the body
// has no record that fits or no memory for a new user is left.
UserRecord* TakeUser(const TBlock& body, NatterUserRecord& record, bool& created) {
  memset(&record, 0, sizeof record);
  msUserDataSplit split(&body);
  if (!ReadRecordField(split, &record, kUserRecordSize)) return nullptr;
  platform::MutexLock lock(rosterMutex);
  return FindOrCreateUser(record.id, &created);
}

}  // namespace

void HandleFriendList(const MsgHeader& header, const TBlock& body) {
  friendListRetryTimer.Disable();
  int32_t count;
  {
    platform::MutexLock lock(rosterMutex);
    if (header.arg3 > 0) {
      // Records are read up to the first empty or missing field, whatever
      // count arg3 announces.
      for (msUserDataSplit split(&body); !split.IsEmpty(); split.NextField()) {
        NatterUserRecord record;
        memset(&record, 0, sizeof record);
        if (!ReadRecordField(split, &record, kUserRecordSize)) continue;
        if (UserRecord* user = FindOrCreateUser(record.id)) CopyFromWire(*user, record);
      }
    }
    count = userList.count;
  }
  if (auto onFriendList = HostCallback(&ChatClientInterface::onFriendList)) onFriendList(count);
  confirmFriendList();
}

void HandleUserOnline(const TBlock& body) {
  NatterUserRecord record;
  bool created;
  UserRecord* user = TakeUser(body, record, created);
  if (user == nullptr) return;
  // A known user is announced as changed before his record changes.
  if (!created) {
    if (auto onUserChanged = HostCallback(&ChatClientInterface::onUserChanged)) onUserChanged(record.id);
  }
  {
    platform::MutexLock lock(rosterMutex);
    CopyFromWire(*user, record);
    MarkOnline(*user);
  }
  // The host sees the record as received, without the online marking.
  if (auto onUserAdded = HostCallback(&ChatClientInterface::onUserAdded)) onUserAdded(&record, KindState(record));
}

void HandleChatText(const MsgHeader& header, const TBlock& body) {
  // The buffer holds the text, its NUL and zeros to the end: the decoder
  // writes the text and the NUL (exactly kept + 1 bytes, all 1024 for a text
  // that fills the buffer), and what earlier texts left behind them is zeroed.
  msUserDataSplit split(&body);
  const int32_t kept = ReadTextField(split, textBuffer, kTextBufferSize);
  ZeroTextBufferFrom(kept < 0 ? 0 : kept + 1);
  if (kept < 0 || textBuffer[0] == '\0') return;

  switch (header.arg3) {
    case NATTER_TEXT_SERVER:
      if (auto onChatText = HostCallback(&ChatClientInterface::onChatText)) {
        onChatText(nullptr, textBuffer, NATTER_TEXT_SERVER, 0);
      }
      break;

    case NATTER_TEXT_PRIVATE: {
      // A sender already marked online needs no change, and this thread
      // alone adds and removes users: the lock is taken only to change
      // something (a text from a talking friend takes none).
      UserRecord* sender = FindUser(header.subjectId);
      if (sender == nullptr || (LoadKind(*sender) & kOnlineBit) == 0) {
        platform::MutexLock lock(rosterMutex);
        if (sender != nullptr) {
          MarkOnline(*sender);
        } else {
          // Held back until S2C_USER_RECORD brings the sender.
          HoldPendingMessage(header.subjectId, textBuffer, 0);
        }
      }
      if (sender == nullptr) {
        requestUser(header.subjectId);
        break;
      }
      if (auto onUserState = HostCallback(&ChatClientInterface::onUserState)) onUserState(sender->id, AsWire(sender));
      if (auto onChatText = HostCallback(&ChatClientInterface::onChatText)) {
        onChatText(AsWire(sender), textBuffer, NATTER_TEXT_PRIVATE, 0);
      }
      break;
    }

    case NATTER_TEXT_GROUP: {
      // A group text from a writer not yet known is dropped; the group itself
      // need not be known.
      // Only this thread adds and removes users: the search needs no lock.
      UserRecord* writer = FindUser(header.subjectId);
      if (writer == nullptr) break;
      if (auto onChatText = HostCallback(&ChatClientInterface::onChatText)) {
        onChatText(AsWire(writer), textBuffer, NATTER_TEXT_GROUP, JoinArgs(header.arg1, header.arg2));
      }
      break;
    }

    default:
      break;
  }
}

void HandleUserReset(const MsgHeader& header) {
  {
    platform::MutexLock lock(rosterMutex);
    if (UserRecord* user = FindUser(header.subjectId)) user->kind = kKindUnclassified;
  }
  if (auto onUserChanged = HostCallback(&ChatClientInterface::onUserChanged)) onUserChanged(header.subjectId);
}

void HandleUserRecord(const TBlock& body) {
  NatterUserRecord record;
  bool created;
  UserRecord* user = TakeUser(body, record, created);
  if (user == nullptr) return;
  if (created) {
    if (auto onUserAdded = HostCallback(&ChatClientInterface::onUserAdded)) onUserAdded(&record, KindState(record));
  }
  {
    // The online bit comes with the record; the user is not marked online.
    platform::MutexLock lock(rosterMutex);
    CopyFromWire(*user, record);
  }

  // Texts held back for this sender, oldest first.
  for (;;) {
    PendingMessage* message;
    {
      platform::MutexLock lock(rosterMutex);
      message = TakeOldestPending(user->id);
    }
    if (message == nullptr) break;
    if (auto onChatText = HostCallback(&ChatClientInterface::onChatText)) {
      onChatText(AsWire(user), message->text, message->groupId != 0 ? NATTER_TEXT_GROUP : NATTER_TEXT_PRIVATE,
                 message->groupId);
    }
    delete message;
  }
}

void HandleUserStatus(const MsgHeader& header, const TBlock& body) {
  UserRecord* user;
  {
    platform::MutexLock lock(rosterMutex);
    user = FindUser(header.subjectId);
    if (user == nullptr) return;

    switch (header.arg3) {
      case 0:
        if (header.arg1 != 0) {
          user->kind |= kOnlineBit;
        } else {
          user->kind &= static_cast<uint8_t>(~kOnlineBit);
        }
        break;
      case 2: {
        memset(statusTextBuffer, 0, sizeof statusTextBuffer);
        msUserDataSplit split(&body);
        ReadTextField(split, statusTextBuffer, kStatusTextBufferSize);
        user->kind |= kOnlineBit;
        user->memberStatus = header.arg1;
        user->status = header.arg1;
        user->statusDetail = static_cast<uint8_t>(header.arg2 & 0xFF);
        memset(user->statusText, 0, sizeof user->statusText);
        CopyCut(user->statusText, statusTextBuffer, sizeof user->statusText - 1);
        break;
      }
      default:
        // 1 and unknown kinds change nothing but are still reported.
        break;
    }
  }
  if (auto onUserState = HostCallback(&ChatClientInterface::onUserState)) onUserState(user->id, AsWire(user));
}

}  // namespace natter
