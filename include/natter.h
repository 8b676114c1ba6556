/*
 * natter: the messaging plug-in of a game client. Public interface for hosts.
 *
 * Conventions
 * -----------
 * Loading.    The host loads the library (natter.dll on Windows, libnatter.so on
 *             Linux) and resolves two exports: startupchatclient (ordinal 2) and
 *             shutdownchatclient (ordinal 1). On Windows the host initialises
 *             Winsock (WSAStartup) before startupchatclient; the plug-in never
 *             does, and never resolves host names.
 * Record.     The host owns the ChatClientInterface it passes to
 *             startupchatclient. The plug-in writes its fourteen request slots
 *             into it during that call, then keeps a private copy of all of it
 *             and never touches the host's record again. Changes the host makes
 *             later are seen only at the next startupchatclient.
 * Threads.    startupchatclient, shutdownchatclient and the request slots run on
 *             the host's threads. Every callback runs on the plug-in's worker
 *             thread, except onUserState when setUserKind triggers it (the
 *             calling thread), and the answer function given to askPlayer,
 *             which the host may call on any thread. The worker does nothing
 *             else while a callback runs, so a callback must not block. A
 *             callback may call every request slot and query; it must not call
 *             startupchatclient or shutdownchatclient.
 * Pointers.   A pointer handed to a callback is the plug-in's and is valid only
 *             until the callback returns, except NatterUserRecord pointers of
 *             onChatText and onUserState, which point into the plug-in's user
 *             list and stay valid until shutdownchatclient returns. The host
 *             never writes through any of them. Such a record is changed by
 *             the worker only between callbacks, but setUserKind called on
 *             another of the host's threads changes its kind byte at any
 *             time: a host that does so serialises its own reads.
 * Calling.    Every function whose pointer crosses this interface, in either
 *             direction, uses NATTER_CALL: stdcall on 32-bit x86 (arguments on
 *             the stack, callee pops), the platform's only convention elsewhere.
 * Texts.      NUL-terminated byte strings in the GBK code page (936), in both
 *             directions.
 * Windows.    natter.dll needs Windows Vista (6.0) or later and says so in its
 *             PE header (subsystem version 6.0).
 * Shutdown.   shutdownchatclient returns only after the worker has ended; call
 *             it before unloading the library, and never from DllMain. A
 *             request slot returns within about 3 seconds of its call even
 *             when the server has stopped reading.
 * Failures.   Connection failures are never reported: the plug-in reconnects on
 *             its own, and requests made while it is down are dropped.
 *
 * Layout
 * ------
 * The record is fixed by the game protocol: no version or size field. On
 * 32-bit targets (the game's DLL) it is 128 bytes:
 *
 *   offset  size  field
 *        0     4  userId             host
 *        4     4  loginKey           host
 *        8     4  serverAddr         host, IPv4 in network byte order
 *       12     2  serverPort         host, host byte order
 *       14     2  reserved           never read or written by the plug-in
 *       16    56  14 request slots   plug-in (copyUsersOfKind .. sendIdText6019)
 *       72    56  14 host callbacks  host (onChatText .. askPlayer); 104 unused
 *
 * On 64-bit targets the same field order holds with 8-byte pointers and natural
 * alignment: slots at 16 + 8*i (16..120), callbacks at 128 + 8*i (128..232),
 * 240 bytes in all. The compile-time checks below pin the 32-bit layout.
 */
#ifndef NATTER_H_
#define NATTER_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
#  if defined(_MSC_VER)
#    define NATTER_CALL __stdcall
#  else
#    define NATTER_CALL __attribute__((stdcall))
#  endif
#else
#  define NATTER_CALL
#endif

