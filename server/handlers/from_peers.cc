// What the other nodes of a cluster ask of this one, through the router:
// sessions taken over by a login elsewhere, signs of life for a re-login
// elsewhere, texts that arrived after their recipient left, presence learned
// late, users and groups changed elsewhere, and admin orders for everyone.
#include <vector>

#include "wire/protocol.h"
#include "server/handlers/handlers.h"
#include "server/handlers/common.h"

namespace natter {
namespace server {

void Handlers::TakenOver(int32_t user, bool fresh) {
  Session* c = ConnOf(user);
  if (c == nullptr) return;
  // His friends see no offline/online change: he is online on the other node.
  online_.erase(user);
  router_->Detach(user, c);
  if (fresh) {
    // Texts that waited for his kept ones go out with the notice: this
    // connection was given them.
    if (c->textsHeld) SendHeldTexts(c, {});
    std::string gbk;
    gbk_.ToGbk(kDisplacedNotice, &gbk);
    c->Send(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER), {Segment(gbk)});
    LogFrom(c, c->Who() + ": replaced by a new login on another node");
    c->CloseWhenFlushed();
  } else {
    c->Cut("no sign of life while its user logged in again on another node");
  }
}

void Handlers::ProbeAsked(int32_t user, const std::string& origin, uint64_t token) {
  Session* c = ConnOf(user);
  if (c == nullptr) {
    AnswerSignOfLife(origin, token, false);
    return;
  }
  // The same question as for a re-login on this loop (AskSignOfLife).
  AskSignOfLife(c, origin, token);
  LogFrom(c, c->Who() + ": its user logs in again on node " + origin + "; asking this one for a sign of life");
}

void Handlers::KeepText(int32_t recipient, const TextToKeep& text) {
  // Delivered on his next login, wherever that is. The sender's node counted
  // the text as delivered.
  Write(
      nullptr,
      [this, recipient, text](StoreView&) {
        return KeepForLater(recipient, text.sender, text.groupId, text.utf8);
      },
      [this, recipient](Session*, int kept) {
        if (kept != kKeptNot) {
          ++metrics_.textsKept;
          if (kept == kKeptPushingOut) ++metrics_.textsDropped;
          Log("text for user " + std::to_string(recipient) + " kept for his next login: it did not reach him on his node");
        } else {
          ++metrics_.textsDropped;
          ++metrics_.textsNotKept;
          Log("text for user " + std::to_string(recipient) +
              " did not reach him on his node, and there is no room to keep it");
        }
      });
}

void Handlers::PresenceRepaired(int32_t user, bool online) {
  // Only watchers on this node: every node repairs its own.
  UserRow row;
  if (online && !store_->FindUser(user, &row)) return;
  for (const Watcher& w : store_->Watchers(user)) {
    Session* c = ConnOf(w.owner);
    if (c == nullptr || w.kind == kBlockedKind || !ShowsPresence(w.backKind)) continue;
    if (online) {
      const NatterUserRecord record = RecordFor(row, w.kind, w.backKind);
      c->Send(Header(user, S2C_USER_ONLINE), {Segment(&record, sizeof record)});
    } else {
      c->Send(Header(user, S2C_USER_STATUS, 0, 0, 0));
    }
  }
}

void Handlers::ChangeHeard(const StoreChange& change) {
  store_->Forget(change);
  if (change.kind == StoreChange::kEverything) {
    Log("users and groups held in memory dropped: changes made on other nodes may have been missed");
  } else {
    Log(std::string(change.kind == StoreChange::kUser ? "user " : "group ") + std::to_string(change.id) +
        " changed on another node; dropped from memory");
  }
}

void Handlers::Broadcast(const std::string& frame, const std::string& what, const std::string& origin) {
  std::vector<Session*> everyone;
  for (auto& entry : online_) everyone.push_back(entry.second);
  // Queue may cut a connection that does not read, which changes online_.
  for (Session* c : everyone) c->Push(frame);
  Log("admin on node " + origin + ": " + what + " sent to " + std::to_string(everyone.size()) + " users");
}

}  // namespace server
}  // namespace natter
