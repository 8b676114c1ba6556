/*
 * The game stand-in shared by the Linux and the Windows test hosts. See
 * host_session.h. Plain C11; everything it knows about the plug-in comes from
 * include/natter.h.
 *
 * The session has two sides, each its own process with its own loaded
 * plug-in: "alice" (user 10005) and "bob" (user 10006) of the server's sample
 * roster. Both fill the record byte by byte and check the lists and queries.
 * alice starts the worker through her own createThread, answers bob's text by
 * name, writes to their group 20002, invites bob into her group 20001 and,
 * with reconnect set, is told by the server to reconnect twice: once to check
 * that she comes back, once to check that shutdownchatclient returns promptly
 * while the worker waits before reconnecting. bob uses the system's thread
 * creation, writes first (once his own lists are in), accepts the invitation
 * through the answer function handed to askPlayer, and greets alice when she
 * is back.
 *
 * alice talks to the driver (run_session.py) through two kinds of lines:
 * "STEP name" on standard output, after which she waits for "GO name" on
 * standard input. The driver starts bob at "ready" and orders the
 * reconnections at "reconnect" and "reconnect-again".
 */
#include "host_session.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "abi_call.h"

/* ---- Expected data: the server's sample roster, texts in GBK ------------- */

#define GBK_TITLE "\xcc\xe1\xca\xbe"                                   /* 提示 */
#define GBK_ZHANG_WEI "\xd5\xc5\xce\xb0"                               /* 张伟 */
#define GBK_TEAHOUSE "\xb2\xe8\xb9\xdd"                                /* 茶馆 */
#define GBK_TEAHOUSE_TEXT "\xbb\xb6\xd3\xad\xc0\xb4\xb5\xbd\xb2\xe8\xb9\xdd" /* 欢迎来到茶馆 */
#define GBK_HELLO "\xc4\xe3\xba\xc3"                                   /* 你好 */
/* 玩家 alice 邀请你进群. */
#define GBK_INVITED_BY_ALICE "\xcd\xe6\xbc\xd2" " alice " "\xd1\xfb\xc7\xeb\xc4\xe3\xbd\xf8\xc8\xba" "."
/* 该用户不存在! (error 1, unknown user) */
#define GBK_NO_SUCH_USER "\xb8\xc3\xd3\xc3\xbb\xa7\xb2\xbb\xb4\xe6\xd4\xda" "!"
/* 该群不存在! (error 2, unknown group) */
#define GBK_NO_SUCH_GROUP "\xb8\xc3\xc8\xba\xb2\xbb\xb4\xe6\xd4\xda" "!"

#define ALICE_ID 10005
#define ALICE_KEY 55555u
#define BOB_ID 10006
#define BOB_KEY 66666u
#define ZHANG_WEI_ID 10001
#define LI_NA_ID 10002
#define TEAHOUSE_ID 20001
#define RAIDERS_ID 20002
#define NOBODY_ID 99999
#define NO_GROUP_ID 29999
#define FRIEND_KIND 1

#define TEXT_TO_BOB GBK_HELLO ", bob"
#define TEXT_TO_ALICE GBK_HELLO ", alice"
#define TEXT_TO_RAIDERS "raiders, assemble"
#define TEXT_WELCOME_BACK "welcome back"
#define TEXT_THANKS "thanks"

#define WAIT_MS 60000u
#define RECONNECT_WAIT_MS 120000u
/* shutdownchatclient ends a worker within about a second wherever it is. */
#define SHUTDOWN_LIMIT_MS 3000u

/* ---- Reporting ------------------------------------------------------------- */

static const char *roleName = "host";
static volatile int failures = 0;

void host_fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%s] FAIL: ", roleName);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  va_end(args);
  host_os_lock();
  ++failures;
  host_os_unlock();
}

void host_note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%s] ", roleName);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  va_end(args);
}

#define CHECK(cond, ...)      \
  do {                        \
    if (!(cond)) {            \
      host_fail(__VA_ARGS__); \
      return 0;               \
    }                         \
  } while (0)

/* Polls cond every 10 ms until it holds or ms have passed. WAIT_SEEN holds
 * the lock while it evaluates cond (for what the callbacks recorded);
 * WAIT_QUERY does not, because cond calls into the plug-in, whose worker may
 * at that moment be inside a callback that waits for the lock. */
#define WAIT_LOOP(cond, ms, what, lock, unlock)                       \
  do {                                                                \
    uint32_t waitStart_ = host_os_now_ms();                           \
    int waitOk_;                                                      \
    for (;;) {                                                        \
      lock;                                                           \
      waitOk_ = (cond);                                               \
      unlock;                                                         \
      if (waitOk_ || host_os_now_ms() - waitStart_ > (ms)) break;     \
      host_os_sleep_ms(10);                                           \
    }                                                                 \
    if (!waitOk_) {                                                   \
      host_fail("no %s within %u ms", what, (unsigned)(ms));          \
      return 0;                                                       \
    }                                                                 \
  } while (0)
#define WAIT_SEEN(cond, ms, what) WAIT_LOOP(cond, ms, what, host_os_lock(), host_os_unlock())
#define WAIT_QUERY(cond, ms, what) WAIT_LOOP(cond, ms, what, (void)0, (void)0)

/* ---- Record layout ----------------------------------------------------------- */

/* The record as the host builds it: the struct of natter.h and its raw bytes. */
typedef union HostRecord {
  ChatClientInterface rec;
  unsigned char raw[sizeof(ChatClientInterface)];
} HostRecord;

#define PTR ((size_t)sizeof(void *))
/* The documented layout: 16 bytes of identity and address, fourteen request
 * slots, fourteen callbacks, one pointer each; 128 bytes on 32-bit targets. */
#define SLOT_OFFSET(i) (16 + PTR * (size_t)(i))
#define CALLBACK_OFFSET(i) (16 + 14 * PTR + PTR * (size_t)(i))
#define RECORD_SIZE (16 + 28 * PTR)

typedef struct FieldOffset {
  const char *name;
  size_t offset;
} FieldOffset;
#define FIELD(f) {#f, offsetof(ChatClientInterface, f)}

static const FieldOffset kSlots[14] = {
    FIELD(copyUsersOfKind),     FIELD(copyGroups),          FIELD(copyGroupMembers),
    FIELD(setUserKind),         FIELD(sendPlayerValue6015), FIELD(sendPlayerValue6008),
    FIELD(sendPlayerValue6009), FIELD(sendGroupPlayer),     FIELD(sendPlayer6005),
    FIELD(sendId6006),          FIELD(sendChatText),        FIELD(copyOwnProfile),
    FIELD(sendOwnProfile),      FIELD(sendIdText6019),
};
static const FieldOffset kCallbacks[14] = {
    FIELD(onChatText),  FIELD(onUserAdded),  FIELD(onUserChanged),
    FIELD(onGroupInfo), FIELD(onGroupClosed), FIELD(onGroupMemberAdded),
    FIELD(onGroupMemberRemoved), FIELD(onUserState), FIELD(unused104),
    FIELD(onFriendList), FIELD(onGroupList), FIELD(onNotice),
    FIELD(createThread), FIELD(askPlayer),
};
#define UNUSED_CALLBACK_INDEX 8

static HostRecord record;

static void PutLe16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
static void PutLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* Stores a function pointer of the header's type as bytes: the assignment
 * checks the callback's signature and convention against natter.h. */
#define FN_BYTES(dst, type, fn)                \
  do {                                         \
    type fnCopy_ = (fn);                       \
    memcpy((dst), &fnCopy_, sizeof fnCopy_);   \
  } while (0)

static int CheckLayout(void) {
  CHECK(sizeof(ChatClientInterface) == RECORD_SIZE, "the record is %u bytes, not %u", (unsigned)sizeof(ChatClientInterface),
        (unsigned)RECORD_SIZE);
  if (PTR == 4) CHECK(sizeof(ChatClientInterface) == 128, "the 32-bit record is not 128 bytes");
  CHECK(offsetof(ChatClientInterface, userId) == 0, "userId not at 0");
  CHECK(offsetof(ChatClientInterface, loginKey) == 4, "loginKey not at 4");
  CHECK(offsetof(ChatClientInterface, serverAddr) == 8, "serverAddr not at 8");
  CHECK(offsetof(ChatClientInterface, serverPort) == 12, "serverPort not at 12");
  CHECK(offsetof(ChatClientInterface, reserved) == 14, "reserved not at 14");
  for (int i = 0; i < 14; ++i) {
    CHECK(kSlots[i].offset == SLOT_OFFSET(i), "slot %s at %u, expected %u", kSlots[i].name, (unsigned)kSlots[i].offset,
          (unsigned)SLOT_OFFSET(i));
    CHECK(kCallbacks[i].offset == CALLBACK_OFFSET(i), "callback %s at %u, expected %u", kCallbacks[i].name,
          (unsigned)kCallbacks[i].offset, (unsigned)CALLBACK_OFFSET(i));
  }
  if (PTR == 4) {
    /* The 32-bit offsets of the game's record, spelled out. */
    CHECK(offsetof(ChatClientInterface, copyUsersOfKind) == 16, "copyUsersOfKind not at 16");
    CHECK(offsetof(ChatClientInterface, sendIdText6019) == 68, "sendIdText6019 not at 68");
    CHECK(offsetof(ChatClientInterface, onChatText) == 72, "onChatText not at 72");
    CHECK(offsetof(ChatClientInterface, unused104) == 104, "the unused callback not at 104");
    CHECK(offsetof(ChatClientInterface, askPlayer) == 124, "askPlayer not at 124");
  }
  CHECK(sizeof(NatterUserRecord) == 68 && sizeof(NatterMemberEntry) == 32 && sizeof(NatterGroupRecord) == 172,
        "record sizes differ from 68, 32 and 172");
  return 1;
}