#if defined(_WIN32)
/* Windows exports come from the module definition file, by name and ordinal. */
#  define NATTER_API
#else
#  define NATTER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A user as the server sends it and as the host receives it. Little-endian. */
typedef struct NatterUserRecord {
  int32_t id;
  int16_t attribute;     /* carried from the server, not interpreted */
  uint8_t statusDetail;
  uint8_t kind;          /* low seven bits: relation kind; 0x80: online */
  int16_t status;
  uint8_t spare[2];
  char name[24];         /* NUL-terminated, at most 23 bytes */
  char statusText[32];   /* NUL-terminated, at most 31 bytes */
} NatterUserRecord;

#define NATTER_KIND_ONLINE 0x80
#define NATTER_KIND_MASK 0x7F
/* The kind of a user the server has not classified yet. */
#define NATTER_KIND_UNCLASSIFIED 12

/* One member of a group. copyGroupMembers never writes name[23]. */
typedef struct NatterMemberEntry {
  int32_t id;
  int16_t status;
  uint8_t statusDetail;
  uint8_t kind;          /* only the online bit 0x80 is meaningful */
  char name[24];
} NatterMemberEntry;

/* A group as copyGroups writes it and onGroupInfo presents it. */
typedef struct NatterGroupRecord {
  int32_t id;
  int32_t attribute1;
  int32_t attribute2;
  char name[32];         /* NUL-terminated, at most 31 bytes */
  char text[128];        /* NUL-terminated, at most 127 bytes */
} NatterGroupRecord;

#define NATTER_OWN_PROFILE_SIZE 168

/* onChatText kinds */
#define NATTER_TEXT_SERVER 0
#define NATTER_TEXT_PRIVATE 1
#define NATTER_TEXT_GROUP 2

/* Request slots, written by the plug-in. Results: see each slot. */
typedef int32_t(NATTER_CALL *NatterCopyUsersOfKindFn)(int32_t kind, void *array, int32_t capacity);
typedef int32_t(NATTER_CALL *NatterCopyGroupsFn)(void *array, int32_t capacity);
typedef int32_t(NATTER_CALL *NatterCopyGroupMembersFn)(int32_t groupId, void *array, int32_t capacity);
typedef int32_t(NATTER_CALL *NatterSetUserKindFn)(int32_t userId, int32_t kind);
typedef int32_t(NATTER_CALL *NatterSendPlayerValueFn)(int32_t playerId, int32_t value, const char *playerName);
typedef int32_t(NATTER_CALL *NatterSendGroupPlayerFn)(int32_t groupId, int32_t playerId, int32_t value,
                                                      const char *playerName);
typedef int32_t(NATTER_CALL *NatterSendPlayerFn)(int32_t playerId, const char *playerName);
typedef int32_t(NATTER_CALL *NatterSendIdFn)(int32_t id);
typedef int32_t(NATTER_CALL *NatterSendChatTextFn)(int32_t playerId, int32_t value, const char *text,
                                                   const char *playerName);
typedef void(NATTER_CALL *NatterCopyOwnProfileFn)(void *buffer168);
typedef int32_t(NATTER_CALL *NatterSendOwnProfileFn)(const void *record168);
typedef int32_t(NATTER_CALL *NatterSendIdTextFn)(int32_t id, const char *text);

/* Host callbacks. Every one may be null; results are ignored. */
typedef void(NATTER_CALL *NatterOnChatTextFn)(const NatterUserRecord *sender, const char *text, int32_t kind,
                                              int32_t groupId);
typedef void(NATTER_CALL *NatterOnUserAddedFn)(const NatterUserRecord *record, int32_t state);
typedef void(NATTER_CALL *NatterOnUserChangedFn)(int32_t userId);
typedef void(NATTER_CALL *NatterOnGroupInfoFn)(const NatterGroupRecord *group);
typedef void(NATTER_CALL *NatterOnGroupClosedFn)(int32_t groupId);
typedef void(NATTER_CALL *NatterOnGroupMemberAddedFn)(int32_t groupId, const NatterMemberEntry *member);
typedef void(NATTER_CALL *NatterOnGroupMemberRemovedFn)(int32_t groupId, int32_t memberId);
typedef void(NATTER_CALL *NatterOnUserStateFn)(int32_t userId, const NatterUserRecord *record);
typedef void(NATTER_CALL *NatterOnCountFn)(int32_t count);
typedef void(NATTER_CALL *NatterOnNoticeFn)(const char *text, int32_t flag);

