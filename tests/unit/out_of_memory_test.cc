// Out of memory: every allocation the plug-in makes is non-throwing, and what
// needed it is dropped while the plug-in goes on: the record of a server
// message, a list's room for it, a worker thread's start. This binary
// replaces the non-throwing operator new and new[] so that a test can make
// them fail (new[] is what the lists' slot arrays grow with, and nothing else
// in the plug-in).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "host_harness.h"
#include "requests/host_requests.h"
#include "requests/worker_requests.h"
#include "support/resources.h"

// ThreadSanitizer's runtime, linked statically, defines operator new itself;
// there the tests are skipped (the default and asan builds run them).
#if defined(__SANITIZE_THREAD__)
#define NATTER_NEW_REPLACEABLE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NATTER_NEW_REPLACEABLE 0
#endif
#endif
#ifndef NATTER_NEW_REPLACEABLE
#define NATTER_NEW_REPLACEABLE 1
#endif

namespace {
std::atomic<int> nothrowNewFailing{0};
std::atomic<int> nothrowNewRefused{0};
std::atomic<int> nothrowArrayNewFailing{0};
std::atomic<int> nothrowArrayNewRefused{0};
}  // namespace

#if NATTER_NEW_REPLACEABLE
// Allocates through the ordinary operator new, so that the ordinary delete
// frees it; returns null while a test makes it fail.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (nothrowNewFailing.load() != 0) {
    nothrowNewRefused.fetch_add(1);
    return nullptr;
  }
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

// The same for arrays, failing on its own switch.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (nothrowArrayNewFailing.load() != 0) {
    nothrowArrayNewRefused.fetch_add(1);
    return nullptr;
  }
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}
#endif

namespace natter {
namespace {

using namespace test_support;  // NOLINT

class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NATTER_NEW_REPLACEABLE) GTEST_SKIP() << "operator new cannot be replaced in this build";
    ResetRosterAndTimers();
    rec.Reset();
    SetHostRecord(RecordingHost(1000));
  }
  void TearDown() override {
    nothrowNewFailing = 0;
    nothrowArrayNewFailing = 0;
    rec.Reset();
    ResetRosterAndTimers();
    SetHostRecord(SilentHost());
  }
  static int32_t Count(SortedPtrArray& list) {
    platform::MutexLock lock(rosterMutex);
    return list.count;
  }
  static int32_t MemberCount(int32_t groupId) {
    platform::MutexLock lock(rosterMutex);
    SortedPtrArray::Item* slot = groupList.FindSlot(&groupId);
    return slot == nullptr ? -1 : static_cast<GroupRecord*>(*slot)->members.count;
  }

  FrameTap tap;
  Recorder& rec = Recorder::Get();
};

// Each message wants a new record (or prompt context); without memory its
// record is not made, the rest of the plug-in is untouched, and the same
// message is taken in once memory is back.
TEST_F(OutOfMemoryTest, AMessageWhoseRecordCannotBeMadeIsDroppedAndTheNextOneIsTakenIn) {
  const struct {
    const char* name;
    MsgHeader header;
    std::string body;
    SortedPtrArray* list;   // where the record lands; null for the prompt
    const char* callback;   // the report that follows when the record is made
  } cases[] = {
      {"friend list", Hdr(S2C_FRIEND_LIST, 0, 0, 0, 1), EncRecord(WireUser(7, 0x81, "bo")), &userList, "onFriendList"},
      {"group list", Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(40), "g", "t"), &groupList, "onGroupList"},
      {"member list of an unknown group", Hdr(S2C_GROUP_MEMBERS, 41), EncRecord(Member(8, 0, "m")), &groupList,
       nullptr},
      {"text from a stranger (held back)", Hdr(S2C_CHAT_TEXT, 9, 0, 0, NATTER_TEXT_PRIVATE), Enc(std::string("hi")),
       &pendingMessages, nullptr},
      {"prompt", Hdr(S2C_PROMPT, 77, 5, 1, 1), Enc(std::string("abc")), nullptr, "askPlayer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRosterAndTimers();
    rec.Reset();
    tap.Take();
    const int32_t before = c.list ? Count(*c.list) : 0;

    nothrowNewFailing = 1;
    const int refusedBefore = nothrowNewRefused.load();
    Deliver(c.header, c.body);
    nothrowNewFailing = 0;
    EXPECT_GT(nothrowNewRefused.load(), refusedBefore) << "the message wanted memory";
    if (c.list) {
      EXPECT_EQ(Count(*c.list), before) << "no record without memory";
    } else {
      EXPECT_TRUE(rec.Of("askPlayer").empty()) << "no prompt without its context";
    }

    rec.Reset();
    Deliver(c.header, c.body);
    if (c.list) {
      EXPECT_GT(Count(*c.list), before) << "taken in with memory";
    }
    if (c.callback) {
      EXPECT_EQ(rec.Of(c.callback).size(), 1u);
    }
  }
}