/* ---- Checked calls into the plug-in --------------------------------------- */

#if ABI_CALL_CHECKED
/* Every call into the plug-in on 32-bit x86 goes through abi_call: the callee
 * must remove exactly its arguments and keep ebx, esi and edi. */
static uint32_t Checked(const char *name, const void *fn, uint32_t n, const uint32_t *args) {
  AbiCallTrace trace;
  uint32_t result = abi_call(fn, n, args, &trace);
  if (trace.popped != (int32_t)(4 * n)) {
    host_fail("%s removed %d bytes of arguments; stdcall with %u arguments removes %u", name, (int)trace.popped,
              (unsigned)n, (unsigned)(4 * n));
  }
  if (trace.ebx != ABI_SENTINEL_EBX || trace.esi != ABI_SENTINEL_ESI || trace.edi != ABI_SENTINEL_EDI) {
    host_fail("%s did not preserve ebx, esi and edi", name);
  }
  return result;
}
#  define U(x) ((uint32_t)(uintptr_t)(x))
#  define CALL_ADDRESS(fn, address)                   \
    do {                                              \
      __typeof__(fn) fnCopy_ = (fn);                  \
      memcpy(&(address), &fnCopy_, sizeof(address));  \
    } while (0)
#  define CALL0(name, fn, type) \
    __extension__({ const void *a_; CALL_ADDRESS(fn, a_); (type) Checked(name, a_, 0, NULL); })
#  define CALLN(name, fn, type, ...)                                        \
    __extension__({                                                         \
      const uint32_t args_[] = {__VA_ARGS__};                               \
      const void *a_;                                                       \
      CALL_ADDRESS(fn, a_);                                                 \
      (type) Checked(name, a_, (uint32_t)(sizeof args_ / sizeof args_[0]), args_); \
    })
#endif

/* The request slots, read back from the record's raw bytes into pointers of
 * the header's types. */
static struct {
  NatterCopyUsersOfKindFn copyUsersOfKind;
  NatterCopyGroupsFn copyGroups;
  NatterCopyGroupMembersFn copyGroupMembers;
  NatterSetUserKindFn setUserKind;
  NatterSendPlayerValueFn sendPlayerValue6015, sendPlayerValue6008, sendPlayerValue6009;
  NatterSendGroupPlayerFn sendGroupPlayer;
  NatterSendPlayerFn sendPlayer6005;
  NatterSendIdFn sendId6006;
  NatterSendChatTextFn sendChatText;
  NatterCopyOwnProfileFn copyOwnProfile;
  NatterSendOwnProfileFn sendOwnProfile;
  NatterSendIdTextFn sendIdText6019;
} slot;

static NatterStartupFn pluginStartup;
static NatterShutdownFn pluginShutdown;

static int32_t Startup(ChatClientInterface *record) {
#if ABI_CALL_CHECKED
  return CALLN("startupchatclient", pluginStartup, int32_t, U(record));
#else
  return pluginStartup(record);
#endif
}

static void Shutdown(void) {
#if ABI_CALL_CHECKED
  (void)CALL0("shutdownchatclient", pluginShutdown, uint32_t);
#else
  pluginShutdown();
#endif
}

static int32_t CopyUsersOfKindVia(NatterCopyUsersOfKindFn fn, int32_t kind, void *array, int32_t capacity) {
#if ABI_CALL_CHECKED
  return CALLN("copyUsersOfKind", fn, int32_t, (uint32_t)kind, U(array), (uint32_t)capacity);
#else
  return fn(kind, array, capacity);
#endif
}

static int32_t CopyUsersOfKind(int32_t kind, void *array, int32_t capacity) {
  return CopyUsersOfKindVia(slot.copyUsersOfKind, kind, array, capacity);
}

static int32_t CopyGroups(void *array, int32_t capacity) {
#if ABI_CALL_CHECKED
  return CALLN("copyGroups", slot.copyGroups, int32_t, U(array), (uint32_t)capacity);
#else
  return slot.copyGroups(array, capacity);
#endif
}

static int32_t CopyGroupMembers(int32_t groupId, void *array, int32_t capacity) {
#if ABI_CALL_CHECKED
  return CALLN("copyGroupMembers", slot.copyGroupMembers, int32_t, (uint32_t)groupId, U(array), (uint32_t)capacity);
#else
  return slot.copyGroupMembers(groupId, array, capacity);
#endif
}

static int32_t SetUserKind(int32_t userId, int32_t kind) {
#if ABI_CALL_CHECKED
  return CALLN("setUserKind", slot.setUserKind, int32_t, (uint32_t)userId, (uint32_t)kind);
#else
  return slot.setUserKind(userId, kind);
#endif
}

static int32_t SendPlayerValue(const char *name, NatterSendPlayerValueFn fn, int32_t playerId, int32_t value,
                               const char *playerName) {
#if ABI_CALL_CHECKED
  return CALLN(name, fn, int32_t, (uint32_t)playerId, (uint32_t)value, U(playerName));
#else
  (void)name;
  return fn(playerId, value, playerName);
#endif
}

static int32_t SendId6006(int32_t id) {
#if ABI_CALL_CHECKED
  return CALLN("sendId6006", slot.sendId6006, int32_t, (uint32_t)id);
#else
  return slot.sendId6006(id);
#endif
}

static int32_t SendOwnProfile(const void *profile) {
#if ABI_CALL_CHECKED
  return CALLN("sendOwnProfile", slot.sendOwnProfile, int32_t, U(profile));
#else
  return slot.sendOwnProfile(profile);
#endif
}

static int32_t SendIdText6019(int32_t id, const char *text) {
#if ABI_CALL_CHECKED
  return CALLN("sendIdText6019", slot.sendIdText6019, int32_t, (uint32_t)id, U(text));
#else
  return slot.sendIdText6019(id, text);
#endif
}

static int32_t SendGroupPlayer(int32_t groupId, int32_t playerId, int32_t value, const char *name) {
#if ABI_CALL_CHECKED
  return CALLN("sendGroupPlayer", slot.sendGroupPlayer, int32_t, (uint32_t)groupId, (uint32_t)playerId,
               (uint32_t)value, U(name));
#else
  return slot.sendGroupPlayer(groupId, playerId, value, name);
#endif
}

static int32_t SendPlayer6005(int32_t playerId, const char *name) {
#if ABI_CALL_CHECKED
  return CALLN("sendPlayer6005", slot.sendPlayer6005, int32_t, (uint32_t)playerId, U(name));
#else
  return slot.sendPlayer6005(playerId, name);
#endif
}

static int32_t SendChatText(int32_t playerId, int32_t value, const char *text, const char *name) {
#if ABI_CALL_CHECKED
  return CALLN("sendChatText", slot.sendChatText, int32_t, (uint32_t)playerId, (uint32_t)value, U(text), U(name));
#else
  return slot.sendChatText(playerId, value, text, name);
#endif
}

static void CopyOwnProfile(void *buffer) {
#if ABI_CALL_CHECKED
  (void)CALLN("copyOwnProfile", slot.copyOwnProfile, uint32_t, U(buffer));
#else
  slot.copyOwnProfile(buffer);
#endif
}

static void Answer(NatterAnswerFn answer, void *context, int32_t accepted) {
#if ABI_CALL_CHECKED
  (void)CALLN("the answer function of askPlayer", answer, uint32_t, U(context), (uint32_t)accepted);
#else
  answer(context, accepted);
#endif
}

uint32_t host_call_thread_proc(NatterThreadProc proc, void *parameter) {
#if ABI_CALL_CHECKED
  return CALLN("the worker procedure", proc, uint32_t, U(parameter));
#else
  return proc(parameter);
#endif
}

/* ---- What the callbacks saw --------------------------------------------------
 * Written by the callbacks under the lock, read by the session under it. */

#define MAX_EVENTS 64

typedef struct UserEvent {
  int seq;
  int32_t id;
  int32_t state;
  uint8_t kind;
  char name[24];
  uintptr_t thread;
} UserEvent;

typedef struct MemberEvent {
  int seq;
  int32_t groupId;
  int32_t id;
  uint8_t kind;
  char name[24];
  uintptr_t frame;
} MemberEvent;

