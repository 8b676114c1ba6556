// Chat texts, private and to a group: checked, rate-limited, delivered or
// kept for an offline recipient.
#include "server/handlers/handlers.h"

#include <memory>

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

int Handlers::KeepForLater(int32_t recipient, int32_t sender, int32_t groupId, const std::string& utf8) {
  const int box = options_.maxStoredTexts;
  auto listed = [&](int32_t who) {
    const int kind = store_->RelationKind(recipient, who);
    return kind > 0 && kind != kBlockedKind;
  };
  if (groupId == 0 && listed(sender)) {
    if (store_->StoreText(recipient, sender, 0, utf8, box)) return kKept;
    // The box is full: the oldest text that is not the private text of a
    // user in the recipient's list makes room.
    for (const StoredText& t : store_->KeptTexts(recipient)) {
      if (t.groupId == 0 && listed(t.sender)) continue;
      if (!store_->DeleteText(recipient, t.seq)) return kKeptNot;
      Log("a kept text of user " + std::to_string(t.sender) + " for user " + std::to_string(recipient) +
          " made room for a text from his list");
      return store_->StoreText(recipient, sender, 0, utf8, box) ? kKeptPushingOut : kKeptNot;
    }
    return kKeptNot;
  }

  std::vector<GroupRow> groups;
  bool groupsRead = false;
  auto sharesGroup = [&](int32_t who) {
    if (!groupsRead) groups = store_->GroupsOf(recipient), groupsRead = true;
    for (const GroupRow& g : groups) {
      if (store_->IsMember(g.id, who)) return true;
    }
    return false;
  };
  const std::vector<StoredText> kept = store_->KeptTexts(recipient);
  // The sender's texts of the same kind (group or private) already kept.
  int own = 0;
  for (const StoredText& t : kept) {
    if (t.sender == sender && (t.groupId != 0) == (groupId != 0)) ++own;
  }
  if (groupId != 0 || sharesGroup(sender)) {
    return own < options_.keptPerSender && store_->StoreText(recipient, sender, groupId, utf8, box) ? kKept : kKeptNot;
  }

  // A stranger: a small share of his own, and all strangers together one.
  if (own >= options_.keptPerStranger) return kKeptNot;
  int strangers = own;
  std::unordered_map<int32_t, bool> isStranger;
  for (const StoredText& t : kept) {
    if (t.groupId != 0 || t.sender == sender) continue;
    auto it = isStranger.find(t.sender);
    if (it == isStranger.end()) it = isStranger.emplace(t.sender, !listed(t.sender) && !sharesGroup(t.sender)).first;
    if (it->second) ++strangers;
  }
  return strangers < options_.keptFromStrangers && store_->StoreText(recipient, sender, 0, utf8, box) ? kKept
                                                                                                     : kKeptNot;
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
    return;
  }
  // Kept by the store's writer; a refusal is told once that has answered:
  // the answer a user who does not take this sender's texts gives, so a
  // stranger learns nothing of whether the recipient is offline.
  const int32_t sender = c->userId;
  Write(
      c,
      [this, to, sender, utf8 = keep.utf8](StoreView&) { return KeepForLater(to, sender, 0, utf8); },
      [this, h, to](Session* c, int kept) {
        if (kept != kKeptNot) {
          ++metrics_.textsKept;
          if (kept == kKeptPushingOut) ++metrics_.textsDropped;
          return;
        }
        ++metrics_.textsDropped;
        ++metrics_.textsNotKept;
        if (c == nullptr) return;
        Refuse(c, h, "no room to keep a text for user " + std::to_string(to));
        c->SendError(to, kErrRefused);
      });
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
  // The sender hears of the first member who missed it.
  auto told = std::make_shared<bool>(false);
  const int32_t sender = c->userId;
  for (const int32_t m : store_->MemberIds(groupId)) {
    if (m == sender) continue;
    if (router_->SendText(m, frame, keep)) {
      ++metrics_.textsDelivered;
      continue;
    }
    Write(
        c,
        [this, m, sender, groupId, utf8 = keep.utf8](StoreView&) {
          return KeepForLater(m, sender, groupId, utf8);
        },
        [this, m, told](Session* c, int kept) {
          if (kept != kKeptNot) {
            ++metrics_.textsKept;
            if (kept == kKeptPushingOut) ++metrics_.textsDropped;
            return;
          }
          ++metrics_.textsDropped;
          ++metrics_.textsNotKept;
          if (c == nullptr) return;
          LogFrom(c, c->Who() + ": group text not kept for user " + std::to_string(m) + ": no room");
          if (!*told) c->SendError(m, kErrRefused);
          *told = true;
        });
  }
}

}  // namespace server
}  // namespace natter
