// The message handlers of one loop: what each request means, what the other
// loops or nodes ask of this one, and who of this loop is logged in. They
// hold the store, the router, the key checks and the failed-login counts, and
// see each client only as its Session; the loop calls them as its
// FrameHandler (handlers/session.h). One file per concern: login.cc,
// texts.cc, lists.cc, groups.cc, invitations.cc, from_peers.cc, dispatch.cc
// (type number to handler), common.cc (sending, records, field readers). On
// the loop's thread only.
#ifndef NATTER_SERVER_HANDLERS_HANDLERS_H_
#define NATTER_SERVER_HANDLERS_HANDLERS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "natter.h"
#include "text/gbk.h"
#include "server/handlers/login_guard.h"
#include "server/handlers/session.h"
#include "server/metrics.h"
#include "server/route/router.h"
#include "server/server.h"
#include "server/store/store_view.h"
#include "server/store/store_writer.h"
#include "wire/block.h"

namespace natter {

class TBlock;
class msUserDataSplit;

namespace server {

class LoopOperations;

class Handlers final : public FrameHandler, public RouterEvents {
 public:
  // options, host, metrics, store and router outlive the handlers.
  Handlers(const ServerOptions& options, SessionHost* host, Metrics* metrics, StoreView* store, Router* router,
           const Throttles& throttles, const TestHooks& hooks);
  ~Handlers() override;
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // The counts to use from now on (the database's, once open).
  void UseThrottles(const Throttles& throttles);
  // The store's writer, through which writes leave the loop (null, as
  // before Start: writes are made on the loop).
  void UseWriter(StoreWriter* writer) { writer_ = writer; }
  // Runs the answers of writes that have come back (PassEnded does too).
  void RunWrites() { returns_.Run(); }
  // Waits for the requests whose reads are being loaded (LoadFirst) and
  // handles them; whether there were any.
  bool DrainLoads();

  // Starts the key checks; false (with why) when there are no random bytes
  // for the hash unknown users are checked against.
  bool Start(std::string* why);
  // Ends the key checks: logins still being checked end with their sessions.
  void StopKeyChecks();

  // FrameHandler.
  void Frame(Session* c, const MsgHeader& h, const TBlock& body) override;
  void Closed(Session* c) override;
  void Gone(Session* c) override;
  void Due(Session* c, uint64_t now) override;
  uint64_t NextDue(const Session* c) const override;
  void Tick(uint64_t now) override;
  void PassEnded(uint64_t now) override;
  void Adopted(Session* c, bool online) override;
  bool Holds(const Session* c) const override;

  // For the operations.
  size_t onlineCount() const override { return online_.size(); }
  // This loop's session of user (operations and double logins only).
  Session* ConnOf(int32_t user) const;
  // This loop's users' sessions, by user id.
  std::vector<Session*> OnlineByUser() const;
  // Whether owner's list has no room for other (who is not in it yet).
  bool ListFull(int32_t owner, int32_t other) { return ListFullIn(*store_, options_.maxFriends, owner, other); }
  static bool ListFullIn(StoreView& store, int maxFriends, int32_t owner, int32_t other);
  // Writes the friendship both ways (on the loop: the operations'), then
  // tells both (TellFriends).
  void MakeFriends(int32_t a, int32_t b);
  // Sends a and b each other's records: they are friends now.
  void TellFriends(int32_t a, int32_t b);
  // The wall clock, Unix seconds (TestHooks::unixNow or the system's).
  int64_t UnixNow() const;
  // Through the router: nothing happens when user is not online.
  void SendTo(int32_t user, const MsgHeader& header, const std::vector<Segment>& segments = {});
  // A UTF-8 text as GBK (empty when it does not convert).
  std::string GbkOf(const std::string& utf8);
  // A profile (kProfileSize bytes) about to be stored, through the word
  // lists: its texts masked in place, or false with the refusing list's name
  // in *refusedBy. The profile request and the operators' door both use it.
  bool FilterProfile(std::string* bytes, std::string* refusedBy);
  // The same with the lists and converter given: for a thread other than
  // the loop's, with a converter of its own.
  static bool FilterProfileWith(const WordFilters& filters, text::GbkConverter* gbk, std::string* bytes,
                                std::string* refusedBy);

