// Helpers on the item table's region shared by the two source files of CXSharedMemObject.
#ifndef IPCBLOCKS_SRC_ITEMTABLE_REGION_H_
#define IPCBLOCKS_SRC_ITEMTABLE_REGION_H_

#include <cstdint>

#include "ipcblocks/itemtable.h"

namespace itemtable {

// (item_size + 1) * max_items + 24, exactly; callers compare it with 32-bit limits. Arguments
// beyond 32 bits (unsigned long is 64 bits on Linux) can never fit, so they give a size that
// does not either.
inline uint64_t RegionSize(uint64_t item_size, uint64_t max_items) {
  if (item_size > 0xFFFFFFFFu || max_items > 0xFFFFFFFFu) return UINT64_MAX;
  return (item_size + 1) * max_items + sizeof(SharedMemHeader);
}

// dwNumberOfItems is written under the lock but read by the accessors without it, so both
// sides use single atomic 32-bit accesses (plain aligned loads and stores on both targets).
inline uint32_t LoadWord(uint32_t const* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline void StoreCount(SharedMemHeader* header, uint32_t count) {
  __atomic_store_n(&header->dwNumberOfItems, count, __ATOMIC_RELAXED);
}

}  // namespace itemtable

#endif  // IPCBLOCKS_SRC_ITEMTABLE_REGION_H_
