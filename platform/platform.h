// Thin operating-system layer: TCP client sockets, threads, raw time and a
// mutex. The only place in the plug-in that includes system headers; the
// POSIX half is posix.cc, the Win32 half win32.cc, and exactly one of them is
// compiled. Every function has the same name and meaning on both.
#ifndef NATTER_PLATFORM_PLATFORM_H_
#define NATTER_PLATFORM_PLATFORM_H_

#include <stdint.h>

#include "natter.h"

namespace natter {
namespace platform {

// A socket handle; kNoSocket when there is none. Wide enough for a Win64 SOCKET.
using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Creates an IPv4 TCP stream socket; kNoSocket on failure.
Socket TcpSocket();

// Starts a non-blocking connect to addr (network byte order, as in
// sockaddr_in) and port (host byte order). Returns 1 when connected at once,
// 0 when the connect is in progress (wait for writable, then ConnectFinish),
// -1 on failure.
int ConnectStart(Socket s, uint32_t addrNetworkOrder, uint16_t port);

// After the socket became writable: returns 1 when the connect succeeded, 0
// when it failed. The socket stays non-blocking, so that no send on it can
// block its caller.
int ConnectFinish(Socket s);

// One send call that never blocks: the number of bytes accepted, 0 when the
// socket has no room now (wait for writable and try again), -1 on error.
int SocketSend(Socket s, const void* data, int n);
// One receive call: bytes received, 0 when the peer closed, -1 on error. Meant
// for after a readable wait; should the socket still have nothing, it waits
// for data briefly (at most a second) before it reports -1.
int SocketRecv(Socket s, void* data, int n);
// Shuts both directions down without closing the handle, so that a send or
// receive blocked on it in another thread returns; kNoSocket is ignored.
void SocketShutdown(Socket s);
// Closes the socket; kNoSocket is ignored.
void SocketClose(Socket s);

// Readiness waits in real time: 1 ready, 0 timed out, -1 error.
int RawWaitReadable(Socket s, uint32_t timeoutMs);
int RawWaitWritable(Socket s, uint32_t timeoutMs);

// Monotonic millisecond tick count, wrapping at 2^32.
uint32_t RawTickCount();
void RawSleep(uint32_t ms);

// Text of the last failure of a call of this layer on this thread, naming the
// call ("connect: Connection refused"). The plug-in itself reports nothing;
// tools and tests print it.
const char* LastError();

// Starts a thread running proc(param) through the system's thread creation.
// Returns a non-zero handle, or 0 on failure. Every handle must be given back
// through JoinSystemThread or TryJoinSystemThread once.
uintptr_t StartSystemThread(NatterThreadProc proc, void* param);
// Waits for the thread to end and releases the handle.
void JoinSystemThread(uintptr_t handle);
// Releases the handle and returns true when the thread has ended; otherwise
// returns false and the handle stays valid.
bool TryJoinSystemThread(uintptr_t handle);

// Keeps the plug-in's module loaded for as long as the calling thread runs
// plug-in code, so that a host unloading the module right after
// shutdownchatclient never pulls code from under a worker that is still on its
// way out. Returns what EndThreadReleasingModule needs (0: nothing to release).
//   Windows: a module reference (GetModuleHandleEx from the module's own
//   address), released by EndThreadReleasingModule.
//   POSIX: a thread-local object of the module with a destructor; the C
//   library keeps the module mapped until that destructor has run, which is
//   after the thread has left the module's code. Returns 0.
uintptr_t HoldModuleForThread();
// Ends the calling thread with result when module is not 0, dropping the
// reference in the same system call (FreeLibraryAndExitThread), so no code of
// the module runs after the drop; the thread's routine does not return to its
// caller then. Returns at once when module is 0.
void EndThreadReleasingModule(uintptr_t module, uint32_t result);

// A non-recursive mutex. Not copyable.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock();
  void Unlock();

 private:
  alignas(16) unsigned char storage_[64];
};

class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.Lock(); }
  ~MutexLock() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace platform
}  // namespace natter

#endif  // NATTER_PLATFORM_PLATFORM_H_
