/*
 * minimal_host.c: the smallest complete natter host. It loads the plug-in,
 * logs one player in, prints what the plug-in reports (texts converted from
 * GBK to UTF-8), answers private texts, and sends what is typed as
 * "ID TEXT". The end of its input stops the plug-in and unloads it.
 *
 *   minimal_host SERVER-IPV4 PORT USER-ID LOGIN-KEY [LIBRARY]
 *
 * Windows: cl /utf-8 minimal_host.c ws2_32.lib (or gcc ... -lws2_32), with
 * natter.dll next to the program. Linux: cc minimal_host.c -ldl.
 */
#ifdef _WIN32
#  include <winsock2.h>
#  include <windows.h>
#  define DEFAULT_LIBRARY "natter.dll"
#else
#  include <arpa/inet.h>
#  include <dlfcn.h>
#  include <iconv.h>
#  define DEFAULT_LIBRARY "./libnatter.so"
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "natter.h"

/* The record handed to startupchatclient. The plug-in writes its request
 * functions into it and keeps its own copy of the rest; the host calls the
 * requests through it for as long as the plug-in is loaded. */
static ChatClientInterface chat;

/* One line on standard output. Callbacks run on the plug-in's worker thread,
 * so every line is written whole and flushed at once. */
static void Say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args); /* one call: the stream is locked for it */
  va_end(args);
  fflush(stdout);
}

/* Converts a NUL-terminated text from GBK (code page 936) to UTF-8, or the
 * other way when toGbk is non-zero. out always ends with a NUL. */
static void Convert(int toGbk, const char *in, char *out, size_t size) {
#ifdef _WIN32
  wchar_t wide[1024];
  if (MultiByteToWideChar(toGbk ? CP_UTF8 : 936, 0, in, -1, wide, 1024) <= 0 ||
      WideCharToMultiByte(toGbk ? 936 : CP_UTF8, 0, wide, -1, out, (int)size, NULL, NULL) <= 0) {
    out[0] = '\0';
  }
#else
  iconv_t cd = iconv_open(toGbk ? "GBK" : "UTF-8", toGbk ? "UTF-8" : "GBK");
  char *from = (char *)in;
  char *to = out;
  size_t left = strlen(in);
  size_t room = size - 1;
  if (cd != (iconv_t)-1) {
    iconv(cd, &from, &left, &to, &room); /* stops at a byte it cannot convert */
    iconv_close(cd);
  }
  *to = '\0';
#endif
}

/* ---- Callbacks: all on the worker thread, and all must return quickly ---- */

static void NATTER_CALL OnChatText(const NatterUserRecord *sender, const char *text, int32_t kind,
                                   int32_t groupId) {
  char utf8[1024], name[96], reply[64];
  Convert(0, text, utf8, sizeof utf8);
  if (sender == NULL) {
    Say("server text: %s\n", utf8);
    return;
  }
  Convert(0, sender->name, name, sizeof name);
  if (kind == NATTER_TEXT_GROUP) {
    Say("group %d, %s: %s\n", (int)groupId, name, utf8);
    return;
  }
  Say("private from %d %s: %s\n", (int)sender->id, name, utf8);
  /* A callback may call every sending request and every query. */
  Convert(1, "收到", reply, sizeof reply);
  chat.sendChatText(sender->id, 0, reply, NULL);
}

static void NATTER_CALL OnFriendList(int32_t count) {
  NatterUserRecord friends[32];
  char name[96];
  int32_t i;
  /* Kind 1 is what the reference server calls a friend. */
  int32_t n = chat.copyUsersOfKind(1, friends, 32);
  Say("friend list: %d users, %d of kind 1\n", (int)count, (int)n);
  for (i = 0; i < n && i < 32; ++i) {
    Convert(0, friends[i].name, name, sizeof name);
    Say("  %d %s%s\n", (int)friends[i].id, name, (friends[i].kind & NATTER_KIND_ONLINE) ? " (online)" : "");
  }
}

