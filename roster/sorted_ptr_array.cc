/*
 * Implements the sorted pointer array. Search is a binary search that every lookup and Insert
 * build on, and IndexOf checks that the slot it lands on holds the same key. InsertAt grows the
 * slot array by doubling before it shifts items right. Removal shifts items left and keeps the
 * slot array; only FreeSlots, and so the destructor, releases it.
 */
#include "roster/sorted_ptr_array.h"

#include <string.h>

#include <new>

namespace natter {

void SortedPtrArray::Init(Compare isAfterFn, Compare isSameFn) {
  capacity = 0;
  count = 0;
  items = nullptr;
  isAfter = isAfterFn;
  isSame = isSameFn;
}

// Binary search; stops early on an item with key's key. May yield -1 or count
// when the key sorts before the first or after the last item.
int32_t SortedPtrArray::Search(Item key) const {
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t mid = lo + (hi - lo + 1) / 2;
  while (lo < hi) {
    if (isSame(items[mid], key)) break;
    if (isAfter(items[mid], key)) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
    mid = lo + (hi - lo + 1) / 2;
  }
  return mid;
}

int32_t SortedPtrArray::IndexOf(Item key) const {
  if (count == 0) return -1;
  int32_t mid = Search(key);
  if (mid < 0 || mid >= count) return -1;
  return isSame(items[mid], key) ? mid : -1;
}

SortedPtrArray::Item* SortedPtrArray::FindSlot(Item key) {
  int32_t i = IndexOf(key);
  return i < 0 ? nullptr : &items[i];
}

int32_t SortedPtrArray::Insert(Item item) {
  if (count == 0) return InsertAt(item, 0);
  int32_t mid = Search(item);
  if (mid < 0) return InsertAt(item, 0);
  if (mid > count) return InsertAt(item, count);
  // Search ends on a neighbour, so the item goes after that neighbour only when it sorts after it.
  // With keys 10, 20, 30 and a new 35, the search ends at index 2 (30), and 35 is placed at 3.
  if (mid < count && isAfter(item, items[mid])) mid += 1;
  return InsertAt(item, mid);
}

int32_t SortedPtrArray::InsertAt(Item item, int32_t index) {
  if (count >= capacity) {
    // Capacity goes 0, 2, 4, 8. The old slots are copied and freed only once the new array exists,
    // so a failed allocation leaves the array unchanged.
    int32_t grown = capacity > 0 ? capacity * 2 : 2;
    Item* slots = new (std::nothrow) Item[static_cast<size_t>(grown)];
    if (slots == nullptr) return -1;  // the caller drops the item
    if (count > 0) memcpy(slots, items, sizeof(Item) * static_cast<size_t>(count));
    delete[] items;
    items = slots;
    capacity = grown;
  }
  for (int32_t i = count; i > index; --i) items[i] = items[i - 1];
  items[index] = item;
  count += 1;
  return index;
}

void SortedPtrArray::RemoveAt(int32_t index) {
  for (int32_t i = index; i + 1 < count; ++i) items[i] = items[i + 1];
  count -= 1;
}

void SortedPtrArray::RemoveItem(Item key) {
  int32_t i = IndexOf(key);
  if (i >= 0) RemoveAt(i);
}

void SortedPtrArray::FreeSlots() {
  delete[] items;
  items = nullptr;
  capacity = 0;
  count = 0;
}

}  // namespace natter
