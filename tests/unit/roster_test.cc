/*
 * Tests the roster's shared user, group and pending-message lists. Each test that touches those
 * lists holds rosterMutex for the calls, and the fixture empties every list before and after each
 * test so that no state carries between tests. Users and groups are looked up by id and created on
 * first lookup. Wire and member-entry records are copied into users with their texts cut to fit.
 * Pending texts are queued per user and taken back oldest first.
 */
#include "roster/roster.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace natter {
namespace {

class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Runs under rosterMutex, like every list change in these tests; it frees users and pending
  // messages and clears groups.
  static void Reset() {
    platform::MutexLock lock(rosterMutex);
    FreeUsers();
    FreePending();
    ClearGroups();
  }
};

TEST_F(RosterTest, NewUserIsUnclassifiedAndFoundOnce) {
  platform::MutexLock lock(rosterMutex);
  bool created = false;
  UserRecord* u = FindOrCreateUser(42, &created);
  EXPECT_TRUE(created);
  // A new record starts with kind 12 and memberStatus 0; the second lookup of 42 returns the same
  // pointer and reports no creation.
  EXPECT_EQ(u->kind, 12);
  EXPECT_EQ(u->memberStatus, 0);
  EXPECT_EQ(FindOrCreateUser(42, &created), u);
  EXPECT_FALSE(created);
  EXPECT_EQ(userList.count, 1);
  EXPECT_EQ(FindUser(43), nullptr);
}

// FindUser searches the ids directly; it must agree with the array's own
// search (the compare callbacks: ids as unsigned numbers) for every id in the
// list and for ids around and between them, negative ids included.
TEST_F(RosterTest, FindUserAgreesWithTheArraySearch) {
  std::vector<int32_t> ids = {0, 1, -1, 2, INT32_MAX, INT32_MIN, 10005, -10005, 77};
  uint32_t x = 12345;
  // A fixed linear congruential sequence adds 300 repeatable pseudo-random ids, so a failure
  // reproduces.
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    ids.push_back(static_cast<int32_t>(x));
  }
  // List sizes run 0 to 11 one by one, then 12, 49, 86 and on in steps of 37 up to 308.
  for (size_t n = 0; n <= ids.size(); n += (n < 12 ? 1 : 37)) {
    Reset();
    platform::MutexLock lock(rosterMutex);
    for (size_t i = 0; i < n; ++i) ASSERT_NE(FindOrCreateUser(ids[i]), nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
      for (int32_t delta : {-1, 0, 1}) {
        // The ±1 is added in unsigned arithmetic, so INT32_MAX + 1 wraps to INT32_MIN without
        // signed overflow.
        int32_t id = static_cast<int32_t>(static_cast<uint32_t>(ids[i]) + static_cast<uint32_t>(delta));
        SortedPtrArray::Item* slot = userList.FindSlot(&id);
        UserRecord* expected = slot == nullptr ? nullptr : static_cast<UserRecord*>(*slot);
        UserRecord* found = FindUser(id);
        ASSERT_EQ(found, expected) << "id " << id << " in a list of " << n;
        if (found != nullptr) {
          ASSERT_EQ(found->id, id);
        }
      }
      if (i < n) {
        ASSERT_NE(FindUser(ids[i]), nullptr);
      }
    }
  }
}

TEST_F(RosterTest, CopyFromWireCutsNamesAndTakesStatus) {
  NatterUserRecord wire;
  // With no NUL in the source, the 23- and 31-character results show the copy cuts each text to
  // leave room for a terminator.
  memset(&wire, 'A', sizeof wire);  // no NUL anywhere in the texts
  wire.id = 7;
  wire.kind = 0x85;
  wire.status = 9;
  UserRecord u{};
  CopyFromWire(u, wire);
  EXPECT_EQ(u.id, 7);
  EXPECT_EQ(u.kind, 0x85);
  EXPECT_EQ(std::string(u.name), std::string(23, 'A'));
  EXPECT_EQ(std::string(u.statusText), std::string(31, 'A'));
  EXPECT_EQ(u.memberStatus, 9);
}