 private:
  // The operations (ops/operations.cc) send what play would send through
  // the same helpers.
  friend class LoopOperations;
  using Segments = std::vector<Segment>;

  uint64_t now() const { return host_->now(); }
  void Log(const std::string& line) { options_.log(line); }
  // A line a client's doing causes: limited per source address (LogGate).
  void LogFrom(const Session* c, const std::string& line) { host_->LogFrom(c->address, line); }
  void SendErrorTo(int32_t user, int32_t subject, int code);
  void Refuse(Session* c, const MsgHeader& h, const std::string& reason);
  // Posts write to the store's writer on behalf of c (null: of nobody);
  // done runs on the loop once it is committed, with c's session if it is
  // still open (else null) and write's result. In the order posted.
  void Write(Session* c, StoreWriter::Write write, std::function<void(Session*, int)> done = nullptr);
  // Sends what Deliver gathered.
  struct Delivery;
  void SendDelivery(Session* c, const Delivery& d);
  // Sends the texts that waited for his kept ones (Session::heldTexts) and
  // ends the wait; then sets each sender of a private text among them and
  // in senderIds back to offline where the client would show him online
  // wrongly.
  void SendHeldTexts(Session* c, std::vector<int32_t> senderIds);
  // Keeps a text for an offline recipient within the shares of his box
  // (ServerOptions::maxStoredTexts and below): kKeptNot when there is no
  // room for it, kKept, or kKeptPushingOut when an older text made room.
  // Reads and writes only the store: the store's writer runs it, so it
  // counts nothing itself; the loop counts from its answer.
  enum KeptAnswer { kKeptNot = 0, kKept = 1, kKeptPushingOut = 2 };
  int KeepForLater(int32_t recipient, int32_t sender, int32_t groupId, const std::string& utf8);
  // Takes one text from c's chat budget; when it is spent, refuses the text
  // (error 5, counted as dropped) and returns false.
  bool TakeChat(Session* c, const MsgHeader& h);

