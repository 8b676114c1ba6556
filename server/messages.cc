#include "server/server.h"

#include <string.h>

#include <algorithm>
#include <set>

#include "requests/worker_requests.h"
#include "server/conn.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are copied to the wire as they lie in memory");

namespace natter {
namespace server {

namespace {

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
  // Beyond the client's table of texts: it shows its "unknown error" notice
  // with this code. A text that was not delivered: empty or not valid GBK.
  kErrTextNotSent = 13,
};

std::string GroupHead(const GroupRow& g, int32_t members) {
  char head[12];
  const int32_t values[3] = {g.id, g.owner, members};
  memcpy(head, values, sizeof head);
  return std::string(head, sizeof head);
}
}  // namespace

// ---- Output helpers --------------------------------------------------------

void Server::Send(Conn* c, const MsgHeader& header, const Segments& segments) {
  if (c == nullptr || c->dead) return;
  Queue(c, ServerFrame(header, segments));
}

void Server::SendError(Conn* c, int32_t subject, int code) {
  Send(c, Header(subject, S2C_ERROR, 0, 0, static_cast<int16_t>(code)));
}

void Server::SendTo(int32_t user, const MsgHeader& header, const Segments& segments) {
  router_->SendTo(user, ServerFrame(header, segments));
}

void Server::SendErrorTo(int32_t user, int32_t subject, int code) {
  SendTo(user, Header(subject, S2C_ERROR, 0, 0, static_cast<int16_t>(code)));
}

void Server::Refuse(Conn* c, const MsgHeader& h, const std::string& reason) {
  ++metrics_.framesRefused;
  // Frames refused before a login are logged a few per connection; a client
  // that sends nothing else would otherwise fill the log.
  if (c->userId == 0 && ++c->refusedFrames > kLoggedRefusals) return;
  Log(Who(c) + ": refused " + std::to_string(h.type) + ": " + reason);
}

bool Server::ListFull(int32_t owner, int32_t other) {
  return store_->RelationKind(owner, other) < 0 && store_->CountRelations(owner) >= options_.maxFriends;
}

Server::Conn* Server::ConnOf(int32_t user) const {
  auto it = online_.find(user);
  return it == online_.end() ? nullptr : it->second;
}

std::string Server::GbkOf(const std::string& utf8) {
  std::string gbk;
  // Everything stored was checked on the way in; a failure leaves the text out.
  if (!gbk_.ToGbk(utf8, &gbk)) gbk.clear();
  return gbk;
}

NatterUserRecord Server::RecordFor(int32_t viewer, const UserRow& user) {
  return RecordFor(user, store_->RelationKind(viewer, user.id), store_->RelationKind(user.id, viewer));
}

NatterUserRecord Server::RecordFor(const UserRow& user, int viewerKind, int userKind) {
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = user.id;
  r.attribute = user.attribute;
  r.kind = static_cast<uint8_t>(viewerKind > 0 ? viewerKind : kUnclassifiedKind);
  FillText(r.name, sizeof r.name, GbkOf(user.name));
  // Presence and status only where the user's own relations allow it.
  if (ShowsPresence(userKind)) {
    if (viewerKind != kBlockedKind && IsOnline(user.id)) r.kind |= NATTER_KIND_ONLINE;
    r.status = user.status;
    r.statusDetail = user.statusDetail;
    FillText(r.statusText, sizeof r.statusText, GbkOf(user.statusText));
  }
  return r;
}

void Server::SendPresence(int32_t user, int32_t viewer) {
  if (!IsOnline(viewer)) return;
  const int viewerKind = store_->RelationKind(viewer, user);
  if (viewerKind < 0 || viewerKind == kBlockedKind) return;
  const bool online = IsOnline(user) && ShowsPresence(store_->RelationKind(user, viewer));
  SendTo(viewer, Header(user, S2C_USER_STATUS, online ? 1 : 0, 0, 0));
}

NatterMemberEntry Server::MemberEntry(const UserRow& user) {
  NatterMemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = user.id;
  e.status = user.status;
  e.statusDetail = user.statusDetail;
  e.kind = IsOnline(user.id) ? NATTER_KIND_ONLINE : 0;
  FillText(e.name, sizeof e.name, GbkOf(user.name));
  return e;
}

bool Server::FieldBytes(const msUserDataSplit& split, std::string* out) {
  if (split.IsEmpty()) return false;
  std::string bytes(static_cast<size_t>(SixBitDecodedLength(static_cast<uint32_t>(split.length))) + 1, '\0');
  const int32_t n = ReadField(split, &bytes[0], static_cast<int32_t>(bytes.size()));
  if (n < 0 || static_cast<size_t>(n) >= bytes.size()) return false;
  bytes.resize(static_cast<size_t>(n));
  *out = std::move(bytes);
  return true;
}

bool Server::ReadText(const msUserDataSplit& split, size_t max, std::string* gbk, std::string* utf8) {
  std::string bytes;
  if (!FieldBytes(split, &bytes)) return false;
  // A sender may end its text with a NUL; nothing after one belongs to it.
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  bytes = TruncateGbk(bytes, max);
  if (bytes.empty() || !gbk_.ToUtf8(bytes, utf8)) return false;
  *gbk = std::move(bytes);
  return true;
}

int Server::FindPlayer(int32_t id, msUserDataSplit* split, int32_t* out) {
  *out = id;
  if (id != 0) return store_->FindUser(id, nullptr) ? 0 : 1;
  // A name may end with NULs, but a NUL inside it would cut it to another
  // user's name: such a name names nobody.
  std::string raw;
  if (FieldBytes(*split, &raw)) {
    const size_t nul = raw.find('\0');
    if (nul != std::string::npos && raw.find_first_not_of('\0', nul) != std::string::npos) return 1;
  }
  std::string gbk, utf8;
  if (!ReadText(*split, 23, &gbk, &utf8)) return -1;
  split->NextField();
  UserRow row;
  if (!store_->FindUserByName(utf8, &row)) return 1;
  *out = row.id;
  return 0;
}

// ---- Messages --------------------------------------------------------------

// What each request type means, by type number. Types not listed are
// refused (logged).
const Server::HandlerEntry Server::kHandlers[] = {
    {C2S_LOGIN, &Server::Login},
    {C2S_GET_FRIEND_LIST, &Server::FriendList},
    {C2S_GET_GROUP_LIST, &Server::GroupList},
    {C2S_GET_GROUP_MEMBERS, &Server::GroupMembers},
    {C2S_PLAYER_6005, &Server::InviteFriend},
    {C2S_ID_6006, &Server::RequestJoin},
    {C2S_CHAT_TEXT, &Server::ChatText},
    {C2S_SET_USER_KIND, &Server::SetKind},
    {C2S_GROUP_PLAYER, &Server::InviteToGroup},
    {C2S_GET_USER, &Server::GetUser},
    {C2S_OWN_PROFILE, &Server::OwnProfile},
    {C2S_PERIODIC, &Server::Periodic},
    {C2S_ID_TEXT_6019, &Server::GroupText},
    {C2S_RELOGIN, &Server::Relogin},
    {C2S_FRIEND_LIST_RECEIVED, &Server::FriendListReceived},
    {C2S_PROMPT_ANSWER, &Server::PromptAnswer},
    {C2S_KEEPALIVE, &Server::KeepAlive},
};

void Server::HandleFrame(Conn* c, const MsgHeader& h, const TBlock& body) {
  c->lastFrameAt = now_;
  // The client has read its login answer: what was kept back may follow.
  ReleaseHold(c);
  const bool login = h.type == C2S_LOGIN || h.type == C2S_RELOGIN;
  if (c->userId == 0 && !login) {
    Refuse(c, h, "not logged in");
    return;
  }
  if (c->userId != 0 && login) {
    Refuse(c, h, "already logged in");
    return;
  }
  for (const HandlerEntry& entry : kHandlers) {
    if (entry.type == h.type) {
      (this->*entry.handler)(c, h, body);
      return;
    }
  }
  Refuse(c, h, "not a request this server serves");
}

void Server::FriendListReceived(Conn* c, const MsgHeader&, const TBlock&) {
  if (!c->unconfirmedLists.empty()) {
    const int64_t proven = c->unconfirmedLists.front().keptUpTo;
    const uint64_t probeFor = c->unconfirmedLists.front().probeFor;
    const std::string probeNode = c->unconfirmedLists.front().probeNode;
    const uint64_t probeToken = c->unconfirmedLists.front().probeToken;
    c->unconfirmedLists.pop_front();
    if (probeFor != 0) ProbeAnswered(c, probeFor);
    if (!probeNode.empty()) router_->AnswerProbe(probeNode, probeToken, true);
    if (proven > 0) {
      // Everything up to this text reached the client's handlers.
      if (store_->DeleteTexts(c->userId, proven)) {
        Log(Who(c) + ": kept texts confirmed and removed");
      }
    }
  }
  if (c->deliveryDue) Deliver(c);
}

void Server::SendFriendList(Conn* c, const Segments& records, int16_t count, uint64_t probeFor) {
  Send(c, Header(c->userId, S2C_FRIEND_LIST, 0, 0, count), records);
  c->unconfirmedLists.push_back({c->keptSentUpTo, probeFor, std::string(), 0});
}

void Server::KeepAlive(Conn* c, const MsgHeader&, const TBlock&) { Send(c, Header(0, S2C_KEEPALIVE_ANSWER)); }

// Nothing to do: any frame keeps the connection alive.
void Server::Periodic(Conn*, const MsgHeader&, const TBlock&) {}

void Server::Login(Conn* c, const MsgHeader& h, const TBlock& body) { CheckLogin(c, h, body, false); }

void Server::Relogin(Conn* c, const MsgHeader& h, const TBlock& body) { CheckLogin(c, h, body, true); }

// A login is answered in two steps: here the cheap checks and the lock-outs,
// then the key is checked on a pool thread (FinishLogin takes the result).
// Meanwhile the connection's later frames wait unread.
void Server::CheckLogin(Conn* c, const MsgHeader& h, const TBlock& body, bool relogin) {
  const int32_t user = h.subjectId;
  const uint32_t key = static_cast<uint32_t>(JoinArgs(h.arg1, h.arg2));
  const std::string userKey = std::to_string(user);
  const uint64_t locked =
      std::max(failedByAddress_->LockedFor(c->address, now_), failedByUser_->LockedFor(userKey, now_));
  if (locked > 0) {
    // Refused without looking at the key: while locked, the right key fails too.
    RefuseLogin(c, h, relogin,
                "too many failed logins from this address or for this user; locked for " +
                    std::to_string((locked + 999) / 1000) + " s more");
    return;
  }
  if (!relogin) {
    // The body repeats the key; a body that disagrees with the header is refused.
    msUserDataSplit split(&body);
    std::string bytes;
    if (FieldBytes(split, &bytes)) {
      uint32_t bodyKey = 0;
      if (bytes.size() == 4) memcpy(&bodyKey, bytes.data(), 4);
      if (bytes.size() != 4 || bodyKey != key) {
        failedByAddress_->Failed(c->address, now_);
        failedByUser_->Failed(userKey, now_);
        RefuseLogin(c, h, relogin, "the key in the body does not match the header");
        return;
      }
    }
  }
  KeyCheck check;
  check.connId = c->id;
  check.header = h;
  check.relogin = relogin;
  check.key = key;
  check.known = user > 0 && store_->FindKeyHash(user, &check.stored);
  if (!check.known) check.stored = dummyHash_;
  c->checking = true;
  keyChecks_->Submit(std::move(check));
}

void Server::RefuseLogin(Conn* c, const MsgHeader& h, bool relogin, const std::string& why) {
  ++metrics_.loginsRefused;
  Log(Who(c) + ": login of user " + std::to_string(h.subjectId) + " refused: " + why);
  Send(c, Header(h.subjectId, relogin ? S2C_RELOGIN_RESULT : S2C_LOGIN_RESULT, 0, 0, 1));
  CloseWhenFlushed(c);
}

void Server::TakeKeyChecks() {
  if (!keyChecks_) return;
  for (const KeyCheck& check : keyChecks_->TakeResults()) FinishLogin(check);
}

void Server::FinishLogin(const KeyCheck& check) {
  const MsgHeader& h = check.header;
  const int32_t user = h.subjectId;
  const bool relogin = check.relogin;
  auto it = conns_.find(check.connId);
  Conn* c = it == conns_.end() || it->second->dead ? nullptr : it->second.get();
  UserRow row;
  const bool ok = check.matched && store_->FindUser(user, &row);
  const std::string userKey = std::to_string(user);
  if (!ok) {
    // Counted also when the client has gone meanwhile.
    if (c != nullptr) failedByAddress_->Failed(c->address, now_);
    const uint64_t lock = failedByUser_->Failed(userKey, now_);
    if (c == nullptr) return;
    c->checking = false;
    RefuseLogin(c, h, relogin,
                std::string("unknown user or wrong key") +
                    (lock > 0 ? "; user locked for " + std::to_string((lock + 999) / 1000) + " s" : ""));
    return;
  }
  failedByUser_->Succeeded(userKey);
  if (c == nullptr) return;
  // The address keeps its failures: one good account must not buy an address
  // fresh guesses at others.
  Conn* previous = ConnOf(user);
  if (relogin && previous != nullptr && previous != c) {
    // A re-login while the user is online elsewhere: the displaced copy of a
    // double login, or a client whose old connection died unnoticed. Ask the
    // old connection for a sign of life (a friend list it must confirm); the
    // answer waits until then (ProbeAnswered, RunDeadlines).
    c->pendingLogin = h;
    c->probing = previous->id;
    c->probeDeadline = now_ + options_.reloginProbeMs;
    DueBy(c->probeDeadline);
    SendFriendList(previous, {}, 0, c->id);
    Log(Who(c) + ": re-login of user " + std::to_string(user) + " while online on conn " +
        std::to_string(previous->id) + "; asking that one for a sign of life");
    return;
  }
  if (relogin && previous == nullptr && router_->IsOnline(user)) {
    // The same, with the other session on another node of the cluster: that
    // node asks it, and answers (ProbeAnswered); no answer in time counts as
    // none from a dead connection.
    c->pendingLogin = h;
    c->probing = kRemoteProbe;
    c->probeToken = nextProbeToken_++;
    c->probeDeadline = now_ + options_.reloginProbeMs;
    DueBy(c->probeDeadline);
    router_->AskProbe(user, c->probeToken);
    Log(Who(c) + ": re-login of user " + std::to_string(user) +
        " while online on another node; asking that one for a sign of life");
    return;
  }
  AcceptLogin(c, h, relogin, row);
}

void Server::ProbeAnswered(Conn* probed, uint64_t waitingId) {
  auto it = conns_.find(waitingId);
  if (it == conns_.end() || it->second->dead || it->second->probing != probed->id) return;
  Conn* c = it->second.get();
  c->probing = 0;
  c->checking = false;
  RefuseLogin(c, c->pendingLogin, true,
              "user " + std::to_string(c->pendingLogin.subjectId) + " is logged in on conn " +
                  std::to_string(probed->id) + ", which still answers; log in afresh to take over");
}

void Server::ProbeExpired(Conn* c) {
  const uint64_t probedId = c->probing;
  c->probing = 0;
  if (probedId == kRemoteProbe) {
    // The node that holds the other session closes it, as dead.
    router_->TakeOver(c->pendingLogin.subjectId, false);
  } else {
    auto it = conns_.find(probedId);
    if (it != conns_.end() && !it->second->dead) {
      Cut(it->second.get(), "no sign of life while its user logged in again elsewhere");
    }
  }
  AcceptPendingRelogin(c);
}

void Server::AcceptPendingRelogin(Conn* c) {
  UserRow row;
  if (!store_->FindUser(c->pendingLogin.subjectId, &row)) {
    c->checking = false;
    RefuseLogin(c, c->pendingLogin, true, "unknown user");
    return;
  }
  AcceptLogin(c, c->pendingLogin, true, row);
}

void Server::AcceptLogin(Conn* c, const MsgHeader& h, bool relogin, const UserRow& row) {
  const int32_t user = h.subjectId;
  c->checking = false;
  LeavePreLogin(c);
  const int16_t answerType = relogin ? S2C_RELOGIN_RESULT : S2C_LOGIN_RESULT;
  ++metrics_.loginsOk;
  Conn* previous = ConnOf(user);
  // Online on another node of a cluster: a fresh login takes that session
  // over there (a re-login got there through the probe). Friends already
  // see him online.
  const bool elsewhere = previous == nullptr && router_->IsOnline(user);
  // Asked of the other nodes also when none is known to hold him: news of a
  // login there may still be on its way.
  if (previous == nullptr && !relogin) router_->TakeOver(user, true);
  if (previous != nullptr) {
    // The newest login wins; friends see no offline/online flicker. The older
    // connection is told why before it is closed, and nothing it sends is
    // read any more.
    online_.erase(user);
    router_->Detach(user, previous);
    std::string gbk;
    gbk_.ToGbk(kDisplacedNotice, &gbk);
    Send(previous, Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(gbk)});
    Log(Who(previous) + ": replaced by a new login from " + c->peer);
    CloseWhenFlushed(previous);
  }
  c->userId = user;
  c->userName = row.name;
  c->relogin = relogin;
  online_[user] = c;
  router_->Attach(user, c);
  if (relogin) {
    Send(c, Header(user, answerType));
  } else {
    Send(c, Header(user, answerType), {Segment(row.profile)});
  }
  // Nothing else goes out until the client has read its answer: its login
  // read takes only the first frame of what arrives.
  c->holding = true;
  c->holdUntil = now_ + options_.loginQuietMs;
  c->deliveryDue = true;
  c->deliverAt = now_ + options_.deliveryDelayMs;
  DueBy(NextDeadline(c));
  Log(Who(c) + ": " + (relogin ? "logged in again" : "logged in"));
  if (previous == nullptr && !elsewhere) NotifyOnline(row);
  // Frames that came behind the login.
  if (c->inbox.length > 0) Consume(c);
}