/* The worker procedure handed to createThread; its parameter is always null. */
typedef uint32_t(NATTER_CALL *NatterThreadProc)(void *parameter);
/* Same argument list as the system's CreateThread; returns a non-zero value on
 * success, which the plug-in only compares with zero. */
typedef void *(NATTER_CALL *NatterCreateThreadFn)(void *attributes, size_t stackSize, NatterThreadProc proc,
                                                  void *parameter, uint32_t creationFlags, uint32_t *threadIdOut);
/* Called once per askPlayer, on any thread; accepted non-zero means yes. */
typedef void(NATTER_CALL *NatterAnswerFn)(void *context, int32_t accepted);
typedef void(NATTER_CALL *NatterAskPlayerFn)(NatterAnswerFn answer, void *context, const char *title,
                                             const char *text);

typedef struct ChatClientInterface {
  int32_t userId;
  uint32_t loginKey;
  uint32_t serverAddr;   /* network byte order, as in sockaddr_in.sin_addr */
  uint16_t serverPort;   /* host byte order */
  uint16_t reserved;

  /* Request slots, written by startupchatclient. */
  NatterCopyUsersOfKindFn copyUsersOfKind;
  NatterCopyGroupsFn copyGroups;
  NatterCopyGroupMembersFn copyGroupMembers;
  NatterSetUserKindFn setUserKind;
  NatterSendPlayerValueFn sendPlayerValue6015;
  NatterSendPlayerValueFn sendPlayerValue6008;
  NatterSendPlayerValueFn sendPlayerValue6009;
  NatterSendGroupPlayerFn sendGroupPlayer;
  NatterSendPlayerFn sendPlayer6005;
  NatterSendIdFn sendId6006;
  NatterSendChatTextFn sendChatText;
  NatterCopyOwnProfileFn copyOwnProfile;
  NatterSendOwnProfileFn sendOwnProfile;
  NatterSendIdTextFn sendIdText6019;

  /* Host callbacks, written by the host. */
  NatterOnChatTextFn onChatText;
  NatterOnUserAddedFn onUserAdded;
  NatterOnUserChangedFn onUserChanged;
  NatterOnGroupInfoFn onGroupInfo;
  NatterOnGroupClosedFn onGroupClosed;
  NatterOnGroupMemberAddedFn onGroupMemberAdded;
  NatterOnGroupMemberRemovedFn onGroupMemberRemoved;
  NatterOnUserStateFn onUserState;
  void *unused104;       /* never read or called */
  NatterOnCountFn onFriendList;
  NatterOnCountFn onGroupList;
  NatterOnNoticeFn onNotice;
  NatterCreateThreadFn createThread;
  NatterAskPlayerFn askPlayer;
} ChatClientInterface;

/* Returns 0 when started (or already running), 1 for a null record. */
NATTER_API int32_t NATTER_CALL startupchatclient(ChatClientInterface *record);
/* Returns after the worker has ended and the roster is freed. */
NATTER_API void NATTER_CALL shutdownchatclient(void);

typedef int32_t(NATTER_CALL *NatterStartupFn)(ChatClientInterface *record);
typedef void(NATTER_CALL *NatterShutdownFn)(void);

#ifdef __cplusplus
}
#endif

/* Compile-time layout checks. Compilers of C11 and C++11 or later check with
 * the language's own assertion; for C89/C90, C99 and C++98/03 a check is the
 * typedef of an array whose size is -1 when the condition is false, which
 * every compiler refuses (the message then does not appear, the line does). */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#  define NATTER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define NATTER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#  define NATTER_CHECK_NAME_(line) natter_layout_check_##line