// Every list starts without a slot array, so the first item of each needs
// one. When it cannot be had the item is left out: the record made for it is
// freed again (LeakSanitizer in the asan build sees any that is not), the
// rest of the plug-in is untouched, and the same message is taken in once
// memory is back.
TEST_F(OutOfMemoryTest, AnItemWhoseListCannotGrowIsLeftOutAndItsRecordFreed) {
  const struct {
    const char* name;
    // Delivered with memory first: what the message needs to exist.
    std::vector<std::pair<MsgHeader, std::string>> before;
    MsgHeader header;
    std::string body;
    int32_t (*count)();  // the list the item lands in
  } cases[] = {
      {"friend list", {}, Hdr(S2C_FRIEND_LIST, 0, 0, 0, 1), EncRecord(WireUser(7, 0x81, "bo")),
       [] { return Count(userList); }},
      {"group list", {}, Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(40), "g", "t"),
       [] { return Count(groupList); }},
      {"text from a stranger (held back)", {}, Hdr(S2C_CHAT_TEXT, 9, 0, 0, NATTER_TEXT_PRIVATE),
       Enc(std::string("hi")), [] { return Count(pendingMessages); }},
      {"member list: the member's user record",
       {{Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(40), "g", "t")}},
       Hdr(S2C_GROUP_MEMBERS, 40), EncRecord(Member(8, 0, "m")), [] { return Count(userList); }},
      {"member list: the group's member slots",
       {{Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(40), "g", "t")},
        {Hdr(S2C_FRIEND_LIST, 0, 0, 0, 1), EncRecord(WireUser(8, 0x81, "m"))}},
       Hdr(S2C_GROUP_MEMBERS, 40), EncRecord(Member(8, 0, "m")), [] { return MemberCount(40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRosterAndTimers();
    for (const auto& m : c.before) Deliver(m.first, m.second);
    rec.Reset();
    tap.Take();
    const int32_t before = c.count();

    nothrowArrayNewFailing = 1;
    const int refusedBefore = nothrowArrayNewRefused.load();
    Deliver(c.header, c.body);
    nothrowArrayNewFailing = 0;
    EXPECT_GT(nothrowArrayNewRefused.load(), refusedBefore) << "the item wanted room in its list";
    EXPECT_EQ(c.count(), before) << "no item without room";

    Deliver(c.header, c.body);
    EXPECT_EQ(c.count(), before + 1) << "taken in with memory";
  }
}

// A worker started through the system (the host gave no createThread) needs
// a little memory to hand its procedure to the new thread. Without it no
// thread is started, as when the system refuses one: startupchatclient
// returns 0 as for every record, nothing of the plug-in runs, and
// shutdownchatclient returns at once. The next start with memory runs a
// worker as usual, and its shutdown leaves no thread behind.
TEST_F(OutOfMemoryTest, AWorkerThreadThatCannotBeStartedLeavesNothingRunning) {
  ChatClientInterface record = SilentHost(1000);
  record.serverAddr = htonl(INADDR_LOOPBACK);
  record.serverPort = 1;  // nobody listens: the worker retries until stopped
  const int threadsBefore = testing::BaselineThreadCount();

  nothrowNewFailing = 1;
  const int refusedBefore = nothrowNewRefused.load();
  EXPECT_EQ(startupchatclient(&record), 0);
  nothrowNewFailing = 0;
  EXPECT_GT(nothrowNewRefused.load(), refusedBefore) << "the thread's start wanted memory";
  EXPECT_EQ(liveWorkers.load(), 0);
  EXPECT_EQ(workerHandle.load(), 0u);
  EXPECT_LE(testing::ThreadCount(), threadsBefore) << "no thread started";
  shutdownchatclient();
  EXPECT_LE(testing::ThreadCount(), threadsBefore);

  EXPECT_EQ(startupchatclient(&record), 0);
  EXPECT_EQ(liveWorkers.load(), 1);
  EXPECT_NE(workerHandle.load(), 0u);
  EXPECT_GT(testing::ThreadCount(), threadsBefore) << "the worker's thread is counted";
  shutdownchatclient();
  EXPECT_EQ(liveWorkers.load(), 0);
  EXPECT_EQ(workerHandle.load(), 0u);
  EXPECT_LE(testing::SettledThreadCount(threadsBefore), threadsBefore) << "the worker was joined";
}

// A query that would create a group without memory answers 0.
TEST_F(OutOfMemoryTest, MemberQueryOfAnUnknownGroupWithoutMemoryReturnsZero) {
  NatterMemberEntry out[2];
  nothrowNewFailing = 1;
  EXPECT_EQ(copyGroupMembers(99, out, 2), 0);
  nothrowNewFailing = 0;
  EXPECT_EQ(Count(groupList), 0);
}

}  // namespace
}  // namespace natter
