// What the client and the server agree on, beside the frame syntax
// (frame.h) and the codec (codec.h): the message types and the 12-byte
// header every message starts with. Shared by the plug-in, natter-server and
// the tools; nothing here touches state.
#ifndef NATTER_WIRE_PROTOCOL_H_
#define NATTER_WIRE_PROTOCOL_H_

#include <stdint.h>

#include "wire/codec.h"

namespace natter {

// The message types. The numbered names are those of the host record's
// request slots (sendPlayer6005 sends C2S_PLAYER_6005); the game and its
// server agree on what they mean, and the second names say what the reference
// server does with them (docs/server.md). C2S_PLAYER_VALUE_6008, 6009 and 6015
// have no meaning beyond their fields and keep their numbers only.
enum MessageType : int16_t {
  C2S_LOGIN = 6001,
  C2S_GET_FRIEND_LIST = 6002,
  C2S_GET_GROUP_LIST = 6003,
  C2S_GET_GROUP_MEMBERS = 6004,
  C2S_PLAYER_6005 = 6005,
  C2S_INVITE_FRIEND = C2S_PLAYER_6005,  // a player, by id or name, asked to be a friend
  C2S_ID_6006 = 6006,
  C2S_ASK_TO_JOIN_GROUP = C2S_ID_6006,  // subjectId: the group whose owner is asked
  C2S_CHAT_TEXT = 6007,
  C2S_PLAYER_VALUE_6008 = 6008,
  C2S_PLAYER_VALUE_6009 = 6009,
  C2S_SET_USER_KIND = 6010,
  C2S_GROUP_PLAYER = 6011,
  C2S_INVITE_TO_GROUP = C2S_GROUP_PLAYER,  // a player, by id or name, asked into a group
  C2S_GET_USER = 6013,
  C2S_OWN_PROFILE = 6014,
  C2S_PLAYER_VALUE_6015 = 6015,
  C2S_PERIODIC = 6018,
  C2S_ID_TEXT_6019 = 6019,
  C2S_GROUP_TEXT = C2S_ID_TEXT_6019,  // subjectId: the group; body: the text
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

// The header of every message, as the plug-in holds it. On the wire it is
// kHeaderBytes little-endian bytes, the fields in declaration order
// (PackHeader), encoded to kEncodedHeaderLength characters.
struct MsgHeader {
  int32_t subjectId;
  int16_t type;
  int16_t arg1;
  int16_t arg2;
  int16_t arg3;
};
static_assert(sizeof(MsgHeader) == 12, "MsgHeader is 12 bytes");

constexpr int kHeaderBytes = 12;
// The six-bit text of kHeaderBytes bytes.
constexpr int kEncodedHeaderLength = static_cast<int>(SixBitEncodedLength64(kHeaderBytes));
static_assert(kEncodedHeaderLength == 16, "four full groups");

// The header's bytes as they travel, whatever the machine's byte order.
inline void PackHeader(const MsgHeader& h, uint8_t out[kHeaderBytes]) {
  const uint32_t id = static_cast<uint32_t>(h.subjectId);
  const uint16_t halves[4] = {static_cast<uint16_t>(h.type), static_cast<uint16_t>(h.arg1),
                              static_cast<uint16_t>(h.arg2), static_cast<uint16_t>(h.arg3)};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    out[4 + 2 * i] = static_cast<uint8_t>(halves[i]);
    out[5 + 2 * i] = static_cast<uint8_t>(halves[i] >> 8);
  }
}

// A 32-bit value carried in arg1 (low half) and arg2 (high half).
inline int32_t JoinArgs(int16_t arg1, int16_t arg2) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(arg1))) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(arg2)) << 16));
}
inline int16_t LowHalf(int32_t v) { return static_cast<int16_t>(static_cast<uint32_t>(v) & 0xFFFF); }
inline int16_t HighHalf(int32_t v) { return static_cast<int16_t>(static_cast<uint32_t>(v) >> 16); }

}  // namespace natter

#endif  // NATTER_WIRE_PROTOCOL_H_
