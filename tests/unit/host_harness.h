// Test harness for the message handlers and the host's requests: server
// messages built as text, client frames read back from a socket, and a host
// whose callbacks record every report. Header-only, so that unit and
// end-to-end tests can share it.
#ifndef NATTER_TESTS_UNIT_HOST_HARNESS_H_
#define NATTER_TESTS_UNIT_HOST_HARNESS_H_

#include <string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/state.h"
#include "incoming/dispatch.h"
#include "natter.h"
#include "roster/roster.h"
#include "socket_pair.h"
#include "support/wire_text.h"
#include "text/gbk.h"
#include "wire/codec.h"
#include "wire/frame.h"
#include "worker/link.h"
#include "worker/timers.h"

namespace natter {
namespace test_support {

// ---- Wire text -------------------------------------------------------------

// The project's builders (support/wire_text.h) under this harness's short names.
inline std::string Enc(const void* bytes, size_t n) {
  return testing::Encode(std::string(static_cast<const char*>(bytes), n));
}
inline std::string Enc(const std::string& bytes) { return testing::Encode(bytes); }
template <typename T>
std::string EncRecord(const T& record) {
  return Enc(&record, sizeof record);
}

inline std::string Dec(const std::string& text) { return testing::Decode(text); }

// Encoded fields joined by "/".
inline std::string Body(std::initializer_list<std::string> encodedFields) {
  std::string out;
  bool first = true;
  for (const std::string& f : encodedFields) {
    if (!first) out += '/';
    first = false;
    out += f;
  }
  return out;
}

inline MsgHeader Hdr(int16_t type, int32_t subjectId = 0, int16_t arg1 = 0, int16_t arg2 = 0, int16_t arg3 = 0) {
  return testing::Header(type, subjectId, arg1, arg2, arg3);
}

inline std::string HeaderBytes(const MsgHeader& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

// A frame as the server sends it: no sequence digit.
inline std::string ServerFrame(const MsgHeader& h, const std::string& body = "") {
  return "#" + EncRecord(h) + body + "!";
}

// A frame as the client sends it, with its sequence digit.
inline std::string ClientFrame(int digit, const MsgHeader& h, const std::string& body = "") {
  return "#" + std::to_string(digit) + EncRecord(h) + body + "!";
}

struct SentFrame {
  std::string raw;     // "#", digit, header, body, "!"
  char digit = 0;
  MsgHeader header{};
  std::string body;    // encoded, separators included
  // The body's fields, split at "/" and decoded; a trailing "/" adds no field.
  std::vector<std::string> Fields() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < body.size()) {
      size_t slash = body.find('/', start);
      if (slash == std::string::npos) slash = body.size();
      out.push_back(Dec(body.substr(start, slash - start)));
      start = slash + 1;
    }
    return out;
  }
};

// Cuts a client byte stream into frames; anything malformed fails the parse
// by leaving a frame with digit 0.
inline std::vector<SentFrame> ParseClientFrames(const std::string& stream) {
  std::vector<SentFrame> frames;
  size_t pos = 0;
  while ((pos = stream.find('#', pos)) != std::string::npos) {
    size_t stop = stream.find('!', pos);
    if (stop == std::string::npos) break;
    SentFrame f;
    f.raw = stream.substr(pos, stop - pos + 1);
    if (stop - pos >= 2 + kEncodedHeaderLength) {
      f.digit = stream[pos + 1];
      SixBitDecode(stream.data() + pos + 2, &f.header, kEncodedHeaderLength, sizeof f.header);
      f.body = stream.substr(pos + 2 + kEncodedHeaderLength, stop - pos - 2 - kEncodedHeaderLength);
    }
    frames.push_back(f);
    pos = stop + 1;
  }
  return frames;
}

// The digit the next frame will carry. REQUIRES: no other thread sends.
inline int NextDigit() {
  platform::MutexLock lock(frameMutex);
  return frameSequence.value + 1 >= 10 ? 1 : frameSequence.value + 1;
}

inline std::string GbkToUtf8(const std::string& gbk) {
  std::string out;
  return text::GbkToUtf8(gbk.data(), gbk.size(), &out) ? out : "<invalid GBK>";
}

// ---- Records ---------------------------------------------------------------

inline NatterUserRecord WireUser(int32_t id, uint8_t kind, const char* name = "", int16_t status = 0,
                                 const char* statusText = "") {
  NatterUserRecord r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.kind = kind;
  r.status = status;
  strncpy(r.name, name, sizeof r.name - 1);
  strncpy(r.statusText, statusText, sizeof r.statusText - 1);
  return r;
}

inline MemberEntry Member(int32_t id, uint8_t kind = 0, const char* name = "", int16_t status = 0,
                          uint8_t statusDetail = 0) {
  MemberEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.kind = kind;
  e.status = status;
  e.statusDetail = statusDetail;
  strncpy(e.name, name, sizeof e.name - 1);
  return e;
}

inline GroupHead Head(int32_t id, int32_t attribute1 = 0, int32_t attribute2 = 0) {
  return {id, attribute1, attribute2};
}

// The three fields of one group on the wire.
inline std::string GroupFields(const GroupHead& head, const std::string& name, const std::string& text) {
  return EncRecord(head) + "/" + Enc(name) + "/" + Enc(text);
}

// ---- Recording host --------------------------------------------------------

struct Report {
  std::string what;        // callback name
  int32_t a = 0;           // first integer argument
  int32_t b = 0;           // second integer argument
  std::string text;        // text argument (or title for askPlayer)
  std::string text2;       // askPlayer's question
  std::string bytes;       // a copy of the record argument
  const void* pointer = nullptr;  // the record pointer as passed
  NatterAnswerFn answer = nullptr;
  void* context = nullptr;
};

class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  void Reset() {
    for (Report& r : reports)
      if (r.context != nullptr) delete static_cast<MsgHeader*>(r.context);
    reports.clear();
    hook = nullptr;
  }
  void Add(Report r) {
    reports.push_back(r);
    if (hook) hook(reports.back());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Report& r : reports) out.push_back(r.what);
    return out;
  }
  std::vector<Report> Of(const std::string& what) const {
    std::vector<Report> out;
    for (const Report& r : reports)
      if (r.what == what) out.push_back(r);
    return out;
  }
  // Answers the prompt of report i and forgets its context (answerPrompt
  // frees it).
  void Answer(size_t i, int32_t accepted) {
    Report& r = reports.at(i);
    void* context = r.context;
    r.context = nullptr;
    r.answer(context, accepted);
  }

  std::vector<Report> reports;
  // Runs inside every callback, after the report was recorded.
  std::function<void(const Report&)> hook;
};

