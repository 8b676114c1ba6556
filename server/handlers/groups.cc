// Groups: a user's groups, a group's members, and joining one.
#include "server/handlers/handlers.h"

#include <algorithm>

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

void Handlers::GroupList(Session* c, const MsgHeader&, const TBlock&) {
  const std::vector<GroupRow> groups = store_->GroupsOf(c->userId);
  Segments fields;
  for (const GroupRow& g : groups) {
    // Each group adds three segments in this order: a head carrying its member count, its name cut
    // to 31 GBK bytes, then its text cut to 127.
    fields.emplace_back(GroupHead(g, store_->CountMembers(g.id)));
    fields.push_back(TextSegment(text::TruncateGbk(GbkOf(g.name), 31)));
    fields.push_back(TextSegment(text::TruncateGbk(GbkOf(g.text), 127)));
  }
  // The header's count field is 16 bits, so it is clamped: 40000 groups would be announced as
  // 32767.
  const int16_t count = static_cast<int16_t>(std::min<size_t>(groups.size(), 32767));
  c->Send(Header(c->userId, S2C_GROUP_LIST, 0, 0, count), fields);
}

void Handlers::GroupMembers(Session* c, const MsgHeader& h, const TBlock&) {
  GroupRow group;
  // An unknown group and a group the user is not in get the same refusal.
  if (!store_->FindGroup(h.subjectId, &group) || !store_->IsMember(group.id, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    c->SendError(h.subjectId, kErrUnknownGroup);
    return;
  }
  Segments fields;
  for (const UserRow& m : store_->Members(group.id)) {
    const NatterMemberEntry entry = MemberEntry(m);
    // Each member goes out as one fixed-size NatterMemberEntry.
    fields.emplace_back(&entry, sizeof entry);
  }
  c->Send(Header(group.id, S2C_GROUP_MEMBERS), fields);
}

void Handlers::JoinGroup(const GroupRow& group, int32_t user) {
  // When AddMember returns false, nobody is told.
  if (store_->AddMember(group.id, user)) TellJoined(group, user);
}

void Handlers::TellJoined(const GroupRow& group, int32_t user) {
  UserRow joiner;
  // An unknown joiner ends it here, with nothing sent to anyone.
  if (!store_->FindUser(user, &joiner)) return;
  Log("user " + std::to_string(user) + " joined group " + std::to_string(group.id));
  const NatterMemberEntry entry = MemberEntry(joiner);
  // The frame is built once and reused for every member; the joiner's id is split across the
  // header's low and high halves.
  const std::string change = ServerFrame(
      Header(group.id, S2C_GROUP_MEMBER_CHANGE, LowHalf(user), HighHalf(user), 0), {Segment(&entry, sizeof entry)});
  for (const int32_t m : store_->MemberIds(group.id)) {
    // The joiner is skipped here and instead receives the whole group record below, whose count
    // now includes him.
    if (m != user) router_->SendTo(m, change);
  }
  SendTo(user, Header(group.id, S2C_GROUP_CHANGE, 0, 0, 0),
         {Segment(GroupHead(group, store_->CountMembers(group.id))), TextSegment(text::TruncateGbk(GbkOf(group.name), 31)),
          TextSegment(text::TruncateGbk(GbkOf(group.text), 127))});
}

}  // namespace server
}  // namespace natter
