/*
 * Turns one admin text line into one answer string. Server::Admin trims the line and takes its
 * first word as the command. It handles server-wide commands itself (say, reconnect, friend, who,
 * upgrade, reload, quit) and passes every other command to OperationCommand. OperationCommand
 * parses arguments with Words, Id and Duration, calls a LoopOperations method and formats the
 * result with Said or Line. An empty answer from OperationCommand means it did not know the
 * command, so Admin then tries help and finally reports an unknown command.
 */
#include "server/server.h"

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/ops/operations.h"

namespace natter {
namespace server {

namespace {

// Strips spaces, tabs, CR and LF from both ends, and returns empty for a string made only of them.
// For example, "  ab \n" gives a=2 and b=3, so substr(2, 2) is "ab".
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The words of an argument; the rest after the first n words in *rest.
std::vector<std::string> Words(const std::string& s, size_t n, std::string* rest) {
  // Only the space character separates words, so a tab stays inside a word, and at most n words
  // are taken. For example, Words("add 5 bob k 8h", 4, &rest) gives add, 5, bob and k, with rest
  // set to "8h". With fewer than n words the vector is simply shorter.
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < n) {
    at = s.find_first_not_of(' ', at);
    if (at == std::string::npos) break;
    const size_t end = s.find(' ', at);
    words.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // at moves to the space after the word, or to the end; the next pass skips any run of spaces.
    at = end == std::string::npos ? s.size() : end;
  }
  // rest is empty when the words used up the whole string; otherwise it is the trimmed remainder,
  // and its inner spaces are kept.
  if (rest != nullptr) *rest = at < s.size() ? Trim(s.substr(at)) : std::string();
  return words;
}

// Accepts a whole decimal string in 0..kMaxUserId. The empty check is needed because strtoll on ""
// leaves end at a '\0', which would pass the end test.
bool Id(const std::string& word, int32_t* out) {
  char* end = nullptr;
  const long long v = strtoll(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || v < 0 || v > kMaxUserId) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// "30s", "15m", "12h", "7d", or "forever" (0); seconds in *out.
bool Duration(const std::string& word, int64_t* out) {
  // "forever" yields 0, which the ban and mute path keeps as an until of 0 and prints as "for
  // good".
  if (word == "forever") {
    *out = 0;
    return true;
  }
  char* end = nullptr;
  const long long v = strtoll(word.c_str(), &end, 10);
  int64_t unit = 0;
  // The text after the number must be exactly one of s, m, h or d, so "8hours" or a bare "8"
  // leaves unit at 0 and is refused.
  if (end != nullptr && std::string(end) == "s") unit = 1;
  if (end != nullptr && std::string(end) == "m") unit = 60;
  if (end != nullptr && std::string(end) == "h") unit = 3600;
  if (end != nullptr && std::string(end) == "d") unit = 86400;
  // The limit is 100 years of seconds divided by the unit, so v * unit stays within 100 years and
  // cannot overflow; with d, v may reach 36500. For example, "8h" gives 8 * 3600 = 28800.
  if (word.empty() || unit == 0 || v <= 0 || v > 100LL * 365 * 86400 / unit) return false;
  *out = v * unit;
  return true;
}

// The done text is built by the caller before the check, so it must be safe to build from a failed
// result's default value.
std::string Said(const OpStatus& status, const std::string& done) {
  return status.ok() ? done : std::string("refused (") + OpCodeName(status.code) + "): " + status.message;
}

// For both bans and mutes, a negative until means none, 0 means no end and a positive value is
// printed as a time; the key's end time appears only when it is positive.
std::string Line(const UserInfo& u) {
  std::string line = std::to_string(u.id) + " " + u.name + (u.online ? " online" + u.where : " offline");
  if (u.bannedUntil >= 0) line += u.bannedUntil == 0 ? ", banned for good" : ", banned until " + std::to_string(u.bannedUntil);
  if (u.mutedUntil >= 0) line += u.mutedUntil == 0 ? ", muted for good" : ", muted until " + std::to_string(u.mutedUntil);
  if (u.keyExpiresAt > 0) line += ", key ends " + std::to_string(u.keyExpiresAt);
  return line + ", " + std::to_string(u.keptTexts) + " kept texts";
}

// The commands that run one of the operations (ops/operations.h); empty
// when command is none of them.
std::string OperationCommand(Server* server, const std::string& command, const std::string& argument) {
  // Every change made here is recorded under the same actor name, whichever channel the line came
  // in on.
  LoopOperations ops(server);
  const Actor actor{"admin-socket"};
  std::string rest;
  if (command == "user") {
    // The four words are the subcommand, the id and two more; whatever follows lands in rest,
    // which only add reads, as the key's life.
    const std::vector<std::string> w = Words(argument, 4, &rest);
    int32_t id = 0;
    const std::string sub = w.empty() ? std::string() : w[0];
    // Every user subcommand needs a valid id in the second word, so a bad id gets the full usage
    // before the subcommand is even looked at.
    if (w.size() < 2 || !Id(w[1], &id)) {
      return "usage: user add ID NAME KEY|generate [SECONDS] | show ID | rename ID NAME | key ID KEY|generate "
             "[SECONDS] | delete ID | export ID";
    }
    if (sub == "add" && w.size() >= 4) {
      int64_t expires = 0;
      // For example, "user add 7 bob generate 8h" leaves rest as "8h", so expires is 28800; with
      // no rest, expires stays 0.
      if (!rest.empty() && !Duration(rest, &expires)) return "a key's life is like 3600s, 8h or 7d";
      auto r = ops.CreateUser(actor, NewUser{id, w[2], w[3], expires});
      // The key is shown only when the result carries one, for example when it was generated.
      return Said(r.status, "user " + std::to_string(id) + " added" + (r.value.key.empty() ? "" : "; key " + r.value.key));
    }
    if (sub == "show") {
      auto r = ops.GetUser(id);
      // Line is called only on success, since a failed result's value is not meaningful.
      return Said(r.status, r.ok() ? Line(r.value) : "");
    }
    if (sub == "rename" && w.size() >= 3) return Said(ops.RenameUser(actor, id, w[2]), "renamed");
    if (sub == "key" && w.size() >= 3) {
      int64_t expires = 0;
      // Here the life is the fourth word itself; anything after it in rest is ignored.
      if (w.size() >= 4 && !Duration(w[3], &expires)) return "a key's life is like 3600s, 8h or 7d";
      auto r = ops.SetKey(actor, id, w[2], expires);
      return Said(r.status, "key set" + (r.value.empty() ? "" : ": " + r.value));
    }
    if (sub == "delete") return Said(ops.DeleteUser(actor, id), "user " + std::to_string(id) + " erased");
    if (sub == "export") {
      auto r = ops.ExportUser(id);
      if (!r.ok()) return Said(r.status, "");
      std::ostringstream out;
      // Export prints counts only, not the rows themselves.
      out << Line(r.value.user) << "\n  lists: " << r.value.relations.size() << ", listed by: " << r.value.relatedBy.size()
          << ", groups: " << r.value.groups.size() << ", kept texts: " << r.value.keptTexts.size()
          << ", invitations: " << r.value.invitations.size();
      return out.str();
    }
    // Reached for an unknown subcommand, or when add, rename or key lacks its extra words.
    return "usage: user add|show|rename|key|delete|export ID ...";
  }
  if (command == "ban" || command == "mute") {
    const std::vector<std::string> w = Words(argument, 2, &rest);
    int32_t id = 0;
    int64_t length = 0;
    // Two words are needed, the id and the length; rest is the reason and may contain spaces or be
    // empty.
    if (w.size() < 2 || !Id(w[0], &id) || !Duration(w[1], &length)) return "usage: " + command + " ID 7d|12h|30m|forever [REASON]";
    // A finite length becomes an absolute Unix time, so 7d at time T gives T + 604800; forever
    // stays 0.
    const int64_t until = length == 0 ? 0 : server->UnixNow() + length;
    return Said(command == "ban" ? ops.Ban(actor, id, until, rest) : ops.Mute(actor, id, until, rest), command == "ban" ? "banned" : "muted");
  }
  if (command == "unban" || command == "unmute" || command == "kick") {
    int32_t id = 0;
    // The whole argument must be the id, so "kick 5 x" gets the usage text.
    if (!Id(argument, &id)) return "usage: " + command + " ID";
    if (command == "unban") return Said(ops.Unban(actor, id), "unbanned");
    if (command == "unmute") return Said(ops.Unmute(actor, id), "unmuted");
    return Said(ops.Kick(actor, id), "told to reconnect");
  }
  if (command == "bans" || command == "mutes") {
    auto r = command == "bans" ? ops.ListBans() : ops.ListMutes();
    std::string answer = std::to_string(r.value.size()) + " " + command;
    for (const SanctionInfo& s : r.value) {
      // Each sanction becomes one indented line: the user, "for good" or its end time, and the
      // reason when there is one.
      answer += "\n  " + std::to_string(s.user) + (s.until == 0 ? std::string(" for good") : " until " + std::to_string(s.until)) +
                (s.reason.empty() ? "" : ": " + s.reason);
    }
    return answer;
  }
  if (command == "group") {
    // w[2] is the owner for add, the user for member and owner changes, or the first word of the
    // text for text.
    const std::vector<std::string> w = Words(argument, 3, &rest);
    int32_t id = 0, other = 0;
    if (w.size() < 2 || !Id(w[1], &id)) {
      return "usage: group add ID OWNER NAME | delete ID | add-member ID USER | remove-member ID USER | owner ID USER | "
             "text ID TEXT | show ID";
    }
    if (w[0] == "delete") return Said(ops.DeleteGroup(actor, id), "group deleted");
    if (w[0] == "show") {
      auto r = ops.GetGroup(id);
      if (!r.ok()) return Said(r.status, "");
      std::string answer = std::to_string(id) + " " + r.value.name + ", owner " + std::to_string(r.value.owner) + ", members:";
      for (int32_t m : r.value.members) answer += " " + std::to_string(m);
      return answer;
    }
    // Only delete and show manage without a third word.
    if (w.size() < 3) return "usage: group " + w[0] + " ID ...";
    // Words folds the spaces between the text's first word and the rest into one: "hello   big
    // world" becomes "hello big world".
    if (w[0] == "text") return Said(ops.SetGroupText(actor, id, Trim(w[2] + " " + rest)), "text set");
    if (!Id(w[2], &other)) return "usage: group " + w[0] + " ID USER";
    // The group's name is rest, so it may contain spaces.
    if (w[0] == "add") return Said(ops.CreateGroup(actor, GroupInfo{id, other, rest, "", {}}), "group created");
    if (w[0] == "add-member") return Said(ops.AddMember(actor, id, other), "member added");
    if (w[0] == "remove-member") return Said(ops.RemoveMember(actor, id, other), "member removed");
    if (w[0] == "owner") return Said(ops.TransferGroup(actor, id, other), "owner changed");
    return "usage: group add|delete|add-member|remove-member|owner|text|show ID ...";
  }
  if (command == "relation") {
    // atoi gives 0 for a KIND that does not start with a number, so such a KIND is passed on as 0.
    const std::vector<std::string> w = Words(argument, 3, nullptr);
    int32_t owner = 0, other = 0;
    if (w.size() < 3 || !Id(w[0], &owner) || !Id(w[1], &other)) return "usage: relation OWNER OTHER KIND (0 clears)";
    return Said(ops.SetRelation(actor, owner, other, atoi(w[2].c_str())), "relation set");
  }
  if (command == "texts") {
    const std::vector<std::string> w = Words(argument, 2, nullptr);
    int32_t id = 0;
    if (w.empty() || !Id(w[0], &id)) return "usage: texts ID [purge]";
    // Only a literal "purge" purges; any other second word just counts.
    if (w.size() > 1 && w[1] == "purge") {
      auto r = ops.PurgeKeptTexts(actor, id);
      return Said(r.status, std::to_string(r.value) + " kept texts removed");
    }
    auto r = ops.CountKeptTexts(id);
    return Said(r.status, std::to_string(r.value) + " kept texts");
  }
  if (command == "invitations") {
    const std::vector<std::string> w = Words(argument, 5, nullptr);
    InvitationInfo i;
    if (!w.empty() && w[0] == "cancel") {
      int32_t kind = 0;
      // KIND goes through Id as well, so it must be a non-negative number no larger than
      // kMaxUserId; GROUP is optional and, when absent, i.groupId keeps its default.
      if (w.size() < 4 || !Id(w[1], &kind) || !Id(w[2], &i.inviter) || !Id(w[3], &i.invitee) ||
          (w.size() > 4 && !Id(w[4], &i.groupId))) {
        return "usage: invitations cancel KIND INVITER INVITEE [GROUP]";
      }
      i.kind = kind;
      return Said(ops.CancelInvitation(actor, i), "invitation cancelled");
    }
    int32_t id = 0;
    // Listing wants exactly one word, the user id.
    if (w.size() != 1 || !Id(w[0], &id)) return "usage: invitations ID | invitations cancel KIND INVITER INVITEE [GROUP]";
    auto r = ops.ListInvitations(id);
    if (!r.ok()) return Said(r.status, "");
    std::string answer = std::to_string(r.value.size()) + " invitations waiting";
    for (const InvitationInfo& x : r.value) {
      answer += "\n  kind " + std::to_string(x.kind) + " from " + std::to_string(x.inviter) + " to " +
                std::to_string(x.invitee) + (x.groupId != 0 ? " for group " + std::to_string(x.groupId) : "");
    }
    return answer;
  }
  if (command == "audit") {
    int32_t n = 20;
    // N defaults to 20 and must lie in 1..kMaxPage; Id alone would also allow 0.
    if (!argument.empty() && (!Id(argument, &n) || n < 1 || n > kMaxPage)) return "usage: audit [N]";
    auto r = ops.ListAudit(0, n);
    std::string answer;
    for (const AuditInfo& a : r.value.rows) {
      // A newline goes only between rows, so the answer has no leading blank line.
      answer += (answer.empty() ? "" : "\n") + std::to_string(a.seq) + " " + std::to_string(a.at) + " " + a.actor + " " +
                a.operation + " " + a.target + ": " + a.result + (a.reason.empty() ? "" : " (" + a.reason + ")");
    }
    return answer.empty() ? "no changes recorded" : answer;
  }
  // The whole argument is the path, even when empty; whether it is acceptable is left to Backup.
  if (command == "backup") return Said(ops.Backup(actor, argument), "backed up into " + argument);
  if (command == "sample-roster" && argument == "remove") {
    // The six sample users (and so their two groups) of an older database.
    int removed = 0;
    for (const SampleUser& u : SampleUsers()) {
      UserRow row;
      // A user is skipped unless the id exists and still carries the sample name, so a real user
      // who took one of those ids is kept.
      if (!server->store().FindUser(u.id, &row) || row.name != u.name) continue;
      // Only deletions that succeed are counted.
      if (ops.DeleteUser(actor, u.id).ok()) ++removed;
    }
    return std::to_string(removed) + " sample users removed";
  }
  // Empty tells Admin the command was not one of these.
  return std::string();
}

}  // namespace

// ---- Admin commands: a line in, an answer out; what they do is the
// operations' (ops/operations.cc) ------------------------------------------

std::string Server::Admin(const std::string& rawLine) {
  const std::string line = Trim(rawLine);
  // A blank line gets an empty answer rather than an error.
  if (line.empty()) return std::string();
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  // The command runs up to the first space and the argument is the trimmed remainder, so "say   hi
  // " gives "say" and "hi".
  const std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));

