/*
 * Copies every row of one store into another store that holds no users yet, then checks the copy
 * by counting both. Each table is read in pages of kPage rows by the helpers below, which follow
 * the store's cursors (an id for users and groups, a sequence number going down for the audit
 * trail) until an empty page comes back. Migrate writes the users before anything that names them,
 * then statuses, profiles and relations, groups and members, kept texts and invitations, sanctions
 * and last the audit trail, stopping at the first refused write with the reason in *why. Count
 * runs the same tallies on both stores, and the copy is accepted only if they agree once the
 * target's own earlier audit lines are left out.
 */
#include "server/ops/migrate.h"

#include <limits.h>
#include <stdint.h>

#include <vector>

namespace natter {
namespace server {

namespace {

constexpr int kPage = 1000;

// Each page starts after the last id of the page before, from 0, and an empty page ends the walk;
// a store of exactly 1,000 users therefore costs one extra, empty request.
std::vector<UserRow> AllUsers(Store* store) {
  std::vector<UserRow> users;
  for (int32_t after = 0;;) {
    std::vector<UserRow> page = store->ListUsers("", after, kPage);
    if (page.empty()) break;
    after = page.back().id;
    users.insert(users.end(), page.begin(), page.end());
  }
  return users;
}

std::vector<GroupRow> AllGroups(Store* store) {
  std::vector<GroupRow> groups;
  for (int32_t after = 0;;) {
    std::vector<GroupRow> page = store->ListGroups(after, kPage);
    if (page.empty()) break;
    after = page.back().id;
    groups.insert(groups.end(), page.begin(), page.end());
  }
  return groups;
}

// The whole audit trail, oldest first.
std::vector<AuditRow> AllAudit(Store* store) {
  std::vector<AuditRow> rows;
  // Pages come newest first: each next page asks for lines below the last sequence number seen.
  // Once that number reaches 1 nothing older can be left, so the walk stops without asking for an
  // empty page.
  for (int64_t before = 0;;) {
    std::vector<AuditRow> page = store->Audit(before, kPage);
    if (page.empty()) break;
    before = page.back().seq;
    rows.insert(rows.end(), page.begin(), page.end());
    if (before <= 1) break;
  }
  // The pages were gathered newest first, so reading them backwards gives the oldest line first,
  // the order the copy must write them in.
  return std::vector<AuditRow>(rows.rbegin(), rows.rend());
}

// The same walk as AllAudit, keeping only the number of lines, so the target's few lines and the
// final check build no vectors of rows.
size_t CountAudit(Store* store) {
  size_t n = 0;
  for (int64_t before = 0;;) {
    std::vector<AuditRow> page = store->Audit(before, kPage);
    if (page.empty()) break;
    n += page.size();
    before = page.back().seq;
    if (before <= 1) break;
  }
  return n;
}

// The counts that must agree between the two databases.
struct Counts {
  size_t users = 0, relations = 0, groups = 0, members = 0, texts = 0, invitations = 0, sanctions = 0, audit = 0;
  std::string Line() const {
    return std::to_string(users) + " users, " + std::to_string(relations) + " relations, " + std::to_string(groups) +
           " groups with " + std::to_string(members) + " members, " + std::to_string(texts) + " kept texts, " +
           std::to_string(invitations) + " invitations, " + std::to_string(sanctions) + " bans, mutes and key ends, " +
           std::to_string(audit) + " audit lines";
  }
  bool operator==(const Counts& o) const {
    return users == o.users && relations == o.relations && groups == o.groups && members == o.members &&
           texts == o.texts && invitations == o.invitations && sanctions == o.sanctions && audit == o.audit;
  }
};

// Relations, kept texts and invitations are summed user by user and members group by group, so
// both stores must be walked through the same per-user and per-group calls for the totals to be
// comparable.
Counts Count(Store* store) {
  Counts c;
  const std::vector<UserRow> users = AllUsers(store);
  c.users = users.size();
  for (const UserRow& u : users) {
    c.relations += static_cast<size_t>(store->CountRelations(u.id));
    c.texts += static_cast<size_t>(store->CountTexts(u.id));
    c.invitations += store->InvitationsFor(u.id).size();
  }
  for (const GroupRow& g : AllGroups(store)) {
    ++c.groups;
    c.members += static_cast<size_t>(store->CountMembers(g.id));
  }
  for (int kind : {Sanction::kBan, Sanction::kMute, Sanction::kKeyExpiry}) c.sanctions += store->Sanctions(kind).size();
  c.audit = CountAudit(store);
  return c;
}

}  // namespace

bool Migrate(Store* from, Store* to, std::string* report, std::string* why) {
  auto fail = [&](const std::string& what) {
    *why = what;
    return false;
  };
  // One row is enough to tell whether the target is empty of users.
  if (!to->ListUsers("", 0, 1).empty()) return fail("the target database holds users already: it must be new");
  // A new database may hold a few audit lines of its own (the server that
  // made it): the copied ones come after them.
  const size_t ownAudit = CountAudit(to);
  const std::vector<UserRow> users = AllUsers(from);
  // Users with their key hashes as they are (nobody's key is known here).
  for (size_t at = 0; at < users.size(); at += kPage) {
    // Users go in batches of kPage; for example 2,500 users make three AddUsers calls of 1,000,
    // 1,000 and 500.
    std::vector<ImportedUser> batch;
    for (size_t i = at; i < users.size() && i < at + kPage; ++i) {
      ImportedUser u{users[i].id, users[i].name, KeyHash()};
      if (!from->FindKeyHash(u.id, &u.hash)) return fail("no key hash for user " + std::to_string(u.id));
      batch.push_back(std::move(u));
    }
    std::string error;
    if (!to->AddUsers(batch, &error)) return fail("users: " + error);
  }
  // Runs only after every user exists, because a relation may name a user who comes later in the
  // list.
  for (const UserRow& u : users) {
    if (!to->SetStatus(u.id, u.status, u.statusDetail, u.statusText) || !to->SetProfile(u.id, u.profile)) {
      return fail("status or profile of user " + std::to_string(u.id) + ": " + to->LastError());
    }
    for (const RelationRow& r : from->Relations(u.id)) {
      if (!to->SetRelation(u.id, r.user.id, r.kind)) return fail("relation of user " + std::to_string(u.id) + ": " + to->LastError());
    }
  }
  for (const GroupRow& g : AllGroups(from)) {
    std::string error;
    if (!to->CreateGroup(g.id, g.owner, g.name, g.text, &error)) return fail("group " + std::to_string(g.id) + ": " + error);
    for (int32_t m : from->MemberIds(g.id)) {
      if (!to->AddMember(g.id, m)) return fail("member of group " + std::to_string(g.id) + ": " + to->LastError());
    }
  }
  for (const UserRow& u : users) {
    // In the order they were kept; no box is too full for what it held.
    for (const StoredText& t : from->KeptTexts(u.id)) {
      // INT32_MAX as the box limit means no kept text is turned away for a full box on the new
      // side.
      if (!to->StoreText(u.id, t.sender, t.groupId, t.text, INT32_MAX)) return fail("kept text: " + to->LastError());
    }
    for (const Invitation& i : from->InvitationsFor(u.id)) {
      if (!to->AddInvitation(i)) return fail("invitation: " + to->LastError());
    }
  }
  for (int kind : {Sanction::kBan, Sanction::kMute, Sanction::kKeyExpiry}) {
    for (const Sanction& s : from->Sanctions(kind)) {
      if (!to->SetSanction(s)) return fail("ban, mute or key end: " + to->LastError());
    }
  }
  // The audit trail, oldest first: the lines keep their times, their order,
  // actors and reasons; the new database numbers them anew. Committed a page
  // at a time where the engine batches.
  const std::vector<AuditRow> audit = AllAudit(from);
  for (size_t at = 0; at < audit.size(); at += kPage) {
    // BeginBatch tells whether this engine batches; only then is a batch open, and it is ended
    // before returning on a refused line.
    const bool batched = to->BeginBatch();
    for (size_t i = at; i < audit.size() && i < at + kPage; ++i) {
      if (!to->AddAudit(audit[i])) {
        if (batched) to->EndBatch();
        return fail("audit line: " + to->LastError());
      }
    }
    if (batched && !to->EndBatch()) return fail("audit lines: " + to->LastError());
  }
  const Counts before = Count(from);
  Counts after = Count(to);
  // The target's own audit lines, counted before the copy, are taken off so the audit totals of
  // both sides compare like with like.
  after.audit -= ownAudit;
  if (!(before == after)) return fail("the counts differ: " + before.Line() + " there, " + after.Line() + " here");
  *report = "copied " + after.Line() + "; the counts agree";
  return true;
}

}  // namespace server
}  // namespace natter
