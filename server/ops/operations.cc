// The server's operations: what an operator can make it do, whichever
// surface he uses (the admin commands on the unix socket and standard input,
// ops/admin.cc, which only read a line and word the answer). Each runs on the
// loop's thread, logs what it did and reaches the users of the other loops
// or nodes through the router.
#include "server/ops/operations.h"

#include <stdio.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "wire/protocol.h"
#include "server/server.h"
#include "server/handlers/common.h"
#include "server/handlers/handlers.h"
#include "server/handlers/out_frame.h"
#include "server/store/key_hash.h"

namespace natter {
namespace server {

// The frame is built once and pushed to every local session, with the text cut to kMaxChatText
// bytes of GBK. The count returned adds the users the other nodes report reaching, or none without
// peers.
size_t Server::SayToEveryone(const std::string& gbk) {
  const std::vector<Session*> everyone = handlers_->OnlineByUser();
  const std::string frame =
      ServerFrame(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(text::TruncateGbk(gbk, kMaxChatText))});
  for (Session* c : everyone) c->Push(frame);
  // The other nodes of a cluster send it to theirs.
  const size_t total = everyone.size() + (peers_ != nullptr ? peers_->SendToOthers(frame, "server text") : 0);
  Log("admin: server text sent to " + std::to_string(total) + " users");
  return total;
}

// The other nodes are told first, then each local session is logged and pushed the reconnect
// frame; the result is the local count plus what the peers reported.
size_t Server::ReconnectEveryone() {
  const std::vector<Session*> everyone = handlers_->OnlineByUser();
  const std::string frame = ServerFrame(Header(0, S2C_RECONNECT));
  const size_t elsewhere = peers_ != nullptr ? peers_->SendToOthers(frame, "reconnect") : 0;
  for (Session* c : everyone) {
    Log("admin: " + c->Who() + " told to reconnect");
    c->Push(frame);
  }
  return everyone.size() + elsewhere;
}

// A session on this loop is preferred; otherwise the router is tried only when it knows the user
// online. False means the user was found neither here nor elsewhere, or the router's send failed.
bool Server::ReconnectUser(int32_t user, const std::string& label) {
  const std::string frame = ServerFrame(Header(0, S2C_RECONNECT));
  Session* c = handlers_->ConnOf(user);
  if (c != nullptr) {
    Log("admin: " + c->Who() + " told to reconnect");
    c->Push(frame);
    return true;
  }
  if (router_->IsOnline(user) && router_->SendTo(user, frame)) {
    // On another node of the cluster.
    Log("admin: user " + label + " on another node told to reconnect");
    return true;
  }
  return false;
}

// Both users must exist, and both lists are checked for room before anything is changed, so a full
// list on either side leaves neither list touched.
Server::Befriended Server::Befriend(int32_t a, int32_t b) {
  if (!store_->FindUser(a, nullptr) || !store_->FindUser(b, nullptr)) return Befriended::kNoSuchUser;
  if (handlers_->ListFull(a, b) || handlers_->ListFull(b, a)) return Befriended::kListFull;
  Log("admin: users " + std::to_string(a) + " and " + std::to_string(b) + " made friends");
  handlers_->MakeFriends(a, b);
  return Befriended::kDone;
}

// Local lines come first, each suffixed with where this server is, then the lines the peers report
// as they gave them.
std::vector<std::string> Server::UsersOnline() {
  // In a cluster (or with several loops) the other nodes' (loops') users
  // follow, with their node (loop).
  const std::vector<std::string> others = peers_ != nullptr ? peers_->WhoElsewhere() : std::vector<std::string>();
  const std::string here = router_->where();
  std::vector<std::string> lines;
  for (Session* c : handlers_->OnlineByUser()) lines.push_back(c->Describe() + here);
  lines.insert(lines.end(), others.begin(), others.end());
  return lines;
}

bool Server::ReloadWordLists(std::string* why, std::vector<std::string>* lines) {
  // The lists are the process's: one load serves every loop, and a failed
  // one leaves the lists in force as they were.
  if (!options_.wordFilters->Load(why)) {
    Log("admin: word lists not reloaded: " + *why);
    return false;
  }
  *lines = options_.wordFilters->Describe();
  Log("admin: word lists reloaded (" + std::to_string(lines->size()) + " lists)");
  return true;
}

// With no lists loaded the text passes unchanged. Otherwise ApplyUtf8 may mask words in place and
// still accept the text; a negative refusedBy means no list refused it, else it indexes the
// refusing list, whose name goes into *why.
bool Server::FilterWrittenText(std::string* utf8, std::string* why) {
  const std::shared_ptr<const WordAutomaton> filter = options_.wordFilters->current();
  if (!filter) return true;
  const WordAutomaton::Verdict v = filter->ApplyUtf8(utf8);
  if (v.refusedBy < 0) return true;
  *why = "word list " + filter->list(static_cast<size_t>(v.refusedBy)).name + " refuses it";
  return false;
}

bool Server::ReplaceWordList(const std::string& name, FilterMode mode, std::vector<std::string> words,
                             std::string* why) {
  // The count is taken before the words are moved into Replace, as the vector is not to be read
  // after the move.
  const size_t count = words.size();
  if (!options_.wordFilters->Replace(name, mode, std::move(words), why)) {
    Log("admin: word list " + name + " not replaced: " + *why);
    return false;
  }
  Log("admin: word list " + name + " (" + FilterModeName(mode) + ") replaced, " + std::to_string(count) + " words");
  return true;
}

// A session on this loop answers at once; otherwise the router decides.
bool Server::IsOnline(int32_t user) { return handlers_->ConnOf(user) != nullptr || router_->IsOnline(user); }

void Server::Quit() {
  Log("admin: quit");
  RequestStop();
}

// ---- Results ---------------------------------------------------------------

const char* OpCodeName(OpCode code) {
  // Any value outside the listed codes falls through to "unknown".
  switch (code) {
    case OpCode::kOk: return "ok";
    case OpCode::kBadInput: return "bad_input";
    case OpCode::kNotFound: return "not_found";
    case OpCode::kConflict: return "conflict";
    case OpCode::kLimit: return "limit";
    case OpCode::kStoreFailed: return "store_failed";
    case OpCode::kTimeout: return "timeout";
    case OpCode::kUnavailable: return "unavailable";
  }
  return "unknown";
}

// The keys of new users and new keys: given in decimal or generated, and
// hashed before they are stored.
struct HashedImport {
  // All four vectors are filled to the size of lines and read by the same index; an entry with a
  // non-empty keyErrors string has no usable hash.
  std::vector<ImportLine> lines;
  std::vector<KeyHash> hashes;          // by line
  std::vector<std::string> generated;   // by line: the generated key, or empty
  std::vector<std::string> keyErrors;   // by line: why the key is refused, or empty
};

namespace {

// An OpStatus built by default is the success value every check below compares against.
OpStatus Ok() { return OpStatus(); }
OpStatus Bad(const std::string& why) { return OpStatus::Fail(OpCode::kBadInput, why); }

// A name or text written for a player goes through the word lists, as what
// players write does: masked in place, or refused as bad input.
OpStatus Filtered(Server* server, std::string* utf8, const char* what) {
  std::string why;
  if (server->FilterWrittenText(utf8, &why)) return Ok();
  return Bad(std::string(what) + ": " + why);
}

// Leaves value as built by default; callers read value only when the status is ok.
template <typename T>
OpResult<T> Failed(const OpStatus& status) {
  OpResult<T> r;
  r.status = status;
  return r;
}
template <typename T>
OpResult<T> Value(T value) {
  OpResult<T> r;
  r.value = std::move(value);
  return r;
}

// A login value: "generate" (a random one, put in *generated) or decimal
// 0..4294967295.
bool ParseKey(const std::string& text, uint32_t* key, std::string* generated, std::string* why) {
  if (text == "generate") {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      *why = "no random bytes for a key";
      return false;
    }
    *key = random;
    *generated = std::to_string(random);
    return true;
  }
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(text) > 0xFFFFFFFFull) {
    *why = "a key is a number from 0 to 4294967295, or \"generate\"";
    return false;
  }
  *key = static_cast<uint32_t>(std::stoull(text));
  return true;
}

std::string Target(const char* what, int64_t id) { return std::string(what) + " " + std::to_string(id); }

// The same 1 to kMaxUserId range serves user ids and group ids.
bool ValidId(int64_t id) { return id >= 1 && id <= kMaxUserId; }

// A reason goes into a server text: GBK, kept short.
bool ValidReason(const std::string& reason) { return FitsGbk(reason, 200); }

KeptTextInfo KeptInfo(const StoredText& t) { return KeptTextInfo{t.seq, t.sender, t.groupId, t.text}; }

