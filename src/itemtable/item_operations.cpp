// CXSharedMemObject: the item operations, the journal's write side and the accessors.
//
// Every access is bounded by the geometry fixed when the object attached, never by the header
// words. The scans use memchr over the slot map and memcmp over items, so a large table is
// scanned at memory speed.
//
// Every change of more than one byte runs between Begin and End (see SharedMemJournal in
// ipcblocks/itemtable.h): a writer killed in between leaves a journal from which the next owner
// of the lock undoes the change. The uncontended cost is a handful of stores, and for SetItem
// one copy of the old item.
#include <cstring>

#include "ipcblocks/itemtable.h"
#include "itemtable/region.h"

// ---- Slots ----

unsigned long CXSharedMemObject::Attachment::UsedSlotCode(unsigned long position) const {
  if (position >= max_items) return SMO_ERR_OUT_OF_RANGE;
  if (slots[position] != 1) return SMO_ERR_NO_ITEM;
  return SMO_ERR_OK;
}

void CXSharedMemObject::Attachment::FreeSlot(uint32_t position) {
  Begin(SharedMemJournal::kRemoveItem, position);
  slots[position] = 0;
  itemtable::StoreCount(header, itemtable::LoadWord(&header->dwNumberOfItems) - 1);
  End();
}

void CXSharedMemObject::Attachment::Replace(uint32_t position, void const* item) {
  if (item_size == 0) return;
  Begin(SharedMemJournal::kSetItem, position);
  // memmove: the caller may pass a pointer into its own view of this very slot.
  std::memmove(ItemAt(position), item, item_size);
  End();
}

// ---- The journal's write side ----

void CXSharedMemObject::Attachment::Begin(uint32_t op, uint32_t slot) {
  SharedMemJournal* const j = journal;
  if (j == nullptr) return;
  // Idle here: the Lock that began this operation settled any journal left armed.
  j->dwSlot = slot;
  j->dwOldCount = itemtable::LoadWord(&header->dwNumberOfItems);
  j->dwOldSlotByte = op == SharedMemJournal::kResetAll ? 0 : slots[slot];
  if (op == SharedMemJournal::kSetItem) std::memcpy(saved_item, ItemAt(slot), item_size);
  // The record is complete before the journal is armed, and armed before the change begins.
  itemtable::KillPoint();
  j->dwState = op;
  itemtable::KillPoint();
}

void CXSharedMemObject::Attachment::End() {
  SharedMemJournal* const j = journal;
  if (j == nullptr) return;
  // Disarmed only once every store of the change has been made.
  itemtable::KillPoint();
  j->dwState = SharedMemJournal::kIdle;
}

// ---- Scans ----

uint32_t CXSharedMemObject::Attachment::FindUsed(void const* value) const {
  size_t const count = max_items;
  size_t const size = item_size;
  if (size == 0) {
    void const* hit = std::memchr(slots, 1, count);
    return hit ? static_cast<uint32_t>(static_cast<unsigned char const*>(hit) - slots) : max_items;
  }
  // Runs of free slots are skipped with memchr; used slots are tested on their first byte
  // before memcmp, which keeps a dense table's scan free of a call per slot.
  unsigned char const first = *static_cast<unsigned char const*>(value);
  unsigned char const* item = items;
  for (size_t p = 0; p < count; ++p, item += size) {
    if (slots[p] != 1) {
      void const* hit = std::memchr(slots + p, 1, count - p);
      if (hit == nullptr) break;
      size_t const next = static_cast<size_t>(static_cast<unsigned char const*>(hit) - slots);
      item += (next - p) * size;
      p = next;
    }
    if (item[0] == first && std::memcmp(item, value, size) == 0) return static_cast<uint32_t>(p);
  }
  return max_items;
}

// ---- The operations ----

// The frame of the seven locked operations: refuse an unattached object, take the lock (a
// failed Lock has recorded its code, if any), run the body on the attachment `a`, give the lock
// up.
#define IPCB_ITEM_OPERATION_BEGIN     \
  if (m_pAttachment == nullptr) {     \
    SetLastError(SMO_ERR_DONT_EXIST); \
    return 0;                         \
  }                                   \
  if (Lock() != 1) return 0;          \
  Attachment& a = *m_pAttachment;     \
  unsigned long result = 1

#define IPCB_ITEM_OPERATION_END \
  Unlock();                     \
  return result

unsigned long CXSharedMemObject::AddItem(void* item, unsigned long* position) {
  IPCB_ITEM_OPERATION_BEGIN;
  void* hit = std::memchr(a.slots, 0, a.max_items);
  if (hit == nullptr) {
    SetLastError(SMO_ERR_FULL);
    result = 0;
  } else {
    uint32_t const p = static_cast<uint32_t>(static_cast<unsigned char*>(hit) - a.slots);
    a.Begin(SharedMemJournal::kAddItem, p);
    if (a.item_size != 0) std::memcpy(a.ItemAt(p), item, a.item_size);
    itemtable::StoreCount(a.header, itemtable::LoadWord(&a.header->dwNumberOfItems) + 1);
    a.slots[p] = 1;
    a.End();
    if (position) *position = p;
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::RemoveItem(unsigned long position) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = a.UsedSlotCode(position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else {
    a.FreeSlot(static_cast<uint32_t>(position));
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::RemoveItem(void* item) {
  IPCB_ITEM_OPERATION_BEGIN;
  uint32_t const p = a.FindUsed(item);
  if (p >= a.max_items) {
    SetLastError(SMO_ERR_NO_ITEM);
    result = 0;
  } else {
    a.FreeSlot(p);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::SetItem(void* new_item, unsigned long position) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = a.UsedSlotCode(position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else {
    a.Replace(static_cast<uint32_t>(position), new_item);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::SetItem(void* new_item, void* old_item) {
  IPCB_ITEM_OPERATION_BEGIN;
  uint32_t const p = a.FindUsed(old_item);
  if (p >= a.max_items) {
    SetLastError(SMO_ERR_NO_ITEM);
    result = 0;
  } else {
    a.Replace(p, new_item);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::GetItem(unsigned long position, void* item) {
  IPCB_ITEM_OPERATION_BEGIN;
  unsigned long const code = a.UsedSlotCode(position);
  if (code != SMO_ERR_OK) {
    SetLastError(code);
    result = 0;
  } else if (a.item_size != 0) {
    std::memmove(item, a.ItemAt(position), a.item_size);
  }
  IPCB_ITEM_OPERATION_END;
}

unsigned long CXSharedMemObject::ResetAll() {
  IPCB_ITEM_OPERATION_BEGIN;
  a.Begin(SharedMemJournal::kResetAll, 0);
  std::memset(a.slots, 0, a.max_items);
  itemtable::StoreCount(a.header, 0);
  a.End();
  IPCB_ITEM_OPERATION_END;
}

#undef IPCB_ITEM_OPERATION_BEGIN
#undef IPCB_ITEM_OPERATION_END

// ---- Accessors ----

unsigned long CXSharedMemObject::GetMaxItems() {
  return m_pAttachment ? m_pAttachment->max_items : 0;
}

unsigned long CXSharedMemObject::GetNumberOfItems() {
  return m_pAttachment ? itemtable::LoadWord(&m_pAttachment->header->dwNumberOfItems) : 0;
}

unsigned long CXSharedMemObject::GetItemType() {
  return m_pAttachment ? itemtable::LoadWord(&m_pAttachment->header->dwItemType) : 0;
}

unsigned long CXSharedMemObject::GetItemSize() {
  return m_pAttachment ? m_pAttachment->item_size : 0;
}
