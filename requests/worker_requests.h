// The requests the plug-in sends on its own: header-only frames built and sent
// under frameMutex. Each returns the send result (bytes written or -1); no
// caller relies on it.
#ifndef NATTER_REQUESTS_WORKER_REQUESTS_H_
#define NATTER_REQUESTS_WORKER_REQUESTS_H_

#include <stdint.h>

#include "natter.h"

namespace natter {

enum MessageType : int16_t {
  C2S_LOGIN = 6001,
  C2S_GET_FRIEND_LIST = 6002,
  C2S_GET_GROUP_LIST = 6003,
  C2S_GET_GROUP_MEMBERS = 6004,
  C2S_PLAYER_6005 = 6005,
  C2S_ID_6006 = 6006,
  C2S_CHAT_TEXT = 6007,
  C2S_PLAYER_VALUE_6008 = 6008,
  C2S_PLAYER_VALUE_6009 = 6009,
  C2S_SET_USER_KIND = 6010,
  C2S_GROUP_PLAYER = 6011,
  C2S_GET_USER = 6013,
  C2S_OWN_PROFILE = 6014,
  C2S_PLAYER_VALUE_6015 = 6015,
  C2S_PERIODIC = 6018,
  C2S_ID_TEXT_6019 = 6019,
  C2S_RELOGIN = 6020,
  S2C_RELOGIN_RESULT = 6021,
  S2C_RECONNECT = 6022,
  C2S_FRIEND_LIST_RECEIVED = 6023,
  C2S_PROMPT_ANSWER = 6998,
  S2C_LOGIN_RESULT = 7001,
  S2C_FRIEND_LIST = 7002,
  S2C_GROUP_LIST = 7003,
  S2C_GROUP_MEMBERS = 7004,
  S2C_USER_ONLINE = 7006,
  S2C_CHAT_TEXT = 7007,
  S2C_USER_RESET = 7008,
  S2C_GROUP_MEMBER_CHANGE = 7010,
  S2C_USER_RECORD = 7011,
  S2C_USER_STATUS = 7012,
  S2C_GROUP_CHANGE = 7019,
  S2C_PROMPT = 7998,
  S2C_ERROR = 7999,
  C2S_KEEPALIVE = 8001,
  S2C_KEEPALIVE_ANSWER = 8002,
};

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
