/*
 * Parses natter-host's options, loads the plug-in and runs one session of it, turning plug-in
 * callbacks into printed lines and typed commands into plug-in requests. Start resolves the two
 * exports, fills a ChatClientInterface with the option values and the trampolines, sets
 * activeSession and calls startupchatclient, which must fill every request slot; Stop undoes these
 * steps in reverse. Callbacks arrive on the plug-in's worker thread and share the name maps (under
 * namesMu_) and the question queue (under questionsMu_) with commands on the main thread. The
 * first friend or group list marks the login; a watch thread waits for it, and every command that
 * sends requires it.
 */
#include "session.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace natter_host {
namespace {

// The callbacks carry no context, so they reach the session through this.
Session* activeSession = nullptr;

// ---- Callback trampolines, with the plug-in's calling convention ---------

void NATTER_CALL CbChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
  // Each trampoline drops its callback while activeSession is null, that is, before Start sets it
  // or after Stop clears it.
  if (activeSession) activeSession->OnChatText(sender, text, kind, groupId);
}
void NATTER_CALL CbUserAdded(const NatterUserRecord* record, int32_t state) {
  if (activeSession) activeSession->OnUserAdded(record, state);
}
void NATTER_CALL CbUserChanged(int32_t userId) {
  if (activeSession) activeSession->OnUserChanged(userId);
}
void NATTER_CALL CbGroupInfo(const NatterGroupRecord* group) {
  if (activeSession) activeSession->OnGroupInfo(group);
}
void NATTER_CALL CbGroupClosed(int32_t groupId) {
  if (activeSession) activeSession->OnGroupClosed(groupId);
}
void NATTER_CALL CbGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
  if (activeSession) activeSession->OnGroupMemberAdded(groupId, member);
}
void NATTER_CALL CbGroupMemberRemoved(int32_t groupId, int32_t memberId) {
  if (activeSession) activeSession->OnGroupMemberRemoved(groupId, memberId);
}
void NATTER_CALL CbUserState(int32_t userId, const NatterUserRecord* record) {
  if (activeSession) activeSession->OnUserState(userId, record);
}
void NATTER_CALL CbFriendList(int32_t count) {
  if (activeSession) activeSession->OnFriendList(count);
}
void NATTER_CALL CbGroupList(int32_t count) {
  if (activeSession) activeSession->OnGroupList(count);
}
void NATTER_CALL CbNotice(const char* text, int32_t flag) {
  if (activeSession) activeSession->OnNotice(text, flag);
}
void NATTER_CALL CbAskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
  if (activeSession) activeSession->AskPlayer(answer, context, title, text);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Accepts "--name value", moving *i past the value, or "--name=value". It returns false for any
// other argument, and also for a bare name given as the last argument, which ParseOptions then
// reports as unknown or incomplete.
bool OptionValue(int argc, char** argv, int* i, const std::string& name, std::string* value) {
  const std::string arg = argv[*i];
  if (arg == name) {
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

// ---- Options ---------------------------------------------------------------

bool ParseServerAddress(const std::string& text, uint32_t* addrNetworkOrder, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);

  unsigned char bytes[4];
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = pos;
    while (end < host.size() && host[end] >= '0' && host[end] <= '9') ++end;
    if (end == pos || end - pos > 3) return false;
    const int v = atoi(host.substr(pos, end - pos).c_str());
    if (v > 255) return false;
    bytes[part] = static_cast<unsigned char>(v);
    if (part < 3) {
      if (end >= host.size() || host[end] != '.') return false;
      pos = end + 1;
    } else if (end != host.size()) {
      return false;
    }
  }
  int32_t p = 0;
  // The sign checks turn down "+7000" or "-1" whatever ParseInt32 makes of them; the short-circuit
  // means portText[0] is read only after ParseInt32 has succeeded.
  if (!ParseInt32(portText, &p) || p < 1 || p > 65535 || portText[0] == '+' || portText[0] == '-') return false;
  // Network byte order is the order of the bytes in memory.
  memcpy(addrNetworkOrder, bytes, 4);
  *port = static_cast<uint16_t>(p);
  return true;
}

