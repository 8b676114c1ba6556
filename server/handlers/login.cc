// Logins and re-logins: the key check, lock-outs, double logins and the
// re-login probe, what follows an accepted login (kept texts, invitations,
// presence), and the friend-list confirmation that proves delivery.
#include "server/handlers/handlers.h"

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <unordered_set>

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

namespace {
// The count of one user's failed logins from one address.
std::string PairKey(const std::string& userKey, const std::string& address) { return userKey + "@" + address; }
}  // namespace

void Handlers::UseThrottles(const Throttles& throttles) {
  failedByAddress_ = throttles.byAddress;
  failedByUser_ = throttles.byUser;
  refusals_ = throttles.refusals;
}

bool Handlers::Start(std::string* why) {
  // An unknown user's login is checked against this hash of a random key, so
  // that it costs what a wrong key costs.
  uint32_t randomKey = 0;
  if (!HashNewKey(randomKey, &dummyHash_)) {
    *why = "no random bytes for the key hashes";
    return false;
  }
  // The store reads around a login, and those a request needs first
  // (LoadFirst), are made by the checking threads: a read memory cannot
  // answer waits on the database there, never on the loop.
  KeyCheckReads reads;
  reads.lookUp = [this](KeyCheck* check) {
    const std::string userKey = std::to_string(check->header.subjectId);
    switch (check->kind) {
      case KeyCheck::kLoad:
        for (int32_t user : check->users) store_->Watchers(user);  // his row and relations
        return;
      case KeyCheck::kCounts:
        check->counts = ReadCounts(userKey, check->address, 0);
        return;
      case KeyCheck::kExpire:
        failedByAddress_->Expire(0);
        failedByUser_->Expire(0);
        refusals_->Expire(0);
        return;
      case KeyCheck::kCountFailure:
        check->lock = CountFailedLogin(userKey, check->address, 0);
        return;
      case KeyCheck::kKey:
        break;
    }
    const int32_t user = check->header.subjectId;
    check->known = user > 0 && store_->FindKeyHash(user, &check->stored);
    if (!check->known) check->stored = dummyHash_;
  };
  reads.checked = [this](KeyCheck* check) {
    const int32_t user = check->header.subjectId;
    // What an accepted login reads (his row, and his watchers to tell him
    // online) is in memory by the time the loop takes the result.
    if (check->matched) store_->Watchers(user);
    if (!failedByUser_->shared()) return;
    const std::string userKey = std::to_string(user);
    check->accepted = check->matched && store_->FindUser(user, nullptr);
    if (check->accepted) {
      failedByUser_->Succeeded(userKey);
      failedByUser_->Succeeded(PairKey(userKey, check->address));
    } else {
      check->lock = CountFailedLogin(userKey, check->address, 0);
    }
    check->counted = true;
  };
  keyChecks_.reset(
      new KeyCheckPool(options_.keyCheckThreads, [this] { host_->Wake(); }, keyCheckHook_, std::move(reads)));
  return true;
}

void Handlers::StopKeyChecks() {
  keyChecks_.reset();
  // Requests waiting for their reads, and logins for their counts, end with
  // their sessions.
  loadsUnderWay_ = 0;
  countsAsked_.clear();
  // Checks dropped unfinished are no longer under way.
  std::vector<std::pair<uint64_t, std::pair<int32_t, std::string>>> left(underWay_.begin(), underWay_.end());
  for (const auto& check : left) EndCheck(check.first, check.second.first, check.second.second);
}

void Handlers::Tick(uint64_t now) {
  if (now >= nextThrottleExpiry_) {
    if (failedByUser_->shared() && keyChecks_) {
      // The database's counts are forgotten by a checking thread.
      KeyCheck expire;
      expire.kind = KeyCheck::kExpire;
      keyChecks_->Submit(std::move(expire));
    } else {
      failedByAddress_->Expire(now);
      failedByUser_->Expire(now);
      refusals_->Expire(now);
    }
    nextThrottleExpiry_ = now + 60000;
  }
}

