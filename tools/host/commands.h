// The command language of natter-host: one command per line on standard
// input, words separated by blanks, a TEXT argument running to the end of the
// line. Parsing only; session.cc carries the commands out.
#ifndef NATTER_TOOLS_HOST_COMMANDS_H_
#define NATTER_TOOLS_HOST_COMMANDS_H_

#include <stdint.h>

#include <string>

namespace natter_host {

enum class Verb {
  kNothing,  // empty line or comment ("# ...")
  kFriends,
  kUsers,
  kGroups,
  kMembers,
  kMsg,
  kMsgName,
  kGroupMsg,
  kInvite,
  kGroupInvite,
  kKind,
  kProfile,
  kYes,
  kNo,
  kWait,
  kHelp,
  kQuit,
};

struct Command {
  Verb verb = Verb::kNothing;
  int32_t id = 0;       // user id (msg, invite, kind) or group id (members, gmsg, ginvite)
  int32_t number = 0;   // kind (users: -1 for every kind; kind), user id (ginvite), milliseconds (wait)
  std::string name;     // player name (msgname, invite/ginvite by name)
  std::string text;     // UTF-8 text (msg, msgname, gmsg, profile)
};

// Longest line taken; longer lines are refused whole.
constexpr size_t kMaxLineBytes = 4096;
// Longest pause of one wait command.
constexpr int32_t kMaxWaitMs = 600000;

// Parses one line (without its line end). On success fills cmd and returns
// true; otherwise returns false and sets error to a one-line message, usually
// the usage of the command.
bool ParseCommand(const std::string& line, Command* cmd, std::string* error);

// Strict decimal int32: optional sign, digits only, in range.
bool ParseInt32(const std::string& word, int32_t* value);

// The usage line of a verb ("usage: msg ID TEXT").
std::string Usage(Verb verb);

// The help text, one command per line.
const char* const* HelpLines();

}  // namespace natter_host

#endif  // NATTER_TOOLS_HOST_COMMANDS_H_