TEST_F(RosterTest, MemberEntryAddsOnlineBitNeverClearsIt) {
  struct Case {
    uint8_t userKind;
    uint8_t entryKind;
    uint8_t expected;
  } cases[] = {
      {0x85, 0x00, 0x85},  // an online user stays online
      {0x05, 0x81, 0x85},  // sets the online bit, keeps the kind bits
      {0x05, 0x7F, 0x05},  // the entry's kind bits are ignored
  };
  for (const Case& c : cases) {
    UserRecord u{};
    u.kind = c.userKind;
    u.status = 4;
    strcpy(u.statusText, "keep");
    MemberEntry e{};
    e.kind = c.entryKind;
    e.status = 3;
    e.statusDetail = 2;
    memcpy(e.name, "abcdefghijklmnopqrstuvwxyz", 24);
    // Expected: the entry's 0x80 bit is ORed into kind, with kind bits and status/statusText kept.
    // memberStatus and statusDetail are taken, and the 24 unterminated name bytes are cut to 23.
    CopyFromMemberEntry(u, e);
    EXPECT_EQ(u.kind, c.expected);
    EXPECT_EQ(u.memberStatus, 3);
    EXPECT_EQ(u.statusDetail, 2);
    EXPECT_EQ(u.status, 4);
    EXPECT_STREQ(u.statusText, "keep");
    EXPECT_EQ(std::string(u.name), "abcdefghijklmnopqrstuvw");
  }
}

TEST_F(RosterTest, MarkOnlineSkipsKindTen) {
  UserRecord u{};
  u.kind = 10;
  // Kind 10 is left as is; any other kind gets 0x80 added, so 3 becomes 0x83.
  MarkOnline(u);
  EXPECT_EQ(u.kind, 10);
  u.kind = 3;
  MarkOnline(u);
  EXPECT_EQ(u.kind, 0x83);
}

TEST_F(RosterTest, GroupsAreCreatedOnLookupAndFieldsCut) {
  platform::MutexLock lock(rosterMutex);
  bool created = false;
  GroupRecord* g = FindOrCreateGroup(5, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(groupList.count, 1);
  EXPECT_EQ(FindOrCreateGroup(5, &created), g);
  EXPECT_FALSE(created);
  std::string longName(40, 'n'), longText(200, 't');
  // A 40-character name is cut to 31 plus NUL, and a 200-character text to 127.
  SetGroupFields(*g, GroupHead{5, 1, 2}, longName.c_str(), longText.c_str());
  EXPECT_EQ(std::string(g->name), std::string(31, 'n'));
  EXPECT_EQ(g->name[31], 0);
  EXPECT_EQ(std::string(g->text), std::string(127, 't'));
  EXPECT_EQ(g->attribute2, 2);
}

TEST_F(RosterTest, MembersAreUniqueAndRemovable) {
  platform::MutexLock lock(rosterMutex);
  GroupRecord* g = FindOrCreateGroup(1);
  UserRecord* a = FindOrCreateUser(9);
  UserRecord* b = FindOrCreateUser(3);
  AddMember(*g, a);
  AddMember(*g, b);
  // A duplicate add leaves the count at 2. Members come back ordered by id, so b (id 3) is at
  // index 0.
  AddMember(*g, a);
  ASSERT_EQ(g->members.count, 2);
  EXPECT_EQ(g->members.ItemAt(0), b);
  RemoveMember(*g, 9);
  // Removing an id that is not a member changes nothing.
  RemoveMember(*g, 77);
  EXPECT_EQ(g->members.count, 1);
  EXPECT_EQ(userList.count, 2);  // removing a member keeps the user
}

TEST_F(RosterTest, PendingTextsComeBackInArrivalOrder) {
  platform::MutexLock lock(rosterMutex);
  HoldPendingMessage(77, "first", 0);
  HoldPendingMessage(5, "other", 0);
  // The third argument does not affect the order: the texts return in the order they were held.
  HoldPendingMessage(77, "second", 3);
  HoldPendingMessage(77, "third", 0);
  std::string order;
  // The caller owns each taken message and must delete it.
  while (PendingMessage* m = TakeOldestPending(77)) {
    order += m->text;
    order += ",";
    delete m;
  }
  EXPECT_EQ(order, "first,second,third,");
  // Only the message held for user 5 remains.
  EXPECT_EQ(pendingMessages.count, 1);
  EXPECT_EQ(TakeOldestPending(77), nullptr);
}

TEST_F(RosterTest, PendingTextIsCutTo255Bytes) {
  platform::MutexLock lock(rosterMutex);
  std::string text(300, 'x');
  // A 300-byte text is stored as its first 255 bytes.
  HoldPendingMessage(1, text.c_str(), 0);
  PendingMessage* m = TakeOldestPending(1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(strlen(m->text), 255u);
  delete m;
}

}  // namespace
}  // namespace natter
