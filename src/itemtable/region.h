// The item table's region and what an attached CXSharedMemObject holds, shared by the two
// source files of the class.
//
// Sections: sizes and offsets; word access; scoped owners; the attachment (geometry, journal).
#ifndef IPCBLOCKS_SRC_ITEMTABLE_REGION_H_
#define IPCBLOCKS_SRC_ITEMTABLE_REGION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/scoped.h"
#include "common/share.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"

namespace itemtable {

// ---- Sizes and offsets ----

// (item_size + 1) * max_items + 24, exactly; callers compare it with 32-bit limits. Arguments
// beyond 32 bits (unsigned long is 64 bits on Linux) can never fit, so they give a size that
// does not either.
constexpr uint64_t RegionSize(uint64_t item_size, uint64_t max_items) {
  if (item_size > 0xFFFFFFFFu || max_items > 0xFFFFFFFFu) return UINT64_MAX;
  return (item_size + 1) * max_items + sizeof(SharedMemHeader);
}

// Where the journal starts: the table proper rounded up to 8 bytes.
constexpr uint64_t JournalOffset(uint64_t item_size, uint64_t max_items) {
  uint64_t const table = RegionSize(item_size, max_items);
  return table == UINT64_MAX ? UINT64_MAX : (table + 7) & ~uint64_t{7};
}

// The region with its journal and saved item; UINT64_MAX when the table itself cannot exist.
constexpr uint64_t JournaledRegionSize(uint64_t item_size, uint64_t max_items) {
  uint64_t const at = JournalOffset(item_size, max_items);
  return at == UINT64_MAX ? UINT64_MAX : at + sizeof(SharedMemJournal) + item_size;
}

// Every size and offset is computed in 64 bits from 32-bit words, never in size_t or unsigned
// long (whose widths differ between 32-bit and 64-bit processes): both find the slot map, the
// items and the journal at the same bytes. The example of docs/layouts.md: 10 items of 8 bytes.
static_assert(sizeof(SharedMemHeader) == 24 && alignof(SharedMemHeader) == 4, "table header");
static_assert(RegionSize(8, 10) == 114 && JournalOffset(8, 10) == 120 &&
                  JournaledRegionSize(8, 10) == 160,
              "table layout");
static_assert(RegionSize(0xFFFFFFFFu, 2) > 0xFFFFFFFFu &&
                  RegionSize(uint64_t{1} << 32, 1) == UINT64_MAX,
              "sizes beyond 32 bits are not truncated");
static_assert(sizeof(SharedMemJournal) == 32 && alignof(SharedMemJournal) == 4,
              "the journal is 32-bit words only");

// ---- Word access ----

// dwNumberOfItems is written under the lock but read by the accessors without it, so both
// sides use single atomic 32-bit accesses (plain aligned loads and stores on both targets).
inline uint32_t LoadWord(uint32_t const* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline void StoreCount(SharedMemHeader* header, uint32_t count) {
  __atomic_store_n(&header->dwNumberOfItems, count, __ATOMIC_RELAXED);
}

// A writer may be killed at any instruction, and its successor sees exactly the stores it had
// executed. So the journal protocol needs program order only (the lock hand-over orders memory
// between the two parties), which is what a signal fence gives: it keeps the compiler from
// moving stores across it and costs no instruction.
inline void KillPoint() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// ---- Scoped owners ----

using ScopedHandle = ipcb::common::ScopedHandle;
using ScopedView = ipcb::common::ScopedView;

// One level of ownership of a mutex, given back when it goes out of scope. Closing a handle does
// not release a mutex (ownership belongs to the thread), so every exit path must release first.
class ScopedOwnership {
 public:
  ScopedOwnership() = default;
  explicit ScopedOwnership(ipcb::os::Handle mutex) : mutex_(mutex) {}
  ScopedOwnership(ScopedOwnership const&) = delete;
  ScopedOwnership& operator=(ScopedOwnership const&) = delete;
  ~ScopedOwnership() { Release(); }
  void Release() {
    if (mutex_) ipcb::os::ReleaseMutexObject(mutex_);
    mutex_ = nullptr;
  }

 private:
  ipcb::os::Handle mutex_ = nullptr;
};

}  // namespace itemtable

// ---- The attachment ----

// Built whole by a constructor and only then committed to the object; from then on immutable.
// Shared by the object and its copies (the group's count). Every bound below was checked
// against the view when the object attached.
struct IPCB_INTERNAL CXSharedMemObject::Attachment : ipcb::common::ShareGroup {
  // Declared in the order they are acquired: an attachment that is dropped half-built unmaps
  // the view before it closes the mapping and the mutex.
  itemtable::ScopedHandle mutex;    // the table's lock
  itemtable::ScopedHandle mapping;  // keeps the mapping's name alive while we are attached
  itemtable::ScopedView view;

  SharedMemHeader* header = nullptr;    // the view's first byte
  unsigned char* slots = nullptr;       // header + 24
  unsigned char* items = nullptr;       // slots + max_items
  SharedMemJournal* journal = nullptr;  // null when the table has none
  unsigned char* saved_item = nullptr;  // journal + 32
  uint32_t max_items = 0;
  uint32_t item_size = 0;

  // Fixes the geometry and finds the journal. REQUIRES: the lock; the view covers the table.
  void SetGeometry(uint32_t max, uint32_t size, size_t view_size);

  unsigned char* ItemAt(size_t position) const { return items + position * item_size; }
  // SMO_ERR_OK when `position` names a used slot, else the code that says why not.
  unsigned long UsedSlotCode(unsigned long position) const;
  // The first used slot, from 0, whose item equals `value`; max_items when none.
  uint32_t FindUsed(void const* value) const;

  // Waits for the lock (timeout in ms, 0xFFFFFFFF: no limit) and returns the platform's wait
  // result; repairs the table when the lock came abandoned.
  uint32_t Wait(unsigned long timeout_ms);
  // Settles the journal, makes every slot byte 0 or 1 and recounts. REQUIRES: the lock.
  void Repair();

  // The journal protocol around one change. REQUIRES: the lock; `slot` < max_items (ignored for
  // ResetAll). Begin records the old slot byte and count (and for SetItem the old item), then
  // arms the journal; End disarms it once the change is complete. Both do nothing when the
  // table has no journal.
  void Begin(uint32_t op, uint32_t slot);
  void End();
  // The journaled changes of one slot. REQUIRES: the lock; a used slot below max_items.
  void FreeSlot(uint32_t position);
  void Replace(uint32_t position, void const* item);
};

#endif  // IPCBLOCKS_SRC_ITEMTABLE_REGION_H_