bool ParseLoginKey(const std::string& text, uint32_t* key) {
  // Decimal keys take up to 10 digits and 0x keys up to 8 hex digits; every character is checked
  // before strtoull, so strtoull never sees a sign or a stray character.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // "0x" alone is not taken as hex, since its size is not above 2; it then fails the decimal digit
  // check on the 'x'.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
  for (const char c : digits) {
    const bool ok = hex ? isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  errno = 0;
  const unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // Ten decimal digits can exceed 32 bits: "4294967295" is accepted and "4294967296" is refused
  // here.
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  *key = static_cast<uint32_t>(v);
  return true;
}

const char* OptionsUsage() {
  return "usage: natter-host --user ID --key KEY [--server ADDR:PORT] [--lib PATH] [--echo] [--login-wait MS]\n"
         "  --server ADDR:PORT  message server, IPv4 address and port (default 127.0.0.1:7000);\n"
         "                      no host names: the plug-in never resolves them\n"
         "  --user ID           the player's user id\n"
         "  --key KEY           the player's login key (decimal or 0x hex)\n"
         "  --lib PATH          the plug-in to load (default: next to natter-host, else this build's)\n"
         "  --echo              print each command line as it is read\n"
         "  --login-wait MS     say \"not logged in yet\" when no list has come from the\n"
         "                      server after MS milliseconds (default 8000)\n"
         "Commands are read from standard input; type help for the list.\n";
}

// Returns 0 when the options are usable, 1 when help is asked for (even after other options), and
// 2 with *error set otherwise. A repeated option overrides the earlier one.
int ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  bool haveUser = false;
  bool haveKey = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "--help" || arg == "-h") return 1;
    if (arg == "--echo") {
      options->echo = true;
    } else if (OptionValue(argc, argv, &i, "--server", &value)) {
      options->server = value;
    } else if (OptionValue(argc, argv, &i, "--user", &value)) {
      if (!ParseInt32(value, &options->userId)) {
        *error = "--user: not a 32-bit user id: " + value;
        return 2;
      }
      haveUser = true;
    } else if (OptionValue(argc, argv, &i, "--key", &value)) {
      if (!ParseLoginKey(value, &options->loginKey)) {
        *error = "--key: not a 32-bit login key: " + value;
        return 2;
      }
      haveKey = true;
    } else if (OptionValue(argc, argv, &i, "--lib", &value)) {
      options->library = value;
    } else if (OptionValue(argc, argv, &i, "--login-wait", &value)) {
      int32_t ms = 0;
      // The value must lie between 0 and kMaxLoginWaitMs, and a leading '+' is refused as it is
      // for the port.
      if (!ParseInt32(value, &ms) || ms < 0 || static_cast<unsigned>(ms) > kMaxLoginWaitMs || value[0] == '+') {
        *error = "--login-wait: milliseconds from 0 to " + std::to_string(kMaxLoginWaitMs) + ": " + value;
        return 2;
      }
      options->loginWaitMs = static_cast<unsigned>(ms);
    } else {
      *error = "unknown or incomplete option: " + arg;
      return 2;
    }
  }
  // The server address is checked only after the loop, so the value in Options is validated the
  // same way whether or not --server was given.
  if (!haveUser || !haveKey) {
    *error = "--user and --key are required";
    return 2;
  }
  if (!ParseServerAddress(options->server, &options->serverAddr, &options->serverPort)) {
    *error = "--server: expected an IPv4 address and a port, like 127.0.0.1:7000 (the plug-in never resolves "
             "host names): " + options->server;
    return 2;
  }
  return 0;
}

// An explicit --lib path wins, even when no file exists there. Next comes the plug-in beside the
// executable, if that file exists, and last buildPath, which may be empty; Start reports an empty
// path as no plug-in found.
std::string ChoosePlugin(const std::string& explicitPath, const std::string& exeDir, const std::string& buildPath) {
  if (!explicitPath.empty()) return explicitPath;
  if (!exeDir.empty()) {
    const std::string beside = exeDir + PluginFileName();
    if (FileExists(beside)) return beside;
  }
  return buildPath;
}

// ---- Session ---------------------------------------------------------------

Session::Session(Printer& printer) : out_(printer) {}

Session::~Session() { Stop(); }