void Handlers::Due(Session* c, uint64_t now) {
  // Every waiting login comes due each kWaitingLoginRetryMs (checks on
  // other loops end without a word to this one); one pass over them all in
  // that time is enough.
  if (c->waitingTurn && now >= lastWaitingPass_ + kWaitingLoginRetryMs) TryWaitingLogins();
  if (c->closed()) return;
  if (c->deliveryDue && !c->holdingOutput() && now >= c->deliverAt) Deliver(c);
  if (c->closed()) return;
  if (c->textsHeld && c->textsHeldUntil != 0 && now >= c->textsHeldUntil) {
    LogFrom(c, c->Who() + ": the store has not said in time whether texts are kept for him; "
                          "what is written to him goes now");
    SendHeldTexts(c, {});
  }
  if (c->probing != 0 && now >= c->probeDeadline) ProbeExpired(c);
}

uint64_t Handlers::NextDue(const Session* c) const {
  uint64_t at = UINT64_MAX;
  if (c->deliveryDue) at = std::min(at, c->deliverAt);
  if (c->textsHeld && c->textsHeldUntil != 0) at = std::min(at, c->textsHeldUntil);
  if (c->probing != 0) at = std::min(at, c->probeDeadline);
  if (c->waitingTurn) at = std::min(at, now() + kWaitingLoginRetryMs);
  return at;
}

void Handlers::Closed(Session* c) {
  const int32_t user = c->userId;
  if (user == 0) return;
  if (c->gone) {
    if (ConnOf(user) == nullptr && !router_->IsOnline(user)) NotifyOffline(user);
    return;
  }
  auto it = online_.find(user);
  if (it != online_.end() && it->second == c) {
    online_.erase(it);
    router_->Detach(user, c);
    // Still online on another node of a cluster: nobody sees him go.
    if (!router_->IsOnline(user)) NotifyOffline(user);
  }
}

void Handlers::Gone(Session* c) {
  const int32_t user = c->userId;
  if (user == 0) return;
  auto it = online_.find(user);
  if (it == online_.end() || it->second != c) return;
  online_.erase(it);
  router_->DetachGone(user, c);
  // Whether he has gone offline is told when the session closes, once what
  // the other nodes said meanwhile has been read.
  c->gone = true;
}

void Handlers::FriendListReceived(Session* c, const MsgHeader&, const TBlock&) {
  if (!c->unconfirmedLists.empty()) {
    const Session::ListSent sent = c->unconfirmedLists.front();
    const int64_t proven = sent.keptUpTo;
    c->unconfirmedLists.pop_front();
    if (sent.probeToken != 0) AnswerSignOfLife(sent.probeOrigin, sent.probeToken, true);
    if (proven > 0) {
      // Everything up to this text reached the client's handlers.
      const int32_t me = c->userId;
      Write(c, [me, proven](StoreView& s) { return s.DeleteTexts(me, proven) ? 1 : 0; },
            [this](Session* c, int removed) {
              if (removed == 1 && c != nullptr) LogFrom(c, c->Who() + ": kept texts confirmed and removed");
            });
    }
  }
  if (c->deliveryDue) Deliver(c);
}

void Handlers::SendFriendList(Session* c, const Segments& records, int16_t count) {
  c->Send(Header(c->userId, S2C_FRIEND_LIST, 0, 0, count), records);
  c->unconfirmedLists.push_back({c->keptSentUpTo, std::string(), 0});
}

// The question is an empty friend list, which a live client confirms at once
// (FriendListReceived answers it).
void Handlers::AskSignOfLife(Session* probed, const std::string& origin, uint64_t token) {
  SendFriendList(probed, {}, 0);
  probed->unconfirmedLists.back().probeOrigin = origin;
  probed->unconfirmedLists.back().probeToken = token;
}

void Handlers::AnswerSignOfLife(const std::string& origin, uint64_t token, bool alive) {
  if (origin.empty()) {
    ProbeAnswered(token, alive);
  } else {
    peers_->AnswerProbe(origin, token, alive);
  }
}

void Handlers::Login(Session* c, const MsgHeader& h, const TBlock& body) { CheckLogin(c, h, body, false); }

void Handlers::Relogin(Session* c, const MsgHeader& h, const TBlock& body) { CheckLogin(c, h, body, true); }

