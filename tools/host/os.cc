/*
 * Gives natter-host one set of platform services, with separate Windows and POSIX bodies. They
 * load the plug-in library and find its symbols, locate the executable's directory, convert
 * between UTF-8 and GBK, set the standard I/O mode, start sockets, sleep, and provide Mutex, Event
 * and Thread. Each wrapper keeps its platform object behind an opaque impl_ or handle_ pointer and
 * casts it back in every method. On POSIX the text conversions go to natter::text, while Windows
 * uses code page 936 directly. TimeOfDay is shared and formats the local clock for output lines.
 */
#include "os.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <errno.h>
#  include <pthread.h>
#  include <sys/stat.h>
#  include <unistd.h>

#  include "text/gbk.h"
#endif

namespace natter_host {

#ifdef _WIN32

// ---- Windows ------------------------------------------------------------

namespace {

// Asks for the length first and converts on the second call. An empty input is reported as success
// here, because a result of zero also means failure to the API.
std::wstring Widen(UINT codePage, DWORD flags, const std::string& in, bool* ok) {
  *ok = true;
  if (in.empty()) return std::wstring();
  const int n = MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) {
    *ok = false;
    return std::wstring();
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), &out[0], n);
  return out;
}

}  // namespace

bool Library::Open(const std::string& path, std::string* error) {
  // Releases any library already open, so a failed Open leaves the object holding none.
  Close();
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr) {
    char text[256];
    const DWORD code = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text, nullptr) == 0) {
      // Falls back to the numeric code when the system has no message for it.
      snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
    }
    if (error) *error = path + ": " + text;
    return false;
  }
  handle_ = h;
  return true;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void Library::Close() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

const char* PluginFileName() { return "natter.dll"; }

std::string ExecutableDir() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH or more means the path may be cut off, so it is treated as unknown. The
  // directory keeps its trailing separator, so callers can append a file name.
  if (n == 0 || n >= MAX_PATH) return std::string();
  std::string p(path, n);
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Utf8ToGbk(const std::string& utf8, std::string* out) {
  out->clear();
  bool ok = false;
  const std::wstring wide = Widen(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, &ok);
  if (!ok) return false;
  if (wide.empty()) return true;
  BOOL usedDefault = FALSE;
  // WC_NO_BEST_FIT_CHARS together with usedDefault makes characters missing from code page 936
  // fail the conversion instead of becoming substitutes.
  const int n = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return false;
  out->assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), &(*out)[0], n, nullptr,
                      &usedDefault);
  return !usedDefault;
}

std::string GbkToUtf8(const char* gbk, size_t n) {
  bool ok = false;
  // Without MB_ERR_INVALID_CHARS, bytes that are not GBK become U+FFFD or the
  // code page's default character, which is what a viewer wants.
  const std::wstring wide = Widen(936, 0, std::string(gbk, n), &ok);
  if (!ok || wide.empty()) return std::string();
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  if (m <= 0) return std::string();
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], m, nullptr, nullptr);
  return out;
}

bool GbkToUtf8Strict(const char* gbk, size_t n, std::string* out) {
  out->clear();
  bool ok = false;
  const std::wstring wide = Widen(936, MB_ERR_INVALID_CHARS, std::string(gbk, n), &ok);
  if (!ok) return false;
  if (wide.empty()) return true;
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  if (m <= 0) return false;
  out->assign(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &(*out)[0], m, nullptr, nullptr);
  return true;
}

// Binary mode stops the C runtime from translating line ends, so bytes pass through unchanged.
void BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

// localtime_s takes its arguments in the opposite order to localtime_r and returns 0 on success.
static bool LocalTime(time_t t, struct tm* out) { return localtime_s(out, &t) == 0; }

bool NetworkStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void NetworkCleanup() { WSACleanup(); }

void SleepMs(unsigned ms) { Sleep(ms); }

void ConsoleUtf8() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

Mutex::Mutex() : impl_(new CRITICAL_SECTION) { InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }
Mutex::~Mutex() {
  DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
  delete static_cast<CRITICAL_SECTION*>(impl_);
}
void Mutex::Lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }
void Mutex::Unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }

// Manual reset, initially unset: once Set has run, every later WaitMs returns true at once, the
// same as the POSIX version, whose flag is never cleared.
Event::Event() : impl_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
Event::~Event() { CloseHandle(static_cast<HANDLE>(impl_)); }
void Event::Set() { SetEvent(static_cast<HANDLE>(impl_)); }
bool Event::WaitMs(unsigned ms) { return WaitForSingleObject(static_cast<HANDLE>(impl_), ms) == WAIT_OBJECT_0; }

namespace {
// fn and arg travel to the new thread on the heap; RunThread copies them and frees the block
// before running fn.
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};
DWORD WINAPI RunThread(LPVOID p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return 0;
}
}  // namespace

bool Thread::Start(void (*fn)(void*), void* arg) {
  // Waits for any thread started earlier, so one Thread object holds at most one thread handle at
  // a time.
  Join();
  ThreadStart* start = new ThreadStart{fn, arg};
  HANDLE h = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (h == nullptr) {
    delete start;
    return false;
  }
  impl_ = h;
  return true;
}