bool Session::Start(const Options& options, const std::string& libraryPath, std::string* error) {
  // activeSession is the only route from the context-free callbacks to a session, so only one
  // session may run in a process.
  if (activeSession != nullptr) {
    *error = "a session is already running in this process";
    return false;
  }
  if (libraryPath.empty()) {
    *error = std::string("no plug-in found; give its path with --lib (") + PluginFileName() + ")";
    return false;
  }
  if (!library_.Open(libraryPath, error)) return false;
  auto startup = reinterpret_cast<NatterStartupFn>(library_.Symbol("startupchatclient"));
  shutdown_ = reinterpret_cast<NatterShutdownFn>(library_.Symbol("shutdownchatclient"));
  // Each failure path undoes exactly what was done before it: here only the library is open.
  if (startup == nullptr || shutdown_ == nullptr) {
    *error = libraryPath + ": startupchatclient or shutdownchatclient is not exported";
    library_.Close();
    shutdown_ = nullptr;
    return false;
  }
  if (!NetworkStartup()) {
    *error = "the socket library could not be started";
    library_.Close();
    return false;
  }

  // record_ is started afresh, so the request slots checked after startup hold only what this
  // startup call wrote into them.
  record_ = ChatClientInterface();
  record_.userId = options.userId;
  record_.loginKey = options.loginKey;
  record_.serverAddr = options.serverAddr;
  record_.serverPort = options.serverPort;
  record_.onChatText = CbChatText;
  record_.onUserAdded = CbUserAdded;
  record_.onUserChanged = CbUserChanged;
  record_.onGroupInfo = CbGroupInfo;
  record_.onGroupClosed = CbGroupClosed;
  record_.onGroupMemberAdded = CbGroupMemberAdded;
  record_.onGroupMemberRemoved = CbGroupMemberRemoved;
  record_.onUserState = CbUserState;
  record_.onFriendList = CbFriendList;
  record_.onGroupList = CbGroupList;
  record_.onNotice = CbNotice;
  record_.createThread = nullptr;  // the plug-in starts its worker itself
  record_.askPlayer = CbAskPlayer;

  // activeSession is set before startup is called, so a callback the plug-in makes during startup
  // already reaches this session.
  activeSession = this;
  out_.Line("plug-in " + libraryPath + " loaded; user " + std::to_string(options.userId) + " at " + options.server);
  const int32_t r = startup(&record_);
  const bool slotsFilled = record_.copyUsersOfKind && record_.copyGroups && record_.copyGroupMembers &&
                           record_.setUserKind && record_.sendGroupPlayer && record_.sendPlayer6005 &&
                           record_.sendChatText && record_.copyOwnProfile && record_.sendOwnProfile &&
                           record_.sendIdText6019;
  if (r != 0 || !slotsFilled) {
    *error = r != 0 ? "startupchatclient returned " + std::to_string(r)
                    : "startupchatclient left request slots empty";
    // shutdown_ is called only when startup returned 0, then activeSession, the library and the
    // socket library are released in the reverse order of Start.
    if (r == 0) shutdown_();  // it may have started its worker
    activeSession = nullptr;
    library_.Close();
    NetworkCleanup();
    shutdown_ = nullptr;
    return false;
  }
  started_ = true;
  // loginWaitMs_ is set before the watch thread starts, because WatchLogin reads it as soon as the
  // thread runs.
  loginWaitMs_ = options.loginWaitMs;
  out_.Line("started; type help for the commands");
  if (!loginWatch_.Start(WatchLoginThread, this)) out_.Line("the login watch could not be started");
  return true;
}

void Session::Stop() {
  if (!started_) return;
  // stopping_ and the event together wake the watch thread and make it return without printing; it
  // is joined before the plug-in is shut down.
  stopping_ = true;
  loginOrStop_.Set();
  loginWatch_.Join();
  // The plug-in expects one answer per question; one left open when the
  // player leaves counts as declined, like a dialog closed with the game.
  for (;;) {
    Question q{};
    {
      MutexLock lock(questionsMu_);
      if (questions_.empty()) break;
      q = questions_.front();
      questions_.pop_front();
    }
    q.answer(q.context, 0);
    out_.Line("question " + std::to_string(q.number) + " answered no on leaving: " + q.text);
  }
  started_ = false;
  // The plug-in is shut down while activeSession still points here, so callbacks it makes during
  // shutdown are still printed; the library is closed only afterwards, since shutdown_ lives in
  // it.
  shutdown_();
  activeSession = nullptr;
  library_.Close();
  NetworkCleanup();
  shutdown_ = nullptr;
  out_.Line("stopped");
}

