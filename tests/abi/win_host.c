/*
 * win_host: the Windows test host. Initialises Winsock, loads natter.dll with
 * LoadLibrary, resolves the two entry points with GetProcAddress and runs
 * host_session.c; afterwards it unloads the DLL and cleans Winsock up, in the
 * order a game must keep. Run under wine against the Linux server.
 *
 *   win_host.exe LIBRARY [--server ADDRESS:PORT --role alice|bob
 *                         [--reconnect] [--host-threads]] | --cycles N [--exit-delay MS]
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_session.h"
#include "platform/test_hooks.h"

static SRWLOCK sessionLock = SRWLOCK_INIT;

uint32_t host_os_now_ms(void) { return (uint32_t)GetTickCount(); }

void host_os_sleep_ms(uint32_t ms) { Sleep(ms); }

uintptr_t host_os_thread_id(void) { return (uintptr_t)GetCurrentThreadId(); }

void host_os_lock(void) { AcquireSRWLockExclusive(&sessionLock); }
void host_os_unlock(void) { ReleaseSRWLockExclusive(&sessionLock); }

typedef struct ThreadStart {
  NatterThreadProc proc;
  void *parameter;
} ThreadStart;

static DWORD WINAPI RunWorker(void *arg) {
  ThreadStart start = *(ThreadStart *)arg;
  free(arg);
  uint32_t result = host_call_thread_proc(start.proc, start.parameter);
  host_thread_ended(result);
  return result;
}

/* Handles of the threads started and not yet seen ended (under sessionLock). */
#define MAX_THREADS 64
static HANDLE threads[MAX_THREADS];
static int threadCount = 0;

int host_os_live_threads(void) {
  host_os_lock();
  for (int i = 0; i < threadCount;) {
    if (WaitForSingleObject(threads[i], 0) == WAIT_OBJECT_0) {
      CloseHandle(threads[i]);
      threads[i] = threads[--threadCount];
    } else {
      ++i;
    }
  }
  int n = threadCount;
  host_os_unlock();
  return n;
}

uintptr_t host_os_start_thread(NatterThreadProc proc, void *parameter) {
  host_os_live_threads(); /* forget the ended ones */
  host_os_lock();
  int full = threadCount >= MAX_THREADS;
  host_os_unlock();
  if (full) return 0;
  ThreadStart *start = malloc(sizeof *start);
  if (start == NULL) return 0;
  start->proc = proc;
  start->parameter = parameter;
  HANDLE thread = CreateThread(NULL, 0, RunWorker, start, 0, NULL);
  if (thread == NULL) {
    free(start);
    return 0;
  }
  /* The plug-in never waits on or closes the value; the host keeps the
   * handle to see the thread end. */
  host_os_lock();
  threads[threadCount++] = thread;
  host_os_unlock();
  return (uintptr_t)thread;
}

typedef struct SpawnStart {
  void (*fn)(void *);
  void *argument;
} SpawnStart;

static DWORD WINAPI RunSpawned(void *arg) {
  SpawnStart start = *(SpawnStart *)arg;
  free(arg);
  start.fn(start.argument);
  return 0;
}

int host_os_spawn(void (*fn)(void *), void *argument) {
  SpawnStart *start = malloc(sizeof *start);
  if (start == NULL) return 0;
  start->fn = fn;
  start->argument = argument;
  HANDLE thread = CreateThread(NULL, 0, RunSpawned, start, 0, NULL);
  if (thread == NULL) {
    free(start);
    return 0;
  }
  CloseHandle(thread);
  return 1;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: win_host LIBRARY [--server ADDRESS:PORT --role alice|bob|stall [--reconnect] [--host-threads]] |"
          " --cycles N [--exit-delay MS]\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  HostOptions options;
  if (!host_parse_options(argc, argv, &options)) return Usage();

  /* The plug-in never initialises Winsock: the host does, before starting it. */
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "win_host: WSAStartup failed\n");
    return 1;
  }
  if (options.cycles > 0) {
    /* FreeLibrary straight after shutdownchatclient, while host-created
     * workers may still be on their way out of the DLL's code. */
    int ok = 1;
    for (int i = 0; i < options.cycles && ok; ++i) {
      HMODULE lib = LoadLibraryA(argv[1]);
      if (lib == NULL) {
        fprintf(stderr, "win_host: LoadLibrary %s failed (error %lu)\n", argv[1], (unsigned long)GetLastError());
        ok = 0;
        break;
      }
      FARPROC s = GetProcAddress(lib, "startupchatclient");
      FARPROC t = GetProcAddress(lib, "shutdownchatclient");
      NatterStartupFn startup;
      NatterShutdownFn shutdown;
      memcpy(&startup, &s, sizeof startup);
      memcpy(&shutdown, &t, sizeof shutdown);
      if (options.exitDelayMs > 0) {
        /* The test build holds each worker in its code after its last use of
         * the plug-in's state, so that this FreeLibrary surely comes first. */
        FARPROC h = GetProcAddress(lib, "natter_test_hooks");
        if (h == NULL) {
          fprintf(stderr, "win_host: --exit-delay needs the test build; %s has no natter_test_hooks\n", argv[1]);
          FreeLibrary(lib);
          ok = 0;
          break;
        }
        NatterTestHooksFn hooksFn;
        memcpy(&hooksFn, &h, sizeof hooksFn);
        hooksFn()->set_exit_delay(options.exitDelayMs);
      }
      ok = s != NULL && t != NULL && host_cycle(i, startup, shutdown);
      if (!FreeLibrary(lib)) ok = 0;
      if (ok && options.exitDelayMs > 0) ok = host_cycle_unloaded(i);
    }
    if (ok) ok = host_cycles_done(options.cycles);
    WSACleanup();
    return ok ? 0 : 1;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == NULL) {
    fprintf(stderr, "win_host: LoadLibrary %s failed (error %lu)\n", argv[1], (unsigned long)GetLastError());
    WSACleanup();
    return 1;
  }
  FARPROC s = GetProcAddress(library, "startupchatclient");
  FARPROC t = GetProcAddress(library, "shutdownchatclient");
  /* The same entry points by ordinal: startupchatclient 2, shutdownchatclient 1. */
  FARPROC s2 = GetProcAddress(library, MAKEINTRESOURCEA(2));
  FARPROC t1 = GetProcAddress(library, MAKEINTRESOURCEA(1));
  if (s == NULL || t == NULL) {
    fprintf(stderr, "win_host: %s does not export startupchatclient and shutdownchatclient\n", argv[1]);
    FreeLibrary(library);
    WSACleanup();
    return 1;
  }
  int result = 0;
  if (s2 != s || t1 != t) {
    fprintf(stderr, "win_host: FAIL: ordinals 2 and 1 are not startupchatclient and shutdownchatclient\n");
    result = 1;
  }
  NatterStartupFn startup;
  NatterShutdownFn shutdown;
  memcpy(&startup, &s, sizeof startup);
  memcpy(&shutdown, &t, sizeof shutdown);

  if (host_run(&options, startup, shutdown) != 0) result = 1;
  /* shutdownchatclient has returned, outside DllMain: the DLL may go, then Winsock. */
  if (!FreeLibrary(library)) {
    fprintf(stderr, "win_host: FreeLibrary failed (error %lu)\n", (unsigned long)GetLastError());
    result = 1;
  }
  WSACleanup();
  return result;
}
