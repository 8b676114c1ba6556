#include "server/server.h"

#include <stdlib.h>

#include <algorithm>

#include "requests/worker_requests.h"
#include "server/net/conn.h"

namespace natter {
namespace server {

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}
}  // namespace

// ---- Admin -----------------------------------------------------------------

std::future<std::string> Server::PostAdmin(const std::string& line) {
  std::promise<std::string> promise;
  std::future<std::string> answer = promise.get_future();
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    posted_.emplace_back(line, std::move(promise));
  }
  Wake();
  return answer;
}

void Server::RunPostedAdmin() {
  std::deque<std::pair<std::string, std::promise<std::string>>> work;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    work.swap(posted_);
  }
  for (auto& item : work) item.second.set_value(Admin(item.first));
}

std::string Server::Admin(const std::string& rawLine) {
  const std::string line = Trim(rawLine);
  if (line.empty()) return std::string();
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));

  std::vector<Conn*> everyone;
  for (auto& entry : online_) everyone.push_back(entry.second);
  std::sort(everyone.begin(), everyone.end(), [](Conn* a, Conn* b) { return a->userId < b->userId; });

  if (command == "say") {
    std::string gbk;
    if (argument.empty()) return "usage: say TEXT";
    if (!gbk_.ToGbk(argument, &gbk)) return "the text cannot be written in GBK";
    const std::string frame = ServerFrame(Header(0, S2C_CHAT_TEXT, 0, 0, NATTER_TEXT_SERVER),
                                          {Segment(TruncateGbk(gbk, kMaxChatText))});
    for (Conn* c : everyone) Queue(c, frame);
    // The other nodes of a cluster send it to theirs.
    const size_t total = everyone.size() + (peers_ != nullptr ? peers_->SendToOthers(frame, "server text") : 0);
    Log("admin: server text sent to " + std::to_string(total) + " users");
    return "sent to " + std::to_string(total) + " users";
  }
  if (command == "reconnect") {
    std::vector<Conn*> targets;
    const std::string frame = ServerFrame(Header(0, S2C_RECONNECT));
    size_t elsewhere = 0;
    if (argument == "all") {
      targets = everyone;
      if (peers_ != nullptr) elsewhere = peers_->SendToOthers(frame, "reconnect");
    } else {
      char* end = nullptr;
      const long id = strtol(argument.c_str(), &end, 10);
      if (argument.empty() || *end != '\0') return "usage: reconnect USER-ID | all";
      Conn* c = ConnOf(static_cast<int32_t>(id));
      if (c != nullptr) {
        targets.push_back(c);
      } else if (router_->IsOnline(static_cast<int32_t>(id)) && router_->SendTo(static_cast<int32_t>(id), frame)) {
        // On another node of the cluster.
        Log("admin: user " + argument + " on another node told to reconnect");
        elsewhere = 1;
      } else {
        return "user " + argument + " is not online";
      }
    }
    for (Conn* c : targets) {
      Log("admin: " + Who(c) + " told to reconnect");
      Queue(c, frame);
    }
    return "sent to " + std::to_string(targets.size() + elsewhere) + " users";
  }
  if (command == "friend") {
    char* end = nullptr;
    const long a = strtol(argument.c_str(), &end, 10);
    const long b = end != nullptr ? strtol(end, &end, 10) : 0;
    if (argument.empty() || end == nullptr || *end != '\0' || a <= 0 || b <= 0 || a == b || a > INT32_MAX ||
        b > INT32_MAX) {
      return "usage: friend USER-ID USER-ID";
    }
    const int32_t ua = static_cast<int32_t>(a), ub = static_cast<int32_t>(b);
    if (!store_->FindUser(ua, nullptr) || !store_->FindUser(ub, nullptr)) return "no such user";
    if (ListFull(ua, ub) || ListFull(ub, ua)) return "a list is full";
    Log("admin: users " + std::to_string(ua) + " and " + std::to_string(ub) + " made friends");
    MakeFriends(ua, ub);
    return "users " + std::to_string(ua) + " and " + std::to_string(ub) + " are friends";
  }
  if (command == "who") {
    // In a cluster (or with several loops) the other nodes' (loops') users
    // follow, with their node (loop).
    const std::vector<std::string> others = peers_ != nullptr ? peers_->WhoElsewhere() : std::vector<std::string>();
    const std::string here = router_->where();
    std::string answer = std::to_string(everyone.size() + others.size()) + " users online";
    for (Conn* c : everyone) answer += "\n  " + c->Describe() + here;
    for (const std::string& line : others) answer += "\n  " + line;
    return answer;
  }
  if (command == "quit") {
    Log("admin: quit");
    RequestStop();
    return "stopping";
  }
  if (command == "help") {
    return "commands:\n"
           "  say TEXT              send TEXT to every user online\n"
           "  reconnect ID | all    tell a user (or everyone) to reconnect\n"
           "  friend ID ID          make two users friends (kind 1 both ways)\n"
           "  who                   list the users online\n"
           "  quit                  stop the server";
  }
  return "unknown command '" + command + "'; try help";
}

}  // namespace server
}  // namespace natter
