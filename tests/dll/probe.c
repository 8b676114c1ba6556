/*
 * A stand-in for natter.dll with the shape scripts/check-dll.sh inspects: the
 * two exports, fourteen request functions stored into the record, a thread
 * procedure handed to createThread and an answer function handed to
 * askPlayer, SRW locks (Windows Vista). Built correct, it passes the check;
 * each BREAK_* macro breaks one thing the check must catch
 * (check_dll_selftest.sh).
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "natter.h"

#ifdef BREAK_PTHREADS
#include <pthread.h>
static pthread_mutex_t probeMutex = PTHREAD_MUTEX_INITIALIZER;
#endif

#ifdef BREAK_TLS
/* Data in the image's own TLS section rather than emulated. */
__attribute__((section(".tls$probe"), used)) static int probeTls[16] = {1};
#endif

static SRWLOCK probeLock;
static volatile int32_t probeCounter;

/* The write after the release keeps the compiler from ending a function in a
 * tail call to the release. */
#define PROBE_BODY                          \
  AcquireSRWLockExclusive(&probeLock);      \
  probeCounter += 1;                        \
  ReleaseSRWLockExclusive(&probeLock);      \
  probeCounter -= 1

#ifdef BREAK_SLOT
/* sendChatText without the stdcall convention: the caller must pop. */
static int32_t __cdecl ProbeChat(int32_t a, int32_t b, const char *c, const char *d) {
  PROBE_BODY;
  return a + b + (c != 0) + (d != 0);
}
#else
static int32_t NATTER_CALL ProbeChat(int32_t a, int32_t b, const char *c, const char *d) {
  PROBE_BODY;
  return a + b + (c != 0) + (d != 0);
}
#endif

static int32_t NATTER_CALL Probe3(int32_t a, void *b, int32_t c) { PROBE_BODY; return a + c + (b != 0); }
static int32_t NATTER_CALL Probe2(void *a, int32_t b) { PROBE_BODY; return b + (a != 0); }
static int32_t NATTER_CALL Probe3b(int32_t a, void *b, int32_t c) { PROBE_BODY; return a - c + (b != 0); }
static int32_t NATTER_CALL Probe2i(int32_t a, int32_t b) { PROBE_BODY; return a * b; }
static int32_t NATTER_CALL Probe3s(int32_t a, int32_t b, const char *c) { PROBE_BODY; return a + b + (c != 0); }
static int32_t NATTER_CALL Probe3t(int32_t a, int32_t b, const char *c) { PROBE_BODY; return a - b + (c != 0); }
static int32_t NATTER_CALL Probe3u(int32_t a, int32_t b, const char *c) { PROBE_BODY; return a ^ b ^ (c != 0); }
static int32_t NATTER_CALL Probe4(int32_t a, int32_t b, int32_t c, const char *d) { PROBE_BODY; return a + b + c + (d != 0); }
static int32_t NATTER_CALL Probe2s(int32_t a, const char *b) { PROBE_BODY; return a + (b != 0); }
static int32_t NATTER_CALL Probe1(int32_t a) { PROBE_BODY; return a + 1; }
static void NATTER_CALL Probe1v(void *a) { PROBE_BODY; (void)a; }
static int32_t NATTER_CALL Probe1p(const void *a) { PROBE_BODY; return a != 0; }
static int32_t NATTER_CALL Probe2t(int32_t a, const char *b) { PROBE_BODY; return a - (b != 0); }

#ifdef BREAK_THREAD
static uint32_t __cdecl ProbeThread(void *parameter) {
#else
static uint32_t NATTER_CALL ProbeThread(void *parameter) {
#endif
  PROBE_BODY;
  return parameter != 0;
}

#ifdef BREAK_ANSWER
static void __cdecl ProbeAnswer(void *context, int32_t accepted) {
#else
static void NATTER_CALL ProbeAnswer(void *context, int32_t accepted) {
#endif
  PROBE_BODY;
  (void)context;
  (void)accepted;
}

NATTER_API int32_t NATTER_CALL startupchatclient(ChatClientInterface *record) {
  if (record == 0) return 1;
  InitializeSRWLock(&probeLock);
  record->copyUsersOfKind = Probe3;
  record->copyGroups = Probe2;
  record->copyGroupMembers = Probe3b;
  record->setUserKind = Probe2i;
  record->sendPlayerValue6015 = Probe3s;
  record->sendPlayerValue6008 = Probe3t;
  record->sendPlayerValue6009 = Probe3u;
  record->sendGroupPlayer = Probe4;
  record->sendPlayer6005 = Probe2s;
  record->sendId6006 = Probe1;
  record->sendChatText = (NatterSendChatTextFn)ProbeChat;
  record->copyOwnProfile = Probe1v;
  record->sendOwnProfile = Probe1p;
  record->sendIdText6019 = Probe2t;
  if (record->createThread != 0) {
    record->createThread(0, 0, (NatterThreadProc)ProbeThread, 0, 0, 0);
  }
  if (record->askPlayer != 0) record->askPlayer((NatterAnswerFn)ProbeAnswer, record, "t", "x");
#ifdef BREAK_IMPORT
  /* A function outside the allowed table. */
  CloseHandle(CreateFileA("probe", GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0));
#endif
#ifdef BREAK_PTHREADS
  pthread_mutex_lock(&probeMutex);
  pthread_mutex_unlock(&probeMutex);
#endif
#ifdef BREAK_TLS
  probeCounter += probeTls[0];
#endif
  return 0;
}

NATTER_API void NATTER_CALL shutdownchatclient(void) { probeCounter = 0; }
