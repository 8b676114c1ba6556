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
// What the store's writer answers for an invitation or its answer.
enum InvitationOutcome : int {
  kInvitationDone = 0,  // written
  kNotWaiting = 1,      // Add: the same invitation already waits; Take: none waits
  kGroupsFull = 2,      // the group, or the joiner's groups, are full
  kListsFull = 3,       // either list is full
  kGroupGone = 4,       // the group is gone meanwhile
  kAlreadyMember = 5,   // the joiner is in the group already
};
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
  PostInvitation(c, h, Invitation{kFriendInvitation, me, to, 0}, 0);
}

void Handlers::PostInvitation(Session* c, const MsgHeader& h, const Invitation& inv, int32_t groupsOf) {
  // Kept by the store's writer (which also counts the groups of a joiner,
  // a read of the database); the prompt goes out once it is committed.
  const int maxGroups = options_.maxGroupsPerUser;
  // An invitee on this loop whose login's delivery is read after this write
  // (still to be read, or posted behind it) gets it with that delivery: he
  // is prompted then, not twice. Of a login elsewhere (another loop or node)
  // this loop cannot know the order, and may not even have heard of it yet:
  // the prompt goes through the router once committed (dropped when he is
  // online nowhere), which can show it twice to one who logged in there at
  // that moment (his second answer finds nothing waiting) but never leaves
  // an online invitee without it until his next login.
  const uint64_t thisWrite = writesPosted_ + 1;
  Write(
      c,
      [inv, groupsOf, maxGroups](StoreView& s) {
        if (groupsOf != 0 && s.CountGroupsOf(groupsOf) >= maxGroups) return static_cast<int>(kGroupsFull);
        return static_cast<int>(s.AddInvitation(inv) ? kInvitationDone : kNotWaiting);
      },
      [this, h, inv, thisWrite](Session* c, int outcome) {
        switch (outcome) {
          case kInvitationDone: {
            const Session* invitee = ConnOf(inv.invitee);
            const bool readWithDelivery =
                invitee != nullptr && (invitee->deliveryDue || invitee->deliveryWrite > thisWrite);
            if (!readWithDelivery) SendPrompt(inv.invitee, inv);
            return;
          }
          case kGroupsFull:
            if (c == nullptr) return;
            Refuse(c, h, inv.kind == kJoinRequest ? "group or own groups full" : "group or the invitee's groups full");
            c->SendError(inv.groupId, kErrGroupsFull);
            return;
          case kNotWaiting:
            if (c != nullptr) Refuse(c, h, "the same invitation is already waiting");
            return;
          default:
            Log("user " + std::to_string(inv.inviter) + ": invitation " + std::to_string(inv.kind) +
                " not written: " + store_->LastError());
            if (c != nullptr) Refuse(c, h, "the store did not take the invitation");
            return;
        }
      });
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
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers) {
    Refuse(c, h, "group or the invitee's groups full");
    c->SendError(group.id, kErrGroupsFull);
    return;
  }
  if (CoolingDown(c, h, to)) return;
  PostInvitation(c, h, Invitation{kGroupInvitation, me, to, group.id}, to);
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
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers) {
    Refuse(c, h, "group or own groups full");
    c->SendError(group.id, kErrGroupsFull);
    return;
  }
  if (CoolingDown(c, h, group.owner)) return;
  PostInvitation(c, h, Invitation{kJoinRequest, me, group.owner, group.id}, me);
}