typedef struct ChatEvent {
  int seq;
  const NatterUserRecord *sender;
  int32_t senderId;
  char text[256];
  int32_t kind;
  int32_t groupId;
} ChatEvent;

typedef struct StateEvent {
  int seq;
  int32_t userId;
  const NatterUserRecord *record;
  int32_t recordId;
  uint8_t kind;
  uintptr_t thread;
} StateEvent;

static struct {
  uintptr_t mainThread;
  int seq; /* numbers every callback */
  int badThread;
  int afterShutdown;
  int shutDown;

  int friendListCalls, friendListCount, friendsSeenInside;
  int groupListCalls, groupListCount;
  int userChangedCalls;
  struct {
    int seq;
    int32_t id;
  } userChanged[MAX_EVENTS];

  UserEvent added[MAX_EVENTS];
  int addedCount;
  MemberEvent members[MAX_EVENTS];
  int membersCount;
  ChatEvent chats[MAX_EVENTS];
  int chatCount;
  StateEvent states[MAX_EVENTS];
  int stateCount;
  NatterGroupRecord groupInfo[8];
  int groupInfoCount;
  int groupClosedCalls, memberRemovedCalls;

  char notices[4][256];
  int32_t noticeFlags[4];
  int noticeCount;

  NatterAnswerFn answer;
  void *context;
  char askTitle[32];
  char askText[256];
  int askCount;

  int createThreadCalls;
  int liveHostThreads;
  int expectStateOnMain; /* setUserKind reports onUserState on its caller's thread */
} seen;

static void CopyText(char *dst, size_t size, const char *src) {
  if (src == NULL) {
    dst[0] = '\0';
    return;
  }
  size_t n = strlen(src);
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

/* Common entry of every worker callback: numbers it and checks its thread. */
static int Enter(const char *name, int mayRunOnMain) {
  int seq = ++seen.seq;
  if (seen.shutDown) ++seen.afterShutdown;
  if (!mayRunOnMain && host_os_thread_id() == seen.mainThread) {
    ++seen.badThread;
    printf("[%s] FAIL: %s ran on the host's main thread, not on the worker\n", roleName, name);
    fflush(stdout);
  }
  return seq;
}

static void NATTER_CALL OnChatText(const NatterUserRecord *sender, const char *text, int32_t kind, int32_t groupId) {
  host_os_lock();
  int seq = Enter("onChatText", 0);
  if (seen.chatCount < MAX_EVENTS) {
    ChatEvent *e = &seen.chats[seen.chatCount++];
    e->seq = seq;
    e->sender = sender;
    e->senderId = sender != NULL ? sender->id : 0;
    CopyText(e->text, sizeof e->text, text);
    e->kind = kind;
    e->groupId = groupId;
  }
  host_os_unlock();
}

static void NATTER_CALL OnUserAdded(const NatterUserRecord *record, int32_t state) {
  host_os_lock();
  int seq = Enter("onUserAdded", 0);
  if (seen.addedCount < MAX_EVENTS) {
    UserEvent *e = &seen.added[seen.addedCount++];
    e->seq = seq;
    e->id = record->id;
    e->state = state;
    e->kind = record->kind;
    CopyText(e->name, sizeof e->name, record->name);
  }
  host_os_unlock();
}

static void NATTER_CALL OnUserChanged(int32_t userId) {
  host_os_lock();
  int seq = Enter("onUserChanged", 0);
  if (seen.userChangedCalls < MAX_EVENTS) {
    seen.userChanged[seen.userChangedCalls].seq = seq;
    seen.userChanged[seen.userChangedCalls].id = userId;
  }
  ++seen.userChangedCalls;
  host_os_unlock();
}

static void NATTER_CALL OnGroupInfo(const NatterGroupRecord *group) {
  host_os_lock();
  Enter("onGroupInfo", 0);
  if (seen.groupInfoCount < 8) seen.groupInfo[seen.groupInfoCount++] = *group;
  host_os_unlock();
}

static void NATTER_CALL OnGroupClosed(int32_t groupId) {
  host_os_lock();
  Enter("onGroupClosed", 0);
  ++seen.groupClosedCalls;
  host_os_unlock();
  host_fail("onGroupClosed(%d): no group closes in this session", (int)groupId);
}

static void NATTER_CALL OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry *member) {
#if ABI_CALL_CHECKED
  uintptr_t frame = ABI_FRAME();
#else
  uintptr_t frame = 0;
#endif
  host_os_lock();
  int seq = Enter("onGroupMemberAdded", 0);
  if (seen.membersCount < MAX_EVENTS) {
    MemberEvent *e = &seen.members[seen.membersCount++];
    e->seq = seq;
    e->groupId = groupId;
    e->id = member->id;
    e->kind = member->kind;
    memcpy(e->name, member->name, sizeof e->name);
    e->name[sizeof e->name - 1] = '\0';
    e->frame = frame;
  }
  host_os_unlock();
}

static void NATTER_CALL OnGroupMemberRemoved(int32_t groupId, int32_t memberId) {
  host_os_lock();
  Enter("onGroupMemberRemoved", 0);
  ++seen.memberRemovedCalls;
  host_os_unlock();
  host_fail("onGroupMemberRemoved(%d, %d): nobody leaves a group in this session", (int)groupId, (int)memberId);
}

static void NATTER_CALL OnUserState(int32_t userId, const NatterUserRecord *record) {
  host_os_lock();
  int seq = Enter("onUserState", seen.expectStateOnMain);
  if (seen.stateCount < MAX_EVENTS) {
    StateEvent *e = &seen.states[seen.stateCount++];
    e->seq = seq;
    e->userId = userId;
    e->record = record;
    e->recordId = record->id;
    e->kind = record->kind;
    e->thread = host_os_thread_id();
  }
  host_os_unlock();
}

/* Offset 104 holds a pointer that must never be read or called. */
typedef void(NATTER_CALL *UnusedFn)(void);
static void NATTER_CALL UnusedSlot(void) {
  host_fail("the plug-in called the unused callback slot at offset 104");
}

static void NATTER_CALL OnFriendList(int32_t count) {
  /* A query from inside a callback must not wait for the worker. */
  NatterUserRecord friends[8];
  NatterCopyUsersOfKindFn query;
  memcpy(&query, record.raw + SLOT_OFFSET(0), PTR); /* written before the worker started */
  int32_t inside = CopyUsersOfKindVia(query, FRIEND_KIND, friends, 8);
  host_os_lock();
  Enter("onFriendList", 0);
  ++seen.friendListCalls;
  seen.friendListCount = count;
  seen.friendsSeenInside = inside;
  host_os_unlock();
}

static void NATTER_CALL OnGroupList(int32_t count) {
  host_os_lock();
  Enter("onGroupList", 0);
  ++seen.groupListCalls;
  seen.groupListCount = count;
  host_os_unlock();
}

static void NATTER_CALL OnNotice(const char *text, int32_t flag) {
  host_os_lock();
  Enter("onNotice", 0);
  if (seen.noticeCount < 4) {
    CopyText(seen.notices[seen.noticeCount], sizeof seen.notices[0], text);
    seen.noticeFlags[seen.noticeCount] = flag;
  }
  ++seen.noticeCount;
  host_os_unlock();
}

static void *NATTER_CALL CreateThread(void *attributes, size_t stackSize, NatterThreadProc proc, void *parameter,
                                      uint32_t creationFlags, uint32_t *threadIdOut) {
  host_os_lock();
  ++seen.seq;
  ++seen.createThreadCalls;
  host_os_unlock();
  if (attributes != NULL || stackSize != 0 || proc == NULL || parameter != NULL || creationFlags != 0 ||
      threadIdOut != NULL) {
    host_fail("createThread(%p, %u, %s, %p, %u, %p): expected (null, 0, the worker, null, 0, null)", attributes,
              (unsigned)stackSize, proc != NULL ? "proc" : "null", parameter, (unsigned)creationFlags,
              (void *)threadIdOut);
    return NULL;
  }
  host_os_lock();
  ++seen.liveHostThreads;
  host_os_unlock();
  uintptr_t handle = host_os_start_thread(proc, parameter);
  if (handle == 0) {
    host_os_lock();
    --seen.liveHostThreads;
    host_os_unlock();
    host_fail("createThread: the system could not start a thread");
  }
  return (void *)handle;
}

static void NATTER_CALL AskPlayer(NatterAnswerFn answer, void *context, const char *title, const char *text) {
  host_os_lock();
  Enter("askPlayer", 0);
  ++seen.askCount;
  seen.answer = answer;
  seen.context = context;
  CopyText(seen.askTitle, sizeof seen.askTitle, title);
  CopyText(seen.askText, sizeof seen.askText, text);
  host_os_unlock();
}

void host_thread_ended(uint32_t result) {
  host_os_lock();
  --seen.liveHostThreads;
  host_os_unlock();
  if (result > 1) host_fail("the worker procedure returned %u; it returns 0 or 1", (unsigned)result);
}