// A login is answered in two steps: here the cheap checks and the lock-outs,
// then the key is checked on a pool thread (FinishLogin takes the result).
// Meanwhile the connection's later frames wait unread.
void Handlers::CheckLogin(Session* c, const MsgHeader& h, const TBlock& body, bool relogin) {
  bool badBody = false;
  if (!relogin) {
    // The body repeats the key; a body that disagrees with the header is refused.
    const uint32_t key = static_cast<uint32_t>(JoinArgs(h.arg1, h.arg2));
    msUserDataSplit split(&body);
    std::string bytes;
    if (FieldBytes(split, &bytes)) {
      uint32_t bodyKey = 0;
      if (bytes.size() == 4) memcpy(&bodyKey, bytes.data(), 4);
      badBody = bytes.size() != 4 || bodyKey != key;
    }
  }
  c->pendingLogin = h;
  c->relogin = relogin;
  c->loginBadBody = badBody;
  c->checking = true;
  TryLogin(c);
}

// Lock-outs, in three counts (docs/server.md, Logins and guessing):
// - the user at this address: a guesser, or a client with a stale key;
// - the address, counting each user who failed from it once: a guesser
//   trying many ids (spraying), never a player's neighbours behind the same
//   address because one of them has a stale key;
// - the user from everywhere: guesses spread over many addresses; it locks
//   out only the addresses that have failed for him, so the player's right
//   key from an address without failures still gets in.
// Key checks under way count as failures still to come: a login that could
// be locked by their results waits for them (WaitingLogins).
void Handlers::TryLogin(Session* c, const LoginCounts* read) {
  const MsgHeader& h = c->pendingLogin;
  const bool relogin = c->relogin;
  const std::string userKey = std::to_string(h.subjectId);
  const std::string pairKey = PairKey(userKey, c->address);
  const bool shared = failedByUser_->shared() && keyChecks_;
  if (shared && read == nullptr) {
    // The database's counts are read by a checking thread; the login goes
    // on with them (FinishCounts).
    if (countsAsked_.insert(c->id).second) {
      KeyCheck ask;
      ask.kind = KeyCheck::kCounts;
      ask.connId = c->id;
      ask.address = c->address;
      ask.header = h;
      keyChecks_->Submit(std::move(ask));
    }
    return;
  }
  const LoginCounts counts = read != nullptr ? *read : ReadCounts(userKey, c->address, now());
  const bool failedHere = counts.failedPair > 0;
  const uint64_t locked =
      std::max({counts.lockedAddress, counts.lockedPair, failedHere ? counts.lockedUser : uint64_t{0}});
  if (locked > 0) {
    // Refused without looking at the key: while locked, the right key fails too.
    c->checking = false;
    RefuseLogin(c, h, relogin,
                "too many failed logins from this address or for this user; locked for " +
                    std::to_string((locked + 999) / 1000) + " s more");
    return;
  }
  const std::string* waitOn = failedByAddress_->MustWaitWith(c->address, counts.failedAddress) ? &c->address
                              : failedByUser_->MustWaitWith(pairKey, counts.failedPair)        ? &pairKey
                              : failedByUser_->MustWaitWith(userKey, counts.failedUser)        ? &userKey
                                                                                               : nullptr;
  if (waitOn != nullptr) {
    waitedOn_ = *waitOn;
    if (!c->waitingTurn) waiting_.push_back(c->id);
    c->waitingTurn = true;
    // Checks under way on another loop end without a word to this one.
    c->DueBy(now() + kWaitingLoginRetryMs);
    return;
  }
  c->waitingTurn = false;
  if (c->loginBadBody) {
    if (shared) {
      KeyCheck count;
      count.kind = KeyCheck::kCountFailure;
      count.address = c->address;
      count.header = h;
      keyChecks_->Submit(std::move(count));
    } else {
      CountFailedLogin(userKey, c->address, now());
    }
    c->checking = false;
    RefuseLogin(c, h, relogin, "the key in the body does not match the header");
    return;
  }
  SubmitKeyCheck(c, h, relogin);
}