void Server::Deliver(Conn* c) {
  c->deliveryDue = false;
  const int32_t me = c->userId;
  if (c->relogin) {
    // The client kept its list while it was away: bring the online marks up
    // to date.
    for (const RelationRow& r : store_->Relations(me)) {
      if (r.kind == kBlockedKind) continue;
      const bool online = IsOnline(r.user.id) && ShowsPresence(r.backKind);
      Send(c, Header(r.user.id, S2C_USER_STATUS, online ? 1 : 0, 0, 0));
    }
  }
  const std::vector<StoredText> texts = store_->KeptTexts(me);
  // Each sender is described first, so that the client can show the text at
  // once (a group text from an unknown writer would be dropped).
  std::set<int32_t> described;
  for (const StoredText& t : texts) {
    if (!described.insert(t.sender).second) continue;
    UserRow sender;
    if (!store_->FindUser(t.sender, &sender)) continue;
    const NatterUserRecord record = RecordFor(me, sender);
    Send(c, Header(sender.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
  }
  for (const StoredText& t : texts) {
    const std::string gbk = GbkOf(t.text);
    if (gbk.empty()) continue;
    if (t.groupId != 0) {
      Send(c, Header(t.sender, S2C_CHAT_TEXT, LowHalf(t.groupId), HighHalf(t.groupId), NATTER_TEXT_GROUP),
           {Segment(gbk)});
    } else {
      Send(c, Header(t.sender, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_PRIVATE), {Segment(gbk)});
    }
  }
  if (!texts.empty()) {
    // An empty friend list behind the texts: the client confirms it once it
    // has dispatched every text, and only then are they removed (at least
    // once: a connection lost before the confirmation gets them again).
    c->keptSentUpTo = texts.back().seq;
    metrics_.textsDelivered += texts.size();
    SendFriendList(c, {}, 0);
    Log(Who(c) + ": " + std::to_string(texts.size()) + " kept texts sent");
  }
  for (const Invitation& inv : store_->InvitationsFor(me)) SendPrompt(me, inv);
}

void Server::NotifyOnline(const UserRow& user) {
  for (const Watcher& w : store_->Watchers(user.id)) {
    // Whether the watcher is online is the router's to find out (SendTo).
    if (w.kind == kBlockedKind || !ShowsPresence(w.backKind)) continue;
    const NatterUserRecord record = RecordFor(user, w.kind, w.backKind);
    SendTo(w.owner, Header(user.id, S2C_USER_ONLINE), {Segment(&record, sizeof record)});
  }
}

void Server::NotifyOffline(int32_t user) {
  for (const Watcher& w : store_->Watchers(user)) {
    if (w.kind == kBlockedKind || !ShowsPresence(w.backKind)) continue;
    SendTo(w.owner, Header(user, S2C_USER_STATUS, 0, 0, 0));
  }
}

void Server::FriendList(Conn* c, const MsgHeader&, const TBlock&) {
  const std::vector<RelationRow> rows = store_->Relations(c->userId);
  Segments fields;
  for (const RelationRow& r : rows) {
    const NatterUserRecord record = RecordFor(r.user, r.kind, r.backKind);
    fields.emplace_back(&record, sizeof record);
  }
  const int16_t count = static_cast<int16_t>(std::min<size_t>(rows.size(), 32767));
  SendFriendList(c, fields, count);
}

void Server::GroupList(Conn* c, const MsgHeader&, const TBlock&) {
  const std::vector<GroupRow> groups = store_->GroupsOf(c->userId);
  Segments fields;
  for (const GroupRow& g : groups) {
    fields.emplace_back(GroupHead(g, store_->CountMembers(g.id)));
    fields.push_back(TextSegment(TruncateGbk(GbkOf(g.name), 31)));
    fields.push_back(TextSegment(TruncateGbk(GbkOf(g.text), 127)));
  }
  const int16_t count = static_cast<int16_t>(std::min<size_t>(groups.size(), 32767));
  Send(c, Header(c->userId, S2C_GROUP_LIST, 0, 0, count), fields);
}

void Server::GroupMembers(Conn* c, const MsgHeader& h, const TBlock&) {
  GroupRow group;
  if (!store_->FindGroup(h.subjectId, &group) || !store_->IsMember(group.id, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  Segments fields;
  for (const UserRow& m : store_->Members(group.id)) {
    const NatterMemberEntry entry = MemberEntry(m);
    fields.emplace_back(&entry, sizeof entry);
  }
  Send(c, Header(group.id, S2C_GROUP_MEMBERS), fields);
}

void Server::GetUser(Conn* c, const MsgHeader& h, const TBlock&) {
  UserRow user;
  if (!store_->FindUser(h.subjectId, &user)) {
    Refuse(c, h, "no user " + std::to_string(h.subjectId));
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  const NatterUserRecord record = RecordFor(c->userId, user);
  Send(c, Header(user.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
}

void Server::ChatText(Conn* c, const MsgHeader& h, const TBlock& body) {
  if (!c->chats.Take(now_)) {
    Refuse(c, h, "chat too fast");
    ++metrics_.textsDropped;
    SendError(c, h.subjectId, kErrTooFast);
    return;
  }
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found < 0) {
    Refuse(c, h, "no recipient named");
    return;
  }
  if (found > 0) {
    Refuse(c, h, "unknown recipient");
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text (empty or not GBK)");
    ++metrics_.textsDropped;
    SendError(c, h.subjectId, kErrTextNotSent);
    return;
  }
  if (store_->RelationKind(to, c->userId) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to) + " does not take texts from this user");
    ++metrics_.textsDropped;
    SendError(c, to, kErrRefused);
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
    SendError(c, to, kErrRefused);
  }
}

void Server::GroupText(Conn* c, const MsgHeader& h, const TBlock& body) {
  if (!c->chats.Take(now_)) {
    Refuse(c, h, "chat too fast");
    ++metrics_.textsDropped;
    SendError(c, h.subjectId, kErrTooFast);
    return;
  }
  const int32_t groupId = h.subjectId;
  if (!store_->IsMember(groupId, c->userId)) {
    Refuse(c, h, "no group " + std::to_string(groupId) + " with this user in it");
    SendError(c, groupId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  std::string gbk, utf8;
  if (!ReadText(split, kMaxChatText, &gbk, &utf8)) {
    Refuse(c, h, "no readable text (empty or not GBK)");
    ++metrics_.textsDropped;
    SendError(c, h.subjectId, kErrTextNotSent);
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
      Log(Who(c) + ": group text not kept for user " + std::to_string(m) + ": no room");
      // The sender hears of the first member who missed it.
      if (!told) SendError(c, m, kErrRefused);
      told = true;
    }
  }
}

void Server::SetKind(Conn* c, const MsgHeader& h, const TBlock&) {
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
    SendError(c, h.subjectId, kErrUnknownUser);
    return;
  }
  const int previous = store_->RelationKind(c->userId, h.subjectId);
  if (kind == kFriendKind && previous != kFriendKind && store_->RelationKind(h.subjectId, c->userId) != kFriendKind) {
    // Friendship comes from an accepted invitation: one side cannot take it.
    Refuse(c, h, "kind 1 (friend) only through an accepted invitation");
    SendError(c, h.subjectId, kErrRefused);
    return;
  }
  if (ListFull(c->userId, h.subjectId)) {
    Refuse(c, h, "list full");
    SendError(c, h.subjectId, kErrFriendsFull);
    return;
  }
  store_->SetRelation(c->userId, h.subjectId, kind);
  // The other side may now see this user's presence, or no longer.
  if (ShowsPresence(previous) != ShowsPresence(kind)) SendPresence(c->userId, h.subjectId);
}

void Server::OwnProfile(Conn* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  std::string bytes;
  if (!FieldBytes(split, &bytes) || bytes.size() != kProfileSize) {
    Refuse(c, h, "a profile has " + std::to_string(kProfileSize) + " bytes");
    return;
  }
  store_->SetProfile(c->userId, bytes);
}

void Server::SendPrompt(int32_t user, const Invitation& inv) {
  UserRow inviter;
  // Sent through the router, which drops it when the user is not online: it
  // waits in the database for his next login.
  if (!store_->FindUser(inv.inviter, &inviter)) return;
  const std::string name = GbkOf(inviter.name);
  SendTo(user,
       Header(inv.inviter, S2C_PROMPT, LowHalf(inv.groupId), HighHalf(inv.groupId), static_cast<int16_t>(inv.kind)),
       {TextSegment(name)});
}

void Server::InviteFriend(Conn* c, const MsgHeader& h, const TBlock& body) {
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(h.subjectId, &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) SendError(c, h.subjectId, kErrUnknownUser);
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
    SendError(c, to, kErrRefusesFriends);
    return;
  }
  if (ListFull(me, to) || ListFull(to, me)) {
    Refuse(c, h, "list full");
    SendError(c, to, kErrFriendsFull);
    return;
  }
  const Invitation inv{kFriendInvitation, me, to, 0};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(to, inv);
}

void Server::InviteToGroup(Conn* c, const MsgHeader& h, const TBlock& body) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_->FindGroup(h.subjectId, &group) || !store_->IsMember(group.id, me)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId) + " with this user in it");
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  msUserDataSplit split(&body);
  int32_t to = 0;
  const int found = FindPlayer(JoinArgs(h.arg1, h.arg2), &split, &to);
  if (found != 0) {
    Refuse(c, h, found < 0 ? "no player named" : "unknown player");
    if (found > 0) SendError(c, group.id, kErrUnknownUser);
    return;
  }
  if (store_->IsMember(group.id, to)) {
    Refuse(c, h, "user " + std::to_string(to) + " is already in group " + std::to_string(group.id));
    return;
  }
  if (store_->RelationKind(to, me) == kBlockedKind) {
    Refuse(c, h, "user " + std::to_string(to) + " takes no invitation from this user");
    SendError(c, to, kErrRefusesGroups);
    return;
  }
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(to) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the invitee's groups full");
    SendError(c, group.id, kErrGroupsFull);
    return;
  }
  const Invitation inv{kGroupInvitation, me, to, group.id};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same invitation is already waiting");
    return;
  }
  SendPrompt(to, inv);
}

