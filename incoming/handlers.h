// The handlers Dispatch runs, one per server message type. Worker thread only.
// Each reads its body's fields, changes the roster under rosterMutex, and
// releases the lock before it calls the host or sends a frame.
#ifndef NATTER_INCOMING_HANDLERS_H_
#define NATTER_INCOMING_HANDLERS_H_

#include <stdint.h>

#include "wire/block.h"
#include "wire/frame.h"

namespace natter {

// notices.cc
void HandlePrompt(const MsgHeader& header, const TBlock& body);
void HandleError(const MsgHeader& header);

// user_messages.cc
void HandleFriendList(const MsgHeader& header, const TBlock& body);
void HandleUserOnline(const TBlock& body);
void HandleChatText(const MsgHeader& header, const TBlock& body);
void HandleUserReset(const MsgHeader& header);
void HandleUserRecord(const TBlock& body);
void HandleUserStatus(const MsgHeader& header, const TBlock& body);

// group_messages.cc
void HandleGroupList(const MsgHeader& header, const TBlock& body, uint32_t now);
void HandleGroupMembers(const MsgHeader& header, const TBlock& body, uint32_t now);
void HandleGroupMemberChange(const MsgHeader& header, const TBlock& body);
void HandleGroupChange(const MsgHeader& header, const TBlock& body);

}  // namespace natter

#endif  // NATTER_INCOMING_HANDLERS_H_
