// From a request's type to its handler, and the requests that need no
// more than an answer or nothing.
#include "server/handlers/handlers.h"

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

// What each request type means, by type number. Types not listed are
// refused (logged).
const Handlers::HandlerEntry Handlers::kHandlers[] = {
    {C2S_LOGIN, &Handlers::Login},
    {C2S_GET_FRIEND_LIST, &Handlers::FriendList},
    {C2S_GET_GROUP_LIST, &Handlers::GroupList},
    {C2S_GET_GROUP_MEMBERS, &Handlers::GroupMembers},
    {C2S_PLAYER_6005, &Handlers::InviteFriend},
    {C2S_ID_6006, &Handlers::RequestJoin},
    {C2S_CHAT_TEXT, &Handlers::ChatText},
    {C2S_SET_USER_KIND, &Handlers::SetKind},
    {C2S_GROUP_PLAYER, &Handlers::InviteToGroup},
    {C2S_GET_USER, &Handlers::GetUser},
    {C2S_OWN_PROFILE, &Handlers::OwnProfile},
    {C2S_PERIODIC, &Handlers::Periodic},
    {C2S_ID_TEXT_6019, &Handlers::GroupText},
    {C2S_RELOGIN, &Handlers::Relogin},
    {C2S_FRIEND_LIST_RECEIVED, &Handlers::FriendListReceived},
    {C2S_PROMPT_ANSWER, &Handlers::PromptAnswer},
    {C2S_KEEPALIVE, &Handlers::KeepAlive},
};

// A session without a user may only log in or log in again, and one with a user may do neither.
// When writes go through a writer and key checks exist, a request whose users must be loaded first
// goes to LoadFirst and runs later; otherwise it is dispatched at once.
void Handlers::Frame(Session* c, const MsgHeader& h, const TBlock& body) {
  const bool login = h.type == C2S_LOGIN || h.type == C2S_RELOGIN;
  if (c->userId == 0 && !login) {
    Refuse(c, h, "not logged in");
    return;
  }
  if (c->userId != 0 && login) {
    Refuse(c, h, "already logged in");
    return;
  }
  if (c->userId != 0 && writer_ != nullptr && keyChecks_) {
    std::vector<int32_t> users = UsersToLoad(c, h);
    if (!users.empty()) {
      LoadFirst(c, h, body, std::move(users));
      return;
    }
  }
  Dispatch(c, h, body);
}

// Collects the users the store says must be loaded before the request: the sender, and, for the
// listed types, the subject by id when it is positive and not the sender. Example: a chat text
// from user 5 to user 9, both needing a load, yields {5, 9}.
std::vector<int32_t> Handlers::UsersToLoad(const Session* c, const MsgHeader& h) const {
  std::vector<int32_t> users;
  if (store_->MustLoadUser(c->userId)) users.push_back(c->userId);
  switch (h.type) {
    case C2S_CHAT_TEXT:
    case C2S_SET_USER_KIND:
    case C2S_GET_USER:
    case C2S_PLAYER_6005:
    case C2S_GROUP_PLAYER:
      // The player by id (by name: id 0, looked up as before).
      if (h.subjectId > 0 && h.subjectId != c->userId && store_->MustLoadUser(h.subjectId)) {
        users.push_back(h.subjectId);
      }
      break;
    default:
      break;
  }
  return users;
}

void Handlers::LoadFirst(Session* c, const MsgHeader& h, const TBlock& body, std::vector<int32_t> users) {
  KeyCheck load;
  load.kind = KeyCheck::kLoad;
  load.connId = c->id;
  load.header = h;
  load.users = std::move(users);
  // The body is copied into the check so that FinishLoad can rebuild the request from it after the
  // load.
  if (body.length > 0) load.body.assign(body.data, static_cast<size_t>(body.length));
  // Its later frames wait, as behind a write, so that they keep their order.
  ++c->writesInFlight;
  ++loadsUnderWay_;
  keyChecks_->Submit(std::move(load));
}

// Undoes LoadFirst's counts; if the session is gone, nothing runs. The request runs only while the
// session is open and still logged in.
void Handlers::FinishLoad(const KeyCheck& load) {
  --loadsUnderWay_;
  Session* c = host_->LiveSession(load.connId);
  if (c == nullptr) return;
  --c->writesInFlight;
  if (!c->closed() && c->userId != 0) {
    const TBlock body(load.body.data(), static_cast<int32_t>(load.body.size()));
    Dispatch(c, load.header, body);
  }
  // Reading resumes only when the count is exactly one below kWriteWindow, as in Write's finish.
  if (!c->closed() && c->writesInFlight == kWriteWindow - 1) c->ReadOn();
}

// False when no load was under way; otherwise it waits and takes returned checks until none is
// under way or the key checks are gone.
bool Handlers::DrainLoads() {
  if (loadsUnderWay_ == 0 || !keyChecks_) return false;
  while (loadsUnderWay_ > 0 && keyChecks_) {
    keyChecks_->WaitLoads();
    TakeKeyChecks();
  }
  return true;
}

// The first entry of kHandlers with the type is called; an unlisted type is refused and logged.
void Handlers::Dispatch(Session* c, const MsgHeader& h, const TBlock& body) {
  for (const HandlerEntry& entry : kHandlers) {
    if (entry.type == h.type) {
      (this->*entry.handler)(c, h, body);
      return;
    }
  }
  Refuse(c, h, "not a request this server serves");
}

// Returned key checks are taken first, then the write answers queued on returns_ are run, then the
// peers are polled when there are any.
void Handlers::PassEnded(uint64_t now) {
  TakeKeyChecks();
  returns_.Run();
  if (peers_ != nullptr) peers_->Poll(now);
}

void Handlers::KeepAlive(Session* c, const MsgHeader&, const TBlock&) { c->Send(Header(0, S2C_KEEPALIVE_ANSWER)); }

// Nothing to do: any frame keeps the connection alive.
void Handlers::Periodic(Session*, const MsgHeader&, const TBlock&) {}

}  // namespace server
}  // namespace natter
