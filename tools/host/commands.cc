/*
 * Turns one input line into a Command. NextWord peels blank-separated words off the front of a
 * working copy, Find looks the first word up in the kVerbs table or its three aliases, and the
 * switch in ParseCommand checks and stores the arguments of that verb. The same table feeds the
 * usage lines and the help. Every numeric argument goes through ParseInt32.
 */
#include "commands.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace natter_host {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Cuts the next word off the front of rest (leading blanks skipped); the rest
// keeps what follows, without the blanks right after the word.
std::string NextWord(std::string* rest) {
  size_t i = 0;
  while (i < rest->size() && IsBlank((*rest)[i])) ++i;
  size_t j = i;
  while (j < rest->size() && !IsBlank((*rest)[j])) ++j;
  std::string word = rest->substr(i, j - i);
  while (j < rest->size() && IsBlank((*rest)[j])) ++j;
  // Example: "  msg 5  hi there" gives "msg" and leaves "5  hi there"; blanks inside the rest
  // stay, so a TEXT argument keeps its inner spacing.
  rest->erase(0, j);
  return word;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

struct VerbInfo {
  const char* word;
  Verb verb;
  const char* usage;  // arguments, for the usage line and the help
  const char* help;
};

// Row order is the order of the help. kNothing has no row, so no word yields it, and Usage falls
// back to the general hint for it.
const VerbInfo kVerbs[] = {
    {"friends", Verb::kFriends, "", "list the friends: the users of kind 1, as natter-server uses it"},
    {"users", Verb::kUsers, "[KIND]", "list every user the plug-in holds, or those of one relation kind (0..127)"},
    {"groups", Verb::kGroups, "", "list the groups"},
    {"members", Verb::kMembers, "GROUPID", "list the members of a group"},
    {"msg", Verb::kMsg, "ID TEXT", "private message to a user by id"},
    {"msgname", Verb::kMsgName, "NAME TEXT", "private message to a user by name"},
    {"gmsg", Verb::kGroupMsg, "GROUPID TEXT", "message to a group"},
    {"invite", Verb::kInvite, "ID|NAME", "invite a player to become a friend"},
    {"ginvite", Verb::kGroupInvite, "GROUPID ID|NAME", "invite a player into a group"},
    {"kind", Verb::kKind, "USERID KIND", "set the relation kind (0..127) of a user"},
    {"profile", Verb::kProfile, "[TEXT]", "send a new profile text; without TEXT show the own profile"},
    {"y", Verb::kYes, "", "answer yes to the oldest open question"},
    {"n", Verb::kNo, "", "answer no to the oldest open question"},
    {"wait", Verb::kWait, "MS", "pause the command input for MS milliseconds (0..600000)"},
    {"help", Verb::kHelp, "", "show this list"},
    {"quit", Verb::kQuit, "", "stop the plug-in and exit (end of input does the same)"},
};

const VerbInfo* Find(const std::string& word) {
  for (const VerbInfo& v : kVerbs) {
    if (word == v.word) return &v;
  }
  // Aliases resolve through their short form and get no line of their own in the help.
  if (word == "yes") return Find("y");
  if (word == "no") return Find("n");
  if (word == "exit") return Find("quit");
  return nullptr;
}

const VerbInfo* Find(Verb verb) {
  for (const VerbInfo& v : kVerbs) {
    if (v.verb == verb) return &v;
  }
  return nullptr;
}

std::vector<std::string> BuildHelp() {
  std::vector<std::string> lines;
  lines.push_back("commands:");
  // One column for the explanations, after the longest command.
  size_t width = 0;
  for (const VerbInfo& v : kVerbs) {
    // This is the width of "word usage". The longest, "ginvite GROUPID ID|NAME", is 23, so with
    // the two-space indent and gap every explanation starts after 27 characters.
    const size_t n = strlen(v.word) + (*v.usage ? 1 + strlen(v.usage) : 0);
    if (n > width) width = n;
  }
  for (const VerbInfo& v : kVerbs) {
    std::string left = std::string("  ") + v.word;
    if (*v.usage) left += std::string(" ") + v.usage;
    left.resize(2 + width, ' ');
    lines.push_back(left + "  " + v.help);
  }
  lines.push_back("texts are UTF-8; lines starting with # are ignored");
  return lines;
}

}  // namespace

