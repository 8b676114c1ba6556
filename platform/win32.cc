// Win32 half of the platform layer: Winsock TCP client sockets, kernel threads,
// the system tick count and an SRW lock. The host process owns Winsock: it
// calls WSAStartup before the plug-in starts, so nothing here does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/platform.h"

namespace natter {
namespace platform {

static_assert(sizeof(SOCKET) <= sizeof(Socket), "a SOCKET fits a Socket");
static_assert(sizeof(HANDLE) <= sizeof(uintptr_t), "a HANDLE fits a thread handle");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "thread results are 32 bits wide");

namespace {

// One buffer per thread, so a failure on the worker never overwrites the text
// a host thread is about to read. A plain array needs no constructor or
// destructor, which mingw's emulated TLS handles in a statically linked DLL.
thread_local char tlsErrorText[256];

SOCKET ToSystem(Socket s) { return static_cast<SOCKET>(s); }

// A receive on a socket without data waits for it at most this often and long.
constexpr int kRecvIdleWaits = 10;
constexpr uint32_t kRecvIdleWaitMs = 100;

// Records "<call>: <system text> (<code>)" as this thread's last error.
// Winsock codes and Win32 codes share one message table.
void SetError(const char* call, DWORD code) {
  char text[200];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  // System texts end in ".\r\n"; the caller adds its own punctuation.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  text[n] = '\0';
  if (n == 0) {
    snprintf(tlsErrorText, sizeof tlsErrorText, "%s: error %lu", call, static_cast<unsigned long>(code));
  } else {
    snprintf(tlsErrorText, sizeof tlsErrorText, "%s: %s (%lu)", call, text, static_cast<unsigned long>(code));
  }
}

void SetSocketError(const char* call) { SetError(call, static_cast<DWORD>(WSAGetLastError())); }

bool SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    SetSocketError("ioctlsocket");
    return false;
  }
  return true;
}

// select on one socket. A non-blocking connect that fails is signalled in the
// exception set, not the write set, so write waits watch both: the wait ends
// either way and ConnectFinish tells success from failure.
int WaitOne(Socket s, uint32_t timeoutMs, bool forWrite) {
  fd_set primary;
  fd_set failed;
  FD_ZERO(&primary);
  FD_ZERO(&failed);
  FD_SET(ToSystem(s), &primary);
  FD_SET(ToSystem(s), &failed);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  // The first argument is ignored by Winsock.
  int r = forWrite ? select(0, nullptr, &primary, &failed, &tv) : select(0, &primary, nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) {
    SetSocketError("select");
    return -1;
  }
  if (r == 0) return 0;
  return (FD_ISSET(ToSystem(s), &primary) || (forWrite && FD_ISSET(ToSystem(s), &failed))) ? 1 : 0;
}

}  // namespace

Socket TcpSocket() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    SetSocketError("socket");
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

int ConnectStart(Socket s, uint32_t addrNetworkOrder, uint16_t port) {
  SOCKET sock = ToSystem(s);
  if (!SetBlocking(sock, false)) return -1;
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = addrNetworkOrder;
  if (connect(sock, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return 1;
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return 0;
  SetError("connect", static_cast<DWORD>(code));
  return -1;
}

int ConnectFinish(Socket s) {
  SOCKET sock = ToSystem(s);
  int code = 0;
  int len = sizeof code;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) == SOCKET_ERROR) {
    SetSocketError("getsockopt");
    return 0;
  }
  if (code != 0) {
    SetError("connect", static_cast<DWORD>(code));
    return 0;
  }
  // SO_ERROR is also 0 while the connect is still under way; only a peer
  // address proves the connection exists.
  sockaddr_in peer;
  int peerLen = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) == SOCKET_ERROR) {
    SetSocketError("connect");
    return 0;
  }
  return 1;
}

