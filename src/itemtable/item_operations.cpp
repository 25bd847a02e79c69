// CXSharedMemObject: the item operations and the header accessors.
//
// Every access is bounded by the geometry checked when the object attached, never by the
// header words. The scans use memchr over the slot map and memcmp over items, so a large table
// is scanned at memory speed.
#include <cstring>

#include "ipcblocks/itemtable.h"
#include "itemtable/region.h"

namespace {

// SMO_ERR_OK when `position` names a used slot, else the code that says why not.
unsigned long UsedSlotCode(unsigned char const* slots, uint32_t max_items,
                           unsigned long position) {
  if (position >= max_items) return CXSharedMemObject::SMO_ERR_OUT_OF_RANGE;
  if (slots[position] != 1) return CXSharedMemObject::SMO_ERR_NO_ITEM;
  return CXSharedMemObject::SMO_ERR_OK;
}

void FreeSlot(SharedMemHeader* header, unsigned char* slots, size_t position) {
  slots[position] = 0;
  itemtable::StoreCount(header, itemtable::LoadWord(&header->dwNumberOfItems) - 1);
}

}  // namespace

unsigned char* CXSharedMemObject::ItemAt(unsigned long position) const {
  return m_pItemArea + static_cast<size_t>(position) * m_dwItemSizeSeen;
}

unsigned long CXSharedMemObject::FindUsed(void const* value) const {
  unsigned char const* const slots = m_pSlotMap;
  size_t const count = m_dwMaxItemsSeen;
  size_t const size = m_dwItemSizeSeen;
  if (size == 0) {
    void const* hit = std::memchr(slots, 1, count);
    return hit ? static_cast<unsigned long>(static_cast<unsigned char const*>(hit) - slots)
               : m_dwMaxItemsSeen;
  }
  // Runs of free slots are skipped with memchr; used slots are tested on their first byte
  // before memcmp, which keeps a dense table's scan free of a call per slot.
  unsigned char const first = *static_cast<unsigned char const*>(value);
  unsigned char const* item = m_pItemArea;
  for (size_t p = 0; p < count; ++p, item += size) {
    if (slots[p] != 1) {
      void const* hit = std::memchr(slots + p, 1, count - p);
      if (hit == nullptr) break;
      size_t const next = static_cast<size_t>(static_cast<unsigned char const*>(hit) - slots);
      item += (next - p) * size;
      p = next;
    }
    if (item[0] == first && std::memcmp(item, value, size) == 0) return static_cast<unsigned long>(p);
  }
  return m_dwMaxItemsSeen;
}

// The frame of the seven locked operations: refuse an unattached object, take the lock (a
// failed Lock has recorded its code, if any), run the body, give the lock up.
#define IPCB_ITEM_OPERATION_BEGIN           \
  if (m_pItemArea == nullptr) {             \
    SetLastError(SMO_ERR_DONT_EXIST);       \
    return 0;                               \
  }                                         \
  if (Lock() != 1) return 0;                \
  unsigned long result = 1

#define IPCB_ITEM_OPERATION_END \
  Unlock();                     \
  return result

unsigned long CXSharedMemObject::AddItem(void* item, unsigned long* position) {
  IPCB_ITEM_OPERATION_BEGIN;
  void* hit = std::memchr(m_pSlotMap, 0, m_dwMaxItemsSeen);
  if (hit == nullptr) {
    SetLastError(SMO_ERR_FULL);
    result = 0;
  } else {
    size_t const p = static_cast<size_t>(static_cast<unsigned char*>(hit) - m_pSlotMap);
    if (m_dwItemSizeSeen != 0) std::memcpy(ItemAt(p), item, m_dwItemSizeSeen);
    if (position) *position = static_cast<unsigned long>(p);
    itemtable::StoreCount(m_pHeader, itemtable::LoadWord(&m_pHeader->dwNumberOfItems) + 1);
    m_pSlotMap[p] = 1;
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::RemoveItem(unsigned long position) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = UsedSlotCode(m_pSlotMap, m_dwMaxItemsSeen, position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else {
    FreeSlot(m_pHeader, m_pSlotMap, position);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::RemoveItem(void* item) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const p = FindUsed(item);
  if (p >= m_dwMaxItemsSeen) {
    SetLastError(SMO_ERR_NO_ITEM);
    result = 0;
  } else {
    FreeSlot(m_pHeader, m_pSlotMap, p);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::SetItem(void* new_item, unsigned long position) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = UsedSlotCode(m_pSlotMap, m_dwMaxItemsSeen, position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else if (m_dwItemSizeSeen != 0) {
    // memmove: the caller may pass a pointer into its own view of this very slot.
    std::memmove(ItemAt(position), new_item, m_dwItemSizeSeen);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::SetItem(void* new_item, void* old_item) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const p = FindUsed(old_item);
  if (p >= m_dwMaxItemsSeen) {
    SetLastError(SMO_ERR_NO_ITEM);
    result = 0;
  } else if (m_dwItemSizeSeen != 0) {
    std::memmove(ItemAt(p), new_item, m_dwItemSizeSeen);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::GetItem(unsigned long position, void* item) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = UsedSlotCode(m_pSlotMap, m_dwMaxItemsSeen, position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else if (m_dwItemSizeSeen != 0) {
    std::memmove(item, ItemAt(position), m_dwItemSizeSeen);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::ResetAll() {
  IPCB_ITEM_OPERATION_BEGIN;
  std::memset(m_pSlotMap, 0, m_dwMaxItemsSeen);
  itemtable::StoreCount(m_pHeader, 0);
  IPCB_ITEM_OPERATION_END;
}

#undef IPCB_ITEM_OPERATION_BEGIN
#undef IPCB_ITEM_OPERATION_END

unsigned long CXSharedMemObject::GetMaxItems() {
  return m_pItemArea ? itemtable::LoadWord(&m_pHeader->dwMaxItems) : 0;
}

unsigned long CXSharedMemObject::GetNumberOfItems() {
  return m_pItemArea ? itemtable::LoadWord(&m_pHeader->dwNumberOfItems) : 0;
}

unsigned long CXSharedMemObject::GetItemType() {
  return m_pItemArea ? itemtable::LoadWord(&m_pHeader->dwItemType) : 0;
}

unsigned long CXSharedMemObject::GetItemSize() {
  return m_pItemArea ? itemtable::LoadWord(&m_pHeader->dwItemSize) : 0;
}