void Thread::Join() {
  // Does nothing when no thread was started or it was already joined; clearing impl_ makes a
  // second Join return at once.
  if (impl_ == nullptr) return;
  WaitForSingleObject(static_cast<HANDLE>(impl_), INFINITE);
  CloseHandle(static_cast<HANDLE>(impl_));
  impl_ = nullptr;
}

#else

// ---- POSIX --------------------------------------------------------------

bool Library::Open(const std::string& path, std::string* error) {
  Close();
  // RTLD_NOW resolves every symbol at load, so unresolved references fail here rather than at
  // their first call. RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other
  // libraries.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    if (error) {
      const char* e = dlerror();
      *error = e ? e : path + ": cannot be loaded";
    }
    return false;
  }
  return true;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void Library::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

const char* PluginFileName() { return "libnatter.so"; }

std::string ExecutableDir() {
  char path[4096];
  // readlink adds no terminator, so the byte count n builds the string. /proc/self/exe is Linux's
  // link to the running binary, and any failure yields an empty directory.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Utf8ToGbk(const std::string& utf8, std::string* out) { return natter::text::Utf8ToGbk(utf8, out); }

std::string GbkToUtf8(const char* gbk, size_t n) { return natter::text::GbkToUtf8Replacing(gbk, n); }

bool GbkToUtf8Strict(const char* gbk, size_t n, std::string* out) { return natter::text::GbkToUtf8(gbk, n, out); }

void BinaryStdio() {}

static bool LocalTime(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

bool NetworkStartup() { return true; }

void NetworkCleanup() {}

void ConsoleUtf8() {}

void SleepMs(unsigned ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time still left into t, so an interrupted sleep resumes for the
  // remainder. Example: ms = 1500 gives 1 s and 500000000 ns.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

Mutex::Mutex() : impl_(new pthread_mutex_t) { pthread_mutex_init(static_cast<pthread_mutex_t*>(impl_), nullptr); }
Mutex::~Mutex() {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(impl_));
  delete static_cast<pthread_mutex_t*>(impl_);
}
void Mutex::Lock() { pthread_mutex_lock(static_cast<pthread_mutex_t*>(impl_)); }
void Mutex::Unlock() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(impl_)); }

namespace {
// set is read and written only under mu, and nothing clears it once Set has run.
struct EventState {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool set = false;
};
}  // namespace

Event::Event() {
  EventState* e = new EventState;
  pthread_mutex_init(&e->mu, nullptr);
  // The time limit is measured on the monotonic clock: a change of the
  // wall clock neither shortens nor stretches it.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&e->cv, &attr);
  pthread_condattr_destroy(&attr);
  impl_ = e;
}

Event::~Event() {
  EventState* e = static_cast<EventState*>(impl_);
  pthread_cond_destroy(&e->cv);
  pthread_mutex_destroy(&e->mu);
  delete e;
}

void Event::Set() {
  EventState* e = static_cast<EventState*>(impl_);
  pthread_mutex_lock(&e->mu);
  // Setting the flag under the lock means a waiter cannot test it and then sleep through the
  // broadcast.
  e->set = true;
  pthread_cond_broadcast(&e->cv);
  pthread_mutex_unlock(&e->mu);
}

bool Event::WaitMs(unsigned ms) {
  EventState* e = static_cast<EventState*>(impl_);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Carries a nanosecond overflow into seconds. Example: ms = 1500 at 0.7 s into a second gives
  // 1.2e9 ns, so two seconds are added in all and 0.2e9 ns remain.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&e->mu);
  // The loop absorbs spurious wakeups. The flag is read again after a timeout, so a Set that lands
  // at the deadline still yields true, and ms = 0 just tests the flag.
  while (!e->set) {
    if (pthread_cond_timedwait(&e->cv, &e->mu, &deadline) == ETIMEDOUT) break;
  }
  const bool set = e->set;
  pthread_mutex_unlock(&e->mu);
  return set;
}

namespace {
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};
void* RunThread(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}
}  // namespace

bool Thread::Start(void (*fn)(void*), void* arg) {
  Join();
  ThreadStart* start = new ThreadStart{fn, arg};
  pthread_t* t = new pthread_t;
  if (pthread_create(t, nullptr, RunThread, start) != 0) {
    delete start;
    delete t;
    return false;
  }
  impl_ = t;
  return true;
}

void Thread::Join() {
  if (impl_ == nullptr) return;
  // Joining also frees the heap pthread_t and clears impl_, so a later Join returns at once.
  pthread_join(*static_cast<pthread_t*>(impl_), nullptr);
  delete static_cast<pthread_t*>(impl_);
  impl_ = nullptr;
}

#endif

// ---- Both ---------------------------------------------------------------

std::string TimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Milliseconds come from the same instant as the seconds, giving for example "13:05:09.042". If
  // local time cannot be worked out, the placeholder keeps the same width.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm {};
  char text[32];
  if (!LocalTime(system_clock::to_time_t(now), &tm)) return "--:--:--.---";
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace natter_host
