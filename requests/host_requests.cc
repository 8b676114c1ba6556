// The ten sending requests offered to the host: one frame each, built and sent
// on the caller's thread under frameMutex.
#include <string.h>

#include "host/state.h"
#include "requests/host_requests.h"
#include "requests/worker_requests.h"
#include "roster/roster.h"
#include "worker/link.h"

namespace natter {

namespace {

// Refused requests return this and send nothing.
constexpr int32_t kRefused = 1;
// sendIdText6019 lets the frame rest this long before it goes out.
constexpr uint32_t kIdTextPauseMs = 100;

MsgHeader Header(int16_t type, int32_t subjectId, int32_t arg1 = 0, int32_t arg2 = 0, int32_t arg3 = 0) {
  MsgHeader header;
  memset(&header, 0, sizeof header);
  header.subjectId = subjectId;
  header.type = type;
  header.arg1 = LowHalf(arg1);
  header.arg2 = LowHalf(arg2);
  header.arg3 = LowHalf(arg3);
  return header;
}

bool IsEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

// A player is named by a non-zero id in the header or, when the id is 0, by
// name in a body segment followed by "/"; a non-zero id wins over any name.
// Refused (nothing sent) when neither names him. text, when given, follows as
// the last segment.
int32_t SendToPlayer(const MsgHeader& header, int32_t playerId, const char* playerName,
                     const char* text = nullptr) {
  if (playerId == 0 && IsEmptyText(playerName)) return kRefused;
  FrameSegment segments[2];
  int count = 0;
  if (playerId == 0) segments[count++] = {playerName, static_cast<uint32_t>(strlen(playerName)), true};
  if (text != nullptr) segments[count++] = {text, static_cast<uint32_t>(strlen(text)), false};
  SendFrame(header, segments, count);
  return 0;
}

}  // namespace

int32_t NATTER_CALL setUserKind(int32_t userId, int32_t kind) noexcept {
  SendFrame(Header(C2S_SET_USER_KIND, userId, 0, 0, kind));

  // The host's kind replaces the seven kind bits; the online bit stays.
  UserRecord* user;
  {
    platform::MutexLock lock(rosterMutex);
    user = FindUser(userId);
    if (user == nullptr) return 0;
    StoreKind(*user, static_cast<uint8_t>((static_cast<uint32_t>(kind) | (user->kind & kOnlineBit)) & 0xFF));
  }
  if (auto onUserState = HostCallback(&ChatClientInterface::onUserState)) onUserState(userId, AsWire(user));
  return 0;
}

int32_t NATTER_CALL sendPlayerValue6015(int32_t playerId, int32_t value, const char* playerName) noexcept {
  return SendToPlayer(Header(C2S_PLAYER_VALUE_6015, playerId, 0, 0, value), playerId, playerName);
}

int32_t NATTER_CALL sendPlayerValue6008(int32_t playerId, int32_t value, const char* playerName) noexcept {
  return SendToPlayer(Header(C2S_PLAYER_VALUE_6008, playerId, 0, 0, value), playerId, playerName);
}

int32_t NATTER_CALL sendPlayerValue6009(int32_t playerId, int32_t value, const char* playerName) noexcept {
  return SendToPlayer(Header(C2S_PLAYER_VALUE_6009, playerId, 0, 0, value), playerId, playerName);
}

int32_t NATTER_CALL sendGroupPlayer(int32_t groupId, int32_t playerId, int32_t value, const char* playerName) noexcept {
  // The player travels split over arg1 and arg2, as the server reports
  // members; the group id is sent as given, 0 included.
  return SendToPlayer(Header(C2S_GROUP_PLAYER, groupId, LowHalf(playerId), HighHalf(playerId), value), playerId,
                      playerName);
}

int32_t NATTER_CALL sendPlayer6005(int32_t playerId, const char* playerName) noexcept {
  return SendToPlayer(Header(C2S_PLAYER_6005, playerId), playerId, playerName);
}

int32_t NATTER_CALL sendId6006(int32_t id) noexcept {
  SendFrame(Header(C2S_ID_6006, id));
  return 0;
}

int32_t NATTER_CALL sendChatText(int32_t playerId, int32_t value, const char* text, const char* playerName) noexcept {
  if (IsEmptyText(text)) return kRefused;
  return SendToPlayer(Header(C2S_CHAT_TEXT, playerId, 0, 0, value), playerId, playerName, text);
}

int32_t NATTER_CALL sendOwnProfile(const void* record168) noexcept {
  if (record168 == nullptr) return kRefused;
  FrameSegment segment = {record168, static_cast<uint32_t>(kOwnProfileSize), false};
  return SendFrame(Header(C2S_OWN_PROFILE, 0), &segment, 1);
}

int32_t NATTER_CALL sendIdText6019(int32_t id, const char* text) noexcept {
  // A null text is sent like an empty one: header only.
  FrameSegment segment = {text, IsEmptyText(text) ? 0u : static_cast<uint32_t>(strlen(text)), false};
  return SendFrame(Header(C2S_ID_TEXT_6019, id), &segment, segment.n != 0 ? 1 : 0, kIdTextPauseMs);
}

}  // namespace natter
