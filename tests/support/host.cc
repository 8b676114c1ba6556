/*
 * Lets tests run the library as the game would. Load claims the static current_ slot, opens a
 * fresh copy with dlopen and installs Gate as the virtual clock's gate. The static Callbacks in
 * the ChatClientInterface that Prepare fills turn each report into a HostEvent stored under
 * eventsMu_, where the Wait functions find it. Shutdown holds the clock until the library's
 * running flag drops, and Unload joins every worker before it closes the library. EndToEndTest
 * wires a FakeServer into this: the server's Busy function becomes the clock's gate, and the
 * host's clock stamps the server's records.
 */
#include "support/host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <future>

#include "wire/protocol.h"

namespace natter {
namespace testing {

// The only route from the library's plain function pointers back to a Host; Load claims it with a
// compare-exchange and Unload clears it, so only one Host can be loaded at a time.
std::atomic<Host*> Host::current_{nullptr};

namespace {

// A null string becomes "", so HostEvent::texts always has one entry for each string argument.
std::string CopyText(const char* text) { return text ? std::string(text) : std::string(); }

std::string CopyRecord(const void* record, size_t size) {
  return record ? std::string(static_cast<const char*>(record), size) : std::string();
}

}  // namespace

// The callbacks handed to the library. Each copies what it is given into an
// event of the current Host.
struct Host::Callbacks {
  // When no Host is current, for example after Unload, the report is dropped without a trace.
  static void Report(HostEvent event) {
    if (Host* host = current_.load()) host->Record(std::move(event));
  }

  static HostEvent Named(const char* name) {
    HostEvent e;
    e.name = name;
    return e;
  }

  static void NATTER_CALL OnChatText(const NatterUserRecord* sender, const char* text, int32_t kind,
                                     int32_t groupId) {
    HostEvent e = Named("onChatText");
    e.ints = {kind, groupId};
    e.texts = {CopyText(text)};
    // The pointer is kept even when no copy is made, so stress tests can still see which record
    // they were handed.
    if (CopiesUserRecords()) e.record = CopyRecord(sender, sizeof(NatterUserRecord));
    e.pointer = sender;
    Report(std::move(e));
  }

  static void NATTER_CALL OnUserAdded(const NatterUserRecord* record, int32_t state) {
    HostEvent e = Named("onUserAdded");
    e.ints = {state};
    e.record = CopyRecord(record, sizeof(NatterUserRecord));
    e.pointer = record;
    Report(std::move(e));
  }

  // With no Host this still answers true, but Report then drops the event anyway.
  static bool CopiesUserRecords() {
    Host* host = current_.load();
    return host == nullptr || host->copyUserRecords_.load();
  }

  static void NATTER_CALL OnUserChanged(int32_t userId) {
    HostEvent e = Named("onUserChanged");
    e.ints = {userId};
    Report(std::move(e));
  }

  static void NATTER_CALL OnGroupInfo(const NatterGroupRecord* group) {
    HostEvent e = Named("onGroupInfo");
    e.record = CopyRecord(group, sizeof(NatterGroupRecord));
    e.pointer = group;
    Report(std::move(e));
  }

  static void NATTER_CALL OnGroupClosed(int32_t groupId) {
    HostEvent e = Named("onGroupClosed");
    e.ints = {groupId};
    Report(std::move(e));
  }

  static void NATTER_CALL OnGroupMemberAdded(int32_t groupId, const NatterMemberEntry* member) {
    HostEvent e = Named("onGroupMemberAdded");
    e.ints = {groupId};
    e.record = CopyRecord(member, sizeof(NatterMemberEntry));
    e.pointer = member;
    Report(std::move(e));
  }

  static void NATTER_CALL OnGroupMemberRemoved(int32_t groupId, int32_t memberId) {
    HostEvent e = Named("onGroupMemberRemoved");
    e.ints = {groupId, memberId};
    Report(std::move(e));
  }

  static void NATTER_CALL OnUserState(int32_t userId, const NatterUserRecord* record) {
    HostEvent e = Named("onUserState");
    e.ints = {userId};
    if (CopiesUserRecords()) e.record = CopyRecord(record, sizeof(NatterUserRecord));
    e.pointer = record;
    Report(std::move(e));
  }

  static void NATTER_CALL OnFriendList(int32_t count) {
    HostEvent e = Named("onFriendList");
    e.ints = {count};
    Report(std::move(e));
  }

  static void NATTER_CALL OnGroupList(int32_t count) {
    HostEvent e = Named("onGroupList");
    e.ints = {count};
    Report(std::move(e));
  }

  static void NATTER_CALL OnNotice(const char* text, int32_t flag) {
    HostEvent e = Named("onNotice");
    e.ints = {flag};
    e.texts = {CopyText(text)};
    Report(std::move(e));
  }

