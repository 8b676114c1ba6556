// The fourteen request functions that startupchatclient writes into the host's
// record, in slot order. They run on the host's threads (or on the worker
// thread when called from inside a callback).
#ifndef NATTER_REQUESTS_HOST_REQUESTS_H_
#define NATTER_REQUESTS_HOST_REQUESTS_H_

#include <stdint.h>

#include "natter.h"

namespace natter {

// Queries: copy out of the roster; never talk to the server.
int32_t NATTER_CALL copyUsersOfKind(int32_t kind, void* array, int32_t capacity) noexcept;
int32_t NATTER_CALL copyGroups(void* array, int32_t capacity) noexcept;
int32_t NATTER_CALL copyGroupMembers(int32_t groupId, void* array, int32_t capacity) noexcept;
void NATTER_CALL copyOwnProfile(void* buffer168) noexcept;

// Sending requests: one frame each; 0 when sent, 1 when the guard refused.
int32_t NATTER_CALL setUserKind(int32_t userId, int32_t kind) noexcept;
int32_t NATTER_CALL sendPlayerValue6015(int32_t playerId, int32_t value, const char* playerName) noexcept;
int32_t NATTER_CALL sendPlayerValue6008(int32_t playerId, int32_t value, const char* playerName) noexcept;
int32_t NATTER_CALL sendPlayerValue6009(int32_t playerId, int32_t value, const char* playerName) noexcept;
int32_t NATTER_CALL sendGroupPlayer(int32_t groupId, int32_t playerId, int32_t value, const char* playerName) noexcept;
int32_t NATTER_CALL sendPlayer6005(int32_t playerId, const char* playerName) noexcept;
int32_t NATTER_CALL sendId6006(int32_t id) noexcept;
int32_t NATTER_CALL sendChatText(int32_t playerId, int32_t value, const char* text, const char* playerName) noexcept;
// These two return the socket write's result (bytes written, or -1).
int32_t NATTER_CALL sendOwnProfile(const void* record168) noexcept;
int32_t NATTER_CALL sendIdText6019(int32_t id, const char* text) noexcept;

}  // namespace natter

#endif  // NATTER_REQUESTS_HOST_REQUESTS_H_
