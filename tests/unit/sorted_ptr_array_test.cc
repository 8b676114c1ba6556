/*
 * Checks the sorted pointer array: insert positions, how capacity grows and is released, lookups,
 * and removal. Each list is built from an is-after callback and an is-same callback; the test
 * callbacks compare only the key, so equal keys show where ties land. The Id helpers and the user
 * and group comparators come from the roster header. Items are pointers to test-owned objects,
 * which must outlive the list.
 */
#include "roster/sorted_ptr_array.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "roster/roster.h"

namespace natter {
namespace {

// Items with a key and a label, so that items with the same key can be told apart.
struct Tagged {
  int32_t key;
  char label;
};

// Incremented by both callbacks, so a test can reset it and then prove that a lookup made no
// comparison.
int calls = 0;
bool TaggedIsAfter(void* a, void* b) {
  ++calls;
  return static_cast<Tagged*>(a)->key > static_cast<Tagged*>(b)->key;
}
bool TaggedIsSame(void* a, void* b) {
  ++calls;
  return static_cast<Tagged*>(a)->key == static_cast<Tagged*>(b)->key;
}

// Reads the ids in slot order, so the result shows the order the list holds.
std::vector<int32_t> Ids(const SortedPtrArray& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.count; ++i) out.push_back(ItemId(list.ItemAt(i)));
  return out;
}

TEST(SortedPtrArray, EmptyListFindsNothingWithoutCallingBack) {
  SortedPtrArray list(TaggedIsAfter, TaggedIsSame);
  Tagged key{1, 'k'};
  calls = 0;
  EXPECT_EQ(list.IndexOf(&key), -1);
  EXPECT_EQ(list.FindSlot(&key), nullptr);
  EXPECT_EQ(calls, 0);
}

// The index is where the new item lands: inserting 15 into {10, 20} gives 1, and an equal key,
// such as 10 into {10}, goes in front of the existing one at 0.
TEST(SortedPtrArray, InsertReturnsSortedIndex) {
  struct Case {
    std::vector<int32_t> before;
    int32_t inserted;
    int32_t index;
  } cases[] = {
      {{10, 20}, 15, 1}, {{10, 20}, 25, 2}, {{10, 20}, 5, 0}, {{}, 7, 0}, {{10}, 10, 0}, {{1, 2, 3, 4, 5}, 6, 5},
  };
  for (const Case& c : cases) {
    SortedPtrArray list(IdIsAfter, IdIsSame);
    for (int32_t id : c.before) list.Insert(IdItem(id));
    EXPECT_EQ(list.Insert(IdItem(c.inserted)), c.index) << c.inserted;
    std::vector<int32_t> ids = Ids(list);
    // Each case also checks that the whole list stays nondecreasing after the insert.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LE(ids[i - 1], ids[i]);
  }
}

TEST(SortedPtrArray, CapacityDoublesAndNeverShrinks) {
  SortedPtrArray list(IdIsAfter, IdIsSame);
  std::vector<int32_t> capacities;
  // The ids run 0, 3, 6, 2, 5, 1, 4, 0, 3. Capacity starts at 2 on the first insert and doubles
  // when an insert finds it full: to 4 on the third, 8 on the fifth and 16 on the ninth.
  for (int32_t i = 0; i < 9; ++i) {
    list.Insert(IdItem(i * 3 % 7));
    capacities.push_back(list.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{2, 2, 4, 4, 8, 8, 8, 8, 16}));
  while (list.count > 0) list.RemoveAt(0);
  // Removing every item keeps the slots; only FreeSlots releases them, and the next insert starts
  // again at 2.
  EXPECT_EQ(list.capacity, 16);
  list.FreeSlots();
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.items, nullptr);
  list.Insert(IdItem(1));
  EXPECT_EQ(list.capacity, 2);
}

std::string Labels(const SortedPtrArray& list) {
  std::string s;
  for (int32_t i = 0; i < list.count; ++i) s += static_cast<Tagged*>(list.ItemAt(i))->label;
  return s;
}

