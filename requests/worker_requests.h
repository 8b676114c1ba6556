// The requests the plug-in sends on its own: header-only frames built and sent
// under frameMutex. Each returns the send result (bytes written or -1); no
// caller relies on it. The message types (wire/protocol.h) come with this
// header.
#ifndef NATTER_REQUESTS_WORKER_REQUESTS_H_
#define NATTER_REQUESTS_WORKER_REQUESTS_H_

#include <stdint.h>

#include "natter.h"
#include "wire/protocol.h"

namespace natter {

int32_t requestFriendList();
int32_t requestGroupList();
int32_t requestGroupMembers(int32_t groupId);
// Sends nothing (and returns 0) for user id 0.
int32_t requestUser(int32_t userId);
int32_t sendPeriodic();
int32_t confirmFriendList();
int32_t sendKeepAlive();
// arg1/arg2 carry pair's halves; arg3 = ((kind & 0xFF) << 8) | (answer & 0xFF).
int32_t sendPromptAnswer(int32_t subjectId, int32_t answer, int32_t pair, int32_t kind);

// Handed to the host's askPlayer: context is a heap copy of the prompt's
// 12-byte header; sends the answer (non-zero = yes) and frees the context.
void NATTER_CALL answerPrompt(void* context, int32_t accepted) noexcept;

}  // namespace natter

#endif  // NATTER_REQUESTS_WORKER_REQUESTS_H_
