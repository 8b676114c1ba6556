// A user's own list and profile: the friend list, single users, kinds
// (friend, blocked, ...), the profile, and two users becoming friends.
#include "server/handlers/handlers.h"

#include <algorithm>

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

void Handlers::FriendList(Session* c, const MsgHeader&, const TBlock&) {
  const std::vector<RelationRow> rows = store_->Relations(c->userId);
  Segments fields;
  for (const RelationRow& r : rows) {
    const NatterUserRecord record = RecordFor(r.user, r.kind, r.backKind);
    fields.emplace_back(&record, sizeof record);
  }
  const int16_t count = static_cast<int16_t>(std::min<size_t>(rows.size(), 32767));
  SendFriendList(c, fields, count);
}

void Handlers::GetUser(Session* c, const MsgHeader& h, const TBlock&) {
  UserRow user;
  if (!store_->FindUser(h.subjectId, &user)) {
    Refuse(c, h, "no user " + std::to_string(h.subjectId));
    c->SendError(h.subjectId, kErrUnknownUser);
    return;
  }
  const NatterUserRecord record = RecordFor(c->userId, user);
  c->Send(Header(user.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
}

void Handlers::SetKind(Session* c, const MsgHeader& h, const TBlock&) {
  const int kind = h.arg3;
  if (kind < 1 || kind > 127) {
    Refuse(c, h, "kind " + std::to_string(kind) + " outside 1..127");
    return;
  }
  if (h.subjectId == c->userId) {
    Refuse(c, h, "a user has no entry for himself");
    return;
  }
  if (!store_->FindUser(h.subjectId, nullptr)) {
    Refuse(c, h, "unknown user");
    c->SendError(h.subjectId, kErrUnknownUser);
    return;
  }
  const int previous = store_->RelationKind(c->userId, h.subjectId);
  if (kind == kFriendKind && previous != kFriendKind && store_->RelationKind(h.subjectId, c->userId) != kFriendKind) {
    // Friendship comes from an accepted invitation: one side cannot take it.
    Refuse(c, h, "kind 1 (friend) only through an accepted invitation");
    c->SendError(h.subjectId, kErrRefused);
    return;
  }
  if (ListFull(c->userId, h.subjectId)) {
    Refuse(c, h, "list full");
    c->SendError(h.subjectId, kErrFriendsFull);
    return;
  }
  // Memory holds the new kind at once (a block holds for the very next text
  // of the other side, lists and lookups show it) while the store's writer
  // writes it; this user's next frames wait until it is written.
  const int32_t me = c->userId, other = h.subjectId;
  store_->Expect(me, other, kind);
  // The other side may now see this user's presence, or no longer.
  const bool presenceChanged = ShowsPresence(previous) != ShowsPresence(kind);
  if (presenceChanged) SendPresence(me, other);
  Write(
      c, [me, other, kind](StoreView& s) { return s.SetRelation(me, other, kind) ? 0 : kWriteFailed; },
      [this, h, me, other, kind, presenceChanged](Session* c, int result) {
        store_->ExpectedDone(me, other, result == 0);
        if (result == 0) return;
        Log("user " + std::to_string(me) + ": kind " + std::to_string(kind) + " for user " + std::to_string(other) +
            " not written: " + store_->LastError());
        if (c != nullptr) Refuse(c, h, "the store did not take the kind");
        // Undone: the other side sees what holds again.
        if (presenceChanged) SendPresence(me, other);
      });
}

void Handlers::OwnProfile(Session* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  std::string bytes;
  if (!FieldBytes(split, &bytes) || bytes.size() != kProfileSize) {
    Refuse(c, h, "a profile has " + std::to_string(kProfileSize) + " bytes");
    return;
  }
  std::string refusedBy;
  if (!FilterProfile(&bytes, &refusedBy)) {
    Refuse(c, h, "word list " + refusedBy + " refuses the profile");
    c->SendError(c->userId, kErrRestricted);
    return;
  }
  const int32_t me = c->userId;
  Write(c, [me, bytes](StoreView& s) { return s.SetProfile(me, bytes) ? 0 : kWriteFailed; });
}

// The profile is opaque but for its texts: the GBK runs between NULs after
// the user id are checked against the word lists, a masked character keeping
// its bytes' width so the layout stays.
bool Handlers::FilterProfile(std::string* bytes, std::string* refusedBy) {
  return FilterProfileWith(*options_.wordFilters, &gbk_, bytes, refusedBy);
}

bool Handlers::FilterProfileWith(const WordFilters& filters, text::GbkConverter* gbk_, std::string* bytes,
                                 std::string* refusedBy) {
  const std::shared_ptr<const WordAutomaton> filter = filters.current();
  for (size_t at = sizeof(int32_t); filter && !filter->empty() && at < bytes->size();) {
    const size_t end = std::min(bytes->find('\0', at), bytes->size());
    std::string gbk = bytes->substr(at, end - at), utf8;
    if (!gbk.empty() && gbk_->ToUtf8(gbk, &utf8)) {
      const WordAutomaton::Verdict v = filter->Apply(&gbk, &utf8, true);
      if (v.refusedBy >= 0) {
        *refusedBy = filter->list(static_cast<size_t>(v.refusedBy)).name;
        return false;
      }
      if (v.masked && gbk.size() == end - at) bytes->replace(at, end - at, gbk);
    }
    at = end + 1;
  }
  return true;
}

void Handlers::MakeFriends(int32_t a, int32_t b) {
  store_->SetRelation(a, b, kFriendKind);
  store_->SetRelation(b, a, kFriendKind);
  TellFriends(a, b);
}

void Handlers::TellFriends(int32_t a, int32_t b) {
  UserRow ua, ub;
  if (!store_->FindUser(a, &ua) || !store_->FindUser(b, &ub)) return;
  Log("users " + std::to_string(a) + " and " + std::to_string(b) + " are now friends");
  const NatterUserRecord forA = RecordFor(a, ub);
  const NatterUserRecord forB = RecordFor(b, ua);
  // The record adds a user the client does not know yet; one it knows takes
  // the record over silently, so a status change follows, which the client
  // reports for a known user (and ignores for an unknown one).
  SendTo(a, Header(b, S2C_USER_RECORD), {Segment(&forA, sizeof forA)});
  SendTo(a, Header(b, S2C_USER_STATUS, IsOnline(b) ? 1 : 0, 0, 0));
  SendTo(b, Header(a, S2C_USER_RECORD), {Segment(&forB, sizeof forB)});
  SendTo(b, Header(a, S2C_USER_STATUS, IsOnline(a) ? 1 : 0, 0, 0));
}

}  // namespace server
}  // namespace natter