  // Messages: Frame looks the type up in a table of handlers
  // (handlers/dispatch.cc), all of this one shape.
  using Handler = void (Handlers::*)(Session* c, const MsgHeader& h, const TBlock& body);
  struct HandlerEntry {
    int16_t type;
    Handler handler;
  };
  static const HandlerEntry kHandlers[];
  // Runs the request's handler.
  void Dispatch(Session* c, const MsgHeader& h, const TBlock& body);
  // The users (c's own, the one the request names) whose rows and relations
  // the request reads and memory does not hold yet: loaded first, off the
  // loop (LoadFirst), so that the loop never waits on the database for them.
  std::vector<int32_t> UsersToLoad(const Session* c, const MsgHeader& h) const;
  // Hands the request to the key-check threads, which load users into
  // memory; c's later frames wait, and FinishLoad handles it once loaded.
  void LoadFirst(Session* c, const MsgHeader& h, const TBlock& body, std::vector<int32_t> users);
  void FinishLoad(const KeyCheck& load);
  void Login(Session* c, const MsgHeader& h, const TBlock& body);
  void Relogin(Session* c, const MsgHeader& h, const TBlock& body);
  void CheckLogin(Session* c, const MsgHeader& h, const TBlock& body, bool relogin);
  // The lock-outs for c's login (c->pendingLogin): refused, waiting for the
  // key checks under way, or its key check started.
  // read: the counts, read by a checking thread; null: read them here
  // (memory), or have them read (the database's).
  void TryLogin(Session* c, const LoginCounts* read = nullptr);
  LoginCounts ReadCounts(const std::string& userKey, const std::string& address, uint64_t now) const;
  void FinishCounts(const KeyCheck& read);
  void TryWaitingLogins();
  // A key check has ended (its result taken, or dropped).
  void EndCheck(uint64_t connId, int32_t user, const std::string& address);
  // Counts a failed login of user from address at now; the lock the user
  // now has. On a checking thread for the database's counts.
  uint64_t CountFailedLogin(const std::string& userKey, const std::string& address, uint64_t now);
  // Hands c's login key to the key checks (FinishLogin takes the result),
  // counted as under way.
  void SubmitKeyCheck(Session* c, const MsgHeader& h, bool relogin);
  void TakeKeyChecks();
  void ExpireLoginFailures(uint64_t now);
  void FinishLogin(const KeyCheck& check);
  void RefuseLogin(Session* c, const MsgHeader& h, bool relogin, const std::string& why);
  void Deliver(Session* c);
  void SendFriendList(Session* c, const Segments& records, int16_t count);
  // The re-login probe, one for a session on this loop, another loop or
  // another node. Asks probed for a sign of life on behalf of a re-login
  // waiting at origin (empty: this loop) with token.
  void AskSignOfLife(Session* probed, const std::string& origin, uint64_t token);
  // Hands the answer to where the re-login waits: ProbeAnswered here, or
  // the loop or node origin names.
  void AnswerSignOfLife(const std::string& origin, uint64_t token, bool alive);
  void AcceptLogin(Session* c, const MsgHeader& h, bool relogin, const UserRow& row);
  void ProbeExpired(Session* c);
  // Accepts the re-login c waited with (unless its user is gone meanwhile).
  void AcceptPendingRelogin(Session* c);
  void FriendList(Session* c, const MsgHeader& h, const TBlock& body);
  void GroupList(Session* c, const MsgHeader& h, const TBlock& body);
  void GroupMembers(Session* c, const MsgHeader& h, const TBlock& body);
  void GetUser(Session* c, const MsgHeader& h, const TBlock& body);
  void ChatText(Session* c, const MsgHeader& h, const TBlock& body);
  void GroupText(Session* c, const MsgHeader& h, const TBlock& body);
  void SetKind(Session* c, const MsgHeader& h, const TBlock& body);
  void OwnProfile(Session* c, const MsgHeader& h, const TBlock& body);
  void InviteFriend(Session* c, const MsgHeader& h, const TBlock& body);
  void InviteToGroup(Session* c, const MsgHeader& h, const TBlock& body);
  void RequestJoin(Session* c, const MsgHeader& h, const TBlock& body);
  void PromptAnswer(Session* c, const MsgHeader& h, const TBlock& body);
  void FriendListReceived(Session* c, const MsgHeader& h, const TBlock& body);
  void KeepAlive(Session* c, const MsgHeader& h, const TBlock& body);
  void Periodic(Session* c, const MsgHeader& h, const TBlock& body);
  // Writes user's membership (on the loop: the operations'), then tells the
  // group (TellJoined).
  void JoinGroup(const GroupRow& group, int32_t user);
  void TellJoined(const GroupRow& group, int32_t user);
  void SendPrompt(int32_t user, const Invitation& invitation);
  // Posts inv to the store's writer, checking there first that the groups
  // of user groupsOf (0: nobody) are not full; the prompt goes out once it is
  // committed, a refusal of h to c otherwise.
  void PostInvitation(Session* c, const MsgHeader& h, const Invitation& inv, int32_t groupsOf);
  // Whether c's user must wait before asking answerer again after a "no";
  // if so, refuses h as that "no" was refused (error 11).
  bool CoolingDown(Session* c, const MsgHeader& h, int32_t answerer);
  void NotifyOnline(const UserRow& user);
  void NotifyOffline(int32_t user);

  // Events from the other loops or nodes (handlers/from_peers.cc).
  void TakenOver(int32_t user, bool fresh) override;
  void ProbeAsked(int32_t user, const std::string& origin, uint64_t token) override;
  void ProbeAnswered(uint64_t token, bool alive) override;
  void KeepText(int32_t recipient, const TextToKeep& text) override;
  void PresenceRepaired(int32_t user, bool online) override;
  void Broadcast(const std::string& frame, const std::string& what, const std::string& origin) override;
  void ChangeHeard(const StoreChange& change) override;
  void RouterLog(const std::string& line) override { Log(line); }