SanctionInfo SanctionOf(const Sanction& s) { return SanctionInfo{s.user, s.until, s.reason, s.at}; }

// An until of 0 means the sanction has no end; otherwise it holds only while until lies after now,
// so one ending exactly now is already over.
bool InForce(const Sanction& s, int64_t now) { return s.until == 0 || s.until > now; }

}  // namespace

// ---- On the loop ------------------------------------------------------------

OpStatus LoopOperations::Audited(const Actor& actor, const std::string& operation, const std::string& target,
                                 OpStatus status) {
  return Audited(actor, operation, target, actor.reason, status);
}

// A store that refuses the audit row does not change the status returned: the refusal is only
// logged. The log line goes through LogLine, so off the loop it is written by the loop after the
// operation's other effects.
OpStatus LoopOperations::Audited(const Actor& actor, const std::string& operation, const std::string& target,
                                 const std::string& reason, OpStatus status) {
  AuditRow row;
  row.at = server_->UnixNow();
  row.actor = actor.name;
  row.operation = operation;
  row.target = target;
  row.result = status.ok() ? "ok" : std::string(OpCodeName(status.code)) + ": " + status.message;
  row.reason = reason;
  if (!server_->store_->AddAudit(row)) LogLine("admin: the audit table refused a line: " + server_->store_->LastError());
  LogLine("admin: " + (actor.name.empty() ? std::string("?") : actor.name) + ": " + operation + " " + target + ": " +
          row.result + (reason.empty() ? std::string() : " (" + reason + ")"));
  return status;
}

// With no list of effects the caller is on the loop and the effect runs at once; otherwise it is
// kept for OffLoop to post and run on the loop after the store work.
void LoopOperations::Live(std::function<void()> effect) {
  if (live_ == nullptr) {
    effect();
  } else {
    live_->push_back(std::move(effect));
  }
}

void LoopOperations::LogLine(const std::string& line) {
  // The log is the loop's: written there, after what the operation did there.
  Server* server = server_;
  Live([server, line] { server->Log(line); });
}

// An id out of range is bad input, an id in range with no row is not found.
OpStatus LoopOperations::CheckUser(int32_t id) {
  if (!ValidId(id)) return Bad("user ids are 1 to " + std::to_string(kMaxUserId));
  if (!server_->store_->FindUser(id, nullptr)) return OpStatus::Fail(OpCode::kNotFound, Target("no user", id));
  return Ok();
}

OpStatus LoopOperations::CheckGroup(int32_t id) {
  if (!ValidId(id)) return Bad("group ids are 1 to " + std::to_string(kMaxUserId));
  if (!server_->store_->FindGroup(id, nullptr)) return OpStatus::Fail(OpCode::kNotFound, Target("no group", id));
  return Ok();
}

// Deferred through Live, so off the loop the session is closed only when the loop runs the queued
// effects.
void LoopOperations::CloseSessionOf(int32_t id, const std::string& utf8Notice) {
  Server* server = server_;
  Live([server, id, utf8Notice] { CloseSessionNow(server, id, utf8Notice); });
}

// The notice is turned into GBK and cut to the chat text limit. A local session gets the notice
// and is closed once its output is flushed; a user on another loop or node gets the notice and
// then a reconnect frame; a user online nowhere gets nothing.
void LoopOperations::CloseSessionNow(Server* server_, int32_t id, const std::string& utf8Notice) {
  std::string gbk;
  server_->gbk_.ToGbk(utf8Notice, &gbk);
  const std::string text =
      ServerFrame(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(text::TruncateGbk(gbk, kMaxChatText))});
  Session* c = server_->handlers_->ConnOf(id);
  if (c != nullptr) {
    c->Push(text);
    server_->Log("admin: " + c->Who() + " closed");
    c->CloseWhenFlushed();
  } else if (server_->router_->IsOnline(id)) {
    // On another loop or node: told, then ordered to reconnect, where his
    // login is refused.
    server_->router_->SendTo(id, text);
    server_->router_->SendTo(id, ServerFrame(Header(0, S2C_RECONNECT)));
  }
}

namespace {

// What the store holds of a user; where he is online is the loop's to say
// (LoopOperations::FillPresence).
UserInfo InfoOf(Server* server, StoreView* store, const UserRow& row) {
  UserInfo u;
  u.id = row.id;
  u.name = row.name;
  u.statusText = row.statusText;
  u.status = row.status;
  const int64_t now = server->UnixNow();
  Sanction s;
  if (store->FindSanction(Sanction::kBan, row.id, &s) && InForce(s, now)) {
    u.bannedUntil = s.until;
    u.banReason = s.reason;
  }
  if (store->FindSanction(Sanction::kMute, row.id, &s) && InForce(s, now)) {
    u.mutedUntil = s.until;
    u.muteReason = s.reason;
  }
  if (store->FindSanction(Sanction::kKeyExpiry, row.id, &s)) u.keyExpiresAt = s.until;
  u.keptTexts = store->CountTexts(row.id);
  return u;
}

}  // namespace

// where stays empty when the user is offline, is this server's own where() for a session on this
// loop, and is " elsewhere" when only the router knows him.
void LoopOperations::FillPresence(Server* server, UserInfo* u) {
  u->online = server->router_->IsOnline(u->id);
  u->where = !u->online ? std::string()
                        : server->handlers_->ConnOf(u->id) != nullptr ? server->router_->where() : " elsewhere";
}

// Presence is read only on the loop; off the loop it is left for the finish step that OffLoop runs
// on the loop, such as PresenceOfUser.
UserInfo LoopOperations::Info(const UserRow& row) {
  UserInfo u = InfoOf(server_, server_->store_, row);
  if (live_ == nullptr) FillPresence(server_, &u);
  return u;
}

#define INFO(row) Info(row)

OpResult<CreatedUser> LoopOperations::CreateUser(const Actor& actor, const NewUser& user) {
  HashedImport one;
  one.lines.push_back(ImportLine{1, user});
  uint32_t key = 0;
  std::string generated, why;
  auto done = [&](OpStatus status) { return Audited(actor, "user.create", Target("user", user.id), status); };
  if (!ValidId(user.id)) return Failed<CreatedUser>(done(Bad("user ids are 1 to " + std::to_string(kMaxUserId))));
  if (!ParseKey(user.key, &key, &generated, &why)) return Failed<CreatedUser>(done(Bad(why)));
  KeyHash hash;
  if (!HashNewKey(key, &hash)) return Failed<CreatedUser>(done(OpStatus::Fail(OpCode::kStoreFailed, "no random bytes")));
  one.hashes.push_back(hash);
  one.generated.push_back(generated);
  one.keyErrors.push_back("");
  OpResult<ImportOutcome> imported = ImportHashed(Actor{}, one);
  if (!imported.ok()) return Failed<CreatedUser>(done(imported.status));
  if (!imported.value.errors.empty()) {
    const std::string& message = imported.value.errors[0].second;
    const OpCode code = message.find("exists") != std::string::npos || message.find("taken") != std::string::npos
                            ? OpCode::kConflict
                            : OpCode::kBadInput;
    return Failed<CreatedUser>(done(OpStatus::Fail(code, message)));
  }
  // Audited before the row is read back, so the success line is written even if that read comes
  // back empty.
  done(Ok());
  CreatedUser created;
  UserRow row;
  server_->store_->FindUser(user.id, &row);
  created.user = INFO(row);
  created.key = generated;
  return Value(created);
}