// Gives "name(id)" when a name is known and the bare id otherwise: user 42 known as "Li" gives
// "Li(42)", an unknown user 7 gives "7".
std::string Session::Who(int32_t userId) {
  MutexLock lock(namesMu_);
  const auto it = userNames_.find(userId);
  if (it == userNames_.end() || it->second.empty()) return std::to_string(userId);
  return it->second + "(" + std::to_string(userId) + ")";
}

// Group 7 named "Team" gives "group 7 (Team)"; an unnamed group gives just "group 7".
std::string Session::GroupLabel(int32_t groupId) {
  MutexLock lock(namesMu_);
  const auto it = groupNames_.find(groupId);
  std::string label = "group " + std::to_string(groupId);
  if (it != groupNames_.end() && !it->second.empty()) label += " (" + it->second + ")";
  return label;
}

void Session::RememberName(int32_t id, const std::string& name) {
  // An empty name is skipped, so a record without a name never erases a name learnt earlier.
  if (name.empty()) return;
  MutexLock lock(namesMu_);
  userNames_[id] = name;
}

void Session::Remember(const NatterUserRecord& record) {
  RememberName(record.id, FieldText(record.name, sizeof record.name));
}

// Builds "name(id) kind K online|offline", adding " status A/B" only when either number is nonzero
// and the quoted status text only when it is nonempty. The kind value is masked with
// NATTER_KIND_MASK, and its online bit is reported on its own.
std::string Session::Describe(const NatterUserRecord& r) {
  const std::string name = FieldText(r.name, sizeof r.name);
  std::string s = name.empty() ? std::to_string(r.id) : name + "(" + std::to_string(r.id) + ")";
  s += " kind " + std::to_string(r.kind & NATTER_KIND_MASK);
  s += (r.kind & NATTER_KIND_ONLINE) ? " online" : " offline";
  if (r.status != 0 || r.statusDetail != 0) {
    s += " status " + std::to_string(r.status) + "/" + std::to_string(r.statusDetail);
  }
  const std::string statusText = FieldText(r.statusText, sizeof r.statusText);
  if (!statusText.empty()) s += " " + Quote(statusText);
  return s;
}

bool Session::ToGbk(const std::string& utf8, const char* what, std::string* gbk) {
  if (Utf8ToGbk(utf8, gbk)) return true;
  out_.Line(std::string("not sent: the ") + what + " is not UTF-8 text that GBK can represent");
  return false;
}

bool Session::TextToGbk(const std::string& utf8, std::string* gbk) {
  if (!ToGbk(utf8, "text", gbk)) return false;
  // The limit applies to GBK bytes, not characters, so how many characters fit depends on how many
  // of them are Chinese.
  if (gbk->size() <= kMaxTextBytes) return true;
  out_.Line("not sent: the text takes " + Count(gbk->size(), "byte") + " in GBK; a natter text carries at most " +
            std::to_string(kMaxTextBytes) + " (1023 ASCII characters, 511 Chinese ones); shorten or split it");
  return false;
}

bool Session::NameToGbk(const std::string& utf8, std::string* gbk) {
  if (!ToGbk(utf8, "name", gbk)) return false;
  if (gbk->size() <= kMaxNameBytes) return true;
  out_.Line("not sent: a player name takes at most " + std::to_string(kMaxNameBytes) + " bytes in GBK, this one " +
            std::to_string(gbk->size()));
  return false;
}

// ---- Login watch -------------------------------------------------------------

namespace {
// Whole seconds print without a fraction and other values with one decimal: 8000 gives "8 s", 2500
// gives "2.5 s".
std::string SecondsText(unsigned ms) {
  char text[32];
  if (ms % 1000 == 0) {
    snprintf(text, sizeof text, "%u s", ms / 1000);
  } else {
    snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  }
  return text;
}
}  // namespace

void Session::WatchLoginThread(void* self) { static_cast<Session*>(self)->WatchLogin(); }

void Session::WatchLogin() {
  // This is a single check: the line is printed at most once, and only when the wait runs out with
  // no login and no stop. With a wait of 0, WaitMs checks the flag at once.
  if (loginOrStop_.WaitMs(loginWaitMs_) || loggedIn_ || stopping_) return;
  out_.Line("not logged in yet after " + SecondsText(loginWaitMs_) +
            ": server unreachable, refused, or slow; natter keeps retrying every 20\u201339 s");
}