  if (command == "say") {
    std::string gbk;
    if (argument.empty()) return "usage: say TEXT";
    // Text is converted to GBK before it goes out, and text that has no GBK form is refused.
    if (!gbk_.ToGbk(argument, &gbk)) return "the text cannot be written in GBK";
    return "sent to " + std::to_string(SayToEveryone(gbk)) + " users";
  }
  if (command == "reconnect") {
    if (argument == "all") return "sent to " + std::to_string(ReconnectEveryone()) + " users";
    char* end = nullptr;
    const long id = strtol(argument.c_str(), &end, 10);
    // The whole argument must be a number; the text itself also goes to ReconnectUser.
    if (argument.empty() || *end != '\0') return "usage: reconnect USER-ID | all";
    if (!ReconnectUser(static_cast<int32_t>(id), argument)) return "user " + argument + " is not online";
    return "sent to 1 users";
  }
  if (command == "friend") {
    char* end = nullptr;
    const long a = strtol(argument.c_str(), &end, 10);
    // The second number is parsed from where the first ended, with leading spaces skipped, so "5
    // 9" gives a=5, b=9 and end at '\0'.
    const long b = end != nullptr ? strtol(end, &end, 10) : 0;
    // Both ids must be positive, distinct and fit in int32_t, and nothing may follow the second
    // one.
    if (argument.empty() || end == nullptr || *end != '\0' || a <= 0 || b <= 0 || a == b || a > INT32_MAX ||
        b > INT32_MAX) {
      return "usage: friend USER-ID USER-ID";
    }
    const int32_t ua = static_cast<int32_t>(a), ub = static_cast<int32_t>(b);
    // kDone leaves the switch to the success text; the other two results return their own
    // messages.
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
    // upgrade_ is empty unless a live-upgrade handler was installed.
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
    // Quit is requested and the answer returned at once.
    Quit();
    return "stopping";
  }
  // Operation commands come after the built-ins, so a built-in name always wins.
  const std::string answer = OperationCommand(this, command, argument);
  if (!answer.empty()) return answer;
  // help is checked here because OperationCommand answers it with an empty string.
  if (command == "help") {
    return "commands:\n"
           "  say TEXT              send TEXT to every user online\n"
           "  reconnect ID | all    tell a user (or everyone) to reconnect\n"
           "  friend ID ID          make two users friends (kind 1 both ways)\n"
           "  who                   list the users online\n"
           "  upgrade               hand every connection over to a new natter-server\n"
           "                        (the binary this one was started from, or --upgrade-binary)\n"
           "  reload                read the word lists from their files again\n"
           "  user add ID NAME KEY|generate [LIFE]   a new user (LIFE: his key's, e.g. 8h)\n"
           "  user show|delete|export ID            see, erase, or sum up everything about a user\n"
           "  user rename ID NAME | key ID KEY|generate [LIFE]\n"
           "  ban|mute ID 7d|12h|30m|forever [REASON]   unban|unmute|kick ID   bans|mutes\n"
           "  group add ID OWNER NAME | delete ID | add-member|remove-member|owner ID USER | text ID TEXT | show ID\n"
           "  relation OWNER OTHER KIND             set (0: clear) the kind OWNER gives OTHER\n"
           "  texts ID [purge]                      count (or remove) the texts kept for a user\n"
           "  invitations ID | invitations cancel KIND INVITER INVITEE [GROUP]\n"
           "                                        the invitations a user sent or got; withdraw one\n"
           "  audit [N]                             the last N changes (default 20)\n"
           "  backup PATH                           copy a SQLite database into a new file while serving\n"
           "  sample-roster remove                  erase the six sample users of an older database\n"
           "  quit                  stop the server";
  }
  return "unknown command '" + command + "'; try help";
}

}  // namespace server
}  // namespace natter
