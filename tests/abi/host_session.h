/*
 * The test host shared by c_host.c (Linux, dlopen) and win_host.c (Windows,
 * LoadLibrary): a game stand-in in plain C that uses nothing but
 * include/natter.h. It checks the record layout at run time, then, when given
 * a server, logs in as a sample user and plays one side of a session whose
 * other side is a second process of the same program.
 *
 * The two loaders supply the operating-system pieces below.
 */
#ifndef NATTER_TESTS_ABI_HOST_SESSION_H_
#define NATTER_TESTS_ABI_HOST_SESSION_H_

#include <stdint.h>

#include "natter.h"

/* ---- Supplied by the loader (c_host.c, win_host.c) ----------------------- */

/* Milliseconds from a monotonic clock. */
uint32_t host_os_now_ms(void);
void host_os_sleep_ms(uint32_t ms);
/* An identifier of the calling thread, comparable with ==. */
uintptr_t host_os_thread_id(void);
/* One process-wide lock for the session's state. */
void host_os_lock(void);
void host_os_unlock(void);
/* Starts a thread that runs proc(parameter) and returns a non-zero value, or
 * 0 on failure. proc is the plug-in's worker procedure; the loader calls it
 * through host_call_thread_proc so that its convention is checked. */
uintptr_t host_os_start_thread(NatterThreadProc proc, void *parameter);
/* Threads started by host_os_start_thread that have not yet ended. On Windows
 * the worker ends its thread itself (FreeLibraryAndExitThread), so the code
 * after the procedure's call in the host's thread routine may never run: the
 * loader counts threads by their handles there. */
int host_os_live_threads(void);
/* Starts a thread of the host's own that runs fn(argument); 0 on failure. The
 * thread is not joined: fn reports its end through the session's state. */
int host_os_spawn(void (*fn)(void *), void *argument);

/* ---- Provided to the loader ------------------------------------------------ */

typedef struct HostOptions {
  const char *serverAddress; /* dotted IPv4, or null: layout and load checks only */
  uint16_t serverPort;
  const char *role;          /* "alice", "bob", or "stall" (alice against a server the driver stops) */
  int reconnect;             /* play the reconnection steps as well */
  int hostThreads;           /* start the worker through the host's createThread */
  int cycles;                /* load, start, stop and unload the plug-in this many times */
  unsigned exitDelayMs;      /* with cycles: the test build's pause of each worker on its way
                                out (set_exit_delay of platform/test_hooks.h); 0: none */
} HostOptions;

/* Runs every check and the session. startup and shutdown are the plug-in's
 * exports. Returns 0 when everything passed; prints each failure. */
int host_run(const HostOptions *options, NatterStartupFn startup, NatterShutdownFn shutdown);

/* One load cycle's session part: starts the plug-in with the host's
 * createThread (server 127.0.0.1:1, where nobody listens), stops it at once or
 * after a few milliseconds (by index), and returns; the loader unloads the
 * library straight after. 0 when a check failed. */
int host_cycle(int index, NatterStartupFn startup, NatterShutdownFn shutdown);
/* After a cycle's unload, with a worker paused on its way out (exitDelayMs):
 * waits until the cycle's worker threads have ended, so that the paused
 * worker resumes while the library is unloaded, not after the next load has
 * mapped it again (a Windows DLL goes back to the same address). 0 when they
 * did not within seconds. */
int host_cycle_unloaded(int index);
/* After the last cycle: every worker thread ends (none crashed on code that
 * was unloaded under it). 0 when they did not within seconds. */
int host_cycles_done(int cycles);

/* Runs the plug-in's worker procedure on a thread started by
 * host_os_start_thread and returns its result; checks its convention. */
uint32_t host_call_thread_proc(NatterThreadProc proc, void *parameter);

/* A thread started by host_os_start_thread calls this when the worker
 * procedure has returned, with its result. */
void host_thread_ended(uint32_t result);

/* Prints a failure (printf format) and counts it. */
void host_fail(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Prints a progress line, flushed at once. */
void host_note(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Parses the loader's options after the library path (argv[2] on):
 * [--server ADDRESS:PORT --role alice|bob|stall [--reconnect] [--host-threads]] | --cycles N [--exit-delay MS].
 * 0 on anything malformed or unknown. */
int host_parse_options(int argc, char **argv, HostOptions *options);

#endif /* NATTER_TESTS_ABI_HOST_SESSION_H_ */