void Session::MarkLoggedIn(const char* what) {
  // exchange lets only the first of the friend and group lists report the login and raise the
  // flag; later lists do nothing here.
  if (loggedIn_.exchange(true)) return;
  loginOrStop_.Set();
  out_.Line(std::string("logged in: the server sent the ") + what);
}

// ---- Callbacks -------------------------------------------------------------

void Session::OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
  // The sender's name is remembered before Who is called, so this very line can already show it.
  if (sender) Remember(*sender);
  const std::string from = sender ? Who(sender->id) : std::string("(unknown sender)");
  const std::string body = PluginText(text);
  switch (kind) {
    case NATTER_TEXT_SERVER:
      out_.Line("server says: " + body);
      break;
    case NATTER_TEXT_PRIVATE:
      out_.Line("chat from " + from + ": " + body);
      break;
    case NATTER_TEXT_GROUP:
      out_.Line(GroupLabel(groupId) + " chat from " + from + ": " + body);
      break;
    default:
      out_.Line("chat of kind " + std::to_string(kind) + " (group " + std::to_string(groupId) + ") from " + from +
                ": " + body);
  }
}

void Session::OnUserAdded(const NatterUserRecord* record, int32_t state) {
  if (record == nullptr) {
    out_.Line("user added: (no record), state " + std::to_string(state));
    return;
  }
  Remember(*record);
  out_.Line("user added: " + Describe(*record) + ", state " + std::to_string(state));
}

void Session::OnUserChanged(int32_t userId) { out_.Line("user changed: " + Who(userId)); }

void Session::OnGroupInfo(const NatterGroupRecord* group) {
  // Only a nonempty name is stored, so a group info without a name keeps the label learnt before.
  if (group == nullptr) return;
  const std::string name = FieldText(group->name, sizeof group->name);
  const std::string text = FieldText(group->text, sizeof group->text);
  if (!name.empty()) {
    MutexLock lock(namesMu_);
    groupNames_[group->id] = name;
  }
  out_.Line("group info: " + std::to_string(group->id) + " name " + Quote(name) + " text " + Quote(text));
}

void Session::OnGroupClosed(int32_t groupId) { out_.Line(GroupLabel(groupId) + " closed for you"); }

void Session::OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
  if (member == nullptr) return;
  RememberName(member->id, FieldText(member->name, sizeof member->name));
  out_.Line(GroupLabel(groupId) + " member: " + Who(member->id) +
            ((member->kind & NATTER_KIND_ONLINE) ? " online" : " offline"));
}

void Session::OnGroupMemberRemoved(int32_t groupId, int32_t memberId) {
  out_.Line(GroupLabel(groupId) + " member left: " + Who(memberId));
}

void Session::OnUserState(int32_t userId, const NatterUserRecord* record) {
  if (record == nullptr) {
    out_.Line("user state: " + Who(userId));
    return;
  }
  Remember(*record);
  out_.Line("user state: " + Describe(*record));
}

// The two list reports carry only a count; the names are read right away
// through the query slots (allowed from inside a callback), so that later
// lines can name the users and groups.
void Session::OnFriendList(int32_t count) {
  MarkLoggedIn("friend list");
  // The users are collected over all kinds only for their names; the returned vector is not used.
  CollectUsers(0, true);
  out_.Line("friend list received; natter holds " + Count(count, "user"));
}

void Session::OnGroupList(int32_t count) {
  MarkLoggedIn("group list");
  CollectGroups();
  out_.Line("group list received: " + Count(count, "group"));
}

void Session::OnNotice(const char* text, int32_t flag) {
  out_.Line("notice: " + PluginText(text) + (flag == 1 ? "" : " (flag " + std::to_string(flag) + ")"));
}

void Session::AskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
  // The question number is taken under the same lock as the push, so the numbers rise in queue
  // order, and Answer and Stop take questions oldest first.
  Question q{0, answer, context, PluginText(text)};
  {
    MutexLock lock(questionsMu_);
    q.number = ++questionCount_;
    questions_.push_back(q);
  }
  out_.Line("question " + std::to_string(q.number) + " [" + PluginText(title) + "]: " + q.text + " (answer y or n)");
}

// ---- Commands --------------------------------------------------------------