// Each line is checked in order: a key error from hashing, NewUserProblem, the id range, a
// negative expires_in, an id already used by an earlier line or the store, a name already used
// likewise. The maps hold only accepted lines, so two lines with id 7 refuse the second as "user 7
// exists". Any refused line means nothing is written; the outcome then carries the errors under an
// ok status while the audit line records bad input.
OpResult<ImportOutcome> LoopOperations::ImportHashed(const Actor& actor, const HashedImport& batch) {
  ImportOutcome outcome;
  StoreView* store = server_->store_;
  std::vector<ImportedUser> users;
  std::unordered_map<int32_t, int> ids;
  std::unordered_map<std::string, int> names;
  for (size_t i = 0; i < batch.lines.size(); ++i) {
    const ImportLine& line = batch.lines[i];
    const NewUser& u = line.user;
    std::string problem = batch.keyErrors[i];
    if (problem.empty()) problem = NewUserProblem(u.id, u.name);
    if (problem.empty() && !ValidId(u.id)) problem = "user ids are 1 to " + std::to_string(kMaxUserId);
    if (problem.empty() && u.expiresIn < 0) problem = "expires_in is a number of seconds";
    if (problem.empty() && (ids.count(u.id) || store->FindUser(u.id, nullptr))) {
      problem = "user " + std::to_string(u.id) + " exists";
    }
    if (problem.empty() && (names.count(u.name) || store->FindUserByName(u.name, nullptr))) {
      problem = "the name " + u.name + " is taken";
    }
    if (!problem.empty()) {
      outcome.errors.emplace_back(line.line, problem);
      continue;
    }
    ids[u.id] = line.line;
    names[u.name] = line.line;
    users.push_back(ImportedUser{u.id, u.name, batch.hashes[i]});
  }
  // The target names the first and last ids in the order given, not the lowest and highest.
  const std::string target = batch.lines.empty() ? std::string("nobody")
                                                  : "users " + std::to_string(batch.lines.front().user.id) + ".." +
                                                        std::to_string(batch.lines.back().user.id);
  auto audit = [&](OpStatus status) {
    // An unnamed actor, as CreateUser passes, writes no audit line here.
    if (!actor.name.empty()) Audited(actor, "user.import", target, status);
    return status;
  };
  if (!outcome.errors.empty()) {
    audit(Bad(std::to_string(outcome.errors.size()) + " lines refused; nothing of the batch written"));
    return Value(outcome);
  }
  std::string why;
  if (!store->AddUsers(users, &why)) return Failed<ImportOutcome>(audit(OpStatus::Fail(OpCode::kStoreFailed, why)));
  // Key expiries are set only after AddUsers succeeded, each as now plus expires_in; a line with 0
  // gets no expiry.
  const int64_t now = server_->UnixNow();
  for (size_t i = 0; i < batch.lines.size(); ++i) {
    const NewUser& u = batch.lines[i].user;
    if (u.expiresIn > 0) store->SetSanction(Sanction{Sanction::kKeyExpiry, u.id, now + u.expiresIn, "", now});
    if (!batch.generated[i].empty()) outcome.generatedKeys.emplace_back(u.id, batch.generated[i]);
  }
  // Every line was accepted by now, so the count imported equals the number of lines in the batch.
  outcome.imported = static_cast<int>(users.size());
  audit(Ok());
  return Value(outcome);
}

OpResult<UserInfo> LoopOperations::GetUser(int32_t id) {
  if (!ValidId(id)) return Failed<UserInfo>(Bad("user ids are 1 to " + std::to_string(kMaxUserId)));
  UserRow row;
  if (!server_->store_->FindUser(id, &row)) return Failed<UserInfo>(OpStatus::Fail(OpCode::kNotFound, Target("no user", id)));
  return Value(INFO(row));
}

// next is set only when the page came back full: with limit 50, 50 rows give next as the last id,
// 49 rows give none. The name prefix is limited to 23 bytes in GBK before it reaches the store.
OpResult<UserPage> LoopOperations::ListUsers(const std::string& prefix, int32_t after, int limit) {
  if (limit < 1 || limit > kMaxPage) return Failed<UserPage>(Bad("limit is 1 to " + std::to_string(kMaxPage)));
  if (after < 0) return Failed<UserPage>(Bad("after is a user id or 0"));
  if (!FitsGbk(prefix, 23)) return Failed<UserPage>(Bad("a name prefix takes at most 23 bytes in GBK"));
  UserPage page;
  for (const UserRow& row : server_->store_->ListUsers(prefix, after, limit)) page.users.push_back(INFO(row));
  if (static_cast<int>(page.users.size()) == limit) page.next = page.users.back().id;
  return Value(std::move(page));
}

// The name is masked by the word lists first, and NewUserProblem judges the masked name. A name
// held by another user is a conflict; his own current name is allowed.
OpStatus LoopOperations::RenameUser(const Actor& actor, int32_t id, const std::string& asked) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.rename", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  std::string name = asked;
  OpStatus words = Filtered(server_, &name, "the name");
  if (!words.ok()) return done(words);
  const std::string problem = NewUserProblem(id, name);
  if (!problem.empty()) return done(Bad(problem));
  UserRow other;
  if (server_->store_->FindUserByName(name, &other) && other.id != id) {
    return done(OpStatus::Fail(OpCode::kConflict, "the name " + name + " is taken"));
  }
  std::string why;
  if (!server_->store_->RenameUser(id, name, &why)) return done(OpStatus::Fail(OpCode::kStoreFailed, why));
  UserRow row;
  server_->store_->FindUser(id, &row);
  const std::vector<Watcher> watchers = server_->store_->Watchers(id);
  Server* server = server_;
  // On the loop the session's name is updated, and each watcher online anywhere gets the renamed
  // user's record for that relation, followed by his presence.
  Live([server, id, name, row, watchers] {
    Session* c = server->handlers_->ConnOf(id);
    if (c != nullptr) c->userName = name;
    // Those who list him get his record anew, as when they became friends.
    Handlers* h = server->handlers_.get();
    for (const Watcher& w : watchers) {
      if (!server->router_->IsOnline(w.owner)) continue;
      const NatterUserRecord record = h->RecordFor(row, w.kind, w.backKind);
      h->SendTo(w.owner, Header(id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
      h->SendPresence(id, w.owner);
    }
  });
  return done(Ok());
}

// Only the text changes; the stored status and detail are written back as they were. The 31-byte
// limit is checked after masking, on the text that will be stored.
OpStatus LoopOperations::SetStatusText(const Actor& actor, int32_t id, const std::string& asked) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.status", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  std::string text = asked;
  OpStatus words = Filtered(server_, &text, "the status text");
  if (!words.ok()) return done(words);
  if (!FitsGbk(text, 31)) return done(Bad("a status text takes at most 31 bytes in GBK"));
  UserRow row;
  server_->store_->FindUser(id, &row);
  if (!server_->store_->SetStatus(id, row.status, row.statusDetail, text)) {
    return done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError()));
  }
  // Seen at once by those who see his presence, as a status change in play.
  std::vector<int32_t> viewers;
  // Watchers are read now, off the loop, and only those whose back kind shows presence keep the
  // user in the list to be told.
  for (const Watcher& w : server_->store_->Watchers(id)) {
    if (Handlers::ShowsPresence(w.backKind)) viewers.push_back(w.owner);
  }
  Server* server = server_;
  Live([server, id, row, text, viewers] {
    // Nobody is told while the user is offline.
    if (!server->router_->IsOnline(id)) return;
    Handlers* h = server->handlers_.get();
    const std::string gbk = h->GbkOf(text);
    for (int32_t viewer : viewers) {
      h->SendTo(viewer, Header(id, S2C_USER_STATUS, row.status, row.statusDetail, 2), {TextSegment(gbk)});
    }
  });
  return done(Ok());
}

// The stored profile is padded with NUL bytes, or cut, to exactly kProfileSize bytes.
OpResult<std::string> LoopOperations::GetProfile(int32_t id) {
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<std::string>(check);
  UserRow row;
  server_->store_->FindUser(id, &row);
  std::string profile = row.profile;
  profile.resize(kProfileSize, '\0');
  return Value(profile);
}

// The size must match exactly before the word lists run; the lists may mask the profile, and the
// masked profile is what is stored and returned.
OpResult<std::string> LoopOperations::SetProfile(const Actor& actor, int32_t id, const std::string& asked) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.profile", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<std::string>(done(check));
  if (asked.size() != kProfileSize) {
    return Failed<std::string>(done(Bad("a profile has " + std::to_string(kProfileSize) + " bytes")));
  }
  std::string profile = asked, refusedBy;
  if (!Handlers::FilterProfileWith(*server_->options_.wordFilters, &gbk_, &profile, &refusedBy)) {
    return Failed<std::string>(done(Bad("the profile: word list " + refusedBy + " refuses it")));
  }
  if (!server_->store_->SetProfile(id, profile)) {
    return Failed<std::string>(done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError())));
  }
  done(Ok());
  return Value(profile);
}

// Returns the generated key, or an empty string when a decimal key was given. An expires_in of 0
// clears any expiry; a positive one sets it to now plus that many seconds.
OpResult<std::string> LoopOperations::SetKey(const Actor& actor, int32_t id, const std::string& key, int64_t expiresIn) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.key", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<std::string>(done(check));
  uint32_t value = 0;
  std::string generated, why;
  if (!ParseKey(key, &value, &generated, &why)) return Failed<std::string>(done(Bad(why)));
  if (expiresIn < 0) return Failed<std::string>(done(Bad("expires_in is a number of seconds")));
  KeyHash hash;
  if (!HashNewKey(value, &hash) || !server_->store_->SetKeyHash(id, hash)) {
    return Failed<std::string>(done(OpStatus::Fail(OpCode::kStoreFailed, "the key was not stored")));
  }
  const int64_t now = server_->UnixNow();
  if (expiresIn > 0) {
    server_->store_->SetSanction(Sanction{Sanction::kKeyExpiry, id, now + expiresIn, "", now});
  } else {
    server_->store_->ClearSanction(Sanction::kKeyExpiry, id);
  }
  done(Ok());
  return Value(generated);
}