  static void NATTER_CALL AskPlayer(NatterAnswerFn answer, void* context, const char* title, const char* text) {
    HostEvent e = Named("askPlayer");
    e.texts = {CopyText(title), CopyText(text)};
    e.answer = answer;
    e.context = context;
    Report(std::move(e));
  }

  // Starts the worker on a thread of the host's own, as a game's thread pool
  // would; the Host joins these threads before it unloads the library.
  static void* NATTER_CALL CreateThread(void* attributes, size_t stackSize, NatterThreadProc proc, void* parameter,
                                        uint32_t creationFlags, uint32_t* threadIdOut) {
    HostEvent e = Named("createThread");
    // Only whether each pointer was given is recorded; nothing is ever written through
    // threadIdOut.
    e.ints = {static_cast<int32_t>(stackSize), static_cast<int32_t>(creationFlags), attributes != nullptr,
              parameter != nullptr, threadIdOut != nullptr};
    Host* host = current_.load();
    // With no Host current, nothing is counted or recorded, and the library gets null.
    if (!host) return nullptr;
    host->createThreadCalls_.fetch_add(1);
    host->Record(std::move(e));
    // A failing or null-proc call is still counted and recorded before null is returned, so tests
    // can check that the attempt was made.
    if (host->createThreadFails_.load() || proc == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(host->threadsMu_);
    host->hostThreads_.emplace_back([proc, parameter] { proc(parameter); });
    // The handle is a counter that starts at 1, not a real thread handle; it is only non-null and
    // distinct for each thread.
    return reinterpret_cast<void*>(++host->nextThreadHandle_);
  }
};

Host::~Host() {
  if (loaded()) Unload();
}

bool Host::Load(std::string* error) {
  // Every failure path goes through this lambda, which also closes any handle already opened.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    return false;
  };
  if (loaded()) return fail("already loaded");
  // current_ is claimed before dlopen, so callbacks that fire during loading or startup already
  // reach this Host.
  Host* expected = nullptr;
  if (!current_.compare_exchange_strong(expected, this)) return fail("another Host is loaded");
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    events_.clear();
  }
  createThreadCalls_ = 0;
  createThreadFails_ = false;
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so a later dlclose can
  // really unmap it and the next Load starts from fresh globals.
  handle_ = dlopen(NATTER_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    current_ = nullptr;
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  startup_ = reinterpret_cast<NatterStartupFn>(dlsym(handle_, "startupchatclient"));
  shutdown_ = reinterpret_cast<NatterShutdownFn>(dlsym(handle_, "shutdownchatclient"));
  auto hooksFn = reinterpret_cast<NatterTestHooksFn>(dlsym(handle_, "natter_test_hooks"));
  if (!startup_ || !shutdown_ || !hooksFn) {
    current_ = nullptr;
    return fail("the library lacks startupchatclient, shutdownchatclient or natter_test_hooks");
  }
  {
    // hooks_ is set under loadMu_ because Now, Advance and the other clock wrappers read it under
    // that same lock.
    std::lock_guard<std::mutex> lock(loadMu_);
    hooks_ = hooksFn();
    hooks_->set_gate(&Host::Gate, this);
  }
  return true;
}

void Host::Unload() {
  if (!handle_) return;
  // The 20 s limit is looser than Shutdown's default 10 s; an overrun adds a failure but the call
  // still waits for the library to return.
  Shutdown(std::chrono::seconds(20));
  // Worker threads may still be on their way out after shutdownchatclient
  // returned; their code must stay mapped until they have ended.
  EXPECT_TRUE(WaitForLiveWorkers(0, std::chrono::seconds(10))) << "worker threads still alive after shutdown";
  // Threads started through the recording createThread must be joined before dlclose, because they
  // run the library's code.
  JoinHostThreads();
  bool workersEnded = LiveWorkers() == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> lock(loadMu_);
    if (hooks_) hooks_->set_gate(nullptr, nullptr);  // the server may go before a library left loaded
    hooks_ = nullptr;
  }
  current_ = nullptr;
  startup_ = nullptr;
  shutdown_ = nullptr;
  void* handle = handle_;
  handle_ = nullptr;
  // If a worker survived, the handle is dropped but the library stays mapped, so the next Load
  // gets the same copy rather than a fresh one.
  if (!workersEnded) return;  // leave it loaded rather than pull code from under a thread
  dlclose(handle);
  // Every test relies on a fresh library: its globals as at load.
  if (void* again = dlopen(NATTER_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(again);
    ADD_FAILURE() << "the library stayed loaded after dlclose; the next load would not start fresh";
  }
}

void Host::JoinHostThreads() {
  // It loops because a thread being joined may call CreateThread and add more; it stops only when
  // a swap finds the list empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMu_);
      threads.swap(hostThreads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

void Host::Prepare(uint16_t port, int32_t userId, uint32_t loginKey) {
  // Zeroing first leaves every field that is not set below at zero.
  memset(&record_, 0, sizeof record_);
  record_.userId = userId;
  record_.loginKey = loginKey;
  record_.serverAddr = htonl(INADDR_LOOPBACK);
  record_.serverPort = port;
  record_.onChatText = &Callbacks::OnChatText;
  record_.onUserAdded = &Callbacks::OnUserAdded;
  record_.onUserChanged = &Callbacks::OnUserChanged;
  record_.onGroupInfo = &Callbacks::OnGroupInfo;
  record_.onGroupClosed = &Callbacks::OnGroupClosed;
  record_.onGroupMemberAdded = &Callbacks::OnGroupMemberAdded;
  record_.onGroupMemberRemoved = &Callbacks::OnGroupMemberRemoved;
  record_.onUserState = &Callbacks::OnUserState;
  record_.onFriendList = &Callbacks::OnFriendList;
  record_.onGroupList = &Callbacks::OnGroupList;
  record_.onNotice = &Callbacks::OnNotice;
  record_.askPlayer = &Callbacks::AskPlayer;
  // Null selects the system's threads; UseHostThreads switches to the recording CreateThread.
  record_.createThread = nullptr;
}

void Host::UseHostThreads(bool failing) {
  record_.createThread = &Callbacks::CreateThread;
  createThreadFails_ = failing;
}

int32_t Host::Start() { return StartWith(&record_); }

int32_t Host::StartWith(ChatClientInterface* record) {
  if (!startup_) {
    // A call without a loaded library fails the test and returns -1 rather than crashing on a null
    // pointer.
    ADD_FAILURE() << "startupchatclient called while the library is not loaded";
    return -1;
  }
  return startup_(record);
}

ShutdownTiming Host::Shutdown(std::chrono::milliseconds limit) {
  ShutdownTiming timing;
  if (!shutdown_) return timing;
  NatterShutdownFn fn = shutdown_;
  // The virtual clock is held from before the call until shutdownchatclient
  // has cleared its flag: while this thread is being started and the call is
  // on its way (slow under emulation), a back-off would otherwise move the
  // clock by a second for every 10 ms of real time, counted against the
  // shutdown. What the worker does once the flag is cleared is all counted.
  holdClock_ = true;
  // The call runs on its own thread, so this thread can poll the running flag and release the
  // clock while the call is still in progress.
  auto done = std::async(std::launch::async, [this, fn] {
    ShutdownTiming t;
    uint32_t before = Now();
    auto start = std::chrono::steady_clock::now();
    fn();
    t.real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    t.virtualMs = Now() - before;
    return t;
  });
  const NatterTestHooks* hooks = hooks_;
  // The loop polls every 1 ms until the library reports it is no longer running, or the call has
  // already returned; without hooks it is skipped.
  while (hooks != nullptr && hooks->running() != 0 &&
         done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  holdClock_ = false;
  // Example: with limit 10 s and a call that needs 12 s, returned is false and a failure is added,
  // but get() below still blocks until the call ends.
  bool returned = done.wait_for(limit) == std::future_status::ready;
  if (!returned) ADD_FAILURE() << "shutdownchatclient did not return within " << limit.count() << " ms";
  timing = done.get();
  timing.returned = returned;
  return timing;
}

void Host::SetEventHook(std::function<void(const HostEvent&)> hook) {
  std::lock_guard<std::mutex> lock(hookMu_);
  hook_ = std::move(hook);
}

void Host::Record(HostEvent event) {
  event.thread = std::this_thread::get_id();
  event.tick = Now();
  // The hook is copied under hookMu_ and called without it, so the hook may call SetEventHook
  // itself without deadlocking.
  std::function<void(const HostEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    hook = hook_;
  }
  if (hook) hook(event);  // inside the callback, on the plug-in's thread
  // Each index is assigned under eventsMu_ at push time, so it always equals the event's position;
  // the hook saw index 0.
  std::lock_guard<std::mutex> lock(eventsMu_);
  event.index = events_.size();
  events_.push_back(std::move(event));
  eventsCv_.notify_all();
}

std::vector<HostEvent> Host::Events() const {
  std::lock_guard<std::mutex> lock(eventsMu_);
  return events_;
}

std::vector<HostEvent> Host::EventsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(eventsMu_);
  std::vector<HostEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

size_t Host::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(eventsMu_);
  size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

std::optional<HostEvent> Host::WaitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                                            size_t from) const {
  std::unique_lock<std::mutex> lock(eventsMu_);
  std::optional<HostEvent> found;
  // checked survives spurious and repeated wakeups, so each event is scanned only once; on timeout
  // found stays empty.
  size_t checked = from;
  eventsCv_.wait_for(lock, timeout, [&] {
    for (; checked < events_.size(); ++checked) {
      if (events_[checked].name == name) {
        found = events_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Host::WaitForCount(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(eventsMu_);
  // The whole list is recounted on each wakeup; the count is a minimum, so more events still
  // satisfy it.
  return eventsCv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n >= count;
  });
}

void Host::Answer(const HostEvent& prompt, int32_t accepted) const {
  // These are fatal assertions in a void function: on a mismatch they only return from Answer, and
  // the answer is not sent.
  ASSERT_EQ(prompt.name, "askPlayer");
  ASSERT_NE(prompt.answer, nullptr);
  prompt.answer(prompt.context, accepted);
}

uint32_t Host::Now() const {
  // Each clock wrapper takes loadMu_, so it cannot use hooks_ while Unload clears it; while
  // unloaded, reads give 0 and writes do nothing.
  std::lock_guard<std::mutex> lock(loadMu_);
  return hooks_ ? hooks_->now() : 0;
}

void Host::SetNow(uint32_t tick) const {
  std::lock_guard<std::mutex> lock(loadMu_);
  if (hooks_) hooks_->set_now(tick);
}

void Host::Advance(uint32_t ms) const {
  std::lock_guard<std::mutex> lock(loadMu_);
  if (hooks_) hooks_->advance(ms);
}

void Host::SetDivisor(uint32_t divisor) const {
  std::lock_guard<std::mutex> lock(loadMu_);
  if (hooks_) hooks_->set_divisor(divisor);
}

void Host::SetWaitDivisor(uint32_t divisor) const {
  std::lock_guard<std::mutex> lock(loadMu_);
  if (hooks_) hooks_->set_wait_divisor(divisor);
}

void Host::SetClockGate(int (*busy)(void*), void* context) {
  std::lock_guard<std::mutex> lock(loadMu_);
  // The library's gate is cleared while the two fields change, then Gate is installed again; with
  // busy null, Gate still holds the clock during Shutdown.
  if (hooks_) hooks_->set_gate(nullptr, nullptr);
  gateBusy_ = busy;
  gateContext_ = context;
  if (hooks_) hooks_->set_gate(&Host::Gate, this);
}

int Host::Gate(void* host) {
  Host* self = static_cast<Host*>(host);
  // A Shutdown in progress holds the clock whatever the server reports.
  if (self->holdClock_.load()) return 1;
  return self->gateBusy_ != nullptr ? self->gateBusy_(self->gateContext_) : 0;
}

void Host::SetFrozen(bool frozen) const {
  std::lock_guard<std::mutex> lock(loadMu_);
  if (hooks_) hooks_->set_frozen(frozen ? 1 : 0);
}

int Host::LiveWorkers() const {
  std::lock_guard<std::mutex> lock(loadMu_);
  return hooks_ ? hooks_->live_workers() : 0;
}

bool Host::WaitForLiveWorkers(int count, std::chrono::milliseconds timeout) const {
  // The count must equal the target exactly; it is polled every 1 ms of real time until the
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (LiveWorkers() == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- Fixture ----------------------------------------------------------------

void EndToEndTest::SetUp() {
  std::string error;
  // The gate is set before Load because Load installs Gate, which then asks the server whether it
  // is busy.
  host.SetClockGate(&FakeServer::Busy, &server);
  ASSERT_TRUE(host.Load(&error)) << error;
  host.Prepare(server.port(), kUserId, kLoginKey);
  // The server stamps frames with the library's virtual clock; after Unload this reads 0.
  server.SetClock([this] { return host.Now(); });
}

void EndToEndTest::TearDown() {
  // Unload comes first, while the server still counts as busy and keeps the clock fair; only then
  // are the gate, the handler and the clock taken away.
  host.Unload();
  host.SetClockGate(nullptr, nullptr);
  server.SetFrameHandler(nullptr);
  server.SetClock(nullptr);
}

void EndToEndTest::Reload(int32_t userId, uint32_t loginKey) {
  host.Unload();
  std::string error;
  ASSERT_TRUE(host.Load(&error)) << error;
  host.Prepare(server.port(), userId, loginKey);
}

::testing::AssertionResult EndToEndTest::StartAndLogIn() {
  // Only frames that arrive after this point count, so a login from an earlier load or start
  // cannot satisfy the wait.
  size_t from = server.FrameCount();
  int32_t started = host.Start();
  if (started != 0) return ::testing::AssertionFailure() << "startupchatclient returned " << started;
  // The login is not matched directly: the friend-list request is taken as the sign that the login
  // was answered and accepted.
  auto request = server.WaitForFrame(C2S_GET_FRIEND_LIST, kWait, from);
  if (!request) return ::testing::AssertionFailure() << "no friend-list request after the login";
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace natter