bool Session::Execute(const Command& cmd) {
  // Returns false only for quit; verbs that do not need the plug-in are handled before the
  // started_ check.
  std::string gbk;
  std::string gbkName;
  switch (cmd.verb) {
    case Verb::kNothing:
      return true;
    case Verb::kHelp: {
      // Holding the printer's mutex keeps the help lines together, with no callback line printed
      // between them.
      MutexLock lock(out_.mutex());
      for (const char* const* l = HelpLines(); *l; ++l) out_.LineUnlocked(*l);
      return true;
    }
    case Verb::kQuit:
      return false;
    case Verb::kWait:
      // Only the command thread sleeps; callbacks keep printing from the plug-in's worker in the
      // meantime.
      SleepMs(static_cast<unsigned>(cmd.number));
      return true;
    case Verb::kYes:
    case Verb::kNo:
      Answer(cmd.verb == Verb::kYes);
      return true;
    default:
      break;
  }
  if (!started_) {
    out_.Line("the plug-in is not running");
    return true;
  }
  // The plug-in writes a request to whatever connection it has, logged in or
  // not, and a server drops what comes before a login: refuse it here.
  const bool sends = cmd.verb == Verb::kMsg || cmd.verb == Verb::kMsgName || cmd.verb == Verb::kGroupMsg ||
                     cmd.verb == Verb::kInvite || cmd.verb == Verb::kGroupInvite || cmd.verb == Verb::kKind ||
                     (cmd.verb == Verb::kProfile && !cmd.text.empty());
  if (sends && !loggedIn_) {
    out_.Line("not sent: not logged in yet (no list has come from the server); wait for the line \"logged in\"");
    return true;
  }

  switch (cmd.verb) {
    case Verb::kFriends:
      ListUsers(kFriendKind, false);
      break;
    case Verb::kUsers:
      // A negative number asks for every kind, from 0 to 127.
      ListUsers(cmd.number, cmd.number < 0);
      break;
    case Verb::kGroups:
      ListGroups();
      break;
    case Verb::kMembers:
      ListMembers(cmd.id);
      break;
    // The wording says how far a request got: "handed to natter" when the
    // plug-in took it (it does not say whether it reached the server), "sent"
    // when the plug-in reports the bytes written to the connection. Neither
    // means delivered; the server's answer, if any, comes as a callback.
    case Verb::kMsg:
    case Verb::kMsgName: {
      if (!TextToGbk(cmd.text, &gbk)) break;
      if (cmd.verb == Verb::kMsgName && !NameToGbk(cmd.name, &gbkName)) break;
      const bool byName = cmd.verb == Verb::kMsgName;
      // A message by name passes id 0 and the GBK name; a message by id passes a null name.
      const int32_t r = record_.sendChatText(byName ? 0 : cmd.id, 0, gbk.c_str(), byName ? gbkName.c_str() : nullptr);
      const std::string to = byName ? Quote(cmd.name) : Who(cmd.id);
      if (r != 0) {
        out_.Line("not sent: the plug-in refused the message to " + to);
        break;
      }
      out_.Line("handed to natter for " + to + ": " + cmd.text);
      // Any text that has passed TextToGbk is sent whole; this note only warns about what the
      // receiving side may get.
      if (gbk.size() > kMaxHeldBackTextBytes) {
        out_.Line("note: a player whose natter does not know you yet gets only the first " +
                  std::to_string(kMaxHeldBackTextBytes) + " bytes of this " + std::to_string(gbk.size()) +
                  "-byte text");
      }
      break;
    }
    case Verb::kGroupMsg: {
      if (!TextToGbk(cmd.text, &gbk)) break;
      const int32_t r = record_.sendIdText6019(cmd.id, gbk.c_str());
      // Only a negative result is treated as no connection; any other result is reported as sent.
      out_.Line(r < 0 ? "not sent: no connection to the server" : "sent to " + GroupLabel(cmd.id) + ": " + cmd.text);
      break;
    }
    case Verb::kInvite: {
      if (!cmd.name.empty() && !NameToGbk(cmd.name, &gbkName)) break;
      // As with messages, the name is used when one was given, and the id is passed as 0 in that
      // case.
      const int32_t r = record_.sendPlayer6005(cmd.name.empty() ? cmd.id : 0, cmd.name.empty() ? nullptr : gbkName.c_str());
      const std::string who = cmd.name.empty() ? Who(cmd.id) : Quote(cmd.name);
      out_.Line(r == 0 ? "friend invitation handed to natter for " + who
                       : "not sent: the plug-in refused the invitation to " + who);
      break;
    }
    case Verb::kGroupInvite: {
      if (!cmd.name.empty() && !NameToGbk(cmd.name, &gbkName)) break;
      // cmd.id is the group and cmd.number the invited player's id; a name given by the player
      // replaces that id with 0.
      const int32_t r = record_.sendGroupPlayer(cmd.id, cmd.name.empty() ? cmd.number : 0, 0,
                                                cmd.name.empty() ? nullptr : gbkName.c_str());
      const std::string who = cmd.name.empty() ? Who(cmd.number) : Quote(cmd.name);
      out_.Line(r == 0 ? "invitation into " + GroupLabel(cmd.id) + " handed to natter for " + who
                       : "not sent: the plug-in refused the invitation of " + who);
      break;
    }
    case Verb::kKind:
      // No result is read back from setUserKind, so the line reports only that the change was
      // handed over.
      record_.setUserKind(cmd.id, cmd.number);
      out_.Line("kind of " + Who(cmd.id) + " set to " + std::to_string(cmd.number) +
                " here; the change is handed to natter for the server");
      break;
    case Verb::kProfile:
      if (cmd.text.empty()) {
        ShowProfile();
      } else {
        SendProfile(cmd.text);
      }
      break;
    default:
      break;
  }
  return true;
}

