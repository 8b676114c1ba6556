/*
 * Builds the plug-in's own header-only requests. Each one fills a MsgHeader with a subject id, a
 * message type and up to three 16-bit args, and hands it to SendFrame with no body. Most use the
 * host's user id as subject, and keep-alive uses 0. answerPrompt is the entry the host calls back:
 * it turns a stored prompt header into an answer frame and then frees that header.
 */
#include "requests/worker_requests.h"

#include "host/state.h"
#include "worker/link.h"

namespace natter {
namespace {

int32_t SendHeaderOnly(int32_t subjectId, int16_t type, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0) {
  MsgHeader h{subjectId, type, arg1, arg2, arg3};
  return SendFrame(h);
}

}  // namespace

int32_t requestFriendList() { return SendHeaderOnly(HostUserId(), C2S_GET_FRIEND_LIST); }
int32_t requestGroupList() { return SendHeaderOnly(HostUserId(), C2S_GET_GROUP_LIST); }
int32_t requestGroupMembers(int32_t groupId) { return SendHeaderOnly(groupId, C2S_GET_GROUP_MEMBERS); }

int32_t requestUser(int32_t userId) {
  if (userId == 0) return 0;
  return SendHeaderOnly(userId, C2S_GET_USER);
}

int32_t sendPeriodic() { return SendHeaderOnly(HostUserId(), C2S_PERIODIC); }
int32_t confirmFriendList() { return SendHeaderOnly(HostUserId(), C2S_FRIEND_LIST_RECEIVED); }
int32_t sendKeepAlive() { return SendHeaderOnly(0, C2S_KEEPALIVE); }

int32_t sendPromptAnswer(int32_t subjectId, int32_t answer, int32_t pair, int32_t kind) {
  // Kind goes in the high byte and the answer in the low byte. For example, kind 3 with answer 1
  // gives 0x0301; only the low byte of each value survives.
  int16_t arg3 = static_cast<int16_t>(((static_cast<uint32_t>(kind) & 0xFF) << 8) | (static_cast<uint32_t>(answer) & 0xFF));
  return SendHeaderOnly(subjectId, C2S_PROMPT_ANSWER, LowHalf(pair), HighHalf(pair), arg3);
}

void NATTER_CALL answerPrompt(void* context, int32_t accepted) noexcept {
  if (context == nullptr) return;
  const MsgHeader* prompt = static_cast<const MsgHeader*>(context);
  // Both halves are taken as unsigned 16-bit values: an arg1 of 0x8000 or more
  // must not spill into the high half.
  sendPromptAnswer(prompt->subjectId, accepted != 0 ? 1 : 0, JoinArgs(prompt->arg1, prompt->arg2), prompt->arg3);
  // The context is freed right after the answer is sent, so each prompt context can be answered
  // only once.
  delete prompt;
}

}  // namespace natter
