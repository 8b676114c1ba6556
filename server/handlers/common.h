// Shared by the handler files only: the error codes the client shows, and
// the head of a group record.
#ifndef NATTER_SERVER_HANDLERS_COMMON_H_
#define NATTER_SERVER_HANDLERS_COMMON_H_

#include <stdint.h>
#include <string.h>

#include <string>

#include "server/store/store.h"

namespace natter {
namespace server {

// Error codes shown by the client.
enum ErrorCode : int {
  kErrUnknownUser = 1,
  kErrUnknownGroup = 2,
  kErrFriendsFull = 3,
  kErrGroupsFull = 4,
  kErrTooFast = 5,
  kErrRefusesFriends = 6,
  kErrRefusesGroups = 7,
  kErrNobodyJoins = 10,
  kErrRefused = 11,
  // "Sorry, you are a restricted player and cannot use this function": a
  // text a refusing word list met.
  kErrRestricted = 12,
  // Beyond the client's table of texts: it shows its "unknown error" notice
  // with this code. A text that was not delivered: empty or not valid GBK.
  kErrTextNotSent = 13,
  // A text from a user an operator muted: dropped.
  kErrMuted = 14,
};

// Sent as a server text to a session replaced by a newer login of its user.
constexpr const char* kDisplacedNotice =
    "You logged in from another place; this connection is closed. Log in again here to take over.";

// "2026-12-22 20:00 UTC" for Unix seconds.
std::string UtcTime(int64_t unixSeconds);
// What a banned user is told: until when (or for good) and why.
std::string BanNotice(const Sanction& ban);

inline std::string GroupHead(const GroupRow& g, int32_t members) {
  char head[12];
  const int32_t values[3] = {g.id, g.owner, members};
  memcpy(head, values, sizeof head);
  return std::string(head, sizeof head);
}

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_COMMON_H_