void Handlers::PromptAnswer(Session* c, const MsgHeader& h, const TBlock&) {
  const int kind = (static_cast<uint16_t>(h.arg3) >> 8) & 0xFF;
  const bool yes = (h.arg3 & 0xFF) != 0;
  const int32_t groupId = kind == kFriendInvitation ? 0 : JoinArgs(h.arg1, h.arg2);
  const Invitation inv{kind, h.subjectId, c->userId, groupId};
  // The one who asked: the inviter, or for a join request the requester.
  const int32_t asker = inv.inviter;
  // Who joins: the invitee for an invitation, the requester for a join request.
  const int32_t joiner = kind == kGroupInvitation ? c->userId : asker;
  const int maxFriends = options_.maxFriends, maxMembers = options_.maxGroupMembers,
            maxGroups = options_.maxGroupsPerUser;
  // The invitation is taken, and what a "yes" brings written, by the store's
  // writer in one go; everyone hears of it once that is committed.
  Write(
      c,
      [inv, yes, asker, joiner, maxFriends, maxMembers, maxGroups](StoreView& s) {
        if (!s.TakeInvitation(inv)) return static_cast<int>(kNotWaiting);
        if (!yes) return static_cast<int>(kInvitationDone);
        if (inv.kind == kFriendInvitation) {
          if (ListFullIn(s, maxFriends, asker, inv.invitee) || ListFullIn(s, maxFriends, inv.invitee, asker)) {
            return static_cast<int>(kListsFull);
          }
          const bool ok = s.SetRelation(asker, inv.invitee, kFriendKind) && s.SetRelation(inv.invitee, asker, kFriendKind);
          return ok ? static_cast<int>(kInvitationDone) : kWriteFailed;
        }
        if (!s.FindGroup(inv.groupId, nullptr)) return static_cast<int>(kGroupGone);
        if (s.IsMember(inv.groupId, joiner)) return static_cast<int>(kAlreadyMember);
        if (s.CountMembers(inv.groupId) >= maxMembers || s.CountGroupsOf(joiner) >= maxGroups) {
          return static_cast<int>(kGroupsFull);
        }
        return s.AddMember(inv.groupId, joiner) ? static_cast<int>(kInvitationDone) : kWriteFailed;
      },
      [this, h, inv, yes, asker, joiner](Session* c, int outcome) {
        const int32_t me = inv.invitee;
        switch (outcome) {
          case kNotWaiting:
            if (c != nullptr) Refuse(c, h, "no such invitation waits for this user");
            return;
          case kListsFull:
            if (c != nullptr) {
              Refuse(c, h, "list full");
              c->SendError(asker, kErrFriendsFull);
            }
            SendErrorTo(asker, me, kErrFriendsFull);
            return;
          case kGroupGone:
            if (c != nullptr) {
              Refuse(c, h, "group " + std::to_string(inv.groupId) + " is gone");
              c->SendError(inv.groupId, kErrUnknownGroup);
            }
            return;
          case kAlreadyMember:
            return;
          case kGroupsFull:
            if (c != nullptr) {
              Refuse(c, h, "group or the joiner's groups full");
              c->SendError(inv.groupId, kErrGroupsFull);
            }
            SendErrorTo(asker, inv.groupId, kErrGroupsFull);
            return;
          case kInvitationDone:
            break;
          default:
            Log("user " + std::to_string(me) + ": answer to invitation " + std::to_string(inv.kind) + " of user " +
                std::to_string(asker) + " not written: " + store_->LastError());
            if (c != nullptr) Refuse(c, h, "the store did not take the answer");
            return;
        }
        if (!yes) {
          // The asker waits before asking him again, longer after every "no".
          const uint64_t coolDown = refusals_->Failed(RefusalKey(asker, me), now());
          if (c != nullptr) {
            LogFrom(c, c->Who() + ": refused invitation " + std::to_string(inv.kind) + " of user " +
                           std::to_string(asker) + "; he asks again in " + std::to_string((coolDown + 999) / 1000) +
                           " s at the earliest");
          }
          SendErrorTo(asker, me, kErrRefused);
          return;
        }
        if (inv.kind == kFriendInvitation) {
          TellFriends(asker, me);
          return;
        }
        GroupRow group;
        if (store_->FindGroup(inv.groupId, &group)) TellJoined(group, joiner);
      });
}

}  // namespace server
}  // namespace natter