// The connection's socket is non-blocking from ConnectStart on (Winsock has
// no per-call flag): a send that finds no room returns at once, and the
// caller waits for room in short steps it can abandon. Winsock does not
// promise that shutting a socket down releases a send blocked on it.
int SocketSend(Socket s, const void* data, int n) {
  int r = send(ToSystem(s), static_cast<const char*>(data), n, 0);
  if (r == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    SetSocketError("send");
    return -1;
  }
  return r;
}

int SocketRecv(Socket s, void* data, int n) {
  for (int idleWaits = 0;; ++idleWaits) {
    int r = recv(ToSystem(s), static_cast<char*>(data), n, 0);
    if (r != SOCKET_ERROR) return r;
    // A readiness report the data did not follow: wait a little for it.
    if (WSAGetLastError() != WSAEWOULDBLOCK || idleWaits >= kRecvIdleWaits ||
        WaitOne(s, kRecvIdleWaitMs, false) < 0) {
      SetSocketError("recv");
      return -1;
    }
  }
}

void SocketShutdown(Socket s) {
  if (s == kNoSocket) return;
  if (shutdown(ToSystem(s), SD_BOTH) == SOCKET_ERROR) SetSocketError("shutdown");
}

void SocketClose(Socket s) {
  if (s == kNoSocket) return;
  if (closesocket(ToSystem(s)) == SOCKET_ERROR) SetSocketError("closesocket");
}

int RawWaitReadable(Socket s, uint32_t timeoutMs) { return WaitOne(s, timeoutMs, false); }

int RawWaitWritable(Socket s, uint32_t timeoutMs) { return WaitOne(s, timeoutMs, true); }

uint32_t RawTickCount() { return static_cast<uint32_t>(GetTickCount()); }

void RawSleep(uint32_t ms) { Sleep(ms); }

const char* LastError() { return tlsErrorText; }

uintptr_t StartSystemThread(NatterThreadProc proc, void* param) {
  // NatterThreadProc has the exact ABI of a thread start routine: one pointer
  // argument, a 32-bit result, stdcall on x86. The detour through a generic
  // function pointer type only silences the cast warning.
  LPTHREAD_START_ROUTINE start =
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(proc));
  HANDLE h = CreateThread(nullptr, 0, start, param, 0, nullptr);
  if (h == nullptr) {
    SetError("CreateThread", GetLastError());
    return 0;
  }
  return reinterpret_cast<uintptr_t>(h);
}

void JoinSystemThread(uintptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED) SetError("WaitForSingleObject", GetLastError());
  CloseHandle(h);
}

bool TryJoinSystemThread(uintptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  DWORD r = WaitForSingleObject(h, 0);
  if (r == WAIT_FAILED) SetError("WaitForSingleObject", GetLastError());
  if (r != WAIT_OBJECT_0) return false;
  CloseHandle(h);
  return true;
}

uintptr_t HoldModuleForThread() {
  HMODULE module = nullptr;
  // The module that holds this very function: the plug-in, whatever the host
  // named the file. The reference count goes up by one.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<uintptr_t>(&HoldModuleForThread)), &module)) {
    SetError("GetModuleHandleEx", GetLastError());
    return 0;
  }
  return reinterpret_cast<uintptr_t>(module);
}

void EndThreadReleasingModule(uintptr_t module, uint32_t result) {
  if (module == 0) return;
  FreeLibraryAndExitThread(reinterpret_cast<HMODULE>(module), static_cast<DWORD>(result));
}

// The lock lives inside storage_ so that callers never see system headers.
// An SRW lock needs no clean-up and is never moved after construction.
Mutex::Mutex() {
  static_assert(sizeof(SRWLOCK) <= sizeof(storage_), "SRWLOCK fits the storage");
  static_assert(alignof(SRWLOCK) <= 16, "the storage (aligned to 16) is aligned for SRWLOCK");
  SRWLOCK* lock = new (storage_) SRWLOCK;
  InitializeSRWLock(lock);
}

Mutex::~Mutex() {}

void Mutex::Lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }

void Mutex::Unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }

}  // namespace platform
}  // namespace natter