LoginCounts Handlers::ReadCounts(const std::string& userKey, const std::string& address, uint64_t now) const {
  // Only what TryLogin will look at: the user's own lock only after a
  // failure from this address, a key's failures only while checks for it
  // are under way (else -1: MustWaitWith then waits, to be safe, should
  // checks have started meanwhile).
  const std::string pairKey = PairKey(userKey, address);
  LoginCounts counts;
  counts.failedPair = failedByUser_->Failures(pairKey, now);
  counts.lockedAddress = failedByAddress_->LockedFor(address, now);
  counts.lockedPair = failedByUser_->LockedFor(pairKey, now);
  counts.lockedUser = counts.failedPair > 0 ? failedByUser_->LockedFor(userKey, now) : 0;
  counts.failedAddress = failedByAddress_->ChecksUnderWay(address) > 0 ? failedByAddress_->Failures(address, now) : -1;
  counts.failedUser = failedByUser_->ChecksUnderWay(userKey) > 0 ? failedByUser_->Failures(userKey, now) : -1;
  return counts;
}

void Handlers::FinishCounts(const KeyCheck& read) {
  countsAsked_.erase(read.connId);
  Session* c = host_->LiveSession(read.connId);
  if (c == nullptr || c->closed() || !c->checking || c->probing != 0 || c->userId != 0) return;
  TryLogin(c, &read.counts);
}

void Handlers::SubmitKeyCheck(Session* c, const MsgHeader& h, bool relogin) {
  const int32_t user = h.subjectId;
  const std::string userKey = std::to_string(user);
  KeyCheck check;
  check.connId = c->id;
  check.address = c->address;
  check.header = h;
  check.relogin = relogin;
  check.key = static_cast<uint32_t>(JoinArgs(h.arg1, h.arg2));
  // known and stored: looked up by the checking thread.
  c->checking = true;
  // Kept with the session too: a live upgrade checks it again in the next
  // process (Adopted).
  c->pendingLogin = h;
  c->relogin = relogin;
  failedByAddress_->CheckStarted(c->address);
  failedByUser_->CheckStarted(PairKey(userKey, c->address));
  failedByUser_->CheckStarted(userKey);
  underWay_[c->id] = {user, c->address};
  keyChecks_->Submit(std::move(check));
}

void Handlers::TryWaitingLogins() {
  if (waiting_.empty()) return;
  lastWaitingPass_ = now();
  std::vector<uint64_t> waiting;
  waiting.swap(waiting_);
  // A count that makes one login wait makes every login behind it wait for
  // the rest of this pass (the checks the pass starts only add to those
  // under way): the others are not asked again. Each ended check and each
  // waiting login's retry runs a pass, and on a shared database every
  // question about a count is a round trip, so a crowd behind one address
  // would otherwise cost the loop the square of its size in round trips.
  std::unordered_set<std::string> stillWaiting;
  for (uint64_t id : waiting) {
    Session* c = host_->LiveSession(id);
    if (c == nullptr || !c->waitingTurn) continue;
    const std::string userKey = std::to_string(c->pendingLogin.subjectId);
    if (!stillWaiting.empty() && (stillWaiting.count(c->address) != 0 || stillWaiting.count(userKey) != 0 ||
                                  stillWaiting.count(PairKey(userKey, c->address)) != 0)) {
      waiting_.push_back(id);
      continue;
    }
    c->waitingTurn = false;
    TryLogin(c);
    if (c->waitingTurn) stillWaiting.insert(waitedOn_);
    if (countsAsked_.count(c->id) != 0) {
      // Its counts are being read: those behind it on the same counts wait
      // for what they say.
      stillWaiting.insert(c->address);
      stillWaiting.insert(userKey);
      stillWaiting.insert(PairKey(userKey, c->address));
    }
  }
}

void Handlers::EndCheck(uint64_t connId, int32_t user, const std::string& address) {
  const std::string userKey = std::to_string(user);
  failedByAddress_->CheckEnded(address);
  failedByUser_->CheckEnded(PairKey(userKey, address));
  failedByUser_->CheckEnded(userKey);
  underWay_.erase(connId);
}

uint64_t Handlers::CountFailedLogin(const std::string& userKey, const std::string& address, uint64_t now) {
  const std::string pairKey = PairKey(userKey, address);
  // The address counts each user who failed from it once, at his first
  // failure there.
  if (failedByUser_->Failures(pairKey, now) == 0) failedByAddress_->Failed(address, now);
  failedByUser_->Failed(pairKey, now);
  return failedByUser_->Failed(userKey, now);
}

