#include "server/server.h"

#include <stdlib.h>

#include <string>
#include <vector>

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

// ---- Admin commands: a line in, an answer out; what they do is the
// operations' (ops/operations.cc) ------------------------------------------

std::string Server::Admin(const std::string& rawLine) {
  const std::string line = Trim(rawLine);
  if (line.empty()) return std::string();
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));

  if (command == "say") {
    std::string gbk;
    if (argument.empty()) return "usage: say TEXT";
    if (!gbk_.ToGbk(argument, &gbk)) return "the text cannot be written in GBK";
    return "sent to " + std::to_string(SayToEveryone(gbk)) + " users";
  }
  if (command == "reconnect") {
    if (argument == "all") return "sent to " + std::to_string(ReconnectEveryone()) + " users";
    char* end = nullptr;
    const long id = strtol(argument.c_str(), &end, 10);
    if (argument.empty() || *end != '\0') return "usage: reconnect USER-ID | all";
    if (!ReconnectUser(static_cast<int32_t>(id), argument)) return "user " + argument + " is not online";
    return "sent to 1 users";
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
    switch (Befriend(ua, ub)) {
      case Befriended::kNoSuchUser:
        return "no such user";
      case Befriended::kListFull:
        return "a list is full";
      case Befriended::kDone:
        break;
    }
    return "users " + std::to_string(ua) + " and " + std::to_string(ub) + " are friends";
  }
  if (command == "who") {
    const std::vector<std::string> users = UsersOnline();
    std::string answer = std::to_string(users.size()) + " users online";
    for (const std::string& line : users) answer += "\n  " + line;
    return answer;
  }
  if (command == "upgrade") {
    if (!upgrade_) return "live upgrades are made by the natter-server program only";
    return upgrade_();
  }
  if (command == "reload") {
    std::string why;
    std::vector<std::string> lists;
    if (!ReloadWordLists(&why, &lists)) return "word lists not reloaded: " + why;
    std::string answer = "word lists reloaded: " + std::to_string(lists.size()) + " lists";
    for (const std::string& l : lists) answer += "\n  " + l;
    return answer;
  }
  if (command == "quit") {
    Quit();
    return "stopping";
  }
  if (command == "help") {
    return "commands:\n"
           "  say TEXT              send TEXT to every user online\n"
           "  reconnect ID | all    tell a user (or everyone) to reconnect\n"
           "  friend ID ID          make two users friends (kind 1 both ways)\n"
           "  who                   list the users online\n"
           "  upgrade               hand every connection over to a new natter-server\n"
           "                        (the binary this one was started from, or --upgrade-binary)\n"
           "  reload                read the word lists from their files again\n"
           "  quit                  stop the server";
  }
  return "unknown command '" + command + "'; try help";
}

}  // namespace server
}  // namespace natter
