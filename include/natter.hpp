/*
 * natter.hpp: a header-only C++ wrapper over natter's C interface (natter.h),
 * for C++11 and later. It needs no exceptions, no std::thread and no
 * std::mutex: on Windows it uses the Win32 functions (so it builds with the
 * mingw-w64 -win32 compilers as well as -posix and MSVC), elsewhere POSIX
 * threads, dlopen and iconv.
 *
 *   natter::Client chat;
 *   chat.load("natter.dll");                      // or chat.link(startupchatclient, shutdownchatclient)
 *   chat.start(natter::Login(10005, 55555, "192.0.2.7", 7000));
 *   every frame:  chat.poll([&](const natter::Event& e) { ... });
 *   chat.stop();                                  // the destructor stops too
 *
 * What it does for the host
 * -------------------------
 * Record.    It fills the ChatClientInterface with its own callbacks. The
 *            record carries no context pointer, so the callbacks find the
 *            client through one process-wide pointer: one Client may run at
 *            a time in a process, as the plug-in itself allows one worker. A
 *            second start() is refused with Status::AnotherClient.
 * Events.    Every callback becomes an Event, with every text converted from
 *            GBK to UTF-8, copied and put in a bounded queue; the worker never
 *            waits for the game. poll() delivers the events on the calling
 *            thread (the game's), in the order natter reported them.
 * Full queue. When the game does not poll and the queue is full (Options::
 *            queueCapacity events), further events are dropped and counted;
 *            the game then receives one EventType::Lost event, in the place of
 *            the dropped ones, with their number. After it, re-read the lists
 *            with usersOfKind(), groups() and groupMembers(). A question that
 *            cannot be queued is answered no at once.
 * Requests.  The sending requests take UTF-8, check it and convert it to GBK
 *            on the caller's thread, and return at once: Status::TextTooLong
 *            or NameTooLong when it takes more GBK bytes than natter carries
 *            whole (kMaxTextBytes, kMaxNameBytes), Status::NotGbk when it is
 *            not UTF-8 or has a character that GBK cannot write. The request
 *            is then handed to natter on a sender thread of the wrapper, in
 *            order, so that the game's thread never waits on the network
 *            (sendIdText6019 takes about 100 ms, a request up to 3 s when the
 *            server stops reading). A send that natter reports as failed
 *            comes back as EventType::NotSent.
 * Questions. askPlayer becomes EventType::Question. Answer it with
 *            answer(event.question, yes) on any thread, once; stop() answers
 *            every open question no. At most kMaxOpenQuestions are open at
 *            once; a further one is answered no at once and arrives with
 *            question 0.
 * Stopping.  stop() refuses new requests, lets the sender hand natter what
 *            is queued for up to Options::stopFlushMs, then calls
 *            shutdownchatclient (about 100 ms), and returns the number of
 *            requests dropped unsent. Events still queued stay and can be
 *            polled after stop(); no callback runs after it.
 * Already running. startupchatclient returns 0 also when the plug-in was
 *            running already (started outside this wrapper) and then starts
 *            no worker; start() notices that no worker was started, stops the
 *            plug-in and returns Status::AlreadyRunning.
 * Exceptions. No exception leaves a callback into natter: the wrapper's
 *            callbacks catch everything (an event that cannot be copied counts
 *            as lost). The handler given to poll() runs on the game's thread;
 *            what it throws reaches the caller of poll(), and the events after
 *            it stay queued.
 * Winsock.   On Windows start() initialises Winsock (WSAStartup) and stop()
 *            releases it.
 *
 * Threads: poll(), wait(), start() and stop() belong to one thread (the
 * game's); the requests, queries and answer() may be called on any thread,
 * also from inside the poll() handler.
 */
#ifndef NATTER_HPP_
#define NATTER_HPP_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "natter.h"

#if defined(_WIN32)
#  include <windows.h>
#  if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#    error "natter.hpp needs _WIN32_WINNT 0x0600 (Windows Vista) or later, as natter.dll does"
#  endif
#else
#  include <dlfcn.h>
#  include <errno.h>
#  include <iconv.h>
#  include <pthread.h>
#  include <time.h>
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#  define NATTER_HPP_TRY try {
#  define NATTER_HPP_CATCH_ALL(handler) \
    }                                   \
    catch (...) {                       \
      handler;                          \
    }
#else
#  define NATTER_HPP_TRY {
#  define NATTER_HPP_CATCH_ALL(handler) }
#endif

namespace natter {

// Longest texts natter carries whole, in GBK bytes: a chat or group text, and
// a player name.
const size_t kMaxTextBytes = 1023;
const size_t kMaxNameBytes = 23;
// Questions open at once (asked and not yet answered).
const size_t kMaxOpenQuestions = 32;

enum class Status {
  Ok,
  NotLoaded,       // no library: load() or link() first
  LoadFailed,      // load(): the library cannot be loaded (error() says why)
  NoPlugin,        // load(): the library lacks startupchatclient/shutdownchatclient
  BadAddress,      // start(): the server is not a dotted IPv4 address
  AnotherClient,   // start(): another Client of this process is running
  AlreadyRunning,  // start(): this Client runs, or natter was started outside it
  SystemError,     // start(): a thread or Winsock could not be started (error() says which)
  NotRunning,      // a request while the client is not running
  TextTooLong,     // the text takes more than kMaxTextBytes in GBK
  NameTooLong,     // the name takes more than kMaxNameBytes in GBK
  NotGbk,          // not UTF-8, or a character GBK cannot write (or a NUL)
  NoRecipient,     // player id 0 and no name
  EmptyText,       // an empty chat text
  Busy,            // the requests waiting for the sender are at Options::requestCapacity
  NoSuchQuestion   // answer(): no open question with that number
};

inline const char* describe(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::NotLoaded: return "no natter library is loaded or linked";
    case Status::LoadFailed: return "the natter library cannot be loaded";
    case Status::NoPlugin: return "the library is no natter plug-in (startupchatclient or shutdownchatclient missing)";
    case Status::BadAddress: return "the server address is not a dotted IPv4 address";
    case Status::AnotherClient: return "another natter::Client of this process is running (natter runs once per process)";
    case Status::AlreadyRunning: return "natter is already running";
    case Status::SystemError: return "a thread or Winsock could not be started";
    case Status::NotRunning: return "natter is not running";
    case Status::TextTooLong: return "the text is longer than 1023 bytes in GBK";
    case Status::NameTooLong: return "the name is longer than 23 bytes in GBK";
    case Status::NotGbk: return "the text is not UTF-8 that GBK can write";
    case Status::NoRecipient: return "no player: the id is 0 and the name is empty";
    case Status::EmptyText: return "the text is empty";
    case Status::Busy: return "too many requests are waiting to be sent";
    case Status::NoSuchQuestion: return "no open question has that number";
  }
  return "unknown status";
}

