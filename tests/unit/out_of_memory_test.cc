// Out of memory on the worker: every allocation the plug-in makes for a
// server message is non-throwing, and the message that needed it is dropped
// while the plug-in goes on. This binary replaces the non-throwing operator
// new so that a test can make it fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host_harness.h"
#include "requests/host_requests.h"
#include "requests/worker_requests.h"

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
    rec.Reset();
    ResetRosterAndTimers();
    SetHostRecord(SilentHost());
  }
  static int32_t Count(SortedPtrArray& list) {
    platform::MutexLock lock(rosterMutex);
    return list.count;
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