/* ---- Queries of what was seen (call with the lock held) ------------------- */

static const ChatEvent *ChatFrom(int32_t senderId, const char *text) {
  for (int i = 0; i < seen.chatCount; ++i) {
    if (seen.chats[i].senderId == senderId && strcmp(seen.chats[i].text, text) == 0) return &seen.chats[i];
  }
  return NULL;
}

static int MemberAdded(int32_t groupId, int32_t id) {
  for (int i = 0; i < seen.membersCount; ++i) {
    if (seen.members[i].groupId == groupId && seen.members[i].id == id) return 1;
  }
  return 0;
}

static const NatterGroupRecord *GroupInfo(int32_t id) {
  for (int i = 0; i < seen.groupInfoCount; ++i) {
    if (seen.groupInfo[i].id == id) return &seen.groupInfo[i];
  }
  return NULL;
}

static const UserEvent *AddedAfter(int32_t id, int afterSeq) {
  for (int i = 0; i < seen.addedCount; ++i) {
    if (seen.added[i].id == id && seen.added[i].seq > afterSeq) return &seen.added[i];
  }
  return NULL;
}

/* ---- The session ------------------------------------------------------------ */

static unsigned char hostBytes[sizeof(ChatClientInterface)]; /* what the host wrote */
static const HostOptions *opts;

typedef struct Role {
  const char *name;
  int32_t id;
  uint32_t key;
  int friends;
  int32_t friendIds[2];
  int groups;
  int32_t groupIds[2];
  int members[2];
} Role;

static const Role kAlice = {"alice", ALICE_ID, ALICE_KEY, 2, {ZHANG_WEI_ID, BOB_ID}, 2, {TEAHOUSE_ID, RAIDERS_ID}, {3, 2}};
static const Role kBob = {"bob", BOB_ID, BOB_KEY, 1, {ALICE_ID, 0}, 1, {RAIDERS_ID, 0}, {2, 0}};

static int ParseAddress(const char *text, unsigned char out[4]) {
  unsigned v[4];
  char tail;
  if (sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return 0;
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 255) return 0;
    out[i] = (unsigned char)v[i];
  }
  return 1;
}

static int ParseServer(const char *text, HostOptions *options) {
  static char address[32];
  const char *colon = strrchr(text, ':');
  if (colon == NULL || colon == text || (size_t)(colon - text) >= sizeof address) return 0;
  memcpy(address, text, (size_t)(colon - text));
  address[colon - text] = '\0';
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  unsigned char bytes[4];
  if (*end != '\0' || port <= 0 || port > 65535 || !ParseAddress(address, bytes)) return 0;
  options->serverAddress = address;
  options->serverPort = (uint16_t)port;
  return 1;
}

int host_parse_options(int argc, char **argv, HostOptions *options) {
  memset(options, 0, sizeof *options);
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      if (!ParseServer(argv[++i], options)) return 0;
    } else if (strcmp(argv[i], "--role") == 0 && i + 1 < argc) {
      options->role = argv[++i];
    } else if (strcmp(argv[i], "--reconnect") == 0) {
      options->reconnect = 1;
    } else if (strcmp(argv[i], "--host-threads") == 0) {
      options->hostThreads = 1;
    } else if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      options->cycles = atoi(argv[++i]);
      if (options->cycles <= 0) return 0;
    } else if (strcmp(argv[i], "--exit-delay") == 0 && i + 1 < argc) {
      int ms = atoi(argv[++i]);
      if (ms <= 0) return 0;
      options->exitDelayMs = (unsigned)ms;
    } else {
      return 0;
    }
  }
  if (options->exitDelayMs > 0 && options->cycles == 0) return 0;
  return options->serverAddress == NULL || options->role != NULL;
}

/* One line from standard input, without its newline; 0 at end of input. */
static int ReadLine(char *line, int size) {
  if (fgets(line, size, stdin) == NULL) return 0;
  line[strcspn(line, "\r\n")] = '\0';
  return 1;
}

/* Fills the record through its raw bytes at the documented offsets, then
 * checks that the struct of natter.h reads the same values. */
static int FillRecord(const Role *role, int withThreads) {
  unsigned char address[4];
  memset(record.raw, 0xCC, sizeof record.raw); /* the plug-in writes the slots */
  PutLe32(record.raw + 0, (uint32_t)role->id);
  PutLe32(record.raw + 4, role->key);
  CHECK(ParseAddress(opts->serverAddress, address), "bad server address %s", opts->serverAddress);
  memcpy(record.raw + 8, address, 4); /* network byte order: as written */
  PutLe16(record.raw + 12, opts->serverPort);
  /* Bytes 14 and 15 are never read: a port read as 32 bits would be wrong. */
  record.raw[14] = 0xA5;
  record.raw[15] = 0x5A;

  FN_BYTES(record.raw + CALLBACK_OFFSET(0), NatterOnChatTextFn, OnChatText);
  FN_BYTES(record.raw + CALLBACK_OFFSET(1), NatterOnUserAddedFn, OnUserAdded);
  FN_BYTES(record.raw + CALLBACK_OFFSET(2), NatterOnUserChangedFn, OnUserChanged);
  FN_BYTES(record.raw + CALLBACK_OFFSET(3), NatterOnGroupInfoFn, OnGroupInfo);
  FN_BYTES(record.raw + CALLBACK_OFFSET(4), NatterOnGroupClosedFn, OnGroupClosed);
  FN_BYTES(record.raw + CALLBACK_OFFSET(5), NatterOnGroupMemberAddedFn, OnGroupMemberAdded);
  FN_BYTES(record.raw + CALLBACK_OFFSET(6), NatterOnGroupMemberRemovedFn, OnGroupMemberRemoved);
  FN_BYTES(record.raw + CALLBACK_OFFSET(7), NatterOnUserStateFn, OnUserState);
  FN_BYTES(record.raw + CALLBACK_OFFSET(UNUSED_CALLBACK_INDEX), UnusedFn, UnusedSlot);
  FN_BYTES(record.raw + CALLBACK_OFFSET(9), NatterOnCountFn, OnFriendList);
  FN_BYTES(record.raw + CALLBACK_OFFSET(10), NatterOnCountFn, OnGroupList);
  FN_BYTES(record.raw + CALLBACK_OFFSET(11), NatterOnNoticeFn, OnNotice);
  if (withThreads) {
    FN_BYTES(record.raw + CALLBACK_OFFSET(12), NatterCreateThreadFn, CreateThread);
  } else {
    memset(record.raw + CALLBACK_OFFSET(12), 0, PTR); /* the system's thread creation */
  }
  FN_BYTES(record.raw + CALLBACK_OFFSET(13), NatterAskPlayerFn, AskPlayer);

  const ChatClientInterface *r = &record.rec;
  CHECK(r->userId == role->id && r->loginKey == role->key, "userId or loginKey read wrongly through the struct");
  CHECK(memcmp(&r->serverAddr, address, 4) == 0, "serverAddr read wrongly through the struct");
  CHECK(r->serverPort == opts->serverPort && r->reserved == 0x5AA5, "serverPort or reserved read wrongly");
  CHECK(r->onChatText == OnChatText && r->onUserAdded == OnUserAdded && r->onUserChanged == OnUserChanged &&
            r->onGroupInfo == OnGroupInfo && r->onGroupClosed == OnGroupClosed &&
            r->onGroupMemberAdded == OnGroupMemberAdded && r->onGroupMemberRemoved == OnGroupMemberRemoved &&
            r->onUserState == OnUserState && r->onFriendList == OnFriendList && r->onGroupList == OnGroupList &&
            r->onNotice == OnNotice && r->askPlayer == AskPlayer &&
            (withThreads ? r->createThread == CreateThread : r->createThread == NULL),
        "a callback written at its byte offset reads back differently through the struct");
  memcpy(hostBytes, record.raw, sizeof hostBytes);
  return 1;
}

/* After startupchatclient: the fourteen slots hold fourteen functions, and
 * nothing the host wrote changed. */
