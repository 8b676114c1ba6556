// Chat texts, private and to a group: checked, rate-limited, delivered or
// kept for an offline recipient.
#include "server/handlers/handlers.h"

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

bool Handlers::TakeChat(Session* c, const MsgHeader& h) {
  if (!c->TakeChat()) {
    Refuse(c, h, "chat too fast");
    ++metrics_.textsDropped;
    c->SendError(h.subjectId, kErrTooFast);
    return false;
  }
  // A muted user's texts are dropped, and he is told (read from memory:
  // every mute is held there).
  const int64_t muted = store_->MutedUntil(c->userId);
  if (muted >= 0 && (muted == 0 || muted > UnixNow())) {
    Refuse(c, h, "muted");
    ++metrics_.textsDropped;
    c->SendError(h.subjectId, kErrMuted);
    return false;
  }
  return true;
}

void Handlers::ChatText(Session* c, const MsgHeader& h, const TBlock& body) {
  if (!TakeChat(c, h)) return;
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found < 0) {
    Refuse(c, h, "no recipient named");
    return;
  }
  if (found > 0) {
    Refuse(c, h, "unknown recipient");
    c->SendError(h.subjectId, kErrUnknownUser);
    return;
  }
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text (empty or not GBK)");
    ++metrics_.textsDropped;
    c->SendError(h.subjectId, kErrTextNotSent);
    return;
  }
  if (!FilterText(c, h, to, &gbk, &utf8)) {
    ++metrics_.textsDropped;
    return;
  }
  if (store_->RelationKind(to, c->userId) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to) + " does not take texts from this user");
    ++metrics_.textsDropped;
    c->SendError(to, kErrRefused);
    return;
  }
  // To his connection (here or on another node; there it is kept when he
  // has just gone), or kept when he is offline or cannot be reached now.
  const TextToKeep keep{c->userId, 0, std::move(utf8)};
  if (router_->SendText(
          to, ServerFrame(Header(c->userId, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_PRIVATE), {Segment(std::move(gbk))}),
          keep)) {
    ++metrics_.textsDelivered;
  } else if (store_->StoreText(to, c->userId, 0, keep.utf8, options_.maxStoredTexts)) {
    ++metrics_.textsKept;
  } else {
    Refuse(c, h, "no room to keep a text for user " + std::to_string(to));
    ++metrics_.textsDropped;
    ++metrics_.textsNotKept;
    c->SendError(to, kErrRefused);
  }
}

void Handlers::GroupText(Session* c, const MsgHeader& h, const TBlock& body) {
  if (!TakeChat(c, h)) return;
  const int32_t groupId = h.subjectId;
  if (!store_->IsMember(groupId, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(groupId) + " with this user in it");
    c->SendError(groupId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text (empty or not GBK)");
    ++metrics_.textsDropped;
    c->SendError(h.subjectId, kErrTextNotSent);
    return;
  }
  if (!FilterText(c, h, groupId, &gbk, &utf8)) {
    ++metrics_.textsDropped;
    return;
  }
  const std::string frame =
      ServerFrame(Header(c->userId, S2C_CHAT_TEXT, LowHalf(groupId), HighHalf(groupId), NATTER_TEXT_GROUP),
                  {Segment(std::move(gbk))});
  const TextToKeep keep{c->userId, groupId, std::move(utf8)};
  bool told = false;
  for (const int32_t m : store_->MemberIds(groupId)) {
    if (m == c->userId) continue;
    if (router_->SendText(m, frame, keep)) {
      ++metrics_.textsDelivered;
    } else if (store_->StoreText(m, c->userId, groupId, keep.utf8, options_.maxStoredTexts)) {
      ++metrics_.textsKept;
    } else {
      ++metrics_.textsDropped;
      ++metrics_.textsNotKept;
      Log(c->Who() + ": group text not kept for user " + std::to_string(m) + ": no room");
      // The sender hears of the first member who missed it.
      if (!told) c->SendError(m, kErrRefused);
      told = true;
    }
  }
}

}  // namespace server
}  // namespace natter