void Session::Answer(bool yes) {
  Question q{};
  {
    MutexLock lock(questionsMu_);
    if (questions_.empty()) {
      out_.Line("no open question to answer");
      return;
    }
    q = questions_.front();
    questions_.pop_front();
  }
  // The answer function is called outside the lock, as in Stop; 1 means yes and 0 means no.
  q.answer(q.context, yes ? 1 : 0);
  out_.Line(std::string("you answered ") + (yes ? "yes" : "no") + " to question " + std::to_string(q.number) + ": " +
            q.text);
}

std::vector<NatterUserRecord> Session::CollectUsers(int32_t kind, bool allKinds) {
  std::vector<NatterUserRecord> users;
  // Each kind takes two calls: a call with a null buffer for the count, then a call to fill that
  // many records. If the second call returns fewer, for example 4 of 5, only those 4 are kept;
  // more than the first count is never kept.
  for (int32_t k = allKinds ? 0 : kind; k <= (allKinds ? 127 : kind); ++k) {
    const int32_t count = record_.copyUsersOfKind(k, nullptr, 0);
    if (count <= 0) continue;
    std::vector<NatterUserRecord> some(static_cast<size_t>(count));
    const int32_t now = record_.copyUsersOfKind(k, some.data(), count);
    some.resize(static_cast<size_t>(now < count ? now : count));
    users.insert(users.end(), some.begin(), some.end());
  }
  for (const NatterUserRecord& u : users) Remember(u);
  // The plug-in lists each kind in id order; all kinds together are too.
  std::stable_sort(users.begin(), users.end(),
                   [](const NatterUserRecord& a, const NatterUserRecord& b) { return a.id < b.id; });
  return users;
}

std::vector<NatterGroupRecord> Session::CollectGroups() {
  const int32_t count = record_.copyGroups(nullptr, 0);
  // A count of zero or less leaves an empty vector and skips the second call.
  std::vector<NatterGroupRecord> groups(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) {
    const int32_t now = record_.copyGroups(groups.data(), count);
    groups.resize(static_cast<size_t>(now < count ? now : count));
  }
  // Only the name maps are locked while this runs, never the printer's mutex, so a callback can
  // print in the meantime.
  MutexLock names(namesMu_);
  for (const NatterGroupRecord& g : groups) {
    const std::string name = FieldText(g.name, sizeof g.name);
    if (!name.empty()) groupNames_[g.id] = name;
  }
  return groups;
}

void Session::ListUsers(int32_t kind, bool allKinds) {
  // The users are collected before the printer's mutex is taken, so the plug-in calls run outside
  // that lock.
  const std::vector<NatterUserRecord> users = CollectUsers(kind, allKinds);
  MutexLock lock(out_.mutex());
  std::string title = "users of kind " + std::to_string(kind) + ": ";
  // The all-kinds title takes precedence; otherwise kFriendKind gets the friends title and any
  // other kind gets the numbered title.
  if (allKinds) title = "users held: ";
  if (!allKinds && kind == kFriendKind) title = "friends (kind " + std::to_string(kind) + "): ";
  out_.LineUnlocked(title + std::to_string(users.size()));
  for (const NatterUserRecord& u : users) {
    out_.LineUnlocked("  " + Describe(u) + (u.id == record_.userId ? " (you)" : ""));
  }
}