namespace callbacks {

inline std::string Copy(const void* p, size_t n) { return p ? std::string(static_cast<const char*>(p), n) : ""; }

inline void NATTER_CALL OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
  Report r;
  r.what = "onChatText";
  r.a = kind;
  r.b = groupId;
  r.text = text ? text : "<null>";
  r.bytes = Copy(sender, sizeof *sender);
  r.pointer = sender;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnUserAdded(const NatterUserRecord* record, int32_t state) {
  Report r;
  r.what = "onUserAdded";
  r.a = record ? record->id : 0;
  r.b = state;
  r.bytes = Copy(record, sizeof *record);
  r.pointer = record;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnUserChanged(int32_t userId) {
  Report r;
  r.what = "onUserChanged";
  r.a = userId;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnGroupInfo(const NatterGroupRecord* group) {
  Report r;
  r.what = "onGroupInfo";
  r.a = group ? group->id : 0;
  r.bytes = Copy(group, sizeof *group);
  r.pointer = group;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnGroupClosed(int32_t groupId) {
  Report r;
  r.what = "onGroupClosed";
  r.a = groupId;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
  Report r;
  r.what = "onGroupMemberAdded";
  r.a = groupId;
  r.b = member ? member->id : 0;
  r.bytes = Copy(member, sizeof *member);
  r.pointer = member;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnGroupMemberRemoved(int32_t groupId, int32_t memberId) {
  Report r;
  r.what = "onGroupMemberRemoved";
  r.a = groupId;
  r.b = memberId;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnUserState(int32_t userId, const NatterUserRecord* record) {
  Report r;
  r.what = "onUserState";
  r.a = userId;
  r.bytes = Copy(record, sizeof *record);
  r.pointer = record;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnFriendList(int32_t count) {
  Report r;
  r.what = "onFriendList";
  r.a = count;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnGroupList(int32_t count) {
  Report r;
  r.what = "onGroupList";
  r.a = count;
  Recorder::Get().Add(r);
}
inline void NATTER_CALL OnNotice(const char* text, int32_t flag) {
  Report r;
  r.what = "onNotice";
  r.a = flag;
  r.text = text ? text : "<null>";
  Recorder::Get().Add(r);
}
inline void NATTER_CALL AskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
  Report r;
  r.what = "askPlayer";
  r.text = title ? title : "<null>";
  r.text2 = text ? text : "<null>";
  r.bytes = Copy(context, sizeof(MsgHeader));
  r.answer = answer;
  r.context = context;
  Recorder::Get().Add(r);
}

}  // namespace callbacks

// A host record with the given player id and every callback recording.
inline ChatClientInterface RecordingHost(int32_t userId = 1000) {
  ChatClientInterface host;
  memset(&host, 0, sizeof host);
  host.userId = userId;
  host.onChatText = callbacks::OnChatText;
  host.onUserAdded = callbacks::OnUserAdded;
  host.onUserChanged = callbacks::OnUserChanged;
  host.onGroupInfo = callbacks::OnGroupInfo;
  host.onGroupClosed = callbacks::OnGroupClosed;
  host.onGroupMemberAdded = callbacks::OnGroupMemberAdded;
  host.onGroupMemberRemoved = callbacks::OnGroupMemberRemoved;
  host.onUserState = callbacks::OnUserState;
  host.onFriendList = callbacks::OnFriendList;
  host.onGroupList = callbacks::OnGroupList;
  host.onNotice = callbacks::OnNotice;
  host.askPlayer = callbacks::AskPlayer;
  return host;
}

// A host record with the given player id and no callback at all.
inline ChatClientInterface SilentHost(int32_t userId = 1000) {
  ChatClientInterface host;
  memset(&host, 0, sizeof host);
  host.userId = userId;
  return host;
}

// ---- Shared state ----------------------------------------------------------

// Empties the roster and the member queue and puts the timers back to load
// state. Worker and host threads must be idle.
inline void ResetRosterAndTimers() {
  {
    platform::MutexLock lock(rosterMutex);
    FreeUsers();
    FreePending();
    ClearGroups();
    memberRequestQueue.FreeSlots();
    ownUserRecord.id = 0;
    memset(OwnProfile, 0, sizeof OwnProfile);
  }
  silenceTimer = Timer{};
  keepAliveTimer = Timer{};
  friendListRetryTimer = Timer{};
  groupListRetryTimer = Timer{};
  memberRequestTimer = Timer{};
  periodicTimer = Timer{};
  groupListAwaited = false;
}

// Puts one end of a socket pair into sendBlock, so that every frame the code
// sends can be read back; restores "no connection" on destruction.
class FrameTap {
 public:
  FrameTap() { Plug(pair_.near()); }
  ~FrameTap() { Plug(platform::kNoSocket); }
  FrameTap(const FrameTap&) = delete;
  FrameTap& operator=(const FrameTap&) = delete;

  // Frames sent since the last call.
  std::vector<SentFrame> Take() { return ParseClientFrames(pair_.ReadFar()); }
  std::string TakeRaw() { return pair_.ReadFar(); }
  // Connection down: sends fail as with a closed connection.
  void Unplug() { Plug(platform::kNoSocket); }

 private:
  static void Plug(platform::Socket s) {
    platform::MutexLock lock(frameMutex);
    sendBlock.socket.Set(s);
  }
  SocketPair pair_;
};

// Hands a server message to Dispatch as the worker does: the header decoded,
// the body a view on the characters after it.
inline void Deliver(const MsgHeader& header, const std::string& body = "", uint32_t now = 0) {
  TBlock view(body.data(), static_cast<int32_t>(body.size()));
  Dispatch(header, view, now);
}

// Roster reads for assertions (take rosterMutex).
inline bool UserSnapshot(int32_t id, UserRecord* out) {
  platform::MutexLock lock(rosterMutex);
  UserRecord* u = FindUser(id);
  if (u == nullptr) return false;
  *out = *u;
  return true;
}
inline std::vector<int32_t> GroupIds() {
  platform::MutexLock lock(rosterMutex);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < groupList.count; ++i) out.push_back(static_cast<GroupRecord*>(groupList.ItemAt(i))->id);
  return out;
}
inline std::vector<int32_t> MemberIds(int32_t groupId) {
  platform::MutexLock lock(rosterMutex);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < groupList.count; ++i) {
    GroupRecord* g = static_cast<GroupRecord*>(groupList.ItemAt(i));
    if (g->id != groupId) continue;
    for (int32_t j = 0; j < g->members.count; ++j) out.push_back(static_cast<UserRecord*>(g->members.ItemAt(j))->id);
  }
  return out;
}
inline std::vector<int32_t> QueuedGroupIds() {
  platform::MutexLock lock(rosterMutex);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < memberRequestQueue.count; ++i) out.push_back(ItemId(memberRequestQueue.ItemAt(i)));
  return out;
}
// Adds (or finds) a user with that id and whole kind byte.
inline UserRecord* PutUser(int32_t id, uint8_t kind, const char* name = "") {
  platform::MutexLock lock(rosterMutex);
  UserRecord* u = FindOrCreateUser(id);
  u->kind = kind;
  CopyCut(u->name, name, sizeof u->name - 1);
  return u;
}

}  // namespace test_support
}  // namespace natter

#endif  // NATTER_TESTS_UNIT_HOST_HARNESS_H_
