#include "incoming/dispatch.h"

#include <string.h>

#include "incoming/buffers.h"
#include "incoming/handlers.h"
#include "requests/worker_requests.h"
#include "wire/codec.h"

namespace natter {

char textBuffer[kTextBufferSize];
char promptNameBuffer[kPromptNameBufferSize];
char groupNameBuffer[kGroupNameBufferSize];
char groupTextBuffer[kGroupTextBufferSize];
char statusTextBuffer[kStatusTextBufferSize];
int32_t textBufferDirty = 0;

void ZeroTextBufferFrom(int32_t from) {
  if (from < 0) from = 0;
  if (textBufferDirty > from) memset(textBuffer + from, 0, static_cast<size_t>(textBufferDirty - from));
  textBufferDirty = from;
}

int32_t ReadTextField(const msUserDataSplit& split, char* buffer, int32_t size) {
  if (split.IsEmpty() || size <= 0) return -1;
  // Decoding with the buffer's size as capacity yields exactly the first size
  // bytes of a longer field, so an oversized text is cut rather than dropped
  // and no earlier contents survive.
  int32_t n = SixBitDecode(split.data, buffer, static_cast<uint32_t>(split.length), size);
  int32_t kept = n < size ? n : size - 1;
  buffer[kept] = '\0';
  return kept;
}

bool ReadRecordField(const msUserDataSplit& split, void* record, int32_t size) {
  if (split.IsEmpty()) return false;
  return ReadField(split, record, size) <= size;
}

void Dispatch(const MsgHeader& header, const TBlock& body, uint32_t now) {
  switch (header.type) {
    case S2C_FRIEND_LIST:
      HandleFriendList(header, body);
      break;
    case S2C_GROUP_LIST:
      HandleGroupList(header, body, now);
      break;
    case S2C_GROUP_MEMBERS:
      HandleGroupMembers(header, body, now);
      break;
    case S2C_USER_ONLINE:
      HandleUserOnline(body);
      break;
    case S2C_CHAT_TEXT:
      HandleChatText(header, body);
      break;
    case S2C_USER_RESET:
      HandleUserReset(header);
      break;
    case S2C_GROUP_MEMBER_CHANGE:
      HandleGroupMemberChange(header, body);
      break;
    case S2C_USER_RECORD:
      HandleUserRecord(body);
      break;
    case S2C_USER_STATUS:
      HandleUserStatus(header, body);
      break;
    case S2C_GROUP_CHANGE:
      HandleGroupChange(header, body);
      break;
    case S2C_PROMPT:
      HandlePrompt(header, body);
      break;
    case S2C_ERROR:
      HandleError(header);
      break;
    case S2C_KEEPALIVE_ANSWER:
      // The worker has already counted the arrival for its timers.
      break;
    default:
      // Login answers arriving late, unknown and negative types.
      break;
  }
}

}  // namespace natter
