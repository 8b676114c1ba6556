/*
 * Tests the host-facing roster queries against a roster filled either directly through the
 * fixture's helpers or by delivering server messages. Output buffers are pre-filled with
 * kUntouched and sized beyond the given capacity, so any write past the copied records shows up,
 * and copied records are compared byte for byte with snapshots. Each query returns the full number
 * of matching entries whatever the capacity, and a null buffer or zero capacity asks only for that
 * count. The last two tests call the queries from inside host callbacks and from a second thread
 * while messages are being delivered.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
#include "requests/host_requests.h"
#include "requests/worker_requests.h"

namespace natter {
namespace {

using namespace test_support;  // NOLINT

// Filler byte for output buffers: any byte still equal to it after a query was not written.
constexpr unsigned char kUntouched = 0xEE;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRosterAndTimers();
    rec.Reset();
    SetHostRecord(RecordingHost());
  }
  void TearDown() override {
    rec.Reset();
    ResetRosterAndTimers();
    SetHostRecord(SilentHost());
  }

  // Raw bytes of a record, so that comparisons also cover padding and unused name bytes.
  static std::string RecordBytes(const void* record, size_t n) {
    return std::string(static_cast<const char*>(record), n);
  }
  // Head(id, id * 2, id * 3) derives the group's attributes from its id; for id -5 that gives
  // attribute1 -10 and attribute2 -15.
  static GroupRecord* PutGroup(int32_t id, const char* name, const char* text) {
    platform::MutexLock lock(rosterMutex);
    GroupRecord* g = FindOrCreateGroup(id);
    SetGroupFields(*g, Head(id, id * 2, id * 3), name, text);
    return g;
  }
  static void Join(GroupRecord* group, UserRecord* user) {
    platform::MutexLock lock(rosterMutex);
    AddMember(*group, user);
  }

  FrameTap tap;
  Recorder& rec = Recorder::Get();
};

// Six users of kind 1 (user 7 as 0x81) and two of kind 2; the return value is 6 even when only 3
// records fit.
TEST_F(QueryTest, CopyUsersOfKindCopiesInListOrderUpToCapacity) {
  // userList is ordered by unsigned id: -5 comes last.
  for (int32_t id : {9, -5, 3, 7, 1, 5}) PutUser(id, id == 7 ? 0x81 : 0x01, "u");
  PutUser(4, 0x02);
  PutUser(6, 0x82);

  std::vector<unsigned char> array(5 * kUserRecordSize, kUntouched);
  EXPECT_EQ(copyUsersOfKind(1, array.data(), 3), 6);
  const int32_t expected[] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    UserRecord u;
    ASSERT_TRUE(UserSnapshot(expected[i], &u));
    EXPECT_EQ(RecordBytes(&array[i * kUserRecordSize], kUserRecordSize), RecordBytes(&u, kUserRecordSize)) << i;
  }
  // Capacity 3 in a 5-slot buffer: the last two slots stay untouched.
  EXPECT_EQ(std::string(array.begin() + 3 * kUserRecordSize, array.end()),
            std::string(2 * kUserRecordSize, static_cast<char>(kUntouched)));

  std::vector<unsigned char> all(6 * kUserRecordSize);
  EXPECT_EQ(copyUsersOfKind(1, all.data(), 6), 6);
  int32_t lastId;
  // -5 read as unsigned is 0xFFFFFFFB, so it sorts after every other id and ends up in the sixth
  // record.
  memcpy(&lastId, &all[5 * kUserRecordSize], sizeof lastId);
  EXPECT_EQ(lastId, -5);
  // The online bit stays in the copy.
  EXPECT_EQ(all[3 * kUserRecordSize + 7], 0x81);

  // A null buffer with capacity 0 or -1 still yields the full count.
  EXPECT_EQ(copyUsersOfKind(1, nullptr, 0), 6);
  EXPECT_EQ(copyUsersOfKind(1, nullptr, -1), 6);
  // Kind 2 matches users 4 and 6; the second copied record is user 6, whose byte 7 still holds
  // 0x82.
  EXPECT_EQ(copyUsersOfKind(2, all.data(), 6), 2);
  EXPECT_EQ(all[kUserRecordSize + 7], 0x82);
  // None of these kinds matches any stored user, so each returns 0.
  EXPECT_EQ(copyUsersOfKind(0x81, nullptr, 0), 0);
  EXPECT_EQ(copyUsersOfKind(128, nullptr, 0), 0);
  EXPECT_EQ(copyUsersOfKind(-1, nullptr, 0), 0);
  EXPECT_EQ(copyUsersOfKind(3, nullptr, 0), 0);
}

// Unlike the user list, groups come out with -5 first; 3 groups match, 2 are copied, the third
// slot stays untouched.
TEST_F(QueryTest, CopyGroupsCopiesTheRecordsWithoutMembers) {
  for (int32_t id : {30, 10, -5}) PutGroup(id, "name", "text");
  std::vector<unsigned char> array(3 * kGroupRecordSize, kUntouched);
  EXPECT_EQ(copyGroups(array.data(), 2), 3);
  NatterGroupRecord g;
  memcpy(&g, &array[0], sizeof g);
  EXPECT_EQ(g.id, -5);
  EXPECT_EQ(g.attribute1, -10);
  EXPECT_EQ(g.attribute2, -15);
  EXPECT_STREQ(g.name, "name");
  EXPECT_STREQ(g.text, "text");
  memcpy(&g, &array[kGroupRecordSize], sizeof g);
  EXPECT_EQ(g.id, 10);
  EXPECT_EQ(std::string(array.begin() + 2 * kGroupRecordSize, array.end()),
            std::string(kGroupRecordSize, static_cast<char>(kUntouched)));
  EXPECT_EQ(copyGroups(nullptr, 0), 3);
}

// User 5 joins after user 6 yet is copied first; its name fills all 23 name bytes with no
// terminator.
TEST_F(QueryTest, CopyGroupMembersWritesMemberEntries) {
  GroupRecord* group = PutGroup(10, "g", "t");
  UserRecord* five = PutUser(5, 0x85, "nnnnnnnnnnnnnnnnnnnnnnn");  // exactly 23 bytes
  UserRecord* six = PutUser(6, 0x05, "six");
  {
    platform::MutexLock lock(rosterMutex);
    five->memberStatus = 300;
    five->status = 1;
    five->statusDetail = 7;
  }
  Join(group, six);
  Join(group, five);

  std::vector<unsigned char> array(3 * kMemberEntrySize, kUntouched);
  EXPECT_EQ(copyGroupMembers(10, array.data(), 2), 2);
  MemberEntry e;
  memcpy(&e, &array[0], sizeof e);
  // The entry's status carries memberStatus (300), and its kind keeps only the 0x80 bit of 0x85.
  EXPECT_EQ(e.id, 5);
  EXPECT_EQ(e.status, 300);
  EXPECT_EQ(e.statusDetail, 7);
  EXPECT_EQ(e.kind, 0x80);
  EXPECT_EQ(std::string(e.name, 23), std::string(23, 'n'));
  // Byte 31 of each entry is never written by the copy.
  EXPECT_EQ(array[31], kUntouched);

  memcpy(&e, &array[kMemberEntrySize], sizeof e);
  EXPECT_EQ(e.id, 6);
  EXPECT_EQ(e.kind, 0x00);
  EXPECT_EQ(std::string(e.name, 23), std::string("six") + std::string(20, '\0'));
  EXPECT_EQ(array[kMemberEntrySize + 31], kUntouched);
  EXPECT_EQ(std::string(array.begin() + 2 * kMemberEntrySize, array.end()),
            std::string(kMemberEntrySize, static_cast<char>(kUntouched)));

  std::vector<unsigned char> one(2 * kMemberEntrySize, kUntouched);
  // Capacity 1 copies one entry, leaves the second slot untouched, and still reports 2.
  EXPECT_EQ(copyGroupMembers(10, one.data(), 1), 2);
  EXPECT_EQ(std::string(one.begin() + kMemberEntrySize, one.end()),
            std::string(kMemberEntrySize, static_cast<char>(kUntouched)));
  EXPECT_EQ(copyGroupMembers(10, nullptr, 0), 2);
}

// Asking for the members of unknown group 42 adds it as an all-zero record with only its id set;
// asking again adds nothing, so two groups remain.
TEST_F(QueryTest, CopyGroupMembersOfAnUnknownGroupCreatesItEmpty) {
  PutGroup(10, "g", "t");
  EXPECT_EQ(copyGroupMembers(42, nullptr, 0), 0);
  std::vector<unsigned char> array(2 * kGroupRecordSize, kUntouched);
  EXPECT_EQ(copyGroups(array.data(), 2), 2);
  NatterGroupRecord expected;
  memset(&expected, 0, sizeof expected);
  expected.id = 42;
  EXPECT_EQ(RecordBytes(&array[kGroupRecordSize], kGroupRecordSize), RecordBytes(&expected, sizeof expected));
  EXPECT_EQ(copyGroupMembers(42, nullptr, 0), 0);
  EXPECT_EQ(copyGroups(nullptr, 0), 2);
}

// With nothing stored the profile copies as all zeros; the later null buffer is expected to return
// without writing.
TEST_F(QueryTest, CopyOwnProfileCopiesTheLoginRecord) {
  std::string buffer(kOwnProfileSize, 'x');
  copyOwnProfile(&buffer[0]);
  EXPECT_EQ(buffer, std::string(kOwnProfileSize, '\0'));
  {
    platform::MutexLock lock(rosterMutex);
    for (int i = 0; i < kOwnProfileSize; ++i) OwnProfile[i] = static_cast<uint8_t>(i + 1);
  }
  copyOwnProfile(&buffer[0]);
  for (int i = 0; i < kOwnProfileSize; ++i) ASSERT_EQ(static_cast<uint8_t>(buffer[i]), i + 1) << i;
  copyOwnProfile(nullptr);
}

// Expected sequence: the friend list report sees 2 users, the group list report sees 1 group, the
// member reports see 1 then 2 members, and setUserKind from inside the status report returns 0.
TEST_F(QueryTest, QueriesFromInsideCallbacksSeeTheRosterAsReported) {
  std::vector<int32_t> seen;
  bool kindSet = false;
  rec.hook = [&](const Report& r) {
    if (r.what == "onFriendList") seen.push_back(copyUsersOfKind(1, nullptr, 0));
    if (r.what == "onGroupList") seen.push_back(copyGroups(nullptr, 0));
    if (r.what == "onGroupMemberAdded") seen.push_back(copyGroupMembers(r.a, nullptr, 0));
    if (r.what == "onUserState" && !kindSet) {
      kindSet = true;
      seen.push_back(setUserKind(r.a, 2));
    }
  };
  Deliver(Hdr(S2C_FRIEND_LIST, 0, 0, 0, 2), Body({EncRecord(WireUser(3, 1)), EncRecord(WireUser(4, 1))}));
  Deliver(Hdr(S2C_GROUP_LIST, 0, 0, 0, 1), GroupFields(Head(10), "g", "t"));
  Deliver(Hdr(S2C_GROUP_MEMBERS, 10), Body({EncRecord(Member(3)), EncRecord(Member(4))}));
  Deliver(Hdr(S2C_USER_STATUS, 3, 0, 0, 1));
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 1, 1, 2, 0}));
  EXPECT_EQ(rec.Of("onUserState").size(), 2u);
  UserRecord u;
  ASSERT_TRUE(UserSnapshot(3, &u));
  EXPECT_EQ(u.kind & kKindBits, 2);
}

TEST_F(QueryTest, QueriesRunWhileTheWorkerDispatches) {
  // Nothing is recorded and no frames are tapped during the race; only the query results are
  // checked.
  SetHostRecord(SilentHost());
  tap.Unplug();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      Deliver(Hdr(S2C_FRIEND_LIST, 0, 0, 0, 1), EncRecord(WireUser(100 + i, 1, "w")));
      Deliver(Hdr(S2C_GROUP_MEMBERS, i % 7), Body({EncRecord(Member(100 + i)), EncRecord(Member(5))}));
      Deliver(Hdr(S2C_USER_STATUS, 100 + i, 1, 0, 0));
    }
    done = true;
  });
  std::vector<unsigned char> users(400 * kUserRecordSize);
  std::vector<unsigned char> members(8 * kMemberEntrySize);
  int32_t lastCount = 0;
  while (!done) {
    const int32_t count = copyUsersOfKind(1, users.data(), 400);
    // Users are only ever added, so the count seen by this thread must never drop.
    EXPECT_GE(count, lastCount);
    lastCount = count;
    // Each member message names two users, and group 3 is never seen with more.
    EXPECT_LE(copyGroupMembers(3, members.data(), 8), 2);
    setUserKind(100, 1);
  }
  worker.join();
  // All 300 delivered ids (100 to 399) are kind 1; setting user 100 to kind 1 again does not
  // remove it.
  EXPECT_EQ(copyUsersOfKind(1, nullptr, 0), 300);
}

}  // namespace
}  // namespace natter