OpStatus LoopOperations::DeleteUser(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.delete", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  StoreView* store = server_->store_;
  // Who must see him go: those who list him, the members of his groups.
  const std::vector<Watcher> watchers = store->Watchers(id);
  struct Group {
    int32_t id;
    bool owned;
    std::vector<int32_t> members;
  };
  std::vector<Group> groups;
  for (const GroupRow& g : store->GroupsOf(id)) groups.push_back(Group{g.id, g.owner == id, store->MemberIds(g.id)});
  if (live_ == nullptr) {
    CloseSessionOf(id, "This account was removed.");
  } else {
    // Off the loop: his session is closed before the rows go (as on the
    // loop), so that nothing he sends meanwhile is written for a user erased.
    Server* server = server_;
    // OnLoopNow waits for the session to be closed on the loop; if it did not run within its wait,
    // nothing is erased and the operation reports the server as unavailable.
    if (!OnLoopNow(server, [server, id] { CloseSessionNow(server, id, "This account was removed."); })) {
      return done(OpStatus::Fail(OpCode::kUnavailable, "the server is stopping"));
    }
  }
  if (!store->EraseUser(id)) return done(OpStatus::Fail(OpCode::kStoreFailed, store->LastError()));
  Server* server = server_;
  // Each watcher other than the user himself gets a status of 0 and a reset for him. Members of
  // groups he owned get a group change; members of his other groups get a member change naming his
  // id.
  Live([server, id, watchers, groups] {
    Handlers* h = server->handlers_.get();
    for (const Watcher& w : watchers) {
      if (w.owner == id) continue;
      h->SendTo(w.owner, Header(id, S2C_USER_STATUS, 0, 0, 0));
      h->SendTo(w.owner, Header(id, S2C_USER_RESET));
    }
    for (const Group& g : groups) {
      for (int32_t m : g.members) {
        if (m == id) continue;
        if (g.owned) {
          h->SendTo(m, Header(g.id, S2C_GROUP_CHANGE, 0, 0, 1));
        } else {
          h->SendTo(m, Header(g.id, S2C_GROUP_MEMBER_CHANGE, LowHalf(id), HighHalf(id), 1));
        }
      }
    }
  });
  return done(Ok());
}

// Reuses GetUser for the id checks and the user part, then reads the full row again for the raw
// profile.
OpResult<UserExport> LoopOperations::ExportUser(int32_t id) {
  OpResult<UserInfo> user = GetUser(id);
  if (!user.ok()) return Failed<UserExport>(user.status);
  StoreView* store = server_->store_;
  UserExport e;
  e.user = user.value;
  UserRow row;
  store->FindUser(id, &row);
  static const char kHex[] = "0123456789abcdef";
  // Each profile byte becomes two lowercase hex digits, high half first: the byte 0xA3 becomes
  // "a3".
  for (unsigned char b : row.profile) {
    e.profileHex += kHex[b >> 4];
    e.profileHex += kHex[b & 15];
  }
  for (const RelationRow& r : store->Relations(id)) e.relations.push_back(RelationInfo{r.user.id, r.user.name, r.kind, r.backKind});
  // relatedBy comes from the watchers, with the giver's name looked up for each.
  for (const Watcher& w : store->Watchers(id)) {
    UserRow giver;
    store->FindUser(w.owner, &giver);
    e.relatedBy.push_back(RelationInfo{w.owner, giver.name, w.kind, w.backKind});
  }
  for (const GroupRow& g : store->GroupsOf(id)) e.groups.push_back(GroupInfo{g.id, g.owner, g.name, g.text, store->MemberIds(g.id)});
  for (const StoredText& t : store->KeptTexts(id)) e.keptTexts.push_back(KeptInfo(t));
  for (const Invitation& i : store->InvitationsOf(id)) e.invitations.push_back(InvitationInfo{i.kind, i.inviter, i.invitee, i.groupId});
  return Value(std::move(e));
}

// ---- Moderation

OpStatus LoopOperations::Ban(const Actor& actor, int32_t id, int64_t until, const std::string& reason) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.ban", Target("user", id), reason, status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  const int64_t now = server_->UnixNow();
  if (until != 0 && until <= now) return done(Bad("a ban ends in the future (or never: 0)"));
  if (!ValidReason(reason)) return done(Bad("a reason takes at most 200 bytes in GBK"));
  const Sanction ban{Sanction::kBan, id, until, reason, now};
  if (!server_->store_->SetSanction(ban)) return done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError()));
  CloseSessionOf(id, BanNotice(ban));
  return done(Ok());
}

OpStatus LoopOperations::Unban(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.unban", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  // A ClearSanction that removed nothing is reported as a conflict.
  if (!server_->store_->ClearSanction(Sanction::kBan, id)) return done(OpStatus::Fail(OpCode::kConflict, "not banned"));
  return done(Ok());
}

// Ended bans are left out of the list.
OpResult<std::vector<SanctionInfo>> LoopOperations::ListBans() {
  std::vector<SanctionInfo> rows;
  const int64_t now = server_->UnixNow();
  for (const Sanction& s : server_->store_->Sanctions(Sanction::kBan)) {
    if (InForce(s, now)) rows.push_back(SanctionOf(s));
  }
  return Value(std::move(rows));
}

// Unlike a ban, a mute closes no session.
OpStatus LoopOperations::Mute(const Actor& actor, int32_t id, int64_t until, const std::string& reason) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.mute", Target("user", id), reason, status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  const int64_t now = server_->UnixNow();
  if (until != 0 && until <= now) return done(Bad("a mute ends in the future (or never: 0)"));
  if (!ValidReason(reason)) return done(Bad("a reason takes at most 200 bytes in GBK"));
  // Held in every server's memory (StoreView), here at once and on the other
  // nodes through the change notice.
  if (!server_->store_->SetSanction(Sanction{Sanction::kMute, id, until, reason, now})) {
    return done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError()));
  }
  return done(Ok());
}

OpStatus LoopOperations::Unmute(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.unmute", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return done(check);
  if (!server_->store_->ClearSanction(Sanction::kMute, id)) return done(OpStatus::Fail(OpCode::kConflict, "not muted"));
  return done(Ok());
}

OpResult<std::vector<SanctionInfo>> LoopOperations::ListMutes() {
  std::vector<SanctionInfo> rows;
  const int64_t now = server_->UnixNow();
  for (const Sanction& s : server_->store_->Sanctions(Sanction::kMute)) {
    if (InForce(s, now)) rows.push_back(SanctionOf(s));
  }
  return Value(std::move(rows));
}

// The id range is checked here; whether the user is online is KickNow's to say.
OpStatus LoopOperations::Kick(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "user.kick", Target("user", id), status); };
  if (!ValidId(id)) return done(Bad("user ids are 1 to " + std::to_string(kMaxUserId)));
  return done(KickNow(server_, id));
}

// Static so Operations::Kick can run it on the loop without a LoopOperations of its own.
OpStatus LoopOperations::KickNow(Server* server, int32_t id) {
  if (!server->ReconnectUser(id, std::to_string(id))) return OpStatus::Fail(OpCode::kNotFound, Target("not online: user", id));
  return Ok();
}

// An id of 0 addresses everyone, audited as "everyone".
OpResult<size_t> LoopOperations::Say(const Actor& actor, int32_t id, const std::string& text) {
  auto done = [&](OpStatus status) { return Audited(actor, "say", id == 0 ? std::string("everyone") : Target("user", id), status); };
  std::string gbk;
  const OpStatus checked = SayChecked(id, text, &gbk);
  if (!checked.ok()) return Failed<size_t>(done(checked));
  OpResult<size_t> said = SayNow(server_, id, gbk);
  done(said.status);
  return said;
}

// The text must be non-empty and convertible to GBK, and at most kMaxChatText bytes once
// converted; id 0 is allowed as everyone.
OpStatus LoopOperations::SayChecked(int32_t id, const std::string& text, std::string* gbk) {
  if (text.empty() || !gbk_.ToGbk(text, gbk)) return Bad("the text is empty or cannot be written in GBK");
  if (gbk->size() > kMaxChatText) return Bad("a server text takes at most 1023 bytes in GBK");
  if (id != 0 && !ValidId(id)) return Bad("user ids are 1 to " + std::to_string(kMaxUserId));
  return Ok();
}

// A single user is reached through the router, which also covers other loops and nodes, and counts
// as 1; a send that fails means he is not online.
OpResult<size_t> LoopOperations::SayNow(Server* server, int32_t id, const std::string& gbk) {
  if (id == 0) return Value(server->SayToEveryone(gbk));
  if (!server->router_->SendTo(id, ServerFrame(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(gbk)}))) {
    return Failed<size_t>(OpStatus::Fail(OpCode::kNotFound, Target("not online: user", id)));
  }
  return Value(size_t{1});
}

