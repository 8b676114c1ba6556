// The few things natter-host needs from the operating system, each with a
// Windows and a POSIX half in os.cc: loading the plug-in, GBK text
// conversion, a mutex, sleeping, the clock of the day, the executable's
// folder, a waitable flag and a thread, and the socket library start-up a
// game does before it starts the plug-in. (The mutex is here rather than std::mutex so that mingw builds
// with the win32 thread model work too.)
#ifndef NATTER_TOOLS_HOST_OS_H_
#define NATTER_TOOLS_HOST_OS_H_

#include <stddef.h>

#include <string>

namespace natter_host {

// A dynamically loaded library (LoadLibrary / dlopen).
class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads path; on failure returns false and sets error.
  bool Open(const std::string& path, std::string* error);
  // The address of an exported function, or null.
  void* Symbol(const char* name) const;
  // Unloads the library; harmless when nothing is loaded.
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// The file name of the plug-in on this system: natter.dll or libnatter.so.
const char* PluginFileName();

// The folder of the running executable, with a trailing separator; empty
// when it cannot be found.
std::string ExecutableDir();

bool FileExists(const std::string& path);

// UTF-8 to GBK (code page 936). Returns false, with out in no useful state, when
// the input is not valid UTF-8 or holds a character GBK cannot represent.
bool Utf8ToGbk(const std::string& utf8, std::string* out);

// GBK to UTF-8. Never fails: a byte sequence that is not GBK becomes U+FFFD
// and the conversion goes on after it.
std::string GbkToUtf8(const char* gbk, size_t n);
inline std::string GbkToUtf8(const std::string& gbk) { return GbkToUtf8(gbk.data(), gbk.size()); }

// GBK to UTF-8, failing (false) on any byte sequence that is not GBK.
bool GbkToUtf8Strict(const char* gbk, size_t n, std::string* out);

// Standard input and output without the C library's line-end translation
// (Windows; nothing elsewhere): a captured byte stream is read as it is.
void BinaryStdio();

// "HH:MM:SS.mmm", local time.
std::string TimeOfDay();

// Socket library start-up and clean-up (WSAStartup on Windows; nothing on
// POSIX). The game does this before it starts the plug-in.
bool NetworkStartup();
void NetworkCleanup();

void SleepMs(unsigned ms);

// Makes the console read and write UTF-8 (Windows; nothing elsewhere).
void ConsoleUtf8();

// A flag one thread raises and another waits for, with a time limit. Once
// raised it stays raised. Not copyable.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set();
  // True when the flag is raised, at once or within ms milliseconds.
  bool WaitMs(unsigned ms);

 private:
  void* impl_;
};

// A thread running fn(arg). Join() waits for it to end; the destructor joins
// a thread not joined yet.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  bool Start(void (*fn)(void*), void* arg);
  void Join();

 private:
  void* impl_ = nullptr;
};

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
  void* impl_;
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

}  // namespace natter_host

#endif  // NATTER_TOOLS_HOST_OS_H_