static int CheckSlots(void) {
  void *pointers[14];
  for (int i = 0; i < 14; ++i) {
    memcpy(&pointers[i], record.raw + SLOT_OFFSET(i), PTR);
    CHECK(pointers[i] != NULL, "slot %s is null after startupchatclient", kSlots[i].name);
    for (size_t b = 0; b < PTR; ++b) {
      if (record.raw[SLOT_OFFSET(i) + b] != 0xCC) break;
      CHECK(b + 1 < PTR, "slot %s was not written", kSlots[i].name);
    }
    for (int j = 0; j < i; ++j) {
      CHECK(pointers[i] != pointers[j], "slots %s and %s hold the same function", kSlots[j].name, kSlots[i].name);
    }
  }
  CHECK(memcmp(record.raw, hostBytes, 16) == 0, "startupchatclient changed bytes 0 to 15 of the host's record");
  CHECK(memcmp(record.raw + CALLBACK_OFFSET(0), hostBytes + CALLBACK_OFFSET(0), 14 * PTR) == 0,
        "startupchatclient changed the host's callbacks");
  /* The typed pointers the session calls through, taken from the raw bytes. */
  memcpy(&slot.copyUsersOfKind, record.raw + SLOT_OFFSET(0), PTR);
  memcpy(&slot.copyGroups, record.raw + SLOT_OFFSET(1), PTR);
  memcpy(&slot.copyGroupMembers, record.raw + SLOT_OFFSET(2), PTR);
  memcpy(&slot.setUserKind, record.raw + SLOT_OFFSET(3), PTR);
  memcpy(&slot.sendPlayerValue6015, record.raw + SLOT_OFFSET(4), PTR);
  memcpy(&slot.sendPlayerValue6008, record.raw + SLOT_OFFSET(5), PTR);
  memcpy(&slot.sendPlayerValue6009, record.raw + SLOT_OFFSET(6), PTR);
  memcpy(&slot.sendGroupPlayer, record.raw + SLOT_OFFSET(7), PTR);
  memcpy(&slot.sendPlayer6005, record.raw + SLOT_OFFSET(8), PTR);
  memcpy(&slot.sendId6006, record.raw + SLOT_OFFSET(9), PTR);
  memcpy(&slot.sendChatText, record.raw + SLOT_OFFSET(10), PTR);
  memcpy(&slot.copyOwnProfile, record.raw + SLOT_OFFSET(11), PTR);
  memcpy(&slot.sendOwnProfile, record.raw + SLOT_OFFSET(12), PTR);
  memcpy(&slot.sendIdText6019, record.raw + SLOT_OFFSET(13), PTR);
  CHECK(slot.copyUsersOfKind == record.rec.copyUsersOfKind && slot.sendChatText == record.rec.sendChatText &&
            slot.sendIdText6019 == record.rec.sendIdText6019,
        "a slot read at its byte offset differs from the struct's field");
  return 1;
}

/* The users of a kind, ascending by id, with the untouched tail checked. */
static int CheckUsersOfKind(int32_t kind, const int32_t *ids, int n) {
  NatterUserRecord users[4];
  memset(users, 0xEE, sizeof users);
  int32_t count = CopyUsersOfKind(kind, users, 4);
  CHECK(count == n, "copyUsersOfKind(%d) returned %d, expected %d", (int)kind, (int)count, n);
  for (int i = 0; i < n; ++i) {
    CHECK(users[i].id == ids[i], "copyUsersOfKind(%d): user %d is %d, expected %d", (int)kind, i, (int)users[i].id,
          (int)ids[i]);
    CHECK((users[i].kind & NATTER_KIND_MASK) == kind, "copyUsersOfKind(%d) copied a user of kind byte 0x%02x",
          (int)kind, users[i].kind);
  }
  const unsigned char *tail = (const unsigned char *)&users[n];
  for (size_t b = 0; b < sizeof users - (size_t)n * sizeof users[0]; ++b) {
    CHECK(tail[b] == 0xEE, "copyUsersOfKind(%d) wrote beyond the %d users it returned", (int)kind, n);
  }
  if (n > 1) {
    /* Capacity 1: the count is still the total, one record is written. */
    memset(users, 0xEE, sizeof users);
    count = CopyUsersOfKind(kind, users, 1);
    CHECK(count == n && users[0].id == ids[0], "copyUsersOfKind(%d, capacity 1) returned %d", (int)kind, (int)count);
    CHECK(((const unsigned char *)&users[1])[0] == 0xEE, "copyUsersOfKind wrote more records than its capacity");
  }
  return 1;
}

static const NatterUserRecord *FindUser(const NatterUserRecord *users, int n, int32_t id) {
  for (int i = 0; i < n; ++i) {
    if (users[i].id == id) return &users[i];
  }
  return NULL;
}

/* Whether the user is in the list with the online bit set. */
static int IsOnline(int32_t id) {
  NatterUserRecord users[8];
  int32_t n = CopyUsersOfKind(FRIEND_KIND, users, 8);
  const NatterUserRecord *u = FindUser(users, n < 8 ? n : 8, id);
  return u != NULL && (u->kind & NATTER_KIND_ONLINE) != 0;
}

static int MembersLoaded(const Role *role) {
  NatterMemberEntry entries[8];
  for (int g = 0; g < role->groups; ++g) {
    if (CopyGroupMembers(role->groupIds[g], entries, 8) != role->members[g]) return 0;
  }
  return 1;
}

/* The member entries of one group, ascending, with byte 31 never written. */
static int CheckMembers(int32_t groupId, const int32_t *ids, int n) {
  NatterMemberEntry entries[6];
  memset(entries, 0xEE, sizeof entries);
  int32_t count = CopyGroupMembers(groupId, entries, n - 1);
  CHECK(count == n, "copyGroupMembers(%d) returned %d, expected %d", (int)groupId, (int)count, n);
  for (int i = 0; i < n - 1; ++i) {
    CHECK(entries[i].id == ids[i], "copyGroupMembers(%d): member %d is %d, expected %d", (int)groupId, i,
          (int)entries[i].id, (int)ids[i]);
    CHECK((unsigned char)entries[i].name[23] == 0xEE, "copyGroupMembers wrote the last name byte");
    CHECK((entries[i].kind & NATTER_KIND_MASK) == 0, "a member entry carries kind bits 0x%02x", entries[i].kind);
  }
  const unsigned char *rest = (const unsigned char *)&entries[n - 1];
  for (size_t b = 0; b < sizeof entries[0]; ++b) {
    CHECK(rest[b] == 0xEE, "copyGroupMembers(%d, capacity %d) wrote entry %d", (int)groupId, n - 1, n - 1);
  }
  return 1;
}

/* A private text from a listed sender: onUserState marks him online just
 * before onChatText, both with his record in the plug-in's list. */
static int CheckPrivateText(int32_t senderId, const char *senderName, const char *text) {
  host_os_lock();
  ChatEvent chat = *ChatFrom(senderId, text);
  const NatterUserRecord *stateRecord = NULL;
  int stateSeq = 0;
  uint8_t stateKind = 0;
  for (int i = 0; i < seen.stateCount; ++i) {
    if (seen.states[i].userId == senderId && seen.states[i].seq < chat.seq) {
      stateRecord = seen.states[i].record;
      stateSeq = seen.states[i].seq;
      stateKind = seen.states[i].kind;
    }
  }
  host_os_unlock();
  CHECK(chat.sender != NULL && chat.senderId == senderId && strcmp(chat.sender->name, senderName) == 0 &&
            chat.kind == NATTER_TEXT_PRIVATE && chat.groupId == 0,
        "onChatText(user %d, text, %d, %d), expected %s (%d), kind 1, group 0", (int)chat.senderId, (int)chat.kind,
        (int)chat.groupId, senderName, (int)senderId);
  CHECK(stateSeq == chat.seq - 1 && stateRecord == chat.sender && (stateKind & NATTER_KIND_ONLINE) != 0,
        "onChatText from %s was not preceded by onUserState(%d) with the same record, online", senderName,
        (int)senderId);
  return 1;
}

/* onGroupMemberAdded calls seen for one group; the caller holds the lock. */
static int MemberCalls(int32_t groupId) {
  int n = 0;
  for (int i = 0; i < seen.membersCount; ++i) {
    if (seen.members[i].groupId == groupId) ++n;
  }
  return n;
}

/* Calls the plug-in makes in one loop (the entries of one member list) must
 * reach the host at one stack depth: a caller that does not expect the callee
 * to remove the arguments would drift by their size from call to call.
 * The plug-in stores a member list before it reports the members, so a query
 * may already see the whole list while the calls are still arriving: this
 * waits for the calls themselves before it judges them. */
static int CheckMemberCallsAtOneDepth(int32_t groupId, int expected) {
  WAIT_SEEN(MemberCalls(groupId) >= expected, WAIT_MS, "onGroupMemberAdded for every member");
  int n = 0;
  uintptr_t first = 0;
  host_os_lock();
  for (int i = 0; i < seen.membersCount; ++i) {
    if (seen.members[i].groupId != groupId) continue;
    if (n == 0) first = seen.members[i].frame;
    if (seen.members[i].frame != first) {
      host_os_unlock();
      host_fail("onGroupMemberAdded(%d) calls arrived at stack depths %#lx and %#lx: the plug-in and the callback "
                "disagree on who removes the arguments",
                (int)groupId, (unsigned long)first, (unsigned long)seen.members[i].frame);
      return 0;
    }
    ++n;
  }
  host_os_unlock();
  CHECK(n == expected, "onGroupMemberAdded was called %d times for group %d, expected %d", n, (int)groupId, expected);
  return 1;
}