static void NATTER_CALL OnUserState(int32_t userId, const NatterUserRecord *record) {
  Say("user %d is %s\n", (int)userId, (record->kind & NATTER_KIND_ONLINE) ? "online" : "offline");
}

static void NATTER_CALL OnNotice(const char *text, int32_t flag) {
  char utf8[1024];
  (void)flag;
  Convert(0, text, utf8, sizeof utf8);
  Say("notice: %s\n", utf8);
}

static void NATTER_CALL AskPlayer(NatterAnswerFn answer, void *context, const char *title, const char *text) {
  char utf8[1024];
  (void)title;
  Convert(0, text, utf8, sizeof utf8);
  Say("question: %s (answered no)\n", utf8);
  /* A game shows a dialog and answers later, on any thread, exactly once. */
  answer(context, 0);
}

int main(int argc, char **argv) {
  const char *library = argc > 5 ? argv[5] : DEFAULT_LIBRARY;
  NatterStartupFn start;
  NatterShutdownFn stop;
  char line[512], gbk[1024];
#ifdef _WIN32
  WSADATA wsa;
  HMODULE plugin;
#else
  void *plugin;
  void *entry;
#endif

  if (argc < 5) {
    fprintf(stderr, "usage: minimal_host SERVER-IPV4 PORT USER-ID LOGIN-KEY [LIBRARY]\n");
    return 2;
  }

#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  /* The plug-in uses Winsock but never initialises it. */
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  plugin = LoadLibraryA(library);
  if (plugin == NULL) {
    fprintf(stderr, "cannot load %s\n", library);
    return 1;
  }
  start = (NatterStartupFn)(void (*)(void))GetProcAddress(plugin, "startupchatclient");
  stop = (NatterShutdownFn)(void (*)(void))GetProcAddress(plugin, "shutdownchatclient");
#else
  plugin = dlopen(library, RTLD_NOW);
  if (plugin == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  /* dlsym gives a data pointer, which ISO C does not convert to a function
   * pointer; its bytes are copied instead (what POSIX promises to work). */
  entry = dlsym(plugin, "startupchatclient");
  memcpy(&start, &entry, sizeof start);
  entry = dlsym(plugin, "shutdownchatclient");
  memcpy(&stop, &entry, sizeof stop);
#endif
  if (start == NULL || stop == NULL) {
    fprintf(stderr, "%s is no natter plug-in\n", library);
    return 1;
  }

  memset(&chat, 0, sizeof chat);
  chat.userId = (int32_t)atol(argv[3]);
  chat.loginKey = (uint32_t)strtoul(argv[4], NULL, 10);
  chat.serverAddr = inet_addr(argv[1]);          /* network byte order */
  chat.serverPort = (uint16_t)atoi(argv[2]);     /* host byte order */
  chat.onChatText = OnChatText;
  chat.onFriendList = OnFriendList;
  chat.onUserState = OnUserState;
  chat.onNotice = OnNotice;
  chat.askPlayer = AskPlayer;
  /* Every other callback stays NULL: those reports are skipped. A NULL
   * createThread makes the plug-in start its worker itself. */

  if (start(&chat) != 0) {
    fprintf(stderr, "startupchatclient refused the record\n");
    return 1;
  }
  Say("started\n");

  /* "ID TEXT" sends TEXT to user ID, from this thread. While the connection
   * is down the frame is dropped: nothing is reported and nothing is kept. */
  while (fgets(line, sizeof line, stdin) != NULL) {
    char *text;
    long id = strtol(line, &text, 10);
    text += strspn(text, " ");
    text[strcspn(text, "\r\n")] = '\0';
    if (id == 0 || *text == '\0') {
      Say("type: ID TEXT\n");
      continue;
    }
    Convert(1, text, gbk, sizeof gbk);
    chat.sendChatText((int32_t)id, 0, gbk, NULL);
  }

  /* Returns once the worker has ended: no callback runs after it. Only then
   * may the library be unloaded (and never from DllMain). */
  stop();
  Say("stopped\n");
#ifdef _WIN32
  FreeLibrary(plugin);
  WSACleanup();
#else
  dlclose(plugin);
#endif
  return 0;
}
