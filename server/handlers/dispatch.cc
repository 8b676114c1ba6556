// From a request's type to its handler, and the requests that need no
// more than an answer or nothing.
#include "server/server.h"

#include "wire/protocol.h"
#include "server/handlers/common.h"
#include "wire/block.h"
#include "wire/codec.h"
#include "wire/receive.h"

namespace natter {
namespace server {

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

void Server::HandleFrame(Session* c, const MsgHeader& h, const TBlock& body) {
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

void Server::KeepAlive(Session* c, const MsgHeader&, const TBlock&) { c->Send(Header(0, S2C_KEEPALIVE_ANSWER)); }

// Nothing to do: any frame keeps the connection alive.
void Server::Periodic(Session*, const MsgHeader&, const TBlock&) {}

}  // namespace server
}  // namespace natter