// All keys are equal, so the is-after callback never separates them. P is alone, Q goes in front
// of P, and R lands between them, giving QRP. IndexOf then yields the middle of three (R) and the
// second of two (P), then Q.
TEST(SortedPtrArray, SameKeysTieOrderAndRemovalOrder) {
  struct Case {
    const char* inserted;  // labels, all with key 5, in insertion order
    const char* held;
    const char* removed;   // labels as repeated IndexOf + RemoveAt yields them
  } cases[] = {
      {"PQR", "QRP", "RPQ"},
  };
  for (const Case& c : cases) {
    std::vector<Tagged> items;
    for (const char* p = c.inserted; *p; ++p) items.push_back(Tagged{5, *p});
    SortedPtrArray list(TaggedIsAfter, TaggedIsSame);
    for (Tagged& t : items) list.Insert(&t);
    EXPECT_EQ(Labels(list), c.held);
    Tagged key{5, 'k'};
    std::string removed;
    for (int32_t i; (i = list.IndexOf(&key)) >= 0;) {
      removed += static_cast<Tagged*>(list.ItemAt(i))->label;
      list.RemoveAt(i);
    }
    EXPECT_EQ(removed, c.removed);
  }
  // A fourth item S inserted after R: the yield becomes R, S, P, Q.
  Tagged p{5, 'P'}, q{5, 'Q'}, r{5, 'R'}, s{5, 'S'};
  SortedPtrArray list(TaggedIsAfter, TaggedIsSame);
  list.Insert(&p);
  list.Insert(&q);
  list.Insert(&r);
  list.Insert(&s);
  Tagged key{5, 'k'};
  std::string removed;
  for (int32_t i; (i = list.IndexOf(&key)) >= 0;) {
    removed += static_cast<Tagged*>(list.ItemAt(i))->label;
    list.RemoveAt(i);
  }
  EXPECT_EQ(removed, "RSPQ");
}

TEST(SortedPtrArray, UserIdsCompareUnsignedGroupIdsSigned) {
  UserRecord a{}, b{};
  // Stored as all bits set, user ids sort after 1 because they compare as unsigned.
  a.id = -1;  // 0xFFFFFFFF
  b.id = 1;
  SortedPtrArray users(UserIsAfter, UserIsSame);
  users.Insert(&a);
  users.Insert(&b);
  EXPECT_EQ(users.ItemAt(0), &b);
  EXPECT_EQ(users.ItemAt(1), &a);

  // Group ids compare signed, so -1 sorts before 1 whatever the insertion order.
  GroupRecord g1(-1), g2(1);
  SortedPtrArray groups(GroupIsAfter, GroupIsSame);
  groups.Insert(&g2);
  groups.Insert(&g1);
  EXPECT_EQ(groups.ItemAt(0), &g1);
  EXPECT_EQ(groups.ItemAt(1), &g2);
}

TEST(SortedPtrArray, FindSlotAndRemoveItem) {
  SortedPtrArray list(IdIsAfter, IdIsSame);
  for (int32_t id : {40, 10, 30, 20}) list.Insert(IdItem(id));
  // FindSlot returns the address of the slot holding a matching item, or nullptr when no key
  // matches.
  SortedPtrArray::Item* slot = list.FindSlot(IdItem(30));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(ItemId(*slot), 30);
  EXPECT_EQ(list.FindSlot(IdItem(35)), nullptr);
  list.RemoveItem(IdItem(20));
  // Removing an absent item leaves the list unchanged.
  list.RemoveItem(IdItem(99));
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{10, 30, 40}));
}

TEST(SortedPtrArray, FreeSlotsOnNeverUsedListChangesNothing) {
  SortedPtrArray list(IdIsAfter, IdIsSame);
  list.FreeSlots();
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.items, nullptr);
  // FreeSlots on an unused list keeps the callbacks the list was built with.
  EXPECT_EQ(list.isAfter, &IdIsAfter);
}

}  // namespace
}  // namespace natter