/* "STEP name" to the driver, then wait for "GO name". */
static int Step(const char *name) {
  char line[128];
  char expected[128];
  printf("STEP %s\n", name);
  fflush(stdout);
  snprintf(expected, sizeof expected, "GO %s", name);
  for (;;) {
    if (!ReadLine(line, sizeof line)) {
      host_fail("standard input ended while waiting for '%s'", expected);
      return 0;
    }
    if (strcmp(line, expected) == 0) return 1;
    host_note("ignoring '%s' while waiting for '%s'", line, expected);
  }
}

/* Stops the plug-in and checks that it returned promptly and that no callback
 * and no worker thread outlives it. */
static int StopPlugin(const char *situation) {
  uint32_t start = host_os_now_ms();
  Shutdown();
  uint32_t took = host_os_now_ms() - start;
  host_os_lock();
  seen.shutDown = 1;
  host_os_unlock();
  host_note("shutdownchatclient %s returned after %u ms", situation, (unsigned)took);
  CHECK(took <= SHUTDOWN_LIMIT_MS, "shutdownchatclient %s took %u ms", situation, (unsigned)took);
  /* A thread the host started returns from the worker procedure at once. */
  WAIT_QUERY(host_os_live_threads() == 0, 2000u, "end of every worker thread after shutdownchatclient");
  host_os_sleep_ms(200);
  host_os_lock();
  int after = seen.afterShutdown;
  host_os_unlock();
  CHECK(after == 0, "%d callbacks after shutdownchatclient returned", after);
  return 1;
}

static int CommonStart(const Role *role) {
  int withThreads = opts->hostThreads;
  if (!FillRecord(role, withThreads)) return 0;
  int32_t r = Startup(&record.rec);
  CHECK(r == 0, "startupchatclient returned %d, expected 0", (int)r);
  if (!CheckSlots()) return 0;
  if (withThreads) {
    host_os_lock();
    int calls = seen.createThreadCalls;
    host_os_unlock();
    CHECK(calls == 1, "startupchatclient called createThread %d times, expected once", calls);
  }

  /* Lists: counts reported, and queries made from inside the callback work. */
  WAIT_SEEN(seen.friendListCalls > 0 && seen.groupListCalls > 0, WAIT_MS, "friend and group lists");
  host_os_lock();
  int friendCount = seen.friendListCount, inside = seen.friendsSeenInside, groupCount = seen.groupListCount;
  host_os_unlock();
  CHECK(friendCount == role->friends, "onFriendList(%d), expected %d", friendCount, role->friends);
  CHECK(inside == role->friends, "copyUsersOfKind inside onFriendList returned %d, expected %d", inside, role->friends);
  CHECK(groupCount == role->groups, "onGroupList(%d), expected %d", groupCount, role->groups);
  host_note("logged in as %d; %d friends, %d groups", (int)role->id, friendCount, groupCount);

  NatterGroupRecord groups[4];
  memset(groups, 0, sizeof groups);
  int32_t n = CopyGroups(groups, 4);
  CHECK(n == role->groups, "copyGroups returned %d, expected %d", (int)n, role->groups);
  for (int g = 0; g < role->groups; ++g) {
    CHECK(groups[g].id == role->groupIds[g], "copyGroups: group %d is %d, expected %d", g, (int)groups[g].id,
          (int)role->groupIds[g]);
  }
  const NatterGroupRecord *raiders = role->groups == 2 ? &groups[1] : &groups[0];
  CHECK(strcmp(raiders->name, "Raiders") == 0 && strcmp(raiders->text, "Tuesday 8pm") == 0,
        "group %d is '%s' / '%s'", RAIDERS_ID, raiders->name, raiders->text);
  if (role->groups == 2) {
    CHECK(strcmp(groups[0].name, GBK_TEAHOUSE) == 0 && strcmp(groups[0].text, GBK_TEAHOUSE_TEXT) == 0,
          "group %d's name or text is not the GBK text of the sample", TEAHOUSE_ID);
  }

  unsigned char profile[NATTER_OWN_PROFILE_SIZE + 8];
  memset(profile, 0xEE, sizeof profile);
  CopyOwnProfile(profile);
  for (int b = NATTER_OWN_PROFILE_SIZE; b < (int)sizeof profile; ++b) {
    CHECK(profile[b] == 0xEE, "copyOwnProfile wrote beyond %d bytes", NATTER_OWN_PROFILE_SIZE);
  }

  WAIT_QUERY(MembersLoaded(role), WAIT_MS, "member lists of every group");
  for (int g = 0; g < role->groups; ++g) {
    if (!CheckMemberCallsAtOneDepth(role->groupIds[g], role->members[g])) return 0;
  }
  return 1;
}

