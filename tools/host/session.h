// One run of natter-host: the loaded plug-in, the ChatClientInterface handed
// to it, the callbacks that print what the plug-in reports, and the commands
// that call its request slots.
#ifndef NATTER_TOOLS_HOST_SESSION_H_
#define NATTER_TOOLS_HOST_SESSION_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "natter.h"
#include "os.h"
#include "output.h"

namespace natter_host {

// A new user with a wrong key or address hears about it within this time.
constexpr unsigned kDefaultLoginWaitMs = 8000;
constexpr unsigned kMaxLoginWaitMs = 3600000;

// The longest text one natter chat message carries, in GBK bytes: the
// receiving plug-in keeps 1023 bytes of a text, and natter-server cuts
// longer ones there.
constexpr size_t kMaxTextBytes = 1023;
// A private text from a sender the receiving plug-in does not know yet is
// held back until his record arrives, and only this much of it is kept.
constexpr size_t kMaxHeldBackTextBytes = 255;
// The relation kind the reference server gives friends; `friends` lists it.
constexpr int32_t kFriendKind = 1;
// The longest player name, in GBK bytes.
constexpr size_t kMaxNameBytes = 23;

struct Options {
  std::string server = "127.0.0.1:7000";
  uint32_t serverAddr = 0;  // network byte order
  uint16_t serverPort = 0;
  int32_t userId = 0;
  uint32_t loginKey = 0;
  std::string library;      // empty: look next to the executable, then the build's
  bool echo = false;        // print every command line read, before it runs
  // How long to wait for the first list from the server before saying that
  // the login has not happened yet.
  unsigned loginWaitMs = kDefaultLoginWaitMs;
};

// "A.B.C.D:PORT" into the record's address form: the address in network byte
// order, the port in host order (1..65535). Host names are refused: the
// plug-in never resolves names, and natter-host hands it what a game would.
bool ParseServerAddress(const std::string& text, uint32_t* addrNetworkOrder, uint16_t* port);

// A login key: decimal, or hexadecimal with 0x, up to 32 bits.
bool ParseLoginKey(const std::string& text, uint32_t* key);

// Parses the command line. Returns 0 to go on, 1 when --help was shown, 2 on
// an error (message in error).
int ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* OptionsUsage();

// The plug-in to load: the explicit path if given; else the plug-in in exeDir
// if it exists; else buildPath (may be empty).
std::string ChoosePlugin(const std::string& explicitPath, const std::string& exeDir, const std::string& buildPath);

class Session {
 public:
  explicit Session(Printer& printer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the plug-in, fills the record and calls startupchatclient. Only one
  // session can be started per process (the callbacks carry no context).
  bool Start(const Options& options, const std::string& libraryPath, std::string* error);

  // Runs one parsed command. Returns false when the session is to end (quit).
  bool Execute(const Command& cmd);

  // Answers open questions with no, calls shutdownchatclient and unloads the
  // plug-in. Idempotent.
  void Stop();

  // True once the server has sent the friend or the group list: the plug-in
  // reports no login as such, and these lists come only after one.
  bool LoggedIn() const { return loggedIn_; }

  // Callback bodies (called from the NATTER_CALL trampolines in session.cc).
  void OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId);
  void OnUserAdded(const NatterUserRecord* record, int32_t state);
  void OnUserChanged(int32_t userId);
  void OnGroupInfo(const NatterGroupRecord* group);
  void OnGroupClosed(int32_t groupId);
  void OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member);
  void OnGroupMemberRemoved(int32_t groupId, int32_t memberId);
  void OnUserState(int32_t userId, const NatterUserRecord* record);
  void OnFriendList(int32_t count);
  void OnGroupList(int32_t count);
  void OnNotice(const char* text, int32_t flag);
  void AskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text);

 private:
  struct Question {
    int number;
    NatterAnswerFn answer;
    void* context;
    std::string text;  // UTF-8
  };

  // "bob(1002)", or "1002" when no name is known.
  std::string Who(int32_t userId);
  std::string GroupLabel(int32_t groupId);
  std::string Describe(const NatterUserRecord& record);
  void Remember(const NatterUserRecord& record);
  void RememberName(int32_t id, const std::string& name);

  // Converts a UTF-8 argument for the plug-in; prints why not and returns
  // false when it has no GBK form.
  bool ToGbk(const std::string& utf8, const char* what, std::string* gbk);
  // The same for a text or a player name, also refusing one longer than a
  // natter message carries.
  bool TextToGbk(const std::string& utf8, std::string* gbk);
  bool NameToGbk(const std::string& utf8, std::string* gbk);

  // The first list from the server: prints that the player is logged in.
  void MarkLoggedIn(const char* what);
  // The login watch thread: says so when no list has come in time.
  static void WatchLoginThread(void* self);
  void WatchLogin();

  // Copy out of the plug-in through the query slots; both remember the names.
  std::vector<NatterUserRecord> CollectUsers(int32_t kind, bool allKinds);
  std::vector<NatterGroupRecord> CollectGroups();
  void ListUsers(int32_t kind, bool allKinds);
  void ListGroups();
  void ListMembers(int32_t groupId);
  void ShowProfile();
  void SendProfile(const std::string& text);
  void Answer(bool yes);

  Printer& out_;
  Library library_;
  ChatClientInterface record_{};
  NatterShutdownFn shutdown_ = nullptr;
  bool started_ = false;

  unsigned loginWaitMs_ = kDefaultLoginWaitMs;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> stopping_{false};
  Event loginOrStop_;  // raised at the first list, or when the session stops
  Thread loginWatch_;

  Mutex namesMu_;
  std::map<int32_t, std::string> userNames_;
  std::map<int32_t, std::string> groupNames_;

  Mutex questionsMu_;
  std::deque<Question> questions_;
  int questionCount_ = 0;
};

}  // namespace natter_host

#endif  // NATTER_TOOLS_HOST_SESSION_H_