// ---- Groups

namespace {

// The header carries the member count; the name is cut to 31 and the text to 127 bytes of GBK.
std::vector<Segment> GroupDescription(Handlers* h, StoreView* store, const GroupRow& g) {
  return {Segment(GroupHead(g, store->CountMembers(g.id))), TextSegment(text::TruncateGbk(h->GbkOf(g.name), 31)),
          TextSegment(text::TruncateGbk(h->GbkOf(g.text), 127))};
}

}  // namespace

// The name is filtered first and the text only if the name passed, so the refusal names the first
// field refused. NewGroupProblem judges the masked name and text. The owner's count of groups must
// be below maxGroupsPerUser, as owning a group counts as being in it.
OpStatus LoopOperations::CreateGroup(const Actor& actor, const GroupInfo& asked) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.create", Target("group", asked.id), status); };
  if (!ValidId(asked.id)) return done(Bad("group ids are 1 to " + std::to_string(kMaxUserId)));
  GroupInfo group = asked;
  OpStatus words = Filtered(server_, &group.name, "the group name");
  if (words.ok()) words = Filtered(server_, &group.text, "the group text");
  if (!words.ok()) return done(words);
  const std::string problem = NewGroupProblem(group.id, group.name, group.text);
  if (!problem.empty()) return done(Bad(problem));
  OpStatus owner = CheckUser(group.owner);
  if (!owner.ok()) return done(owner);
  StoreView* store = server_->store_;
  if (store->FindGroup(group.id, nullptr)) return done(OpStatus::Fail(OpCode::kConflict, Target("group exists:", group.id)));
  if (store->CountGroupsOf(group.owner) >= server_->options_.maxGroupsPerUser) {
    return done(OpStatus::Fail(OpCode::kLimit, "the owner is in as many groups as a user may be"));
  }
  std::string why;
  if (!store->CreateGroup(group.id, group.owner, group.name, group.text, &why)) {
    return done(OpStatus::Fail(OpCode::kStoreFailed, why));
  }
  GroupRow row;
  store->FindGroup(group.id, &row);
  Server* server = server_;
  // Only the owner is told, as he is the group's only member at creation.
  Live([server, row] {
    Handlers* h = server->handlers_.get();
    h->SendTo(row.owner, Header(row.id, S2C_GROUP_CHANGE, 0, 0, 0), GroupDescription(h, server->store_, row));
  });
  return done(Ok());
}

OpResult<GroupInfo> LoopOperations::GetGroup(int32_t id) {
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return Failed<GroupInfo>(check);
  GroupRow g;
  server_->store_->FindGroup(id, &g);
  return Value(GroupInfo{g.id, g.owner, g.name, g.text, server_->store_->MemberIds(id)});
}

OpResult<GroupPage> LoopOperations::ListGroups(int32_t after, int limit) {
  if (limit < 1 || limit > kMaxPage) return Failed<GroupPage>(Bad("limit is 1 to " + std::to_string(kMaxPage)));
  if (after < 0) return Failed<GroupPage>(Bad("after is a group id or 0"));
  GroupPage page;
  for (const GroupRow& g : server_->store_->ListGroups(after, limit)) page.groups.push_back(GroupInfo{g.id, g.owner, g.name, g.text, {}});
  if (static_cast<int>(page.groups.size()) == limit) page.next = page.groups.back().id;
  return Value(std::move(page));
}

namespace {

// Changes a group's row: a refusal of the engine's that names the input as
// bad input.
OpStatus UpdateGroupRow(StoreView* store, const GroupRow& row) {
  std::string why;
  if (!store->UpdateGroup(row, &why)) {
    return OpStatus::Fail(why.find("GBK") != std::string::npos || why.find("owner") != std::string::npos
                              ? OpCode::kBadInput
                              : OpCode::kStoreFailed,
                          why);
  }
  return OpStatus();
}

}  // namespace

// The member list is read after the row is updated. A text-only change sends members only the
// text, cut to 127 bytes; any other change sends the whole description.
OpStatus LoopOperations::UpdatedGroup(const GroupRow& row, bool textOnly) {
  const OpStatus updated = UpdateGroupRow(server_->store_, row);
  if (!updated.ok()) return updated;
  const std::vector<int32_t> members = server_->store_->MemberIds(row.id);
  Server* server = server_;
  Live([server, row, textOnly, members] {
    Handlers* h = server->handlers_.get();
    const std::vector<Segment> description = GroupDescription(h, server->store_, row);
    for (int32_t m : members) {
      if (textOnly) {
        h->SendTo(m, Header(row.id, S2C_GROUP_CHANGE, 0, 0, 2), {TextSegment(text::TruncateGbk(h->GbkOf(row.text), 127))});
      } else {
        h->SendTo(m, Header(row.id, S2C_GROUP_CHANGE, 0, 0, 0), description);
      }
    }
  });
  return updated;
}

// NewGroupProblem sees the masked new name with the current text, as the row holds both.
OpStatus LoopOperations::RenameGroup(const Actor& actor, int32_t id, const std::string& name) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.rename", Target("group", id), status); };
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return done(check);
  GroupRow row;
  server_->store_->FindGroup(id, &row);
  row.name = name;
  OpStatus words = Filtered(server_, &row.name, "the group name");
  if (!words.ok()) return done(words);
  const std::string problem = NewGroupProblem(id, row.name, row.text);
  if (!problem.empty()) return done(Bad(problem));
  return done(UpdatedGroup(row, false));
}

OpStatus LoopOperations::SetGroupText(const Actor& actor, int32_t id, const std::string& text) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.text", Target("group", id), status); };
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return done(check);
  GroupRow row;
  server_->store_->FindGroup(id, &row);
  row.text = text;
  OpStatus words = Filtered(server_, &row.text, "the group text");
  if (!words.ok()) return done(words);
  const std::string problem = NewGroupProblem(id, row.name, row.text);
  if (!problem.empty()) return done(Bad(problem));
  return done(UpdatedGroup(row, true));
}

// The new owner must exist and already be a member, so the transfer never adds a member.
OpStatus LoopOperations::TransferGroup(const Actor& actor, int32_t id, int32_t newOwner) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.transfer", Target("group", id), status); };
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return done(check);
  OpStatus owner = CheckUser(newOwner);
  if (!owner.ok()) return done(owner);
  if (!server_->store_->IsMember(id, newOwner)) return done(OpStatus::Fail(OpCode::kConflict, "the new owner must be a member"));
  GroupRow row;
  server_->store_->FindGroup(id, &row);
  row.owner = newOwner;
  return done(UpdatedGroup(row, false));
}

OpStatus LoopOperations::DeleteGroup(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.delete", Target("group", id), status); };
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return done(check);
  // Members are read before the group is deleted, since the notice goes to them afterwards.
  const std::vector<int32_t> members = server_->store_->MemberIds(id);
  if (!server_->store_->DeleteGroup(id)) return done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError()));
  Server* server = server_;
  Live([server, id, members] {
    for (int32_t m : members) server->handlers_->SendTo(m, Header(id, S2C_GROUP_CHANGE, 0, 0, 1));
  });
  return done(Ok());
}

// Checks run in order: both exist, he is not already in, the group is below maxGroupMembers, and
// he is below maxGroupsPerUser.
OpStatus LoopOperations::AddMember(const Actor& actor, int32_t id, int32_t user) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.add-member", Target("group", id) + Target(" user", user), status); };
  OpStatus check = CheckGroup(id);
  if (check.ok()) check = CheckUser(user);
  if (!check.ok()) return done(check);
  StoreView* store = server_->store_;
  if (store->IsMember(id, user)) return done(OpStatus::Fail(OpCode::kConflict, "already a member"));
  if (store->CountMembers(id) >= server_->options_.maxGroupMembers) {
    return done(OpStatus::Fail(OpCode::kLimit, "the group has " + std::to_string(server_->options_.maxGroupMembers) + " members"));
  }
  if (store->CountGroupsOf(user) >= server_->options_.maxGroupsPerUser) {
    return done(OpStatus::Fail(OpCode::kLimit, "the user is in as many groups as a user may be"));
  }
  GroupRow group;
  store->FindGroup(id, &group);
  // As an accepted invitation: the members see him join, he gets the group.
  if (!store->AddMember(id, user)) return done(OpStatus::Fail(OpCode::kStoreFailed, store->LastError()));
  Server* server = server_;
  Live([server, group, user] { server->handlers_->TellJoined(group, user); });
  return done(Ok());
}

