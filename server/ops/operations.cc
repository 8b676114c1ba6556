// The server's operations: what an operator can make it do, whichever
// surface he uses (the admin commands on the unix socket and standard input,
// ops/admin.cc, which only read a line and word the answer). Each runs on the
// loop's thread, logs what it did and reaches the users of the other loops
// or nodes through the router.
#include <algorithm>

#include "wire/protocol.h"
#include "server/server.h"
#include "server/handlers/handlers.h"

namespace natter {
namespace server {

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

Server::Befriended Server::Befriend(int32_t a, int32_t b) {
  if (!store_->FindUser(a, nullptr) || !store_->FindUser(b, nullptr)) return Befriended::kNoSuchUser;
  if (handlers_->ListFull(a, b) || handlers_->ListFull(b, a)) return Befriended::kListFull;
  Log("admin: users " + std::to_string(a) + " and " + std::to_string(b) + " made friends");
  handlers_->MakeFriends(a, b);
  return Befriended::kDone;
}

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
  const size_t count = words.size();
  if (!options_.wordFilters->Replace(name, mode, std::move(words), why)) {
    Log("admin: word list " + name + " not replaced: " + *why);
    return false;
  }
  Log("admin: word list " + name + " (" + FilterModeName(mode) + ") replaced, " + std::to_string(count) + " words");
  return true;
}

bool Server::IsOnline(int32_t user) { return handlers_->ConnOf(user) != nullptr || router_->IsOnline(user); }

void Server::Quit() {
  Log("admin: quit");
  RequestStop();
}

}  // namespace server
}  // namespace natter