void Handlers::Adopted(Session* c, bool online) {
  // No token handed out here may meet one still in flight.
  nextProbeToken_ = std::max(nextProbeToken_, c->probeToken + 1);
  for (const Session::ListSent& sent : c->unconfirmedLists) {
    if (sent.probeOrigin.empty()) nextProbeToken_ = std::max(nextProbeToken_, sent.probeToken + 1);
  }
  if (online && c->userId != 0) {
    // Online as he was: nobody hears of a coming or going. His kept texts
    // not sent yet are sent here, and what is written to him meanwhile
    // follows them.
    c->textsHeld = c->deliveryDue;
    c->textsHeldUntil = 0;
    online_[c->userId] = c;
    router_->Attach(c->userId, c);
  }
  // A key check the other process had not finished (or whose answer it had
  // not taken) starts again; a re-login waiting on a probe waits on.
  if (c->checking && c->probing == 0) SubmitKeyCheck(c, c->pendingLogin, c->relogin);
}

bool Handlers::Holds(const Session* c) const {
  auto it = online_.find(c->userId);
  return c->userId != 0 && it != online_.end() && it->second == c;
}

void Handlers::RefuseLogin(Session* c, const MsgHeader& h, bool relogin, const std::string& why) {
  ++metrics_.loginsRefused;
  LogFrom(c, c->Who() + ": login of user " + std::to_string(h.subjectId) + " refused: " + why);
  c->Send(Header(h.subjectId, relogin ? S2C_RELOGIN_RESULT : S2C_LOGIN_RESULT, 0, 0, 1));
  c->CloseWhenFlushed();
}

void Handlers::TakeKeyChecks() {
  if (!keyChecks_) return;
  const auto now = std::chrono::steady_clock::now();
  bool ended = false;
  for (const KeyCheck& check : keyChecks_->TakeResults()) {
    if (check.kind == KeyCheck::kLoad) {
      FinishLoad(check);
      continue;
    }
    if (check.kind == KeyCheck::kCounts) {
      FinishCounts(check);
      continue;
    }
    if (check.kind != KeyCheck::kKey) continue;  // counted or forgotten: nothing to answer
    metrics_.ObserveKeyCheck(std::chrono::duration<double>(now - check.submitted).count());
    FinishLogin(check);
    ended = true;
  }
  // The database's counts are read off the loop and their answers come
  // back here: a pass for each would ask again about a waiting login every
  // time another's counts came back. Only an ended check (or the retry's
  // time) moves the waiting logins then.
  if (ended || !failedByUser_->shared()) TryWaitingLogins();
  // Queued for a thread, or waiting for the checks under way.
  metrics_.loginQueue.Set(keyChecks_->waiting() + waiting_.size());
}

