/*
 * c_host: the Linux test host. Loads the plug-in with dlopen, resolves the two
 * entry points by name and runs host_session.c. Built as 32-bit x86 in the
 * linux32 configuration (run under qemu-i386-static), where every call into
 * the plug-in is checked for the stdcall convention.
 *
 *   c_host LIBRARY [--server ADDRESS:PORT --role alice|bob|stall [--reconnect]
 *                   [--host-threads]] | --cycles N [--exit-delay MS]
 *
 * Without --server only the layout, loading and the null-record start are
 * checked. Exit status 0 when every check passed.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_session.h"
#include "platform/test_hooks.h"

static pthread_mutex_t sessionLock = PTHREAD_MUTEX_INITIALIZER;

uint32_t host_os_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void host_os_sleep_ms(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ms / 1000u);
  ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uintptr_t host_os_thread_id(void) { return (uintptr_t)pthread_self(); }

void host_os_lock(void) { pthread_mutex_lock(&sessionLock); }
void host_os_unlock(void) { pthread_mutex_unlock(&sessionLock); }

typedef struct ThreadStart {
  NatterThreadProc proc;
  void *parameter;
} ThreadStart;

static int liveThreads = 0;

int host_os_live_threads(void) { return __atomic_load_n(&liveThreads, __ATOMIC_SEQ_CST); }

static void *RunWorker(void *arg) {
  ThreadStart start = *(ThreadStart *)arg;
  free(arg);
  host_thread_ended(host_call_thread_proc(start.proc, start.parameter));
  __atomic_sub_fetch(&liveThreads, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

uintptr_t host_os_start_thread(NatterThreadProc proc, void *parameter) {
  static uintptr_t started = 0;
  ThreadStart *start = malloc(sizeof *start);
  if (start == NULL) return 0;
  start->proc = proc;
  start->parameter = parameter;
  pthread_t thread;
  __atomic_add_fetch(&liveThreads, 1, __ATOMIC_SEQ_CST);
  if (pthread_create(&thread, NULL, RunWorker, start) != 0) {
    __atomic_sub_fetch(&liveThreads, 1, __ATOMIC_SEQ_CST);
    free(start);
    return 0;
  }
  pthread_detach(thread);
  /* The plug-in only compares the value with 0. */
  return __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
}

typedef struct SpawnStart {
  void (*fn)(void *);
  void *argument;
} SpawnStart;

static void *RunSpawned(void *arg) {
  SpawnStart start = *(SpawnStart *)arg;
  free(arg);
  start.fn(start.argument);
  return NULL;
}

int host_os_spawn(void (*fn)(void *), void *argument) {
  SpawnStart *start = malloc(sizeof *start);
  if (start == NULL) return 0;
  start->fn = fn;
  start->argument = argument;
  pthread_t thread;
  if (pthread_create(&thread, NULL, RunSpawned, start) != 0) {
    free(start);
    return 0;
  }
  pthread_detach(thread);
  return 1;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: c_host LIBRARY [--server ADDRESS:PORT --role alice|bob|stall [--reconnect] [--host-threads]] |"
          " --cycles N [--exit-delay MS]\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  HostOptions options;
  if (!host_parse_options(argc, argv, &options)) return Usage();

  if (options.cycles > 0) {
    /* dlclose straight after shutdownchatclient, while host-created workers
     * may still be on their way out of the library's code. */
    for (int i = 0; i < options.cycles; ++i) {
      void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      if (lib == NULL) {
        fprintf(stderr, "c_host: dlopen %s: %s\n", argv[1], dlerror());
        return 1;
      }
      void *s = dlsym(lib, "startupchatclient");
      void *t = dlsym(lib, "shutdownchatclient");
      NatterStartupFn startup;
      NatterShutdownFn shutdown;
      memcpy(&startup, &s, sizeof startup);
      memcpy(&shutdown, &t, sizeof shutdown);
      if (options.exitDelayMs > 0) {
        /* The test build holds each worker in its code after its last use of
         * the plug-in's state, so that this dlclose surely comes first. */
        void *h = dlsym(lib, "natter_test_hooks");
        if (h == NULL) {
          fprintf(stderr, "c_host: --exit-delay needs the test build; %s has no natter_test_hooks\n", argv[1]);
          dlclose(lib);
          return 1;
        }
        NatterTestHooksFn hooksFn;
        memcpy(&hooksFn, &h, sizeof hooksFn);
        hooksFn()->set_exit_delay(options.exitDelayMs);
      }
      int ok = s != NULL && t != NULL && host_cycle(i, startup, shutdown);
      dlclose(lib);
      if (ok && options.exitDelayMs > 0) ok = host_cycle_unloaded(i);
      if (!ok) return 1;
    }
    return host_cycles_done(options.cycles) ? 0 : 1;
  }

  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "c_host: dlopen %s: %s\n", argv[1], dlerror());
    return 1;
  }
  NatterStartupFn startup;
  NatterShutdownFn shutdown;
  void *s = dlsym(library, "startupchatclient");
  void *t = dlsym(library, "shutdownchatclient");
  if (s == NULL || t == NULL) {
    fprintf(stderr, "c_host: %s does not export startupchatclient and shutdownchatclient\n", argv[1]);
    return 1;
  }
  memcpy(&startup, &s, sizeof startup);
  memcpy(&shutdown, &t, sizeof shutdown);

  /* The test build's clock shortens every sleep and wait a hundredfold: the
   * wait before reconnecting takes milliseconds. Its waits for the server are
   * given their full real time again: the server is another process, which
   * on a busy machine may answer a login later than a hundredth of the
   * plug-in's answer wait, and the plug-in would then give up a login that
   * the server accepted. */
  void *h = dlsym(library, "natter_test_hooks");
  if (h != NULL) {
    NatterTestHooksFn hooksFn;
    memcpy(&hooksFn, &h, sizeof hooksFn);
    hooksFn()->set_wait_divisor(1);
  }

  int result = host_run(&options, startup, shutdown);
  /* shutdownchatclient has returned: the library may go. */
  if (dlclose(library) != 0) {
    fprintf(stderr, "c_host: dlclose: %s\n", dlerror());
    result = 1;
  }
  return result;
}