// Kinds of chat text (Event::textKind).
const int32_t kServerText = NATTER_TEXT_SERVER;
const int32_t kPrivateText = NATTER_TEXT_PRIVATE;
const int32_t kGroupText = NATTER_TEXT_GROUP;

// A user, from a NatterUserRecord, texts in UTF-8.
struct User {
  int32_t id = 0;
  int16_t attribute = 0;
  uint8_t statusDetail = 0;
  uint8_t kind = 0;     // the seven kind bits (1: friend on the reference server)
  bool online = false;  // the kind byte's online bit
  int16_t status = 0;
  std::string name;
  std::string statusText;
};

// A group, from a NatterGroupRecord.
struct Group {
  int32_t id = 0;
  int32_t attribute1 = 0;
  int32_t attribute2 = 0;
  std::string name;
  std::string text;
};

// A member of a group, from a NatterMemberEntry.
struct Member {
  int32_t id = 0;
  int16_t status = 0;
  uint8_t statusDetail = 0;
  bool online = false;
  std::string name;
};

// The player's own profile as the login answer carried it (never interpreted).
struct Profile {
  unsigned char bytes[NATTER_OWN_PROFILE_SIZE];
};

enum class EventType {
  ChatText,            // user (when hasUser), text, textKind, groupId
  UserAdded,           // user, state (the kind byte sign-extended)
  UserChanged,         // userId
  GroupInfo,           // group (a text change fills only id and text)
  GroupClosed,         // groupId
  GroupMemberAdded,    // groupId, member
  GroupMemberRemoved,  // groupId, userId
  UserState,           // userId, user
  FriendList,          // count
  GroupList,           // count
  Notice,              // text
  Question,            // question (0: answered no already), title, text
  NotSent,             // messageType (6014 or 6019, or the type natter refused), userId or groupId
  Lost                 // count: events dropped here because the queue was full
};

struct Event {
  EventType type = EventType::Notice;
  int32_t userId = 0;
  int32_t groupId = 0;
  int32_t count = 0;
  int32_t textKind = 0;
  int32_t state = 0;
  int32_t messageType = 0;
  uint32_t question = 0;
  bool hasUser = false;
  User user;
  Group group;
  Member member;
  std::string title;
  std::string text;
};

// Who logs in where. server is a dotted IPv4 address; names are not resolved.
struct Login {
  int32_t userId;
  uint32_t loginKey;
  std::string server;
  uint16_t port;
  Login(int32_t id, uint32_t key, const std::string& address, uint16_t serverPort)
      : userId(id), loginKey(key), server(address), port(serverPort) {}
};

struct Options {
  size_t queueCapacity = 4096;  // events held for poll(); more are dropped (EventType::Lost)
  size_t requestCapacity = 256; // requests waiting for the sender; more return Status::Busy
  unsigned stopFlushMs = 250;   // how long stop() lets queued requests go out
};

namespace detail {

// ---- System layer: locks, a condition, threads, a clock, libraries ----------

#if defined(_WIN32)
class Mutex {
 public:
  Mutex() { InitializeSRWLock(&lock_); }
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  Mutex(const Mutex&);
  Mutex& operator=(const Mutex&);
  SRWLOCK lock_;
};

class Condition {
 public:
  Condition() { InitializeConditionVariable(&cond_); }
  // Waits at most ms milliseconds; wakes spuriously too.
  void wait(Mutex& mutex, unsigned ms) { SleepConditionVariableSRW(&cond_, mutex.native(), ms, 0); }
  void wait(Mutex& mutex) { SleepConditionVariableSRW(&cond_, mutex.native(), INFINITE, 0); }
  void notifyAll() { WakeAllConditionVariable(&cond_); }

 private:
  Condition(const Condition&);
  Condition& operator=(const Condition&);
  CONDITION_VARIABLE cond_;
};

inline uint64_t nowMs() { return GetTickCount64(); }

class Thread {
 public:
  Thread() : handle_(NULL) {}
  bool start(void (*run)(void*), void* arg) {
    run_ = run;
    arg_ = arg;
    handle_ = CreateThread(NULL, 0, &Thread::entry, this, 0, NULL);
    return handle_ != NULL;
  }
  void join() {
    if (handle_ == NULL) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = NULL;
  }

 private:
  static DWORD WINAPI entry(LPVOID self) {
    Thread* t = static_cast<Thread*>(self);
    t->run_(t->arg_);
    return 0;
  }
  HANDLE handle_;
  void (*run_)(void*);
  void* arg_;
};
#else
class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, NULL); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  Mutex(const Mutex&);
  Mutex& operator=(const Mutex&);
  pthread_mutex_t mutex_;
};

class Condition {
 public:
  Condition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~Condition() { pthread_cond_destroy(&cond_); }
  // Waits at most ms milliseconds; wakes spuriously too.
  void wait(Mutex& mutex, unsigned ms) {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&cond_, mutex.native(), &at);
  }
  void wait(Mutex& mutex) { pthread_cond_wait(&cond_, mutex.native()); }
  void notifyAll() { pthread_cond_broadcast(&cond_); }

 private:
  Condition(const Condition&);
  Condition& operator=(const Condition&);
  pthread_cond_t cond_;
};

inline uint64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec / 1000000L);
}

class Thread {
 public:
  Thread() : started_(false) {}
  bool start(void (*run)(void*), void* arg) {
    run_ = run;
    arg_ = arg;
    started_ = pthread_create(&thread_, NULL, &Thread::entry, this) == 0;
    return started_;
  }
  void join() {
    if (!started_) return;
    pthread_join(thread_, NULL);
    started_ = false;
  }