void Handlers::FinishLogin(const KeyCheck& check) {
  const MsgHeader& h = check.header;
  const int32_t user = h.subjectId;
  const bool relogin = check.relogin;
  Session* c = host_->LiveSession(check.connId);
  UserRow row;
  // With the database's counts the checking thread has found the user,
  // and counted the failure or cleared the counts.
  const bool ok = (check.counted ? check.accepted : check.matched) && store_->FindUser(user, &row);
  const std::string userKey = std::to_string(user);
  EndCheck(check.connId, user, check.address);
  if (!ok) {
    // Counted also when the client has gone meanwhile.
    const uint64_t lock = check.counted ? check.lock : CountFailedLogin(userKey, check.address, now());
    if (c == nullptr) return;
    c->checking = false;
    RefuseLogin(c, h, relogin,
                std::string("unknown user or wrong key") +
                    (lock > 0 ? "; user locked for " + std::to_string((lock + 999) / 1000) + " s" : ""));
    return;
  }
  if (!check.counted) {
    failedByUser_->Succeeded(userKey);
    failedByUser_->Succeeded(PairKey(userKey, check.address));
  }
  if (c == nullptr) return;
  // A banned user, or a key past its end: refused with the right key, which
  // counts as no failure. The banned user is told until when, and why.
  Sanction sanction;
  const int64_t unixNow = UnixNow();
  if (store_->FindSanction(Sanction::kBan, user, &sanction) && (sanction.until == 0 || sanction.until > unixNow)) {
    std::string gbk;
    gbk_.ToGbk(BanNotice(sanction), &gbk);
    c->Send(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(text::TruncateGbk(gbk, kMaxChatText))});
    c->checking = false;
    RefuseLogin(c, h, relogin, "banned" + (sanction.until == 0 ? std::string(" for good") : " until " + UtcTime(sanction.until)));
    return;
  }
  if (store_->FindSanction(Sanction::kKeyExpiry, user, &sanction) && sanction.until <= unixNow) {
    c->checking = false;
    RefuseLogin(c, h, relogin, "the key expired at " + UtcTime(sanction.until));
    return;
  }
  // The address keeps its failures: one good account must not buy an address
  // fresh guesses at others.
  Session* previous = ConnOf(user);
  const bool here = previous != nullptr && previous != c;
  if (relogin && (here || (previous == nullptr && router_->IsOnline(user)))) {
    // A re-login while the user is online elsewhere: the displaced copy of a
    // double login, or a client whose old connection died unnoticed. The old
    // session, on this loop or on another loop or node, is asked for a sign
    // of life; the answer waits until then (ProbeAnswered), and no answer in
    // time counts as none from a dead connection (ProbeExpired).
    c->pendingLogin = h;
    c->probing = here ? previous->id : kRemoteProbe;
    c->probeToken = nextProbeToken_++;
    c->probeDeadline = now() + options_.reloginProbeMs;
    c->DueBy(c->probeDeadline);
    if (here) {
      AskSignOfLife(previous, std::string(), c->probeToken);
    } else if (peers_ != nullptr) {
      peers_->AskProbe(user, c->probeToken);
    }
    LogFrom(c, c->Who() + ": re-login of user " + std::to_string(user) + " while online on " +
        (here ? "conn " + std::to_string(previous->id) : std::string("another node")) +
        "; asking that one for a sign of life");
    return;
  }
  AcceptLogin(c, h, relogin, row);
}

void Handlers::ProbeAnswered(uint64_t token, bool alive) {
  for (Session* c : host_->LiveSessions()) {
    if (c->probing == 0 || c->probeToken != token) continue;
    const uint64_t probedId = c->probing;
    c->probing = 0;
    if (!alive) {
      // He has left that loop or node meanwhile: nothing stands in the way.
      AcceptPendingRelogin(c);
      return;
    }
    c->checking = false;
    RefuseLogin(c, c->pendingLogin, true,
                "user " + std::to_string(c->pendingLogin.subjectId) +
                    (probedId == kRemoteProbe
                         ? std::string(" is logged in on another node, where he still answers")
                         : " is logged in on conn " + std::to_string(probedId) + ", which still answers") +
                    "; log in afresh to take over");
    return;
  }
}

void Handlers::ProbeExpired(Session* c) {
  const uint64_t probedId = c->probing;
  c->probing = 0;
  if (probedId == kRemoteProbe) {
    // The node that holds the other session closes it, as dead.
    if (peers_ != nullptr) peers_->TakeOver(c->pendingLogin.subjectId, false);
  } else {
    Session* probed = host_->LiveSession(probedId);
    if (probed != nullptr) {
      probed->Cut("no sign of life while its user logged in again elsewhere");
    }
  }
  AcceptPendingRelogin(c);
}

void Handlers::AcceptPendingRelogin(Session* c) {
  UserRow row;
  if (!store_->FindUser(c->pendingLogin.subjectId, &row)) {
    c->checking = false;
    RefuseLogin(c, c->pendingLogin, true, "unknown user");
    return;
  }
  AcceptLogin(c, c->pendingLogin, true, row);
}

