/*
 * Holds the logic that every Store shares: a doubling lock delay, default administration methods
 * that decline for stores that lack them, and a fixed sample roster loaded only through Store's
 * virtual methods. SeedSampleRoster writes users and their statuses first, then friendships in
 * both directions, then groups and their members, and it stops issuing calls after the first one
 * that fails. GBK byte-length checks validate new user and group names, and DefaultProfile lays
 * out the starting profile bytes for a user.
 */
#include "server/store/store.h"

#include <algorithm>

#include "text/gbk.h"

namespace natter {
namespace server {

// The delay doubles with each failure beyond the free ones and is capped at maxMs. Example: with
// freeFailures 3, baseMs 1000 and maxMs 60000, failure 4 gives 1000, failure 6 gives 4000, and
// failure 10 gives 60000 (64000 capped). The shift count is clamped, and from 40 onward maxMs is
// returned without shifting.
uint64_t LockPolicy::LockAfter(int failures) const {
  if (failures <= freeFailures) return 0;
  const int beyond = std::min(failures - freeFailures - 1, 40);
  return beyond >= 40 ? maxMs : std::min(maxMs, baseMs << beyond);
}

// Works for any store that implements Members, and the ids follow Members' order.
std::vector<int32_t> Store::MemberIds(int32_t groupId) {
  std::vector<int32_t> ids;
  for (const UserRow& m : Members(groupId)) ids.push_back(m.id);
  return ids;
}

// Administration: a store without it refuses every call.
bool Store::AddUsers(const std::vector<ImportedUser>&, std::string* error) {
  if (error != nullptr) *error = "not supported by this store";
  return false;
}
bool Store::RenameUser(int32_t, const std::string&, std::string* error) {
  if (error != nullptr) *error = "not supported by this store";
  return false;
}
// Methods without an error parameter report refusal by returning false or an empty list.
bool Store::SetKeyHash(int32_t, const KeyHash&) { return false; }
std::vector<UserRow> Store::ListUsers(const std::string&, int32_t, int) { return {}; }
bool Store::EraseUser(int32_t) { return false; }
bool Store::SetSanction(const Sanction&) { return false; }
bool Store::ClearSanction(int, int32_t) { return false; }
bool Store::FindSanction(int, int32_t, Sanction*) { return false; }
std::vector<Sanction> Store::Sanctions(int) { return {}; }
std::vector<Sanction> Store::SanctionsOf(int32_t) { return {}; }
bool Store::UpdateGroup(const GroupRow&, std::string* error) {
  if (error != nullptr) *error = "not supported by this store";
  return false;
}
bool Store::DeleteGroup(int32_t) { return false; }
bool Store::RemoveMember(int32_t, int32_t) { return false; }
std::vector<GroupRow> Store::ListGroups(int32_t, int) { return {}; }
bool Store::ClearRelation(int32_t, int32_t) { return false; }
std::vector<Invitation> Store::InvitationsOf(int32_t) { return {}; }
bool Store::AddAudit(const AuditRow&) { return false; }
std::vector<AuditRow> Store::Audit(int64_t, int) { return {}; }
// Unlike the other defaults, this message points the caller to the database's own backup tooling.
bool Store::Backup(const std::string&, std::string* error) {
  if (error != nullptr) *error = "this database is backed up with its own tools (PostgreSQL: pg_dump)";
  return false;
}

// ---- Sample roster ---------------------------------------------------------

const std::vector<SampleUser>& SampleUsers() {
  // A function-local static is built once, on first call, and the returned reference stays valid
  // for the rest of the program.
  static const std::vector<SampleUser> users = {
      {10001, "张伟", 11111, "今天也要加油"},
      {10002, "李娜", 22222, "在线"},
      {10003, "王芳", 33333, ""},
      {10004, "刘洋", 44444, "忙碌中"},
      {10005, "alice", 55555, "hello"},
      {10006, "bob", 66666, ""},
  };
  return users;
}

namespace {

struct SampleFriendship {
  int32_t a, b;
};
// Each pair is listed once; SeedSampleRoster sets relation kind 1 in both directions.
const SampleFriendship kSampleFriendships[] = {
    {10001, 10002}, {10001, 10005}, {10003, 10004}, {10005, 10006},
};

struct SampleGroup {
  int32_t id, owner;
  const char* name;
  const char* text;
  // Each owner also appears in its group's members list, and every listed id is added through
  // AddMember.
  std::vector<int32_t> members;
};
const std::vector<SampleGroup>& SampleGroups() {
  static const std::vector<SampleGroup> groups = {
      {20001, 10001, "茶馆", "欢迎来到茶馆", {10001, 10002, 10005}},
      {20002, 10005, "Raiders", "Tuesday 8pm", {10005, 10006}},
  };
  return groups;
}

}  // namespace

// Because of the && chain, the first failed call stops all later calls; only AddUser and
// CreateGroup receive why, so a failure elsewhere leaves it untouched.
bool SeedSampleRoster(Store* store, std::string* why) {
  bool ok = true;
  for (const SampleUser& u : SampleUsers()) {
    ok = ok && store->AddUser(u.id, u.name, u.key, why);
    ok = ok && store->SetStatus(u.id, 0, 0, u.statusText);
  }
  for (const SampleFriendship& f : kSampleFriendships) {
    ok = ok && store->SetRelation(f.a, f.b, 1) && store->SetRelation(f.b, f.a, 1);
  }
  for (const SampleGroup& g : SampleGroups()) {
    ok = ok && store->CreateGroup(g.id, g.owner, g.name, g.text, why);
    for (int32_t m : g.members) ok = ok && store->AddMember(g.id, m);
  }
  return ok;
}

// Length is counted in GBK bytes, not UTF-8 bytes, so "张伟" (6 bytes in UTF-8) counts as 4. A
// string that cannot be converted to GBK fails the check.
bool FitsGbk(const std::string& utf8, size_t max) {
  text::GbkConverter converter;
  std::string gbk;
  return converter.ToGbk(utf8, &gbk) && gbk.size() <= max;
}

// An empty result means the id and name are acceptable; otherwise the result is the message to
// show.
std::string NewUserProblem(int32_t id, const std::string& name) {
  if (id <= 0) return "user ids are positive";
  if (name.empty() || !FitsGbk(name, 23)) return "a name takes 1 to 23 bytes in GBK";
  return "";
}

std::string NewGroupProblem(int32_t id, const std::string& name, const std::string& text) {
  if (id <= 0) return "group ids are positive";
  if (name.empty() || !FitsGbk(name, 31)) return "a group name takes 1 to 31 bytes in GBK";
  if (!FitsGbk(text, 127)) return "a group text takes at most 127 bytes in GBK";
  return "";
}

std::string DefaultProfile(int32_t id, const std::string& name) {
  std::string profile(kProfileSize, '\0');
  // Stores the id in little-endian byte order on any host; for example, 10001 (0x2711) becomes the
  // bytes 11 27 00 00.
  for (int i = 0; i < 4; ++i) profile[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(id) >> (8 * i));
  text::GbkConverter converter;
  std::string gbkName;
  converter.ToGbk(name, &gbkName);
  // The GBK name starts at offset 4, after the id. Replacing exactly as many bytes as are inserted
  // keeps the profile at kProfileSize, and the rest stays zero-filled.
  profile.replace(4, gbkName.size(), gbkName);
  return profile;
}

}  // namespace server
}  // namespace natter
