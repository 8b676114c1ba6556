// One run of natter-host: the loaded plug-in, the ChatClientInterface handed
// to it, the callbacks that print what the plug-in reports, and the commands
// that call its request slots.
#ifndef NATTER_TOOLS_HOST_SESSION_H_
#define NATTER_TOOLS_HOST_SESSION_H_

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "natter.h"
#include "os.h"
#include "output.h"

namespace natter_host {

struct Options {
  std::string server = "127.0.0.1:7000";
  uint32_t serverAddr = 0;  // network byte order
  uint16_t serverPort = 0;
  int32_t userId = 0;
  uint32_t loginKey = 0;
  std::string library;      // empty: look next to the executable, then the build's
  bool echo = false;        // print every command line read, before it runs
};

// "A.B.C.D:PORT" (or "localhost:PORT") into the record's address form: the
// address in network byte order, the port in host order (1..65535).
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

  Mutex namesMu_;
  std::map<int32_t, std::string> userNames_;
  std::map<int32_t, std::string> groupNames_;

  Mutex questionsMu_;
  std::deque<Question> questions_;
  int questionCount_ = 0;
};

}  // namespace natter_host

#endif  // NATTER_TOOLS_HOST_SESSION_H_