void Handlers::AcceptLogin(Session* c, const MsgHeader& h, bool relogin, const UserRow& row) {
  const int32_t user = h.subjectId;
  c->checking = false;
  if (c->PeerGone()) {
    // Its client gave up waiting (this loop was stalled, or the probe took
    // long) and closed: a login now would only displace the session he has
    // opened since, here or on another node.
    c->Cut("closed by the client before its login was answered");
    return;
  }
  c->LeavePreLogin();
  const int16_t answerType = relogin ? S2C_RELOGIN_RESULT : S2C_LOGIN_RESULT;
  ++metrics_.loginsOk;
  Session* previous = ConnOf(user);
  // Online on another node of a cluster: a fresh login takes that session
  // over there (a re-login got there through the probe). Friends already
  // see him online.
  const bool elsewhere = previous == nullptr && router_->IsOnline(user);
  // Asked of the other nodes also when none is known to hold him: news of a
  // login there may still be on its way.
  if (previous == nullptr && !relogin && peers_ != nullptr) peers_->TakeOver(user, true);
  if (previous != nullptr) {
    // The newest login wins; friends see no offline/online flicker. The older
    // connection is told why before it is closed, and nothing it sends is
    // read any more.
    online_.erase(user);
    router_->Detach(user, previous);
    // Texts that waited there for his kept ones go out with the notice: that
    // connection was given them.
    if (previous->textsHeld) SendHeldTexts(previous, {});
    std::string gbk;
    gbk_.ToGbk(kDisplacedNotice, &gbk);
    previous->Send(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(gbk)});
    LogFrom(previous, previous->Who() + ": replaced by a new login from " + c->peer);
    previous->CloseWhenFlushed();
  }
  c->userId = user;
  c->userName = row.name;
  c->relogin = relogin;
  online_[user] = c;
  // Texts written to him from now on come after the texts kept for him
  // (SendDelivery), though they reach this session first: a text kept when
  // his last session ended must not come after one written later.
  c->textsHeld = true;
  router_->Attach(user, c);
  if (relogin) {
    c->Send(Header(user, answerType));
  } else {
    c->Send(Header(user, answerType), {Segment(row.profile)});
  }
  // Nothing else goes out until the client has read its answer: its login
  // read takes only the first frame of what arrives.
  c->deliveryDue = true;
  c->deliverAt = now() + options_.deliveryDelayMs;
  c->Hold(now() + options_.loginQuietMs);
  LogFrom(c, c->Who() + ": " + (relogin ? "logged in again" : "logged in"));
  // Most logins find nothing kept: then what is written to him need not wait
  // for his delivery. Asked of the store's writer, behind every text kept
  // for him so far.
  const uint64_t id = c->id;
  c->textsHeldUntil = now() + kKeptCountWaitMs;
  c->DueBy(c->textsHeldUntil);
  Write(
      nullptr, [user](StoreView& s) { return s.CountTexts(user); },
      [this, id, user](Session*, int kept) {
        Session* c = host_->LiveSession(id);
        if (c == nullptr || c->closed() || c->userId != user || !c->textsHeld) return;
        c->textsHeldUntil = 0;
        if (kept == 0) SendHeldTexts(c, {});
      });
  if (previous == nullptr && !elsewhere) NotifyOnline(row);
  // Frames that came behind the login.
  c->ReadOn();
}

// What a login gets delivered, read by the store's writer after the user's
// earlier changes (kept texts written or removed a moment ago included).
struct Handlers::Delivery {
  bool relogin = false;
  std::vector<RelationRow> relations;  // re-login: the online marks to bring up to date
  std::vector<StoredText> texts;
  std::vector<int32_t> senderIds;      // each sender of a text, once, in order of first text
  std::vector<UserRow> senders;        // and those of them that exist
  std::vector<Invitation> invitations;
};

void Handlers::Deliver(Session* c) {
  c->deliveryDue = false;
  auto d = std::make_shared<Delivery>();
  d->relogin = c->relogin;
  const int32_t me = c->userId;
  Write(
      c,
      [d, me](StoreView& s) {
        if (d->relogin) d->relations = s.Relations(me);
        d->texts = s.KeptTexts(me);
        std::set<int32_t> described;
        for (const StoredText& t : d->texts) {
          UserRow sender;
          if (!described.insert(t.sender).second) continue;
          d->senderIds.push_back(t.sender);
          if (s.FindUser(t.sender, &sender)) d->senders.push_back(sender);
          // The kind he gave this user is read on the loop (SendDelivery):
          // from memory, loaded here.
          s.Watchers(t.sender);
        }
        d->invitations = s.InvitationsFor(me);
        return 0;
      },
      [this, d, me](Session* c, int) {
        if (c == nullptr) return;
        if (!c->closed() && c->userId == me) {
          SendDelivery(c, *d);
        } else {
          c->textsHeld = false;
          c->heldTexts.clear();
        }
      });
  c->deliveryWrite = writesPosted_;
}

