// The handle table of the Linux layer: which handles of this process are live.
//
// Map of this file:
// - Handle values: (generation << kIndexBits | index + 1); a stale handle fails the generation
//   check, so a closed handle is never mistaken for the one that reuses its slot.
// - Slot: what a wait or release needs (kind, state address), cached so that those calls touch
//   one slot and the object's words, nothing else.
// - Find: the lock-free lookup of the hot paths; inline here, so every call of os.h that waits
//   or releases pays for no call into another file.
// - The table lock and the slot list: handing out and freeing slots (handle_table.cpp).
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_HANDLE_TABLE_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_HANDLE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ipcblocks/os.h"

namespace ipcb {
namespace os {
namespace posix {

struct Entry;  // entries.h

// --- handle values ------------------------------------------------------------------------------

constexpr unsigned kIndexBits = 21;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr uint32_t kMaxHandles = 1u << 18;
static_assert(kMaxHandles <= kIndexMask, "index field");
// The generation bits a handle carries: all 32 on 64-bit, what the index leaves on 32-bit.
constexpr uint64_t kGenerationMask =
    sizeof(uintptr_t) >= 8 ? 0xFFFFFFFFull : ((uint64_t{1} << (32 - kIndexBits)) - 1);

// --- slots --------------------------------------------------------------------------------------

struct alignas(32) Slot {
  std::atomic<uint32_t> tag{0};  // generation << 1 | in use
  std::atomic<uint32_t> kind{0};
  std::atomic<uint32_t> access{0};
  std::atomic<void*> state{nullptr};
  std::atomic<Entry*> entry{nullptr};
};

// Constant-initialised (zero pages until used), so handles work during static initialisation.
extern Slot g_slots[kMaxHandles];

// --- lookup -------------------------------------------------------------------------------------

// The slot of a live handle, or null. Takes no lock: the fields cached in the slot stay valid
// while the handle is open, and using a handle that another thread closes meanwhile is undefined
// (os.h).
inline Slot* Find(Handle h) {
  uintptr_t const v = reinterpret_cast<uintptr_t>(h);
  uintptr_t const low = v & kIndexMask;
  if (low == 0 || low > kMaxHandles) return nullptr;
  Slot* s = &g_slots[low - 1];
  uint32_t const tag = s->tag.load(std::memory_order_acquire);
  if (!(tag & 1u) || (static_cast<uint64_t>(tag >> 1) & kGenerationMask) != (v >> kIndexBits)) {
    return nullptr;
  }
  return s;
}

// --- the table lock and the slot list
// -------------------------------------------------------------

// The table lock: guards handing out and freeing slots, every entry (entries.h) and the views.
// Never destroyed: handles may still be closed by other static destructors at exit.
std::mutex& TableMutex();

// A new handle for `e`, or null when every slot is in use. REQUIRES: table lock.
Handle NewHandleLocked(Entry* e, ObjectKind kind, void* state, uint32_t access);

// Frees the slot of a live handle; its handle value is stale from now on. REQUIRES: table lock.
void FreeSlotLocked(Slot* s);

// Frees every slot in use (the child of a fork starts with no handles). REQUIRES: table lock.
void FreeAllSlotsLocked();

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_HANDLE_TABLE_H_