void Server::RequestJoin(Conn* c, const MsgHeader& h, const TBlock&) {
  const int32_t me = c->userId;
  GroupRow group;
  if (!store_->FindGroup(h.subjectId, &group)) {
    Refuse(c, h, "no group " + std::to_string(h.subjectId));
    SendError(c, h.subjectId, kErrUnknownGroup);
    return;
  }
  if (store_->IsMember(group.id, me)) {
    Refuse(c, h, "already in group " + std::to_string(group.id));
    return;
  }
  if (store_->RelationKind(group.owner, me) == kBlockedKind) {
    Refuse(c, h, "the owner of group " + std::to_string(group.id) + " lets this user not in");
    SendError(c, group.id, kErrNobodyJoins);
    return;
  }
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(me) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or own groups full");
    SendError(c, group.id, kErrGroupsFull);
    return;
  }
  const Invitation inv{kJoinRequest, me, group.owner, group.id};
  if (!store_->AddInvitation(inv)) {
    Refuse(c, h, "the same request is already waiting");
    return;
  }
  SendPrompt(group.owner, inv);
}

void Server::PromptAnswer(Conn* c, const MsgHeader& h, const TBlock&) {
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
    Log(Who(c) + ": refused invitation " + std::to_string(kind) + " of user " + std::to_string(asker));
    SendErrorTo(asker, c->userId, kErrRefused);
    return;
  }
  if (kind == kFriendInvitation) {
    if (ListFull(asker, c->userId) || ListFull(c->userId, asker)) {
      Refuse(c, h, "list full");
      SendError(c, asker, kErrFriendsFull);
      SendErrorTo(asker, c->userId, kErrFriendsFull);
      return;
    }
    MakeFriends(asker, c->userId);
    return;
  }
  GroupRow group;
  if (!store_->FindGroup(groupId, &group)) {
    Refuse(c, h, "group " + std::to_string(groupId) + " is gone");
    SendError(c, groupId, kErrUnknownGroup);
    return;
  }
  // Who joins: the invitee for an invitation, the requester for a join request.
  const int32_t joiner = kind == kGroupInvitation ? c->userId : asker;
  if (store_->IsMember(group.id, joiner)) return;
  if (store_->CountMembers(group.id) >= options_.maxGroupMembers ||
      store_->CountGroupsOf(joiner) >= options_.maxGroupsPerUser) {
    Refuse(c, h, "group or the joiner's groups full");
    SendError(c, group.id, kErrGroupsFull);
    SendErrorTo(asker, group.id, kErrGroupsFull);
    return;
  }
  JoinGroup(group, joiner);
}

void Server::MakeFriends(int32_t a, int32_t b) {
  store_->SetRelation(a, b, kFriendKind);
  store_->SetRelation(b, a, kFriendKind);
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

void Server::JoinGroup(const GroupRow& group, int32_t user) {
  UserRow joiner;
  if (!store_->AddMember(group.id, user) || !store_->FindUser(user, &joiner)) return;
  Log("user " + std::to_string(user) + " joined group " + std::to_string(group.id));
  const NatterMemberEntry entry = MemberEntry(joiner);
  const std::string change = ServerFrame(
      Header(group.id, S2C_GROUP_MEMBER_CHANGE, LowHalf(user), HighHalf(user), 0), {Segment(&entry, sizeof entry)});
  for (const int32_t m : store_->MemberIds(group.id)) {
    if (m != user) router_->SendTo(m, change);
  }
  SendTo(user, Header(group.id, S2C_GROUP_CHANGE, 0, 0, 0),
         {Segment(GroupHead(group, store_->CountMembers(group.id))), TextSegment(TruncateGbk(GbkOf(group.name), 31)),
          TextSegment(TruncateGbk(GbkOf(group.text), 127))});
}

}  // namespace server
}  // namespace natter