void Handlers::SendDelivery(Session* c, const Delivery& d) {
  const int32_t me = c->userId;
  if (d.relogin) {
    // The client kept its list while it was away: bring the online marks up
    // to date.
    for (const RelationRow& r : d.relations) {
      if (r.kind == kBlockedKind) continue;
      const bool online = IsOnline(r.user.id) && ShowsPresence(r.backKind);
      c->Send(Header(r.user.id, S2C_USER_STATUS, online ? 1 : 0, 0, 0));
    }
  }
  // Each sender is described first, so that the client can show the text at
  // once (a group text from an unknown writer would be dropped).
  for (const UserRow& sender : d.senders) {
    const NatterUserRecord record = RecordFor(me, sender);
    c->Send(Header(sender.id, S2C_USER_RECORD), {Segment(&record, sizeof record)});
  }
  for (const StoredText& t : d.texts) {
    const std::string gbk = GbkOf(t.text);
    if (gbk.empty()) continue;
    if (t.groupId != 0) {
      c->Send(Header(t.sender, S2C_CHAT_TEXT, LowHalf(t.groupId), HighHalf(t.groupId), NATTER_TEXT_GROUP),
              {Segment(gbk)});
    } else {
      c->Send(Header(t.sender, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_PRIVATE), {Segment(gbk)});
    }
  }
  // Then the texts written to him since his login, as they came.
  const size_t held = c->heldTexts.size();
  SendHeldTexts(c, d.senderIds);
  if (!d.texts.empty()) {
    // An empty friend list behind the texts: the client confirms it once it
    // has dispatched every text, and only then are they removed (at least
    // once: a connection lost before the confirmation gets them again).
    c->keptSentUpTo = d.texts.back().seq;
    metrics_.textsDelivered += d.texts.size();
    SendFriendList(c, {}, 0);
    LogFrom(c, c->Who() + ": " + std::to_string(d.texts.size()) + " kept texts sent" +
                   (held > 0 ? ", then " + std::to_string(held) + " written since the login" : ""));
  }
  for (const Invitation& inv : d.invitations) SendPrompt(me, inv);
}

void Handlers::SendHeldTexts(Session* c, std::vector<int32_t> senderIds) {
  const int32_t me = c->userId;
  for (const std::string& frame : c->heldTexts) {
    c->Push(frame);
    MsgHeader h;
    if (DecodeServerHeader(frame, &h) && h.arg3 == NATTER_TEXT_PRIVATE &&
        std::find(senderIds.begin(), senderIds.end(), h.subjectId) == senderIds.end()) {
      senderIds.push_back(h.subjectId);
    }
  }
  c->heldTexts.clear();
  c->textsHeld = false;
  // The client marks the writer of a private text online as it shows the
  // text; a sender who is not online (also one who left while his text
  // waited here, his going told before it), or whose presence this user may
  // not see, is set back to offline right behind his texts, so the game
  // shows the truth.
  for (const int32_t sender : senderIds) {
    if (IsOnline(sender) && ShowsPresence(store_->RelationKind(sender, me))) continue;
    c->Send(Header(sender, S2C_USER_STATUS, 0, 0, 0));
  }
}

void Handlers::NotifyOnline(const UserRow& user) {
  for (const Watcher& w : store_->Watchers(user.id)) {
    // Whether the watcher is online is the router's to find out (SendTo).
    if (w.kind == kBlockedKind || !ShowsPresence(w.backKind)) continue;
    const NatterUserRecord record = RecordFor(user, w.kind, w.backKind);
    SendTo(w.owner, Header(user.id, S2C_USER_ONLINE), {Segment(&record, sizeof record)});
  }
}

void Handlers::NotifyOffline(int32_t user) {
  for (const Watcher& w : store_->Watchers(user)) {
    if (w.kind == kBlockedKind || !ShowsPresence(w.backKind)) continue;
    SendTo(w.owner, Header(user, S2C_USER_STATUS, 0, 0, 0));
  }
}

}  // namespace server
}  // namespace natter
