// Invitations: to be friends, into a group, asking to join one, and the
// answers to their prompts.
#include "server/handlers/handlers.h"

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

void Handlers::SendPrompt(int32_t user, const Invitation& inv) {
  UserRow inviter;
  // Sent through the router, which drops it when the user is not online: it
  // waits in the database for his next login.
  if (!store_->FindUser(inv.inviter, &inviter)) return;
  const std::string name = GbkOf(inviter.name);
  SendTo(user,
       Header(inv.inviter, S2C_PROMPT, LowHalf(inv.groupId), HighHalf(inv.groupId), static_cast<int16_t>(inv.kind)),
       {TextSegment(name)});
}

namespace {
// The refusals' count of one asker and one answerer.
std::string RefusalKey(int32_t asker, int32_t answerer) {
  return std::to_string(asker) + ">" + std::to_string(answerer);
}
}  // namespace

bool Handlers::CoolingDown(Session* c, const MsgHeader& h, int32_t answerer) {
  const uint64_t left = refusals_->LockedFor(RefusalKey(c->userId, answerer), now());
  if (left == 0) return false;
  // Answered as the "no" was, so that the asker learns nothing new.
  Refuse(c, h,
         "user " + std::to_string(answerer) + " said no to this user; asking again in " +
             std::to_string((left + 999) / 1000) + " s");
  c->SendError(answerer, kErrRefused);
  return true;
}

void Handlers::InviteFriend(Session* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) c->SendError(h.subjectId, kErrUnknownUser);
    return;
  }
  const int32_t me = c->userId;
  if (to == me) {
    Refuse(c, h, "an invitation to oneself");
    return;
  }
  if (store_->RelationKind(me, to) == kFriendKind && store_->RelationKind(to, me) == kFriendKind) {
    Refuse(c, h, "already friends with user " + std::to_string(to));
    return;
  }
  if (store_->RelationKind(to, me) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to) + " takes no invitation from this user");
    c->SendError(to, kErrRefusesFriends);
    return;
  }
  if (ListFull(me, to) || ListFull(to, me)) {
    Refuse(c, h, "list full");
    c->SendError(to, kErrFriendsFull);
    return;
  }
  if (CoolingDown(c, h, to)) return;
  const Invitation inv{kFriendInvitation, me, to, 0};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(to, inv);
}

void Handlers::InviteToGroup(Session* c, const MsgHeader& h, const TBlock& body) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_->FindGroup(h.subjectId, &group) || !store_->IsMember(group.id, me)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    c->SendError(h.subjectId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(JoinArgs(h.arg1, h.arg2), &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) c->SendError(group.id, kErrUnknownUser);
    return;
  }
  if (store_->IsMember(group.id, to)) {
    Refuse(c, h, "user " + std::to_string(to) + " is already in group " + std::to_string(group.id));
    return;
  }
  if (store_->RelationKind(to, me) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to) + " takes no invitation from this user");
    c->SendError(to, kErrRefusesGroups);
    return;
  }
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(to) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the invitee's groups full");
    c->SendError(group.id, kErrGroupsFull);
    return;
  }
  if (CoolingDown(c, h, to)) return;
  const Invitation inv{kGroupInvitation, me, to, group.id};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(to, inv);
}

void Handlers::RequestJoin(Session* c, const MsgHeader& h, const TBlock&) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_->FindGroup(h.subjectId, &group)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId));
    c->SendError(h.subjectId, kErrUnknownGroup);
    return;
  }
  if (store_->IsMember(group.id, me)) {
    Refuse(c, h, "already in group " + std::to_string(group.id));
    return;
  }
  if (store_->RelationKind(group.owner, me) == kBlockedKind) {
    Refuse(c, h, "the owner of group " + std::to_string(group.id) + " lets this user not in");
    c->SendError(group.id, kErrNobodyJoins);
    return;
  }
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(me) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or own groups full");
    c->SendError(group.id, kErrGroupsFull);
    return;
  }
  if (CoolingDown(c, h, group.owner)) return;
  const Invitation inv{kJoinRequest, me, group.owner, group.id};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same request is already waiting");
    return;
  }
  SendPrompt(group.owner, inv);
}

void Handlers::PromptAnswer(Session* c, const MsgHeader& h, const TBlock&) {
  const int kind = (static_cast<uint16_t>(h.arg3) >> 8) & 0xFF;
  const bool yes = (h.arg3 & 0xFF) != 0;
  const int32_t groupId = kind == kFriendInvitation ? 0 : JoinArgs(h.arg1, h.arg2);
  const Invitation inv{kind, h.subjectId, c->userId, groupId};
  if (!store_->TakeInvitation(inv)) {
    Refuse(c, h, "no such invitation waits for this user");
    return;
  }
  // The one who asked: the inviter, or for a join request the requester.
  const int32_t asker = inv.inviter;
  if (!yes) {
    // The asker waits before asking him again, longer after every "no".
    const uint64_t coolDown = refusals_->Failed(RefusalKey(asker, c->userId), now());
    LogFrom(c, c->Who() + ": refused invitation " + std::to_string(kind) + " of user " + std::to_string(asker) +
        "; he asks again in " + std::to_string((coolDown + 999) / 1000) + " s at the earliest");
    SendErrorTo(asker, c->userId, kErrRefused);
    return;
  }
  if (kind == kFriendInvitation) {
    if (ListFull(asker, c->userId) || ListFull(c->userId, asker)) {
      Refuse(c, h, "list full");
      c->SendError(asker, kErrFriendsFull);
      SendErrorTo(asker, c->userId, kErrFriendsFull);
      return;
    }
    MakeFriends(asker, c->userId);
    return;
  }
  GroupRow group;
  if (!store_->FindGroup(groupId, &group)) {
    Refuse(c, h, "group " + std::to_string(groupId) + " is gone");
    c->SendError(groupId, kErrUnknownGroup);
    return;
  }
  // Who joins: the invitee for an invitation, the requester for a join request.
  const int32_t joiner = kind == kGroupInvitation ? c->userId : asker;
  if (store_->IsMember(group.id, joiner)) return;
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(joiner) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the joiner's groups full");
    c->SendError(group.id, kErrGroupsFull);
    SendErrorTo(asker, group.id, kErrGroupsFull);
    return;
  }
  JoinGroup(group, joiner);
}

}  // namespace server
}  // namespace natter
