// A growable array of pointer-sized items kept in ascending order by two
// owner-supplied callbacks, with binary search. It owns only its slot array:
// the records the items point to belong to the owner. No lock.
#ifndef NATTER_ROSTER_SORTED_PTR_ARRAY_H_
#define NATTER_ROSTER_SORTED_PTR_ARRAY_H_

#include <stdint.h>

namespace natter {

class SortedPtrArray {
 public:
  using Item = void*;
  // isAfter(a, b): a sorts after b. isSame(a, b): same key. The first argument
  // is an item of the array, the second the key or the new item.
  using Compare = bool (*)(Item a, Item b);

  SortedPtrArray(Compare isAfterFn, Compare isSameFn) { Init(isAfterFn, isSameFn); }
  SortedPtrArray(const SortedPtrArray&) = delete;
  SortedPtrArray& operator=(const SortedPtrArray&) = delete;
  // Frees the slot array only.
  ~SortedPtrArray() { FreeSlots(); }

  void Init(Compare isAfterFn, Compare isSameFn);
  // Puts item at its sorted place (before an item with the same key where the
  // search meets one) and returns its index; -1, with the array unchanged,
  // when memory for more slots cannot be had.
  int32_t Insert(Item item);
  // Puts item at index (0 <= index <= count); returns index, or -1 as Insert.
  int32_t InsertAt(Item item, int32_t index);
  // Index of an item with key's key, or -1.
  int32_t IndexOf(Item key) const;
  // Address of that item's slot, or null.
  Item* FindSlot(Item key);
  void RemoveAt(int32_t index);
  void RemoveItem(Item key);
  Item ItemAt(int32_t index) const { return items[index]; }
  // Frees the slot array; the callbacks stay and the array is usable again.
  void FreeSlots();

  int32_t capacity = 0;
  int32_t count = 0;
  Item* items = nullptr;
  Compare isAfter = nullptr;
  Compare isSame = nullptr;

 private:
  int32_t Search(Item key) const;
};

// Items of a list of plain ids.
inline SortedPtrArray::Item IdItem(int32_t id) {
  return reinterpret_cast<SortedPtrArray::Item>(static_cast<intptr_t>(id));
}
inline int32_t ItemId(SortedPtrArray::Item item) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(item));
}

}  // namespace natter

#endif  // NATTER_ROSTER_SORTED_PTR_ARRAY_H_