 private:
  static void* entry(void* self) {
    Thread* t = static_cast<Thread*>(self);
    t->run_(t->arg_);
    return NULL;
  }
  pthread_t thread_;
  bool started_;
  void (*run_)(void*);
  void* arg_;
};
#endif

class Locked {
 public:
  explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Locked() { mutex_.unlock(); }

 private:
  Locked(const Locked&);
  Locked& operator=(const Locked&);
  Mutex& mutex_;
};

// Length of a text in a fixed field that may lack its NUL.
inline size_t boundedLength(const char* text, size_t size) {
  size_t n = 0;
  while (n < size && text[n] != '\0') ++n;
  return n;
}

inline bool isAscii(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// ---- GBK (code page 936) <-> UTF-8 -------------------------------------------

#if defined(_WIN32)
// GBK to UTF-8; bytes that are no GBK become the system's replacement.
inline void decodeGbk(const char* gbk, size_t size, std::string& out) {
  out.clear();
  if (size == 0) return;
  if (isAscii(gbk, size)) {
    out.assign(gbk, size);
    return;
  }
  wchar_t local[2048];
  std::vector<wchar_t> big;
  wchar_t* wide = local;
  if (size > 2048) {
    big.resize(size);
    wide = &big[0];
  }
  const int n = MultiByteToWideChar(936, 0, gbk, static_cast<int>(size), wide, static_cast<int>(size));
  if (n <= 0) return;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, n, NULL, 0, NULL, NULL);
  if (bytes <= 0) return;
  out.resize(static_cast<size_t>(bytes));
  WideCharToMultiByte(CP_UTF8, 0, wide, n, &out[0], bytes, NULL, NULL);
}

// UTF-8 to GBK, at most limit bytes.
inline Status encodeGbk(const std::string& utf8, size_t limit, Status tooLong, std::string& out) {
  out.clear();
  if (utf8.find('\0') != std::string::npos) return Status::NotGbk;
  if (isAscii(utf8.data(), utf8.size())) {
    if (utf8.size() > limit) return tooLong;
    out = utf8;
    return Status::Ok;
  }
  // A character takes at most one and a half times as many bytes in UTF-8 as
  // in GBK, so a text this long is too long in any case.
  if (utf8.size() > limit * 3 / 2 + 3) return tooLong;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
  if (n <= 0) return Status::NotGbk;
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  BOOL defaulted = FALSE;
  const int bytes = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, &wide[0], n, NULL, 0, NULL, &defaulted);
  if (bytes <= 0 || defaulted) return Status::NotGbk;
  if (static_cast<size_t>(bytes) > limit) return tooLong;
  out.resize(static_cast<size_t>(bytes));
  WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, &wide[0], n, &out[0], bytes, NULL, &defaulted);
  return Status::Ok;
}
#else
// One iconv conversion shared by the threads of the process, under a lock.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t handle() const { return cd_; }
  Mutex& mutex() { return mutex_; }

 private:
  Iconv(const Iconv&);
  Iconv& operator=(const Iconv&);
  iconv_t cd_;
  Mutex mutex_;
};

inline Iconv& fromGbk() {
  static Iconv conversion("UTF-8", "GBK");
  return conversion;
}

inline Iconv& toGbk() {
  static Iconv conversion("GBK", "UTF-8");
  return conversion;
}

// GBK to UTF-8; each byte that starts no GBK character becomes U+FFFD.
inline void decodeGbk(const char* gbk, size_t size, std::string& out) {
  out.clear();
  if (size == 0) return;
  if (isAscii(gbk, size)) {
    out.assign(gbk, size);
    return;
  }
  Iconv& conversion = fromGbk();
  if (!conversion.ok()) return;
  Locked hold(conversion.mutex());
  iconv(conversion.handle(), NULL, NULL, NULL, NULL);
  char* in = const_cast<char*>(gbk);
  size_t left = size;
  char buffer[1024];
  while (left > 0) {
    char* to = buffer;
    size_t room = sizeof buffer;
    const size_t r = iconv(conversion.handle(), &in, &left, &to, &room);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out.append("\xEF\xBF\xBD");
      ++in;
      --left;
      iconv(conversion.handle(), NULL, NULL, NULL, NULL);
    }
  }
}

// UTF-8 to GBK, at most limit bytes.
inline Status encodeGbk(const std::string& utf8, size_t limit, Status tooLong, std::string& out) {
  out.clear();
  if (utf8.find('\0') != std::string::npos) return Status::NotGbk;
  if (isAscii(utf8.data(), utf8.size())) {
    if (utf8.size() > limit) return tooLong;
    out = utf8;
    return Status::Ok;
  }
  // A character takes at most one and a half times as many bytes in UTF-8 as
  // in GBK, so a text this long is too long in any case.
  if (utf8.size() > limit * 3 / 2 + 3) return tooLong;
  Iconv& conversion = toGbk();
  if (!conversion.ok()) return Status::NotGbk;
  out.resize(limit + 4);
  char* in = const_cast<char*>(utf8.data());
  size_t left = utf8.size();
  char* to = &out[0];
  size_t room = out.size();
  size_t r;
  {
    Locked hold(conversion.mutex());
    iconv(conversion.handle(), NULL, NULL, NULL, NULL);
    r = iconv(conversion.handle(), &in, &left, &to, &room);
    if (r != static_cast<size_t>(-1)) r = iconv(conversion.handle(), NULL, NULL, &to, &room);
  }
  const int error = errno;
  const size_t written = static_cast<size_t>(to - &out[0]);
  if (r == static_cast<size_t>(-1)) {
    out.clear();
    return error == E2BIG ? tooLong : Status::NotGbk;
  }
  out.resize(written);
  if (written > limit) {
    out.clear();
    return tooLong;
  }
  return Status::Ok;
}
#endif