// The user id is only range-checked; the store's RemoveMember decides membership. The owner cannot
// be removed.
OpStatus LoopOperations::RemoveMember(const Actor& actor, int32_t id, int32_t user) {
  auto done = [&](OpStatus status) { return Audited(actor, "group.remove-member", Target("group", id) + Target(" user", user), status); };
  OpStatus check = CheckGroup(id);
  if (!check.ok()) return done(check);
  if (!ValidId(user)) return done(Bad("user ids are 1 to " + std::to_string(kMaxUserId)));
  StoreView* store = server_->store_;
  GroupRow group;
  store->FindGroup(id, &group);
  if (group.owner == user) return done(OpStatus::Fail(OpCode::kConflict, "the owner cannot leave: transfer the group first"));
  // Read before removal, so the list still holds him and he gets his own leave notice.
  const std::vector<int32_t> members = store->MemberIds(id);
  if (!store->RemoveMember(id, user)) return done(OpStatus::Fail(OpCode::kNotFound, "not a member"));
  // Every member sees him leave; he sees himself leave (his group closes).
  Server* server = server_;
  Live([server, id, user, members] {
    for (int32_t m : members) {
      server->handlers_->SendTo(m, Header(id, S2C_GROUP_MEMBER_CHANGE, LowHalf(user), HighHalf(user), 1));
    }
  });
  return done(Ok());
}

// ---- Relations

OpStatus LoopOperations::SetRelation(const Actor& actor, int32_t owner, int32_t other, int kind) {
  auto done = [&](OpStatus status) { return Audited(actor, "relation.set", Target("user", owner) + Target(" other", other) + " kind " + std::to_string(kind), status); };
  OpStatus check = CheckUser(owner);
  if (check.ok()) check = CheckUser(other);
  if (!check.ok()) return done(check);
  if (owner == other) return done(Bad("a user has no entry for himself"));
  if (kind < 0 || kind > 127) return done(Bad("a kind is 1 to 127 (0 clears)"));
  StoreView* store = server_->store_;
  Server* server = server_;
  // A negative previous kind means there was no entry.
  const int previous = store->RelationKind(owner, other);
  if (kind == 0) {
    if (!store->ClearRelation(owner, other)) return done(OpStatus::Fail(OpCode::kNotFound, "no such entry"));
    // The owner's client forgets the kind; the other no longer sees his presence.
    Live([server, owner, other, previous] {
      Handlers* h = server->handlers_.get();
      h->SendTo(owner, Header(other, S2C_USER_RESET));
      // The other is sent the owner's presence again only if the cleared kind had shown it.
      if (Handlers::ShowsPresence(previous)) h->SendPresence(owner, other);
    });
    return done(Ok());
  }
  // The list limit applies only to a new entry; changing the kind of an existing one never hits
  // it.
  if (previous < 0 && Handlers::ListFullIn(*store, server_->options_.maxFriends, owner, other)) {
    return done(OpStatus::Fail(OpCode::kLimit, "the owner's list is full"));
  }
  if (!store->SetRelation(owner, other, kind)) return done(OpStatus::Fail(OpCode::kStoreFailed, store->LastError()));
  // The owner gets the other's record with the new kind (and his presence),
  // the other sees the owner's presence as the kind now lets him.
  UserRow row;
  store->FindUser(other, &row);
  Live([server, owner, other, previous, kind, row] {
    Handlers* h = server->handlers_.get();
    const NatterUserRecord record = h->RecordFor(owner, row);
    h->SendTo(owner, Header(other, S2C_USER_RECORD), {Segment(&record, sizeof record)});
    h->SendTo(owner, Header(other, S2C_USER_STATUS, server->router_->IsOnline(other) ? 1 : 0, 0, 0));
    // Presence is sent again only when the new kind changes whether it is shown.
    if (Handlers::ShowsPresence(previous) != Handlers::ShowsPresence(kind)) h->SendPresence(owner, other);
  });
  return done(Ok());
}

OpResult<std::vector<RelationInfo>> LoopOperations::ListRelations(int32_t owner) {
  OpStatus check = CheckUser(owner);
  if (!check.ok()) return Failed<std::vector<RelationInfo>>(check);
  std::vector<RelationInfo> rows;
  for (const RelationRow& r : server_->store_->Relations(owner)) rows.push_back(RelationInfo{r.user.id, r.user.name, r.kind, r.backKind});
  return Value(std::move(rows));
}

// ---- Invitations

OpResult<std::vector<InvitationInfo>> LoopOperations::ListInvitations(int32_t id) {
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<std::vector<InvitationInfo>>(check);
  std::vector<InvitationInfo> rows;
  for (const Invitation& i : server_->store_->InvitationsOf(id)) {
    rows.push_back(InvitationInfo{i.kind, i.inviter, i.invitee, i.groupId});
  }
  return Value(std::move(rows));
}

// The kind must be one of the three, both ids in range, and a group named exactly when the kind is
// not a friend invitation: kind 1 with group 5 is refused, as is kind 3 with group 0.
OpStatus LoopOperations::CancelInvitation(const Actor& actor, const InvitationInfo& i) {
  const std::string target = "invitation " + std::to_string(i.kind) + " from user " + std::to_string(i.inviter) +
                             " to user " + std::to_string(i.invitee) +
                             (i.groupId != 0 ? " for group " + std::to_string(i.groupId) : std::string());
  auto done = [&](OpStatus status) { return Audited(actor, "invitation.cancel", target, status); };
  if (i.kind != kFriendInvitation && i.kind != kJoinRequest && i.kind != kGroupInvitation) {
    return done(Bad("an invitation's kind is 1 (friend), 2 (join request) or 3 (group invitation)"));
  }
  if (!ValidId(i.inviter) || !ValidId(i.invitee)) return done(Bad("user ids are 1 to " + std::to_string(kMaxUserId)));
  if ((i.kind == kFriendInvitation) != (i.groupId == 0) || i.groupId < 0) {
    return done(Bad("a friend invitation names no group; the others name one"));
  }
  // TakeInvitation finding nothing to take means no such invitation was waiting.
  if (!server_->store_->TakeInvitation(Invitation{i.kind, i.inviter, i.invitee, i.groupId})) {
    return done(OpStatus::Fail(OpCode::kNotFound, "no such invitation is waiting"));
  }
  return done(Ok());
}

// ---- Kept texts

OpResult<int> LoopOperations::CountKeptTexts(int32_t id) {
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<int>(check);
  return Value(server_->store_->CountTexts(id));
}

OpResult<std::vector<KeptTextInfo>> LoopOperations::ListKeptTexts(int32_t id) {
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<std::vector<KeptTextInfo>>(check);
  std::vector<KeptTextInfo> rows;
  for (const StoredText& t : server_->store_->KeptTexts(id)) rows.push_back(KeptInfo(t));
  return Value(std::move(rows));
}

// The count is read before deletion and is what is returned; INT64_MAX passed to DeleteTexts as
// its bound.
OpResult<int> LoopOperations::PurgeKeptTexts(const Actor& actor, int32_t id) {
  auto done = [&](OpStatus status) { return Audited(actor, "texts.purge", Target("user", id), status); };
  OpStatus check = CheckUser(id);
  if (!check.ok()) return Failed<int>(done(check));
  const int count = server_->store_->CountTexts(id);
  if (!server_->store_->DeleteTexts(id, INT64_MAX)) return Failed<int>(done(OpStatus::Fail(OpCode::kStoreFailed, server_->store_->LastError())));
  done(Ok());
  return Value(count);
}

// ---- Sessions, audit, backup

OpResult<std::vector<SessionInfo>> LoopOperations::ListSessions() {
  // Built on the loop between players' frames: one pass, nothing copied twice.
  std::vector<SessionInfo> rows;
  const std::string here = server_->router_->where();
  const std::vector<Session*> online = server_->handlers_->OnlineByUser();
  rows.reserve(online.size());
  // Local sessions carry their user id, name and where from this server.
  for (Session* c : online) rows.push_back(SessionInfo{c->userId, c->userName, here, c->Describe() + here});
  if (server_->peers_ != nullptr) {
    for (const std::string& line : server_->peers_->WhoElsewhere()) {
      SessionInfo s;
      // For other nodes' lines the user id is the leading number of the line, read by atol, and
      // where is the text from the last " on " onwards.
      s.user = static_cast<int32_t>(atol(line.c_str()));
      s.line = line;
      const size_t on = line.rfind(" on ");
      if (on != std::string::npos) s.where = line.substr(on);
      rows.push_back(std::move(s));
    }
  }
  return Value(std::move(rows));
}

// Counts local sessions and the lines the peers report, without building session records.
OpResult<size_t> LoopOperations::CountSessions() {
  size_t n = server_->handlers_->OnlineByUser().size();
  if (server_->peers_ != nullptr) n += server_->peers_->WhoElsewhere().size();
  return Value(n);
}

