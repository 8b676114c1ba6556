// A stand-in for the game: loads the test build of the library with dlopen,
// as the game loads the DLL, hands it a ChatClientInterface whose callbacks
// record every report as an event, and drives the library's virtual clock.
// The callbacks reach the Host through a static pointer, so one Host may be
// loaded at a time.
#ifndef NATTER_TESTS_SUPPORT_HOST_H_
#define NATTER_TESTS_SUPPORT_HOST_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "natter.h"
#include "platform/test_hooks.h"
#include "support/fake_server.h"

namespace natter {
namespace testing {

// One call of a host callback, with copies of everything it pointed to.
struct HostEvent {
  size_t index = 0;             // position among all events of this load
  std::string name;             // the callback's field name: "onChatText", "askPlayer", ...
  std::vector<int32_t> ints;    // integer arguments, in order
  std::vector<std::string> texts;  // string arguments, in order (null gives "")
  std::string record;           // bytes of the record argument (68, 172 or 32); empty for null
  const void* pointer = nullptr;   // the record argument as passed
  NatterAnswerFn answer = nullptr;  // askPlayer only
  void* context = nullptr;          // askPlayer only
  std::thread::id thread;
  uint32_t tick = 0;            // the virtual clock at the call

  int32_t Int(size_t i = 0) const { return i < ints.size() ? ints[i] : 0; }
  std::string Text(size_t i = 0) const { return i < texts.size() ? texts[i] : std::string(); }
  // The record bytes as T, zero-filled where the record is shorter.
  template <typename T>
  T As() const {
    T value;
    memset(&value, 0, sizeof value);
    memcpy(&value, record.data(), record.size() < sizeof value ? record.size() : sizeof value);
    return value;
  }
};

struct ShutdownTiming {
  std::chrono::milliseconds real{0};
  uint32_t virtualMs = 0;   // virtual clock advance while shutdownchatclient ran
  bool returned = false;    // returned within the limit
};

class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads a fresh copy of the library and resolves its exports; clears the
  // events. False (with the reason in *error) when that fails.
  bool Load(std::string* error = nullptr);
  // shutdownchatclient, then waits for every worker thread to end and unloads
  // the library. Test failures are added when a step does not complete.
  void Unload();
  bool loaded() const { return handle_ != nullptr; }

  // Fills the record afresh: identity, server 127.0.0.1:port, every recording
  // callback, createThread null (the system's threads), request slots zero.
  void Prepare(uint16_t port, int32_t userId, uint32_t loginKey);
  ChatClientInterface& record() { return record_; }

  // Puts the recording createThread into the record: it starts a thread that
  // the Host joins at unloading, or returns 0 while failing is set.
  void UseHostThreads(bool failing = false);
  void SetCreateThreadFails(bool failing) { createThreadFails_ = failing; }
  int createThreadCalls() const { return createThreadCalls_.load(); }

  // startupchatclient with the Host's record, or with any pointer.
  int32_t Start();
  int32_t StartWith(ChatClientInterface* record);
  // shutdownchatclient; adds a failure when it takes longer than limit (and
  // still waits for it, since the library cannot be unloaded before).
  ShutdownTiming Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Runs hook inside every callback, on the calling thread, before the event
  // is recorded: a host calling the plug-in back from its callbacks.
  void SetEventHook(std::function<void(const HostEvent&)> hook);
  // Whether onChatText and onUserState copy the user record they are handed.
  // A host whose other threads call setUserKind meanwhile reads a record that
  // may change under it; stress tests turn the copies off.
  void SetCopyUserRecords(bool on) { copyUserRecords_ = on; }

  // Events.
  std::vector<HostEvent> Events() const;
  std::vector<HostEvent> EventsNamed(const std::string& name) const;
  size_t Count(const std::string& name) const;
  // The first event named name from index `from` on, waiting up to timeout.
  std::optional<HostEvent> WaitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                                        size_t from = 0) const;
  bool WaitForCount(const std::string& name, size_t count, std::chrono::milliseconds timeout) const;
  // Calls the answer function an askPlayer event was given.
  void Answer(const HostEvent& prompt, int32_t accepted) const;

  // The virtual clock (0 / no effect while unloaded).
  const NatterTestHooks* hooks() const { return hooks_; }
  uint32_t Now() const;
  void SetNow(uint32_t tick) const;
  void Advance(uint32_t ms) const;
  void SetDivisor(uint32_t divisor) const;
  // The divisor of socket waits alone: 1 gives every wait for a peer its full
  // real time while sleeps (the back-off) stay short.
  void SetWaitDivisor(uint32_t divisor) const;
  void SetFrozen(bool frozen) const;
  // The clock's gate (see set_gate), kept across loads; null busy removes it.
  void SetClockGate(int (*busy)(void*), void* context);
  int LiveWorkers() const;
  bool WaitForLiveWorkers(int count, std::chrono::milliseconds timeout) const;

  NatterStartupFn startup() const { return startup_; }
  NatterShutdownFn shutdown() const { return shutdown_; }

 private:
  struct Callbacks;
  void Record(HostEvent event);
  void JoinHostThreads();

  void* handle_ = nullptr;
  NatterStartupFn startup_ = nullptr;
  NatterShutdownFn shutdown_ = nullptr;
  const NatterTestHooks* hooks_ = nullptr;
  mutable std::mutex loadMu_;  // guards hooks_ against unloading
  int (*gateBusy_)(void*) = nullptr;
  void* gateContext_ = nullptr;
  std::atomic<bool> holdClock_{false};  // set by Shutdown until the flag is cleared
  static int Gate(void* host);

  ChatClientInterface record_{};

  std::atomic<bool> createThreadFails_{false};
  std::atomic<int> createThreadCalls_{0};
  std::mutex threadsMu_;
  std::vector<std::thread> hostThreads_;
  uintptr_t nextThreadHandle_ = 0;

  std::mutex hookMu_;
  std::function<void(const HostEvent&)> hook_;
  std::atomic<bool> copyUserRecords_{true};
  mutable std::mutex eventsMu_;
  mutable std::condition_variable eventsCv_;
  std::vector<HostEvent> events_;

  static std::atomic<Host*> current_;
};

// Real-time limit for waiting on something the plug-in does; the virtual
// clock makes every such wait short. It only bounds how long a failing test
// takes: a test that passes returns as soon as the event comes, and under
// ThreadSanitizer on two busy cores a few steps of the worker and the server
// have been seen to take 5 s.
constexpr std::chrono::milliseconds kWait{20000};

// Base fixture: a fake server and a freshly loaded library, prepared with
// kUserId and kLoginKey and connected to the server. TearDown shuts the
// plug-in down and unloads it.
class EndToEndTest : public ::testing::Test {
 protected:
  static constexpr int32_t kUserId = 4711;
  static constexpr uint32_t kLoginKey = 0x9A3C5E71u;

  void SetUp() override;
  void TearDown() override;

  // Unloads and loads the library again and prepares the record with the
  // given identity (a fresh library: its first frame carries digit 1).
  void Reload(int32_t userId = kUserId, uint32_t loginKey = kLoginKey);
  // Starts the plug-in and waits until the first login was answered with the
  // server's current login reply and the friend list was requested.
  ::testing::AssertionResult StartAndLogIn();

  FakeServer server;
  Host host;
};

}  // namespace testing
}  // namespace natter

#endif  // NATTER_TESTS_SUPPORT_HOST_H_