bool ParseInt32(const std::string& word, int32_t* value) {
  // Twelve characters fit a sign and eleven digits, which strtoll holds without overflow. The
  // digit check rejects what strtoll would read only partly, such as "12ab" or " 7". Example:
  // "+0042" gives 42, and "-" alone fails.
  if (word.empty() || word.size() > 12) return false;
  size_t i = (word[0] == '-' || word[0] == '+') ? 1 : 0;
  if (i == word.size()) return false;
  for (size_t k = i; k < word.size(); ++k) {
    if (word[k] < '0' || word[k] > '9') return false;
  }
  errno = 0;
  const long long v = strtoll(word.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

std::string Usage(Verb verb) {
  const VerbInfo* v = Find(verb);
  if (v == nullptr) return "type help for the list of commands";
  std::string u = std::string("usage: ") + v->word;
  if (*v->usage) u += std::string(" ") + v->usage;
  return u;
}

const char* const* HelpLines() {
  // Both tables are built once, on the first call. The pointers refer into lines, which lives
  // until exit, and the final nullptr marks the end for callers.
  static const std::vector<std::string> lines = BuildHelp();
  static const std::vector<const char*> pointers = [] {
    std::vector<const char*> p;
    for (const std::string& s : lines) p.push_back(s.c_str());
    p.push_back(nullptr);
    return p;
  }();
  return pointers.data();
}

bool ParseCommand(const std::string& line, Command* cmd, std::string* error) {
  *cmd = Command();
  if (line.size() > kMaxLineBytes) {
    *error = "line too long (at most " + std::to_string(kMaxLineBytes) + " bytes)";
    return false;
  }
  // Trailing blanks go first, so "quit  " counts as having no arguments and a TEXT never ends in
  // blanks.
  std::string rest = TrimRight(line);
  const std::string word = NextWord(&rest);
  // Only a first word that starts with # marks a comment; "msg 5 # hi" sends "# hi" as its text.
  if (word.empty() || word[0] == '#') return true;  // nothing to do

  const VerbInfo* info = Find(word);
  if (info == nullptr) {
    *error = "unknown command \"" + word + "\"; type help for the list of commands";
    return false;
  }
  cmd->verb = info->verb;
  const std::string usage = Usage(info->verb);
  // Example: "members x" fails with "usage: members GROUPID (GROUPID is a number)".
  auto fail = [&](const char* why) {
    *error = usage;
    if (why != nullptr) *error += std::string(" (") + why + ")";
    return false;
  };
  // A word that is an int32, or fails with the usage.
  auto number = [&](int32_t* out) { return ParseInt32(NextWord(&rest), out); };

  switch (info->verb) {
    case Verb::kNothing:
      return true;
    case Verb::kFriends:
    case Verb::kGroups:
    case Verb::kYes:
    case Verb::kNo:
    case Verb::kHelp:
    case Verb::kQuit:
      if (!rest.empty()) return fail("no arguments");
      return true;
    case Verb::kUsers:
      if (rest.empty()) {
        cmd->number = -1;  // every kind
        return true;
      }
      if (!number(&cmd->number) || cmd->number < 0 || cmd->number > 127 || !rest.empty())
        return fail("KIND is a number from 0 to 127");
      return true;
    case Verb::kMembers:
      if (!number(&cmd->id) || !rest.empty()) return fail("GROUPID is a number");
      return true;
    case Verb::kMsg:
      if (!number(&cmd->id) || cmd->id == 0) return fail("ID is a non-zero user id");
      if (rest.empty()) return fail("TEXT must not be empty");
      cmd->text = rest;
      return true;
    case Verb::kMsgName:
      cmd->name = NextWord(&rest);
      // NAME is one word, so a name holding a blank cannot be given here.
      if (cmd->name.empty() || rest.empty()) return fail(nullptr);
      cmd->text = rest;
      return true;
    case Verb::kGroupMsg:
      if (!number(&cmd->id)) return fail("GROUPID is a number");
      if (rest.empty()) return fail("TEXT must not be empty");
      cmd->text = rest;
      return true;
    case Verb::kInvite:
    case Verb::kGroupInvite: {
      // The player goes to id for invite but to number for ginvite, whose id holds the group.
      // Example: "ginvite 7 42" gives id 7 and number 42.
      int32_t* player = info->verb == Verb::kInvite ? &cmd->id : &cmd->number;
      if (info->verb == Verb::kGroupInvite && !number(&cmd->id)) return fail("GROUPID is a number");
      const std::string who = NextWord(&rest);
      if (who.empty() || !rest.empty()) return fail(nullptr);
      // Any word that reads as an int32 is taken as an id, so a player whose name is all digits
      // cannot be reached by name.
      if (ParseInt32(who, player)) {
        if (*player == 0) return fail("a user id is not 0");
      } else {
        cmd->name = who;
      }
      return true;
    }
    case Verb::kKind:
      if (!number(&cmd->id)) return fail("USERID is a number");
      if (!number(&cmd->number) || cmd->number < 0 || cmd->number > 127 || !rest.empty())
        return fail("KIND is a number from 0 to 127");
      return true;
    case Verb::kProfile:
      // No check here: rest may be empty, which the kVerbs help gives as showing the own profile.
      cmd->text = rest;
      return true;
    case Verb::kWait:
      if (!number(&cmd->number) || cmd->number < 0 || cmd->number > kMaxWaitMs || !rest.empty())
        return fail("MS is a number from 0 to 600000");
      return true;
  }
  return fail(nullptr);
}

}  // namespace natter_host