OpResult<AuditPage> LoopOperations::ListAudit(int64_t before, int limit) {
  if (limit < 1 || limit > kMaxPage) return Failed<AuditPage>(Bad("limit is 1 to " + std::to_string(kMaxPage)));
  if (before < 0) return Failed<AuditPage>(Bad("before is a sequence number or 0"));
  AuditPage page;
  for (const AuditRow& a : server_->store_->Audit(before, limit)) page.rows.push_back(AuditInfo{a.seq, a.at, a.actor, a.operation, a.target, a.result, a.reason});
  // next is set only for a full page whose last sequence number is above 1: with limit 10 and rows
  // 10 down to 1 there is nothing older, so no next.
  if (static_cast<int>(page.rows.size()) == limit && page.rows.back().seq > 1) page.next = page.rows.back().seq;
  return Value(std::move(page));
}

OpStatus LoopOperations::Backup(const Actor& actor, const std::string& path) {
  auto done = [&](OpStatus status) { return Audited(actor, "backup", path, status); };
  // Only an absolute path is accepted; a refusal by the store comes back as a conflict.
  if (path.empty() || path[0] != '/') return done(Bad("a backup goes to an absolute path"));
  std::string why;
  if (!server_->store_->Backup(path, &why)) return done(OpStatus::Fail(OpCode::kConflict, why));
  return done(Ok());
}

#undef INFO

// ---- The door for other threads -----------------------------------------------