void Session::ListGroups() {
  const std::vector<NatterGroupRecord> groups = CollectGroups();
  MutexLock lock(out_.mutex());
  out_.LineUnlocked("groups: " + std::to_string(groups.size()));
  for (const NatterGroupRecord& g : groups) {
    out_.LineUnlocked("  " + std::to_string(g.id) + " " + Quote(FieldText(g.name, sizeof g.name)) + " " +
                      Quote(FieldText(g.text, sizeof g.text)));
  }
}

void Session::ListMembers(int32_t groupId) {
  const int32_t count = record_.copyGroupMembers(groupId, nullptr, 0);
  std::vector<NatterMemberEntry> members(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) {
    // The plug-in never writes the last name byte; start from zeros.
    memset(members.data(), 0, members.size() * sizeof(NatterMemberEntry));
    const int32_t now = record_.copyGroupMembers(groupId, members.data(), count);
    members.resize(static_cast<size_t>(now < count ? now : count));
  }
  // The label is taken before the printer's mutex is held. RememberName in the loop takes namesMu_
  // under the printer's mutex; the two locks are always taken in that order.
  const std::string label = GroupLabel(groupId);
  MutexLock lock(out_.mutex());
  out_.LineUnlocked(label + " members: " + std::to_string(members.size()));
  for (const NatterMemberEntry& m : members) {
    const std::string name = FieldText(m.name, sizeof m.name);
    RememberName(m.id, name);
    const std::string who = name.empty() ? std::to_string(m.id) : name + "(" + std::to_string(m.id) + ")";
    out_.LineUnlocked("  " + who + ((m.kind & NATTER_KIND_ONLINE) ? " online" : " offline"));
  }
}

// The own profile is opaque to the plug-in; its layout is the game's. Here:
// bytes 0..3 the player's id, 4..27 the name (both as the server hands the
// record out at login), 28..167 a free text, NUL-terminated.
namespace {
constexpr size_t kProfileNameAt = 4;
constexpr size_t kProfileTextAt = 28;
}  // namespace

void Session::ShowProfile() {
  // The buffer starts zeroed, so fields the plug-in leaves unwritten read as 0 and as empty text.
  unsigned char profile[NATTER_OWN_PROFILE_SIZE] = {};
  record_.copyOwnProfile(profile);
  int32_t id = 0;
  // The id is read as the four bytes lie in memory, in this machine's byte order.
  memcpy(&id, profile, sizeof id);
  const char* bytes = reinterpret_cast<const char*>(profile);
  out_.Line("own profile: id " + std::to_string(id) + ", name " +
            Quote(FieldText(bytes + kProfileNameAt, kProfileTextAt - kProfileNameAt)) + ", text " +
            Quote(FieldText(bytes + kProfileTextAt, sizeof profile - kProfileTextAt)));
}

void Session::SendProfile(const std::string& text) {
  std::string gbk;
  if (!ToGbk(text, "text", &gbk)) return;
  // One byte is kept back, so the text stays NUL-terminated within the profile.
  const size_t room = NATTER_OWN_PROFILE_SIZE - kProfileTextAt - 1;
  if (gbk.size() > room) {
    out_.Line("not sent: the profile text takes at most " + std::to_string(room) + " bytes in GBK");
    return;
  }
  unsigned char profile[NATTER_OWN_PROFILE_SIZE] = {};
  // The current profile is copied first so that the id and the name go back unchanged; only the
  // text area is cleared and rewritten.
  record_.copyOwnProfile(profile);
  memset(profile + kProfileTextAt, 0, sizeof profile - kProfileTextAt);
  memcpy(profile + kProfileTextAt, gbk.data(), gbk.size());
  const int32_t r = record_.sendOwnProfile(profile);
  // As for group messages, only a negative result is taken as no connection.
  out_.Line(r < 0 ? "not sent: no connection to the server" : "profile sent: " + text);
}

}  // namespace natter_host