static int PlayAlice(void) {
  const Role *me = &kAlice;
  if (!CommonStart(me)) return 0;

  {
    const int32_t friends[] = {ZHANG_WEI_ID, BOB_ID};
    if (!CheckUsersOfKind(FRIEND_KIND, friends, 2)) return 0;
    NatterUserRecord users[4];
    int32_t n = CopyUsersOfKind(FRIEND_KIND, users, 4);
    CHECK(n == 2 && strcmp(users[0].name, GBK_ZHANG_WEI) == 0, "user %d's name is not the GBK text of the sample",
          ZHANG_WEI_ID);
    CHECK((users[1].kind & NATTER_KIND_ONLINE) == 0, "bob is online before he started");
  }
  {
    const int32_t teahouse[] = {ZHANG_WEI_ID, LI_NA_ID, ALICE_ID};
    const int32_t raiders[] = {ALICE_ID, BOB_ID};
    if (!CheckMembers(TEAHOUSE_ID, teahouse, 3) || !CheckMembers(RAIDERS_ID, raiders, 2)) return 0;
  }

  /* setUserKind reports onUserState on the calling thread before it returns. */
  host_os_lock();
  seen.expectStateOnMain = 1;
  int before = seen.stateCount;
  host_os_unlock();
  CHECK(SetUserKind(ZHANG_WEI_ID, 3) == 0, "setUserKind did not return 0");
  host_os_lock();
  seen.expectStateOnMain = 0;
  int after = seen.stateCount;
  StateEvent state = seen.states[before < MAX_EVENTS ? before : 0];
  host_os_unlock();
  CHECK(after == before + 1, "setUserKind made %d onUserState calls before returning, expected 1", after - before);
  CHECK(state.userId == ZHANG_WEI_ID && state.recordId == ZHANG_WEI_ID && state.kind == 3 &&
            state.thread == seen.mainThread,
        "onUserState(%d, record %d kind 0x%02x) from setUserKind, expected (%d, record %d kind 0x03) on the caller's "
        "thread",
        (int)state.userId, (int)state.recordId, state.kind, ZHANG_WEI_ID, ZHANG_WEI_ID);
  {
    const int32_t kind3[] = {ZHANG_WEI_ID};
    const int32_t friends[] = {BOB_ID};
    if (!CheckUsersOfKind(3, kind3, 1) || !CheckUsersOfKind(FRIEND_KIND, friends, 1)) return 0;
  }
  host_os_lock();
  seen.expectStateOnMain = 1;
  host_os_unlock();
  SetUserKind(ZHANG_WEI_ID, FRIEND_KIND);
  host_os_lock();
  seen.expectStateOnMain = 0;
  host_os_unlock();

  /* A second start while running: the copy is refreshed, no second worker. */
  CHECK(Startup(&record.rec) == 0, "a second startupchatclient did not return 0");
  host_os_lock();
  int creates = seen.createThreadCalls;
  host_os_unlock();
  CHECK(creates == (opts->hostThreads ? 1 : 0), "a second startupchatclient started another worker");

  /* Requests the server refuses come back as notices, in order. */
  CHECK(SendChatText(NOBODY_ID, 0, "anyone?", NULL) == 0, "sendChatText to %d was refused", NOBODY_ID);
  CHECK(SendId6006(NO_GROUP_ID) == 0, "sendId6006 did not return 0");
  WAIT_SEEN(seen.noticeCount >= 2, WAIT_MS, "onNotice for a text to an unknown user and a request for an unknown group");
  host_os_lock();
  int noticesOk = seen.noticeCount == 2 && strcmp(seen.notices[0], GBK_NO_SUCH_USER) == 0 &&
                  strcmp(seen.notices[1], GBK_NO_SUCH_GROUP) == 0 && seen.noticeFlags[0] == 1 &&
                  seen.noticeFlags[1] == 1;
  host_os_unlock();
  CHECK(noticesOk, "onNotice calls are not the unknown-user and unknown-group notices with flag 1");
  /* Requests whose meaning lies with the server: sent, and ignored by it. */
  CHECK(SendPlayerValue("sendPlayerValue6015", slot.sendPlayerValue6015, ZHANG_WEI_ID, 7, NULL) == 0 &&
            SendPlayerValue("sendPlayerValue6008", slot.sendPlayerValue6008, ZHANG_WEI_ID, 7, NULL) == 0 &&
            SendPlayerValue("sendPlayerValue6009", slot.sendPlayerValue6009, ZHANG_WEI_ID, 7, NULL) == 0,
        "a sendPlayerValue request did not return 0");
  /* The profile goes back as it came: "#", digit, 16 header characters, 224
   * for the 168 bytes, "!"; the result is what the socket took. */
  {
    unsigned char profile[NATTER_OWN_PROFILE_SIZE];
    CopyOwnProfile(profile);
    int32_t written = SendOwnProfile(profile);
    CHECK(written == 243, "sendOwnProfile returned %d, expected the 243 bytes of its frame", (int)written);
  }
  /* Guards: no text, or neither id nor name, sends nothing. */
  CHECK(SendChatText(BOB_ID, 0, "", NULL) == 1, "sendChatText with an empty text was not refused");
  CHECK(SendPlayer6005(0, NULL) == 1, "sendPlayer6005 with neither id nor name was not refused");

  /* bob starts now: his arrival is reported as an online record. */
  host_os_lock();
  int mark = seen.seq;
  host_os_unlock();
  if (!Step("ready")) return 0;
  WAIT_SEEN(AddedAfter(BOB_ID, mark) != NULL, WAIT_MS, "onUserAdded for bob coming online");
  host_os_lock();
  UserEvent bob = *AddedAfter(BOB_ID, mark);
  int changedFirst = 0;
  for (int i = 0; i < seen.userChangedCalls && i < MAX_EVENTS; ++i) {
    changedFirst |= seen.userChanged[i].id == BOB_ID && seen.userChanged[i].seq == bob.seq - 1;
  }
  host_os_unlock();
  CHECK(bob.kind == (FRIEND_KIND | NATTER_KIND_ONLINE) && bob.state == (int32_t)(int8_t)bob.kind &&
            strcmp(bob.name, "bob") == 0,
        "onUserAdded(record %d '%s' kind 0x%02x, state %d), expected bob, kind 0x81, state -127", (int)bob.id, bob.name,
        bob.kind, (int)bob.state);
  CHECK(changedFirst, "no onUserChanged(%d) just before bob's onUserAdded, though he was already in the list",
        BOB_ID);
  CHECK(IsOnline(BOB_ID), "bob is not marked online in the list");

  /* Chat both ways: bob writes first, once his lists are in (a text from a
   * sender not yet listed would be held back); alice answers by name. */
  WAIT_SEEN(ChatFrom(BOB_ID, TEXT_TO_ALICE) != NULL, WAIT_MS, "bob's text");
  if (!CheckPrivateText(BOB_ID, "bob", TEXT_TO_ALICE)) return 0;
  CHECK(SendChatText(0, 0, TEXT_TO_BOB, "bob") == 0, "sendChatText to bob by name was refused");
  int32_t written = SendIdText6019(RAIDERS_ID, TEXT_TO_RAIDERS);
  CHECK(written > 19, "sendIdText6019 returned %d, expected the length of a frame with a body", (int)written);

  /* The invitation: bob answers through askPlayer's answer function. */
  CHECK(SendGroupPlayer(TEAHOUSE_ID, BOB_ID, 0, "bob") == 0, "sendGroupPlayer was refused");
  WAIT_SEEN(MemberAdded(TEAHOUSE_ID, BOB_ID), WAIT_MS, "onGroupMemberAdded for bob joining the teahouse");
  host_os_lock();
  MemberEvent joined = seen.members[0];
  for (int i = 0; i < seen.membersCount; ++i) {
    if (seen.members[i].groupId == TEAHOUSE_ID && seen.members[i].id == BOB_ID) joined = seen.members[i];
  }
  host_os_unlock();
  CHECK(strcmp(joined.name, "bob") == 0 && joined.kind == NATTER_KIND_ONLINE,
        "onGroupMemberAdded(%d, member '%s' kind 0x%02x), expected bob online", TEAHOUSE_ID, joined.name, joined.kind);
  {
    const int32_t teahouse[] = {ZHANG_WEI_ID, LI_NA_ID, ALICE_ID, BOB_ID};
    if (!CheckMembers(TEAHOUSE_ID, teahouse, 4)) return 0;
  }
  host_note("chatted with bob and brought him into group %d", TEAHOUSE_ID);

  if (!opts->reconnect) return StopPlugin("in the main loop");

  /* The server orders a reconnection: the worker waits, starts its
   * replacement through createThread, and logs in again. */
  if (!Step("reconnect")) return 0;
  WAIT_SEEN(ChatFrom(BOB_ID, TEXT_WELCOME_BACK) != NULL, RECONNECT_WAIT_MS, "bob's welcome after the reconnection");
  if (opts->hostThreads) {
    host_os_lock();
    creates = seen.createThreadCalls;
    host_os_unlock();
    CHECK(creates == 2, "createThread was called %d times; the reconnection starts one replacement", creates);
  }
  CHECK(SendChatText(BOB_ID, 0, TEXT_THANKS, NULL) == 0, "sendChatText after the reconnection was refused");
  host_note("back after the reconnection");

  /* Ordered to reconnect again, the worker is waiting before it reconnects:
   * shutdownchatclient must not wait that long. */
  if (!Step("reconnect-again")) return 0;
  return StopPlugin("while the worker waits to reconnect");
}

static int PlayBob(void) {
  const Role *me = &kBob;
  if (!CommonStart(me)) return 0;
  {
    const int32_t friends[] = {ALICE_ID};
    if (!CheckUsersOfKind(FRIEND_KIND, friends, 1)) return 0;
    CHECK(IsOnline(ALICE_ID), "alice is not online in bob's list");
  }

  CHECK(SendChatText(ALICE_ID, 0, TEXT_TO_ALICE, NULL) == 0, "sendChatText to alice by id was refused");
  WAIT_SEEN(ChatFrom(ALICE_ID, TEXT_TO_BOB) != NULL, WAIT_MS, "alice's answer");
  if (!CheckPrivateText(ALICE_ID, "alice", TEXT_TO_BOB)) return 0;
  WAIT_SEEN(ChatFrom(ALICE_ID, TEXT_TO_RAIDERS) != NULL, WAIT_MS, "alice's text to the raiders");
  host_os_lock();
  ChatEvent group = *ChatFrom(ALICE_ID, TEXT_TO_RAIDERS);
  host_os_unlock();
  CHECK(group.kind == NATTER_TEXT_GROUP && group.groupId == RAIDERS_ID && strcmp(group.sender->name, "alice") == 0,
        "onChatText(user %d, text, %d, %d), expected alice, kind 2, group %d", (int)group.senderId, (int)group.kind,
        (int)group.groupId, RAIDERS_ID);

  WAIT_SEEN(seen.askCount > 0, WAIT_MS, "askPlayer for alice's invitation");
  host_os_lock();
  NatterAnswerFn answer = seen.answer;
  void *context = seen.context;
  int askOk = strcmp(seen.askTitle, GBK_TITLE) == 0 && strcmp(seen.askText, GBK_INVITED_BY_ALICE) == 0;
  host_os_unlock();
  CHECK(answer != NULL && context != NULL, "askPlayer got no answer function or no context");
  CHECK(askOk, "askPlayer's title or text is not the GBK group invitation from alice");
  /* Answered from the host's own thread, after the callback returned; any
   * non-zero value means yes. */
  Answer(answer, context, 2);
  WAIT_SEEN(GroupInfo(TEAHOUSE_ID) != NULL, WAIT_MS, "onGroupInfo for the teahouse after accepting");
  host_os_lock();
  NatterGroupRecord teahouse = *GroupInfo(TEAHOUSE_ID);
  host_os_unlock();
  CHECK(strcmp(teahouse.name, GBK_TEAHOUSE) == 0 && strcmp(teahouse.text, GBK_TEAHOUSE_TEXT) == 0,
        "onGroupInfo(%d) does not carry the teahouse's GBK name and text", (int)teahouse.id);
  NatterMemberEntry entries[8];
  WAIT_QUERY(CopyGroupMembers(TEAHOUSE_ID, entries, 8) == 4, WAIT_MS, "the teahouse's four members");
  if (!CheckMemberCallsAtOneDepth(TEAHOUSE_ID, 4)) return 0;
  host_note("accepted alice's invitation into group %d", TEAHOUSE_ID);

  if (opts->reconnect) {
    /* alice is told to reconnect: she goes offline, comes back, and is
     * greeted; her thanks show that her requests work again. */
    int offlineSeq = 0;
    uint32_t start = host_os_now_ms();
    for (;;) {
      host_os_lock();
      for (int i = 0; i < seen.stateCount && offlineSeq == 0; ++i) {
        if (seen.states[i].userId == ALICE_ID && (seen.states[i].kind & NATTER_KIND_ONLINE) == 0) {
          offlineSeq = seen.states[i].seq;
        }
      }
      int back = offlineSeq != 0 && AddedAfter(ALICE_ID, offlineSeq) != NULL;
      host_os_unlock();
      if (back) break;
      CHECK(host_os_now_ms() - start < RECONNECT_WAIT_MS, "alice did not go offline and come back (offline seen: %s)",
            offlineSeq != 0 ? "yes" : "no");
      host_os_sleep_ms(10);
    }
    CHECK(SendChatText(ALICE_ID, 0, TEXT_WELCOME_BACK, NULL) == 0, "sendChatText welcome was refused");
    WAIT_SEEN(ChatFrom(ALICE_ID, TEXT_THANKS) != NULL, WAIT_MS, "alice's thanks after her reconnection");
    host_note("alice is back");
  }
  return StopPlugin("in the main loop");
}