bool LoopOperations::OnLoopNow(Server* server, std::function<void()> task) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> answer = ran->get_future();
  server->Post([ran, task] {
    task();
    ran->set_value();
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  try {
    answer.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended with the task still waiting
  }
}

// timeoutMs bounds how long each call below waits for the loop.
Operations::Operations(Server* server, int timeoutMs) : server_(server), timeoutMs_(timeoutMs) {}

// The whole operation runs on the loop, for reads of what only the loop knows, such as sessions. A
// stopping server gets nothing posted. On timeout the posted work stays queued and may still run
// after the caller has been told it timed out.
template <typename R, typename Work>
R Operations::OnLoop(Work work) {
  R result;
  if (server_->stopping()) {
    result.status = OpStatus::Fail(OpCode::kUnavailable, "the server is stopping");
    return result;
  }
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  Server* server = server_;
  server_->Post([promise, work, server]() mutable {
    LoopOperations ops(server);
    // The LoopOperations is made on the loop with no list of effects, so its effects run at once
    // there.
    promise->set_value(work(ops));
  });
  if (answer.wait_for(std::chrono::milliseconds(timeoutMs_)) != std::future_status::ready) {
    result.status = OpStatus::Fail(OpCode::kTimeout, "the server did not answer in time");
    return result;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the operation still waiting: it never ran.
    result.status = OpStatus::Fail(OpCode::kUnavailable, "the server stopped");
    return result;
  }
}

namespace {

// What the loop adds to a result once the store's part is done: nothing, or
// where the users it names are online.
template <typename R>
std::function<void(Server*, R*)> NoFinish() {
  return nullptr;
}
// Adds presence only to a successful result; a failed one has no user to describe.
std::function<void(Server*, OpResult<UserInfo>*)> PresenceOfUser() {
  return [](Server* server, OpResult<UserInfo>* r) {
    if (r->ok()) LoopOperations::FillPresence(server, &r->value);
  };
}

}  // namespace

// The store work runs on the caller's thread, with a LoopOperations collecting its loop effects in
// pending->live; the effects and the finish step are then posted and run on the loop in that
// order. With neither to run, the result is returned without touching the loop. Pending is shared
// with the posted task, as the task may outlive this call.
template <typename R, typename Work, typename Finish>
R Operations::OffLoop(bool write, Work work, Finish finish) {
  R result;
  if (server_->stopping()) {
    result.status = OpStatus::Fail(OpCode::kUnavailable, "the server is stopping");
    return result;
  }
  // A change waits for the writes the loops posted before it (a player's
  // own kind, profile or status), so that it lands after them, as it would
  // have on the loop.
  if (write && server_->writer_ != nullptr) server_->writer_->Drain();
  struct Pending {
    R result;
    std::vector<std::function<void()>> live;
    std::function<void(Server*, R*)> finish;
    std::promise<void> ran;
  };
  auto pending = std::make_shared<Pending>();
  {
    LoopOperations ops(server_, &pending->live);
    pending->result = work(ops);
  }
  pending->finish = finish;
  if (pending->live.empty() && !pending->finish) return std::move(pending->result);
  std::future<void> ran = pending->ran.get_future();
  Server* server = server_;
  server_->Post([pending, server] {
    for (std::function<void()>& effect : pending->live) effect();
    if (pending->finish) pending->finish(server, &pending->result);
    pending->ran.set_value();
  });
  // By now the store change is made, so a timeout or stop reports only that the players may not
  // have been told.
  if (ran.wait_for(std::chrono::milliseconds(timeoutMs_)) != std::future_status::ready) {
    result.status = OpStatus::Fail(OpCode::kTimeout, "the server did not answer in time");
    return result;
  }
  try {
    ran.get();
  } catch (const std::future_error&) {
    // Written, but the loop ended before it could tell the players.
    result.status = OpStatus::Fail(OpCode::kUnavailable, "the server stopped");
    return result;
  }
  return std::move(pending->result);
}

// Operations that return only a status are run as an OpResult<int>, and only its status is handed
// back.
#define OFF_LOOP_STATUS(call)                                                                   \
  OffLoop<OpResult<int>>(true, [=](LoopOperations& o) {                                          \
    OpResult<int> r;                                                                             \
    r.status = o.call;                                                                           \
    return r;                                                                                    \
  }, NoFinish<OpResult<int>>()).status
#define OFF_LOOP_READ(R, call) OffLoop<R>(false, [=](LoopOperations& o) { return o.call; }, NoFinish<R>())
#define OFF_LOOP_WRITE(R, call) OffLoop<R>(true, [=](LoopOperations& o) { return o.call; }, NoFinish<R>())

// The new user's presence is filled on the loop once the store part succeeded.
OpResult<CreatedUser> Operations::CreateUser(const Actor& a, const NewUser& u) {
  return OffLoop<OpResult<CreatedUser>>(true, [=](LoopOperations& o) { return o.CreateUser(a, u); },
                                        [](Server* server, OpResult<CreatedUser>* r) {
                                          if (r->ok()) LoopOperations::FillPresence(server, &r->value.user);
                                        });
}
OpResult<UserInfo> Operations::GetUser(int32_t id) {
  return OffLoop<OpResult<UserInfo>>(false, [=](LoopOperations& o) { return o.GetUser(id); }, PresenceOfUser());
}
// Presence is filled for each user on the page; a failed result has no users to fill.
OpResult<UserPage> Operations::ListUsers(const std::string& prefix, int32_t after, int limit) {
  return OffLoop<OpResult<UserPage>>(false, [=](LoopOperations& o) { return o.ListUsers(prefix, after, limit); },
                                     [](Server* server, OpResult<UserPage>* r) {
                                       for (UserInfo& u : r->value.users) LoopOperations::FillPresence(server, &u);
                                     });
}
OpStatus Operations::RenameUser(const Actor& a, int32_t id, const std::string& name) { return OFF_LOOP_STATUS(RenameUser(a, id, name)); }
OpStatus Operations::SetStatusText(const Actor& a, int32_t id, const std::string& text) { return OFF_LOOP_STATUS(SetStatusText(a, id, text)); }
OpResult<std::string> Operations::GetProfile(int32_t id) { return OFF_LOOP_READ(OpResult<std::string>, GetProfile(id)); }
OpResult<std::string> Operations::SetProfile(const Actor& a, int32_t id, const std::string& profile) {
  return OFF_LOOP_WRITE(OpResult<std::string>, SetProfile(a, id, profile));
}
OpResult<std::string> Operations::SetKey(const Actor& a, int32_t id, const std::string& key, int64_t expiresIn) {
  return OFF_LOOP_WRITE(OpResult<std::string>, SetKey(a, id, key, expiresIn));
}
OpStatus Operations::DeleteUser(const Actor& a, int32_t id) { return OFF_LOOP_STATUS(DeleteUser(a, id)); }
OpResult<UserExport> Operations::ExportUser(int32_t id) {
  return OffLoop<OpResult<UserExport>>(false, [=](LoopOperations& o) { return o.ExportUser(id); },
                                       [](Server* server, OpResult<UserExport>* r) {
                                         if (r->ok()) LoopOperations::FillPresence(server, &r->value.user);
                                       });
}
// Each line is parsed and hashed here, before anything is posted, with one line's failure recorded
// in its keyErrors entry.
OpResult<ImportOutcome> Operations::ImportBatch(const Actor& a, const std::vector<ImportLine>& lines) {
  // The keys are hashed off the loop, on the caller's thread and helpers: as
  // many threads as a loop has to check login keys (each hash is a PBKDF2 of
  // 2,000 rounds; a batch of 1,000 takes a core for most of a second).
  auto batch = std::make_shared<HashedImport>();
  batch->lines = lines;
  batch->hashes.resize(lines.size());
  batch->generated.resize(lines.size());
  batch->keyErrors.resize(lines.size());
  // A thread starting at from takes every step-th line, so threads write to distinct entries and
  // need no lock. The captures are by reference, which holds because every helper is joined before
  // this function goes on.
  auto hash = [&lines, &batch](size_t from, size_t step) {
    for (size_t i = from; i < lines.size(); i += step) {
      uint32_t key = 0;
      if (ParseKey(lines[i].user.key, &key, &batch->generated[i], &batch->keyErrors[i]) &&
          !HashNewKey(key, &batch->hashes[i])) {
        batch->keyErrors[i] = "no random bytes for the salt";
      }
    }
  };
  // At most one thread per 32 lines, and at least one: with 4 key-check threads, 1,000 lines use 4
  // threads and 40 lines use 2. An empty batch gives 0, and the caller's own pass then runs with a
  // step of 1 over no lines.
  const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(1, server_->options_.keyCheckThreads)),
                                          (lines.size() + 31) / 32);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(hash, t, threads);
  hash(0, std::max<size_t>(1, threads));
  for (std::thread& t : helpers) t.join();
  return OffLoop<OpResult<ImportOutcome>>(true, [=](LoopOperations& o) { return o.ImportHashed(a, *batch); }, NoFinish<OpResult<ImportOutcome>>());
}
OpStatus Operations::Ban(const Actor& a, int32_t id, int64_t until, const std::string& reason) { return OFF_LOOP_STATUS(Ban(a, id, until, reason)); }
OpStatus Operations::Unban(const Actor& a, int32_t id) { return OFF_LOOP_STATUS(Unban(a, id)); }
OpResult<std::vector<SanctionInfo>> Operations::ListBans() { return OFF_LOOP_READ(OpResult<std::vector<SanctionInfo>>, ListBans()); }
OpStatus Operations::Mute(const Actor& a, int32_t id, int64_t until, const std::string& reason) { return OFF_LOOP_STATUS(Mute(a, id, until, reason)); }
OpStatus Operations::Unmute(const Actor& a, int32_t id) { return OFF_LOOP_STATUS(Unmute(a, id)); }
OpResult<std::vector<SanctionInfo>> Operations::ListMutes() { return OFF_LOOP_READ(OpResult<std::vector<SanctionInfo>>, ListMutes()); }
// The kick itself runs on the loop; the audit line is written off the loop after it, so a kick
// that timed out or found the server gone returns without one. A bad id is still audited.
OpStatus Operations::Kick(const Actor& a, int32_t id) {
  // Who is online is the loop's to say; the audit line is written here after.
  const std::string target = Target("user", id);
  if (!ValidId(id)) return OffLoop<OpResult<int>>(false, [=](LoopOperations& o) {
    OpResult<int> r;
    r.status = o.Record(a, "user.kick", target, Bad("user ids are 1 to " + std::to_string(kMaxUserId)));
    return r;
  }, NoFinish<OpResult<int>>()).status;
  const OpStatus kicked = OnLoop<OpResult<int>>([=](LoopOperations&) {
    OpResult<int> r;
    r.status = LoopOperations::KickNow(server_, id);
    return r;
  }).status;
  if (kicked.code == OpCode::kTimeout || kicked.code == OpCode::kUnavailable) return kicked;
  return OffLoop<OpResult<int>>(false, [=](LoopOperations& o) {
    OpResult<int> r;
    r.status = o.Record(a, "user.kick", target, kicked);
    return r;
  }, NoFinish<OpResult<int>>()).status;
}
// The text is checked on the caller's thread with a LoopOperations that keeps no effects; only the
// sending runs on the loop. A refused text skips sending but is still audited.
OpResult<size_t> Operations::Say(const Actor& a, int32_t id, const std::string& text) {
  const std::string target = id == 0 ? std::string("everyone") : Target("user", id);
  std::string gbk;
  const OpStatus checked = LoopOperations(server_, nullptr).SayChecked(id, text, &gbk);
  OpResult<size_t> said;
  if (checked.ok()) {
    said = OnLoop<OpResult<size_t>>([=](LoopOperations&) { return LoopOperations::SayNow(server_, id, gbk); });
    if (said.status.code == OpCode::kTimeout || said.status.code == OpCode::kUnavailable) return said;
  } else {
    said.status = checked;
  }
  const OpStatus recorded = OffLoop<OpResult<int>>(false, [=](LoopOperations& o) {
    OpResult<int> r;
    r.status = o.Record(a, "say", target, said.status);
    return r;
  }, NoFinish<OpResult<int>>()).status;
  // If writing the audit line timed out or the server stopped, that status replaces the result of
  // saying.
  if (recorded.code == OpCode::kTimeout || recorded.code == OpCode::kUnavailable) said.status = recorded;
  return said;
}
OpStatus Operations::CreateGroup(const Actor& a, const GroupInfo& g) { return OFF_LOOP_STATUS(CreateGroup(a, g)); }
OpResult<GroupInfo> Operations::GetGroup(int32_t id) { return OFF_LOOP_READ(OpResult<GroupInfo>, GetGroup(id)); }
OpResult<GroupPage> Operations::ListGroups(int32_t after, int limit) { return OFF_LOOP_READ(OpResult<GroupPage>, ListGroups(after, limit)); }
OpStatus Operations::RenameGroup(const Actor& a, int32_t id, const std::string& name) { return OFF_LOOP_STATUS(RenameGroup(a, id, name)); }
OpStatus Operations::SetGroupText(const Actor& a, int32_t id, const std::string& text) { return OFF_LOOP_STATUS(SetGroupText(a, id, text)); }
OpStatus Operations::DeleteGroup(const Actor& a, int32_t id) { return OFF_LOOP_STATUS(DeleteGroup(a, id)); }
OpStatus Operations::TransferGroup(const Actor& a, int32_t id, int32_t owner) { return OFF_LOOP_STATUS(TransferGroup(a, id, owner)); }
OpStatus Operations::AddMember(const Actor& a, int32_t id, int32_t user) { return OFF_LOOP_STATUS(AddMember(a, id, user)); }
OpStatus Operations::RemoveMember(const Actor& a, int32_t id, int32_t user) { return OFF_LOOP_STATUS(RemoveMember(a, id, user)); }
OpStatus Operations::SetRelation(const Actor& a, int32_t owner, int32_t other, int kind) { return OFF_LOOP_STATUS(SetRelation(a, owner, other, kind)); }
OpResult<std::vector<RelationInfo>> Operations::ListRelations(int32_t owner) {
  return OFF_LOOP_READ(OpResult<std::vector<RelationInfo>>, ListRelations(owner));
}
OpResult<std::vector<InvitationInfo>> Operations::ListInvitations(int32_t id) {
  return OFF_LOOP_READ(OpResult<std::vector<InvitationInfo>>, ListInvitations(id));
}
OpStatus Operations::CancelInvitation(const Actor& a, const InvitationInfo& i) { return OFF_LOOP_STATUS(CancelInvitation(a, i)); }
OpResult<int> Operations::CountKeptTexts(int32_t id) { return OFF_LOOP_READ(OpResult<int>, CountKeptTexts(id)); }
OpResult<std::vector<KeptTextInfo>> Operations::ListKeptTexts(int32_t id) {
  return OFF_LOOP_READ(OpResult<std::vector<KeptTextInfo>>, ListKeptTexts(id));
}
OpResult<int> Operations::PurgeKeptTexts(const Actor& a, int32_t id) { return OFF_LOOP_WRITE(OpResult<int>, PurgeKeptTexts(a, id)); }
// Run entirely on the loop, as the sessions are the loop's.
OpResult<std::vector<SessionInfo>> Operations::ListSessions() {
  return OnLoop<OpResult<std::vector<SessionInfo>>>([=](LoopOperations& o) { return o.ListSessions(); });
}
OpResult<size_t> Operations::CountSessions() {
  return OnLoop<OpResult<size_t>>([=](LoopOperations& o) { return o.CountSessions(); });
}
OpResult<AuditPage> Operations::ListAudit(int64_t before, int limit) { return OFF_LOOP_READ(OpResult<AuditPage>, ListAudit(before, limit)); }
OpStatus Operations::Backup(const Actor& a, const std::string& path) { return OFF_LOOP_STATUS(Backup(a, path)); }

#undef OFF_LOOP_STATUS
#undef OFF_LOOP_READ
#undef OFF_LOOP_WRITE

}  // namespace server
}  // namespace natter