inline void copyUser(const NatterUserRecord& r, User& u) {
  u.id = r.id;
  u.attribute = r.attribute;
  u.statusDetail = r.statusDetail;
  u.kind = static_cast<uint8_t>(r.kind & NATTER_KIND_MASK);
  u.online = (r.kind & NATTER_KIND_ONLINE) != 0;
  u.status = r.status;
  decodeGbk(r.name, boundedLength(r.name, sizeof r.name), u.name);
  decodeGbk(r.statusText, boundedLength(r.statusText, sizeof r.statusText), u.statusText);
}

inline void copyGroup(const NatterGroupRecord& r, Group& g) {
  g.id = r.id;
  g.attribute1 = r.attribute1;
  g.attribute2 = r.attribute2;
  decodeGbk(r.name, boundedLength(r.name, sizeof r.name), g.name);
  decodeGbk(r.text, boundedLength(r.text, sizeof r.text), g.text);
}

inline void copyMember(const NatterMemberEntry& r, Member& m) {
  m.id = r.id;
  m.status = r.status;
  m.statusDetail = r.statusDetail;
  m.online = (r.kind & NATTER_KIND_ONLINE) != 0;
  // copyGroupMembers never writes the last byte of the name.
  decodeGbk(r.name, boundedLength(r.name, sizeof r.name - 1), m.name);
}

// Dotted IPv4 to the record's serverAddr (network byte order in memory).
inline bool parseIpv4(const std::string& text, uint32_t* address) {
  unsigned char bytes[4];
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (at != text.size()) return false;
  memcpy(address, bytes, 4);
  return true;
}

// A symbol's address as a function pointer (ISO C++ has no cast from an
// object pointer; its bytes are copied, which POSIX and Windows promise).
template <class Fn, class P>
Fn functionFrom(P pointer) {
  Fn fn;
  static_assert(sizeof fn == sizeof pointer, "function and symbol pointers differ in size");
  memcpy(&fn, &pointer, sizeof fn);
  return fn;
}

}  // namespace detail

class Client {
 public:
  Client()
      : library_(NULL),
        start_(NULL),
        shutdown_(NULL),
        running_(false),
        head_(0),
        count_(0),
        lostHere_(0),
        lostTotal_(0),
        nextQuestion_(0),
        senderStop_(false),
        senderBusy_(false),
        accepting_(false),
        workerStarted_(false),
        workerFailed_(false)
#if defined(_WIN32)
        ,
        winsock_(NULL)
#endif
  {
    memset(&record_, 0, sizeof record_);
    for (size_t i = 0; i < kMaxOpenQuestions; ++i) questions_[i] = Open();
  }

  ~Client() {
    stop();
    unload();
  }