/* ---- A server that stops reading ---------------------------------------------
 * The driver stops the server process (SIGSTOP) at "stop-server" and lets it
 * go on (SIGCONT) at "resume-server". The plug-in's connection fills up; no
 * request may then block its caller longer than a few seconds, and
 * shutdownchatclient must end a request that waits for room. */

/* The longest a request may take against a server that stopped reading: the
 * plug-in's limit is about three seconds; this ceiling is generous. */
#define REQUEST_LIMIT_MS 15000u
/* Sending until the connection is full takes far less. */
#define FILL_LIMIT_MS 60000u
/* Texts this long fill the connection in a few hundred requests. */
#define STALL_TEXT_SIZE 60000

static char stallText[STALL_TEXT_SIZE + 1];

static struct {
  int stop;              /* the sender stops after its current request */
  int running;           /* the sender has not yet ended */
  uint32_t callStart;    /* when the request under way began; 0: none */
  uint32_t longestMs;    /* the longest request so far */
  int32_t lastResult;
  long calls;
} sender;

/* Sends texts until told to stop, timing every request. */
static void SendUntilStopped(void *unused) {
  (void)unused;
  for (;;) {
    host_os_lock();
    int stop = sender.stop;
    uint32_t start = host_os_now_ms();
    if (start == 0) start = 1;
    sender.callStart = start;
    host_os_unlock();
    if (stop) break;
    int32_t r = SendChatText(BOB_ID, 0, stallText, NULL);
    uint32_t took = host_os_now_ms() - start;
    host_os_lock();
    sender.callStart = 0;
    sender.lastResult = r;
    ++sender.calls;
    if (took > sender.longestMs) sender.longestMs = took;
    host_os_unlock();
  }
  host_os_lock();
  sender.callStart = 0;
  sender.running = 0;
  host_os_unlock();
}

static int PlayStall(void) {
  memset(stallText, 'x', STALL_TEXT_SIZE);
  stallText[STALL_TEXT_SIZE] = '\0';
  if (!CommonStart(&kAlice)) return 0;

  /* 1. A request waits for room in the connection: shutdownchatclient ends it. */
  if (!Step("stop-server")) return 0;
  memset(&sender, 0, sizeof sender);
  sender.running = 1;
  CHECK(host_os_spawn(SendUntilStopped, NULL), "could not start the sending thread");
  WAIT_SEEN(sender.callStart != 0 && host_os_now_ms() - sender.callStart >= 300u, FILL_LIMIT_MS,
            "request waiting for room in the connection");
  host_os_lock();
  sender.stop = 1;
  long before = sender.calls;
  host_os_unlock();
  host_note("a request waits after %ld texts; stopping the plug-in", before);
  if (!StopPlugin("while a request waits for room")) return 0;
  WAIT_SEEN(sender.running == 0, REQUEST_LIMIT_MS, "return of the waiting request");
  host_os_lock();
  int32_t result = sender.lastResult;
  uint32_t longest = sender.longestMs;
  host_os_unlock();
  CHECK(result == 0, "sendChatText ended by shutdownchatclient returned %d, expected 0", (int)result);
  CHECK(longest <= REQUEST_LIMIT_MS, "a request took %u ms", (unsigned)longest);

  /* 2. Back to a reading server: the plug-in starts again and re-logs in (the
   * roster was freed, so the lists come again). */
  if (!Step("resume-server")) return 0;
  host_os_lock();
  int listsBefore = seen.friendListCalls;
  seen.shutDown = 0;
  host_os_unlock();
  CHECK(Startup(&record.rec) == 0, "the second startupchatclient failed");
  WAIT_SEEN(seen.friendListCalls > listsBefore, WAIT_MS, "friend list after the second start");

  /* 3. The server stops reading again: a request that finds no room gives up
   * within the limit, the connection is given up (sendIdText6019, which
   * returns what was written, then gets -1 at once), and the plug-in
   * reconnects on its own later. After every text that had to wait, a probe
   * tells whether the connection is still there. */
  if (!Step("stop-server-again")) return 0;
  uint32_t fillStart = host_os_now_ms();
  int32_t probe = 0;
  long calls = 0;
  uint32_t slowest = 0;
  while (probe != -1 && host_os_now_ms() - fillStart < FILL_LIMIT_MS) {
    uint32_t start = host_os_now_ms();
    int32_t r = SendChatText(BOB_ID, 0, stallText, NULL);
    uint32_t took = host_os_now_ms() - start;
    CHECK(r == 0, "sendChatText returned %d, expected 0", (int)r);
    if (took > slowest) slowest = took;
    ++calls;
    if (took >= 200u) probe = SendIdText6019(ALICE_ID, TEXT_THANKS);
  }
  CHECK(probe == -1, "no request gave up within %u ms (%ld texts sent)", FILL_LIMIT_MS, calls);
  CHECK(slowest <= REQUEST_LIMIT_MS, "a request took %u ms", (unsigned)slowest);
  host_note("a request gave up after %ld texts; the slowest took %u ms", calls, (unsigned)slowest);

  if (!Step("resume-server-again")) return 0;
  return StopPlugin("while the worker waits to reconnect after giving a connection up");
}

/* ---- Unloading right after shutdown ---------------------------------------- */

int host_cycle(int index, NatterStartupFn startup, NatterShutdownFn shutdown) {
  static HostOptions cycleOptions;
  cycleOptions.serverAddress = "127.0.0.1";
  cycleOptions.serverPort = 1;
  cycleOptions.role = "cycles";
  opts = &cycleOptions;
  pluginStartup = startup;
  pluginShutdown = shutdown;
  roleName = "cycles";
  seen.mainThread = host_os_thread_id();
  if (!FillRecord(&kAlice, 1)) return 0;
  CHECK(Startup(&record.rec) == 0, "cycle %d: startupchatclient failed", index);
  /* Stopped before, while or after the worker starts. */
  if (index % 4 != 0) host_os_sleep_ms((uint32_t)(index % 4));
  uint32_t start = host_os_now_ms();
  Shutdown();
  uint32_t took = host_os_now_ms() - start;
  CHECK(took <= SHUTDOWN_LIMIT_MS, "cycle %d: shutdownchatclient took %u ms", index, (unsigned)took);
  return 1;
}

int host_cycle_unloaded(int index) {
  WAIT_QUERY(host_os_live_threads() == 0, 10000u, "end of the cycle's worker threads after the unload");
  (void)index;
  return 1;
}

int host_cycles_done(int cycles) {
  WAIT_QUERY(host_os_live_threads() == 0, 10000u, "end of every worker thread after the last unload");
  host_os_lock();
  int calls = seen.createThreadCalls, count = failures;
  host_os_unlock();
  CHECK(calls >= cycles, "createThread was called %d times in %d cycles", calls, cycles);
  if (count > 0) return 0;
  host_note("%d load cycles, %d worker threads; RESULT ok", cycles, calls);
  return 1;
}

int host_run(const HostOptions *options, NatterStartupFn startup, NatterShutdownFn shutdown) {
  opts = options;
  pluginStartup = startup;
  pluginShutdown = shutdown;
  if (options->role != NULL) roleName = options->role;
  seen.mainThread = host_os_thread_id();

  int ok = CheckLayout();
  /* The null record: 1, and nothing started, so shutdown returns at once. */
  if (ok) {
    int32_t r = Startup(NULL);
    if (r != 1) {
      host_fail("startupchatclient(NULL) returned %d, expected 1", (int)r);
      ok = 0;
    }
    uint32_t start = host_os_now_ms();
    Shutdown();
    uint32_t took = host_os_now_ms() - start;
    if (took > 1000) {
      host_fail("shutdownchatclient with nothing started took %u ms", (unsigned)took);
      ok = 0;
    }
  }
  if (ok && options->serverAddress != NULL) {
    if (strcmp(roleName, "alice") == 0) {
      ok = PlayAlice();
    } else if (strcmp(roleName, "bob") == 0) {
      ok = PlayBob();
    } else if (strcmp(roleName, "stall") == 0) {
      ok = PlayStall();
    } else {
      host_fail("unknown role '%s'", roleName);
      ok = 0;
    }
    if (!ok) {
      host_os_lock();
      int down = seen.shutDown;
      host_os_unlock();
      if (!down) Shutdown();
    }
  }
  host_os_lock();
  int bad = seen.badThread, count = failures;
  host_os_unlock();
  if (bad > 0) ok = 0;
  if (ok && count == 0) {
    host_note("RESULT ok");
    return 0;
  }
  host_note("RESULT failed (%d failures)", count + bad + (ok ? 0 : 1));
  return 1;
}