  // Helpers.
  bool IsOnline(int32_t user) const { return router_->IsOnline(user); }
  // user as viewer sees him. viewerKind: the kind viewer gave user; userKind:
  // the kind user gave viewer (-1: none); the overload without them reads both.
  NatterUserRecord RecordFor(int32_t viewer, const UserRow& user);
  NatterUserRecord RecordFor(const UserRow& user, int viewerKind, int userKind);
  // Whether a user who gave the viewer this kind (-1: none) lets him see his
  // presence and status: only through an entry of his own that is no block.
  static bool ShowsPresence(int userKind) { return userKind > 0 && userKind != kBlockedKind; }
  // Tells viewer, when online and listing user, whether user is online as far
  // as user's relations now let him see.
  void SendPresence(int32_t user, int32_t viewer);
  NatterMemberEntry MemberEntry(const UserRow& user);
  // Reads the current field as bytes; false when it is empty.
  static bool FieldBytes(const msUserDataSplit& split, std::string* out);
  // The player a request names: by id, or by the name field when id is 0
  // (the split then stands behind the name); *out gets his id. 0: found;
  // 1: no such user; -1: neither id nor a readable name.
  int FindPlayer(int32_t id, msUserDataSplit* split, int32_t* out);
  // A text field from the wire as GBK (cut to max bytes) and as UTF-8.
  bool ReadText(const msUserDataSplit& split, size_t max, std::string* gbk, std::string* utf8);
  // Applies the word lists to a text c wrote (both forms, masked in place).
  // When a refusing list meets it: refuses h, tells c error 12 about subject,
  // and returns false.
  bool FilterText(Session* c, const MsgHeader& h, int32_t subject, std::string* gbk, std::string* utf8);

  const ServerOptions& options_;
  SessionHost* host_;
  Metrics& metrics_;
  StoreView* store_;
  Router* router_;
  Peers* peers_;  // router_->peers(): null for a single server's one loop
  FailedLogins* failedByAddress_;
  FailedLogins* failedByUser_;
  FailedLogins* refusals_;  // "no" answers: the cool-down of invitations
  std::function<void(const KeyCheck&)> keyCheckHook_;  // TestHooks::keyCheckHook
  std::function<int64_t()> unixNow_;                   // TestHooks::unixNow
  uint64_t nextProbeToken_ = 1;
  std::unique_ptr<KeyCheckPool> keyChecks_;
  size_t loadsUnderWay_ = 0;
  // Logins whose counts a checking thread is reading (connection ids).
  std::unordered_set<uint64_t> countsAsked_;  // requests of this loop handed to LoadFirst and not handled yet
  // Key checks started by this loop and not taken back yet: connection id
  // to the user and address they count under.
  std::unordered_map<uint64_t, std::pair<int32_t, std::string>> underWay_;
  // Logins waiting for key checks under way (connection ids, oldest first).
  std::vector<uint64_t> waiting_;
  // The count that made the last login TryLogin put to waiting wait.
  std::string waitedOn_;
  uint64_t lastWaitingPass_ = 0;  // when TryWaitingLogins last ran
  // A login waiting for checks on other loops looks again this often.
  static constexpr uint64_t kWaitingLoginRetryMs = 20;
  // Texts written to a new login wait this long at most for the store to say
  // whether anything is kept for him (Session::textsHeld): a stalled store
  // does not stall them longer; it only lets them come before texts it may
  // still hold.
  static constexpr uint64_t kKeptCountWaitMs = 1000;
  KeyHash dummyHash_;  // checked for unknown users
  uint64_t nextThrottleExpiry_ = 0;
  text::GbkConverter gbk_;
  std::unordered_map<int32_t, Session*> online_;
  StoreWriter* writer_ = nullptr;
  StoreWriter::Returns returns_;
  // How many writes this loop has posted: a write's number (the count right
  // after posting it) orders it against the loop's other writes, which the
  // writer runs in the order posted.
  uint64_t writesPosted_ = 0;
};

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_HANDLERS_HANDLERS_H_