#  define NATTER_CHECK_NAME(line) NATTER_CHECK_NAME_(line)
#  define NATTER_STATIC_ASSERT(cond, msg) typedef char NATTER_CHECK_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

NATTER_STATIC_ASSERT(sizeof(NatterUserRecord) == 68, "user record is 68 bytes");
NATTER_STATIC_ASSERT(offsetof(NatterUserRecord, statusDetail) == 6, "statusDetail at 6");
NATTER_STATIC_ASSERT(offsetof(NatterUserRecord, kind) == 7, "kind at 7");
NATTER_STATIC_ASSERT(offsetof(NatterUserRecord, status) == 8, "status at 8");
NATTER_STATIC_ASSERT(offsetof(NatterUserRecord, name) == 12, "name at 12");
NATTER_STATIC_ASSERT(offsetof(NatterUserRecord, statusText) == 36, "statusText at 36");
NATTER_STATIC_ASSERT(sizeof(NatterMemberEntry) == 32, "member entry is 32 bytes");
NATTER_STATIC_ASSERT(offsetof(NatterMemberEntry, kind) == 7, "member kind at 7");
NATTER_STATIC_ASSERT(offsetof(NatterMemberEntry, name) == 8, "member name at 8");
NATTER_STATIC_ASSERT(sizeof(NatterGroupRecord) == 172, "group record is 172 bytes");
NATTER_STATIC_ASSERT(offsetof(NatterGroupRecord, name) == 12, "group name at 12");
NATTER_STATIC_ASSERT(offsetof(NatterGroupRecord, text) == 44, "group text at 44");

NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, loginKey) == 4, "loginKey at 4");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, serverAddr) == 8, "serverAddr at 8");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, serverPort) == 12, "serverPort at 12");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, copyUsersOfKind) == 16, "first slot at 16");

#if defined(__i386__) || defined(_M_IX86)
NATTER_STATIC_ASSERT(sizeof(ChatClientInterface) == 128, "record is 128 bytes");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, copyGroups) == 20, "copyGroups at 20");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, copyGroupMembers) == 24, "copyGroupMembers at 24");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, setUserKind) == 28, "setUserKind at 28");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendPlayerValue6015) == 32, "sendPlayerValue6015 at 32");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendPlayerValue6008) == 36, "sendPlayerValue6008 at 36");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendPlayerValue6009) == 40, "sendPlayerValue6009 at 40");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendGroupPlayer) == 44, "sendGroupPlayer at 44");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendPlayer6005) == 48, "sendPlayer6005 at 48");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendId6006) == 52, "sendId6006 at 52");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendChatText) == 56, "sendChatText at 56");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, copyOwnProfile) == 60, "copyOwnProfile at 60");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendOwnProfile) == 64, "sendOwnProfile at 64");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, sendIdText6019) == 68, "sendIdText6019 at 68");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onChatText) == 72, "onChatText at 72");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onUserAdded) == 76, "onUserAdded at 76");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onUserChanged) == 80, "onUserChanged at 80");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onGroupInfo) == 84, "onGroupInfo at 84");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onGroupClosed) == 88, "onGroupClosed at 88");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onGroupMemberAdded) == 92, "onGroupMemberAdded at 92");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onGroupMemberRemoved) == 96, "onGroupMemberRemoved at 96");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onUserState) == 100, "onUserState at 100");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, unused104) == 104, "unused slot at 104");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onFriendList) == 108, "onFriendList at 108");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onGroupList) == 112, "onGroupList at 112");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, onNotice) == 116, "onNotice at 116");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, createThread) == 120, "createThread at 120");
NATTER_STATIC_ASSERT(offsetof(ChatClientInterface, askPlayer) == 124, "askPlayer at 124");
#else
NATTER_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(ChatClientInterface) == 240, "64-bit record is 240 bytes");
NATTER_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(ChatClientInterface, onChatText) == 128,
                     "64-bit callbacks start at 128");
#endif

#endif /* NATTER_H_ */