  // Loads the plug-in from a file (natter.dll, libnatter.so; a UTF-8 path).
  Status load(const std::string& path) {
    if (running_) return Status::AlreadyRunning;
    unload();
#if defined(_WIN32)
    std::vector<wchar_t> wide(path.size() + 1);
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    HMODULE module = n > 0 ? LoadLibraryW(&wide[0]) : NULL;
    if (module == NULL) {
      error_ = "cannot load " + path + " (Windows error " + number(GetLastError()) + ")";
      return Status::LoadFailed;
    }
    library_ = module;
    start_ = detail::functionFrom<NatterStartupFn>(GetProcAddress(module, "startupchatclient"));
    shutdown_ = detail::functionFrom<NatterShutdownFn>(GetProcAddress(module, "shutdownchatclient"));
#else
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
      const char* why = dlerror();
      error_ = "cannot load " + path + ": " + (why != NULL ? why : "unknown error");
      return Status::LoadFailed;
    }
    library_ = module;
    start_ = detail::functionFrom<NatterStartupFn>(dlsym(module, "startupchatclient"));
    shutdown_ = detail::functionFrom<NatterShutdownFn>(dlsym(module, "shutdownchatclient"));
#endif
    if (start_ == NULL || shutdown_ == NULL) {
      error_ = path + " is no natter plug-in: startupchatclient or shutdownchatclient is missing";
      unload();
      return Status::NoPlugin;
    }
    return Status::Ok;
  }

  // Uses a plug-in linked into the program: link(startupchatclient, shutdownchatclient).
  Status link(NatterStartupFn start, NatterShutdownFn shutdown) {
    if (running_) return Status::AlreadyRunning;
    unload();
    if (start == NULL || shutdown == NULL) {
      error_ = "link() needs both startupchatclient and shutdownchatclient";
      return Status::NoPlugin;
    }
    start_ = start;
    shutdown_ = shutdown;
    return Status::Ok;
  }

  // Starts natter: it connects and logs in on its own worker thread.
  Status start(const Login& login, const Options& options = Options()) {
    if (start_ == NULL) return fail(Status::NotLoaded, "no natter library: call load() or link() first");
    if (running_) return fail(Status::AlreadyRunning, "this client is running already");
    uint32_t address = 0;
    if (!detail::parseIpv4(login.server, &address)) {
      return fail(Status::BadAddress, "the server address '" + login.server + "' is not a dotted IPv4 address");
    }
    Client* none = NULL;
    if (!live().compare_exchange_strong(none, this)) {
      return fail(Status::AnotherClient, "another natter::Client of this process is running; natter runs once per process");
    }
    options_ = options;
    if (options_.queueCapacity < 2) options_.queueCapacity = 2;
    {
      detail::Locked hold(eventLock_);
      slots_.clear();
      slots_.resize(options_.queueCapacity);
      head_ = 0;
      count_ = 0;
      lostHere_ = 0;
      lostTotal_ = 0;
    }
    {
      detail::Locked hold(requestLock_);
      requests_.clear();
      senderStop_ = false;
      senderBusy_ = false;
      accepting_ = true;
    }
#if defined(_WIN32)
    if (!startWinsock()) {
      live().store(NULL);
      return fail(Status::SystemError, "WSAStartup failed");
    }
#endif
    if (!sender_.start(&Client::senderMain, this)) {
      stopWinsock();
      live().store(NULL);
      return fail(Status::SystemError, "the sender thread could not be started");
    }
#if !defined(_WIN32)
    // Opened here rather than on natter's worker at its first text.
    detail::fromGbk();
    detail::toGbk();
#endif
    memset(&record_, 0, sizeof record_);
    record_.userId = login.userId;
    record_.loginKey = login.loginKey;
    record_.serverAddr = address;
    record_.serverPort = login.port;
    record_.onChatText = &Client::onChatText;
    record_.onUserAdded = &Client::onUserAdded;
    record_.onUserChanged = &Client::onUserChanged;
    record_.onGroupInfo = &Client::onGroupInfo;
    record_.onGroupClosed = &Client::onGroupClosed;
    record_.onGroupMemberAdded = &Client::onGroupMemberAdded;
    record_.onGroupMemberRemoved = &Client::onGroupMemberRemoved;
    record_.onUserState = &Client::onUserState;
    record_.onFriendList = &Client::onFriendList;
    record_.onGroupList = &Client::onGroupList;
    record_.onNotice = &Client::onNotice;
    record_.createThread = &Client::createWorker;
    record_.askPlayer = &Client::askPlayer;
    workerStarted_ = false;
    workerFailed_ = false;
    running_ = true;
    start_(&record_);
    if (!workerStarted_ || workerFailed_) {
      const bool foreign = !workerStarted_;
      stop();
      return foreign ? fail(Status::AlreadyRunning,
                            "natter was already running in this process, started outside natter::Client "
                            "(startupchatclient started no worker); it has been stopped")
                     : fail(Status::SystemError, "natter's worker thread could not be started");
    }
    return Status::Ok;
  }

  // Stops natter (bounded: stopFlushMs for queued requests, then about
  // 100 ms) and returns the number of requests dropped unsent. Open questions
  // are answered no. Queued events stay for poll().
  size_t stop() {
    if (!running_) return 0;
    {
      detail::Locked hold(requestLock_);
      accepting_ = false;
      const uint64_t until = detail::nowMs() + options_.stopFlushMs;
      for (;;) {
        const uint64_t now = detail::nowMs();
        if ((requests_.empty() && !senderBusy_) || now >= until) break;
        requestDone_.wait(requestLock_, static_cast<unsigned>(until - now));
      }
    }
    shutdown_();
    std::vector<Request> left;
    {
      detail::Locked hold(requestLock_);
      senderStop_ = true;
      requestReady_.notifyAll();
    }
    sender_.join();
    {
      detail::Locked hold(requestLock_);
      left.swap(requests_);
    }
    size_t dropped = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      if (left[i].op == Request::Answer) {
        left[i].answerFn(left[i].context, 0);
      } else {
        ++dropped;
      }
    }
    for (size_t i = 0; i < kMaxOpenQuestions; ++i) {
      Open q;
      {
        detail::Locked hold(questionLock_);
        q = questions_[i];
        questions_[i] = Open();
      }
      if (q.id != 0) q.answerFn(q.context, 0);
    }
    running_ = false;
    stopWinsock();
    live().store(NULL);
    return dropped;
  }

  bool running() const { return running_; }

  // The reason of the last failed load(), link() or start().
  const std::string& error() const { return error_; }

  // Delivers queued events to handler(const Event&) on this thread, in order,
  // at most `most`; returns how many.
  template <class Handler>
  size_t poll(Handler&& handler, size_t most = static_cast<size_t>(-1)) {
    size_t delivered = 0;
    Event event;
    while (delivered < most) {
      {
        detail::Locked hold(eventLock_);
        if (count_ > 0) {
          event = std::move(slots_[head_]);
          head_ = (head_ + 1) % slots_.size();
          --count_;
        } else if (lostHere_ > 0) {
          event = lostEvent(lostHere_);
          lostHere_ = 0;
        } else {
          break;
        }
      }
      ++delivered;
      handler(static_cast<const Event&>(event));
    }
    return delivered;
  }

  // Waits at most ms milliseconds for an event; true when one is queued.
  bool wait(unsigned ms) {
    detail::Locked hold(eventLock_);
    const uint64_t until = detail::nowMs() + ms;
    for (;;) {
      if (count_ > 0 || lostHere_ > 0) return true;
      const uint64_t now = detail::nowMs();
      if (now >= until) return false;
      eventReady_.wait(eventLock_, static_cast<unsigned>(until - now));
    }
  }

  // Events queued for poll(), and events lost since start() (queue full).
  size_t pending() {
    detail::Locked hold(eventLock_);
    return count_;
  }
  size_t lost() {
    detail::Locked hold(eventLock_);
    return lostTotal_;
  }

  // ---- Requests: checked and converted here, handed to natter in order ----

  // A private text to a player, by id, or by name when playerId is 0.
  Status sendChatText(int32_t playerId, int32_t value, const std::string& text,
                      const std::string& playerName = std::string()) {
    Request r(Request::ChatText);
    r.a = playerId;
    r.b = value;
    Status s = named(r, playerId, playerName);
    if (s != Status::Ok) return s;
    if (text.empty()) return Status::EmptyText;
    s = detail::encodeGbk(text, kMaxTextBytes, Status::TextTooLong, r.text);
    return s == Status::Ok ? queue(r) : s;
  }

  // An id and a text; with natter-server a group text (takes natter 100 ms).
  Status sendIdText6019(int32_t id, const std::string& text) {
    Request r(Request::IdText6019);
    r.a = id;
    const Status s = detail::encodeGbk(text, kMaxTextBytes, Status::TextTooLong, r.text);
    return s == Status::Ok ? queue(r) : s;
  }

  Status sendPlayer6005(int32_t playerId, const std::string& playerName = std::string()) {
    Request r(Request::Player6005);
    r.a = playerId;
    const Status s = named(r, playerId, playerName);
    return s == Status::Ok ? queue(r) : s;
  }

  Status sendPlayerValue6015(int32_t playerId, int32_t value, const std::string& playerName = std::string()) {
    return playerValue(Request::PlayerValue6015, playerId, value, playerName);
  }
  Status sendPlayerValue6008(int32_t playerId, int32_t value, const std::string& playerName = std::string()) {
    return playerValue(Request::PlayerValue6008, playerId, value, playerName);
  }
  Status sendPlayerValue6009(int32_t playerId, int32_t value, const std::string& playerName = std::string()) {
    return playerValue(Request::PlayerValue6009, playerId, value, playerName);
  }

  Status sendGroupPlayer(int32_t groupId, int32_t playerId, int32_t value,
                         const std::string& playerName = std::string()) {
    Request r(Request::GroupPlayer);
    r.a = groupId;
    r.b = playerId;
    r.c = value;
    const Status s = named(r, playerId, playerName);
    return s == Status::Ok ? queue(r) : s;
  }

  Status sendId6006(int32_t id) {
    Request r(Request::Id6006);
    r.a = id;
    return queue(r);
  }

  // Sets a user's kind; natter reports it back as EventType::UserState.
  Status setUserKind(int32_t userId, int32_t kind) {
    Request r(Request::UserKind);
    r.a = userId;
    r.b = kind;
    return queue(r);
  }

  Status sendOwnProfile(const Profile& profile) {
    Request r(Request::OwnProfile);
    r.text.assign(reinterpret_cast<const char*>(profile.bytes), sizeof profile.bytes);
    return queue(r);
  }

  // Answers an EventType::Question once, yes or no, from any thread.
  Status answer(uint32_t question, bool yes) {
    Open q;
    {
      detail::Locked hold(questionLock_);
      for (size_t i = 0; i < kMaxOpenQuestions && question != 0; ++i) {
        if (questions_[i].id == question) {
          q = questions_[i];
          questions_[i] = Open();
          break;
        }
      }
    }
    if (q.id == 0) return Status::NoSuchQuestion;
    Request r(Request::Answer);
    r.answerFn = q.answerFn;
    r.context = q.context;
    r.a = yes ? 1 : 0;
    {
      detail::Locked hold(requestLock_);
      if (accepting_) {
        requests_.push_back(std::move(r));
        requestReady_.notifyAll();
        return Status::Ok;
      }
    }
    // Stopping: natter takes an answer on any thread.
    q.answerFn(q.context, yes ? 1 : 0);
    return Status::Ok;
  }

  // ---- Queries: snapshots of what natter holds, on the calling thread ----

  std::vector<User> usersOfKind(int32_t kind) {
    std::vector<User> users;
    if (record_.copyUsersOfKind == NULL || !running_) return users;
    std::vector<NatterUserRecord> raw;
    int32_t n = record_.copyUsersOfKind(kind, NULL, 0);
    for (;;) {
      raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
      const int32_t total = record_.copyUsersOfKind(kind, raw.empty() ? NULL : &raw[0], n);
      if (total <= n) {
        raw.resize(total > 0 ? static_cast<size_t>(total) : 0);
        break;
      }
      n = total;
    }
    users.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) detail::copyUser(raw[i], users[i]);
    return users;
  }

  std::vector<Group> groups() {
    std::vector<Group> result;
    if (record_.copyGroups == NULL || !running_) return result;
    std::vector<NatterGroupRecord> raw;
    int32_t n = record_.copyGroups(NULL, 0);
    for (;;) {
      raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
      const int32_t total = record_.copyGroups(raw.empty() ? NULL : &raw[0], n);
      if (total <= n) {
        raw.resize(total > 0 ? static_cast<size_t>(total) : 0);
        break;
      }
      n = total;
    }
    result.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) detail::copyGroup(raw[i], result[i]);
    return result;
  }

  // Note: natter adds an empty group for an id it does not know.
  std::vector<Member> groupMembers(int32_t groupId) {
    std::vector<Member> result;
    if (record_.copyGroupMembers == NULL || !running_) return result;
    std::vector<NatterMemberEntry> raw;
    int32_t n = record_.copyGroupMembers(groupId, NULL, 0);
    for (;;) {
      raw.assign(n > 0 ? static_cast<size_t>(n) : 0, NatterMemberEntry());
      const int32_t total = record_.copyGroupMembers(groupId, raw.empty() ? NULL : &raw[0], n);
      if (total <= n) {
        raw.resize(total > 0 ? static_cast<size_t>(total) : 0);
        break;
      }
      n = total;
    }
    result.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) detail::copyMember(raw[i], result[i]);
    return result;
  }

  Profile ownProfile() {
    Profile profile;
    memset(profile.bytes, 0, sizeof profile.bytes);
    if (record_.copyOwnProfile != NULL && running_) record_.copyOwnProfile(profile.bytes);
    return profile;
  }

 private:
  Client(const Client&);
  Client& operator=(const Client&);

  struct Request {
    enum Op {
      ChatText,
      IdText6019,
      Player6005,
      PlayerValue6015,
      PlayerValue6008,
      PlayerValue6009,
      GroupPlayer,
      Id6006,
      UserKind,
      OwnProfile,
      Answer
    };
    Op op;
    int32_t a, b, c;
    bool hasName;
    std::string text;
    std::string name;
    NatterAnswerFn answerFn;
    void* context;
    explicit Request(Op o = ChatText) : op(o), a(0), b(0), c(0), hasName(false), answerFn(NULL), context(NULL) {}
  };

  struct Open {
    uint32_t id;
    NatterAnswerFn answerFn;
    void* context;
    Open() : id(0), answerFn(NULL), context(NULL) {}
  };

  static std::atomic<Client*>& live() {
    static std::atomic<Client*> client(NULL);
    return client;
  }

  static std::string number(unsigned long value) {
    char text[24];
    size_t at = sizeof text;
    text[--at] = '\0';
    do {
      text[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && at > 0);
    return std::string(text + at);
  }

  Status fail(Status status, const std::string& why) {
    error_ = why;
    return status;
  }

  void unload() {
    if (library_ != NULL) {
#if defined(_WIN32)
      FreeLibrary(static_cast<HMODULE>(library_));
#else
      dlclose(library_);
#endif
    }
    library_ = NULL;
    start_ = NULL;
    shutdown_ = NULL;
    memset(&record_, 0, sizeof record_);
  }

#if defined(_WIN32)
  bool startWinsock() {
    typedef int(WINAPI * StartupFn)(WORD, void*);
    winsock_ = LoadLibraryA("ws2_32.dll");
    if (winsock_ == NULL) return false;
    StartupFn startup = detail::functionFrom<StartupFn>(GetProcAddress(winsock_, "WSAStartup"));
    // WSADATA is under 512 bytes on every Windows; the wrapper does not read it.
    union {
      unsigned char bytes[1024];
      void* align;
    } data;
    if (startup == NULL || startup(MAKEWORD(2, 2), data.bytes) != 0) {
      FreeLibrary(winsock_);
      winsock_ = NULL;
      return false;
    }
    return true;
  }
  void stopWinsock() {
    typedef int(WINAPI * CleanupFn)();
    if (winsock_ == NULL) return;
    CleanupFn cleanup = detail::functionFrom<CleanupFn>(GetProcAddress(winsock_, "WSACleanup"));
    if (cleanup != NULL) cleanup();
    FreeLibrary(winsock_);
    winsock_ = NULL;
  }
#else
  void stopWinsock() {}
#endif

  // Name rules shared by the requests that name a player.
  Status named(Request& r, int32_t playerId, const std::string& playerName) {
    if (playerId != 0) return Status::Ok;  // natter sends no name with an id
    if (playerName.empty()) return Status::NoRecipient;
    r.hasName = true;
    return detail::encodeGbk(playerName, kMaxNameBytes, Status::NameTooLong, r.name);
  }

  Status playerValue(Request::Op op, int32_t playerId, int32_t value, const std::string& playerName) {
    Request r(op);
    r.a = playerId;
    r.b = value;
    const Status s = named(r, playerId, playerName);
    return s == Status::Ok ? queue(r) : s;
  }

  Status queue(Request& r) {
    detail::Locked hold(requestLock_);
    if (!accepting_) return Status::NotRunning;
    if (requests_.size() >= options_.requestCapacity) return Status::Busy;
    requests_.push_back(std::move(r));
    requestReady_.notifyAll();
    return Status::Ok;
  }

  static void senderMain(void* self) { static_cast<Client*>(self)->send(); }

  // The sender thread: hands queued requests to natter one at a time.
  void send() {
    requestLock_.lock();
    for (;;) {
      while (requests_.empty() && !senderStop_) requestReady_.wait(requestLock_);
      if (senderStop_) break;
      Request r = std::move(requests_.front());
      requests_.erase(requests_.begin());
      senderBusy_ = true;
      requestLock_.unlock();
      perform(r);
      requestLock_.lock();
      senderBusy_ = false;
      requestDone_.notifyAll();
    }
    requestLock_.unlock();
  }

  void perform(const Request& r) {
    const char* name = r.hasName ? r.name.c_str() : NULL;
    int32_t result = 0;
    int32_t type = 0;
    switch (r.op) {
      case Request::ChatText:
        result = record_.sendChatText(r.a, r.b, r.text.c_str(), name);
        type = 6007;
        break;
      case Request::IdText6019:
        result = record_.sendIdText6019(r.a, r.text.c_str()) < 0 ? 1 : 0;
        type = 6019;
        break;
      case Request::Player6005:
        result = record_.sendPlayer6005(r.a, name);
        type = 6005;
        break;
      case Request::PlayerValue6015:
        result = record_.sendPlayerValue6015(r.a, r.b, name);
        type = 6015;
        break;
      case Request::PlayerValue6008:
        result = record_.sendPlayerValue6008(r.a, r.b, name);
        type = 6008;
        break;
      case Request::PlayerValue6009:
        result = record_.sendPlayerValue6009(r.a, r.b, name);
        type = 6009;
        break;
      case Request::GroupPlayer:
        result = record_.sendGroupPlayer(r.a, r.b, r.c, name);
        type = 6011;
        break;
      case Request::Id6006:
        record_.sendId6006(r.a);
        break;
      case Request::UserKind:
        record_.setUserKind(r.a, r.b);
        break;
      case Request::OwnProfile:
        result = record_.sendOwnProfile(r.text.data()) < 0 ? 1 : 0;
        type = 6014;
        break;
      case Request::Answer:
        r.answerFn(r.context, r.a);
        break;
    }
    if (result != 0) {
      NATTER_HPP_TRY
      Event e;
      e.type = EventType::NotSent;
      e.messageType = type;
      if (r.op == Request::GroupPlayer) {
        e.groupId = r.a;
        e.userId = r.b;
      } else if (r.op == Request::IdText6019) {
        e.groupId = r.a;
      } else {
        e.userId = r.a;
      }
      push(e);
      NATTER_HPP_CATCH_ALL(countLost())
    }
  }

  static Event lostEvent(size_t n) {
    Event e;
    e.type = EventType::Lost;
    e.count = static_cast<int32_t>(n);
    return e;
  }

  // Queues an event; false when the queue is full (the event is counted lost).
  bool push(Event& e) {
    detail::Locked hold(eventLock_);
    const size_t capacity = slots_.size();
    const size_t need = lostHere_ > 0 ? 2 : 1;
    if (count_ + need > capacity) {
      ++lostHere_;
      ++lostTotal_;
      return false;
    }
    if (lostHere_ > 0) {
      slots_[(head_ + count_) % capacity] = lostEvent(lostHere_);
      ++count_;
      lostHere_ = 0;
    }
    slots_[(head_ + count_) % capacity] = std::move(e);
    ++count_;
    eventReady_.notifyAll();
    return true;
  }

  void countLost() {
    detail::Locked hold(eventLock_);
    ++lostHere_;
    ++lostTotal_;
    eventReady_.notifyAll();
  }

  // A number for a new question (0: none free, answer it no at once).
  uint32_t openQuestion(NatterAnswerFn answerFn, void* context) {
    detail::Locked hold(questionLock_);
    for (size_t i = 0; i < kMaxOpenQuestions; ++i) {
      if (questions_[i].id == 0) {
        if (++nextQuestion_ == 0) ++nextQuestion_;
        questions_[i].id = nextQuestion_;
        questions_[i].answerFn = answerFn;
        questions_[i].context = context;
        return nextQuestion_;
      }
    }
    return 0;
  }

  // Takes back a question nobody will see; true when it was still open.
  bool closeQuestion(uint32_t id) {
    detail::Locked hold(questionLock_);
    for (size_t i = 0; i < kMaxOpenQuestions; ++i) {
      if (questions_[i].id == id) {
        questions_[i] = Open();
        return true;
      }
    }
    return false;
  }

  // ---- natter's callbacks: worker thread (onUserState also the sender's) ----

  static void NATTER_CALL onChatText(const NatterUserRecord* sender, const char* text, int32_t kind, int32_t groupId) {
    Client* c = live().load();
    if (c == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::ChatText;
    if (sender != NULL) {
      e.hasUser = true;
      e.userId = sender->id;
      detail::copyUser(*sender, e.user);
    }
    if (text != NULL) detail::decodeGbk(text, strlen(text), e.text);
    e.textKind = kind;
    e.groupId = groupId;
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onUserAdded(const NatterUserRecord* record, int32_t state) {
    Client* c = live().load();
    if (c == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::UserAdded;
    e.state = state;
    if (record != NULL) {
      e.hasUser = true;
      e.userId = record->id;
      detail::copyUser(*record, e.user);
    }
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onUserChanged(int32_t userId) { idEvent(EventType::UserChanged, userId, 0, 0); }
  static void NATTER_CALL onGroupClosed(int32_t groupId) { idEvent(EventType::GroupClosed, 0, groupId, 0); }
  static void NATTER_CALL onGroupMemberRemoved(int32_t groupId, int32_t memberId) {
    idEvent(EventType::GroupMemberRemoved, memberId, groupId, 0);
  }
  static void NATTER_CALL onFriendList(int32_t count) { idEvent(EventType::FriendList, 0, 0, count); }
  static void NATTER_CALL onGroupList(int32_t count) { idEvent(EventType::GroupList, 0, 0, count); }

  static void idEvent(EventType type, int32_t userId, int32_t groupId, int32_t count) {
    Client* c = live().load();
    if (c == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = type;
    e.userId = userId;
    e.groupId = groupId;
    e.count = count;
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onGroupInfo(const NatterGroupRecord* group) {
    Client* c = live().load();
    if (c == NULL || group == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::GroupInfo;
    e.groupId = group->id;
    detail::copyGroup(*group, e.group);
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
    Client* c = live().load();
    if (c == NULL || member == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::GroupMemberAdded;
    e.groupId = groupId;
    e.userId = member->id;
    detail::copyMember(*member, e.member);
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onUserState(int32_t userId, const NatterUserRecord* record) {
    Client* c = live().load();
    if (c == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::UserState;
    e.userId = userId;
    if (record != NULL) {
      e.hasUser = true;
      detail::copyUser(*record, e.user);
    }
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL onNotice(const char* text, int32_t flag) {
    (void)flag;
    Client* c = live().load();
    if (c == NULL) return;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::Notice;
    if (text != NULL) detail::decodeGbk(text, strlen(text), e.text);
    c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
  }

  static void NATTER_CALL askPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
    Client* c = live().load();
    if (c == NULL) {
      answer(context, 0);
      return;
    }
    const uint32_t id = c->openQuestion(answer, context);
    if (id == 0) answer(context, 0);  // too many open questions: no
    bool queued = false;
    NATTER_HPP_TRY
    Event e;
    e.type = EventType::Question;
    e.question = id;
    if (title != NULL) detail::decodeGbk(title, strlen(title), e.title);
    if (text != NULL) detail::decodeGbk(text, strlen(text), e.text);
    queued = c->push(e);
    NATTER_HPP_CATCH_ALL(c->countLost())
    // Nobody will see it: answered no, so that natter frees it.
    if (!queued && id != 0 && c->closeQuestion(id)) answer(context, 0);
  }

  // natter's createThread: starts the worker, and tells start() that natter
  // did start one (startupchatclient returns 0 also when it did not).
  static void* NATTER_CALL createWorker(void* attributes, size_t stackSize, NatterThreadProc proc, void* parameter,
                                        uint32_t creationFlags, uint32_t* threadIdOut) {
    Client* c = live().load();
    if (c != NULL) c->workerStarted_ = true;
#if defined(_WIN32)
    HANDLE thread = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(attributes), stackSize,
                                 detail::functionFrom<LPTHREAD_START_ROUTINE>(proc), parameter, creationFlags,
                                 reinterpret_cast<LPDWORD>(threadIdOut));
    if (thread == NULL) {
      if (c != NULL) c->workerFailed_ = true;
      return NULL;
    }
    // natter only compares the value with 0 and never closes it.
    CloseHandle(thread);
    return reinterpret_cast<void*>(1);
#else
    (void)attributes;
    (void)stackSize;
    (void)parameter;  // always null
    (void)creationFlags;
    if (threadIdOut != NULL) *threadIdOut = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &Client::runWorker, detail::functionFrom<void*>(proc));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      if (c != NULL) c->workerFailed_ = true;
      return NULL;
    }
    return reinterpret_cast<void*>(1);
#endif
  }

#if !defined(_WIN32)
  static void* runWorker(void* proc) {
    detail::functionFrom<NatterThreadProc>(proc)(NULL);
    return NULL;
  }
#endif

  ChatClientInterface record_;
  void* library_;
  NatterStartupFn start_;
  NatterShutdownFn shutdown_;
  std::string error_;
  Options options_;
  std::atomic<bool> running_;

  // Events: a ring of slots_.size() events, head_ the oldest, count_ queued;
  // lostHere_ dropped since the last queued event, lostTotal_ since start().
  detail::Mutex eventLock_;
  detail::Condition eventReady_;
  std::vector<Event> slots_;
  size_t head_;
  size_t count_;
  size_t lostHere_;
  size_t lostTotal_;

  detail::Mutex questionLock_;
  Open questions_[kMaxOpenQuestions];
  uint32_t nextQuestion_;

  // Requests for the sender thread.
  detail::Mutex requestLock_;
  detail::Condition requestReady_;
  detail::Condition requestDone_;
  std::vector<Request> requests_;
  bool senderStop_;
  bool senderBusy_;
  bool accepting_;
  detail::Thread sender_;

  std::atomic<bool> workerStarted_;
  std::atomic<bool> workerFailed_;
#if defined(_WIN32)
  HMODULE winsock_;
#endif
};

}  // namespace natter

#undef NATTER_HPP_TRY
#undef NATTER_HPP_CATCH_ALL

#endif  // NATTER_HPP_
