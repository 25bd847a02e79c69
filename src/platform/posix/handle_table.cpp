// The handle table of the Linux layer (see handle_table.h).
//
// Map of this file:
// - The slots and the table lock.
// - Handing out a slot (a free one first, else the next unused one) and freeing it (the next
//   generation, so the old handle value goes stale).
#include "platform/posix/handle_table.h"

#include <vector>

namespace ipcb {
namespace os {
namespace posix {

Slot g_slots[kMaxHandles];

namespace {

struct SlotList {
  std::mutex mutex;         // the table lock
  uint32_t slot_count = 0;  // slots ever used: [0, slot_count)
  std::vector<uint32_t> free_slots;
};

// Never destroyed: handles may still be closed by other static destructors at exit.
SlotList& L() {
  static SlotList* const list = new SlotList;
  return *list;
}

}  // namespace

std::mutex& TableMutex() { return L().mutex; }

Handle NewHandleLocked(Entry* e, ObjectKind kind, void* state, uint32_t access) {
  SlotList& l = L();
  uint32_t index = 0;
  if (!l.free_slots.empty()) {
    index = l.free_slots.back();
    l.free_slots.pop_back();
  } else {
    if (l.slot_count == kMaxHandles) return nullptr;
    index = l.slot_count++;
  }
  Slot& s = g_slots[index];
  uint32_t const generation =
      (s.tag.load(std::memory_order_relaxed) >> 1) & static_cast<uint32_t>(kGenerationMask);
  s.entry.store(e, std::memory_order_relaxed);
  s.kind.store(static_cast<uint32_t>(kind), std::memory_order_relaxed);
  s.access.store(access, std::memory_order_relaxed);
  s.state.store(state, std::memory_order_relaxed);
  s.tag.store(generation << 1 | 1u, std::memory_order_release);
  return reinterpret_cast<Handle>((static_cast<uintptr_t>(generation) << kIndexBits) | (index + 1));
}

void FreeSlotLocked(Slot* s) {
  uint32_t const generation =
      ((s->tag.load(std::memory_order_relaxed) >> 1) + 1) & static_cast<uint32_t>(kGenerationMask);
  s->tag.store(generation << 1, std::memory_order_release);
  s->entry.store(nullptr, std::memory_order_relaxed);
  s->state.store(nullptr, std::memory_order_relaxed);
  L().free_slots.push_back(static_cast<uint32_t>(s - g_slots));
}

void FreeAllSlotsLocked() {
  SlotList& l = L();
  for (uint32_t i = 0; i < l.slot_count; ++i) {
    if (g_slots[i].tag.load(std::memory_order_relaxed) & 1u) FreeSlotLocked(&g_slots[i]);
  }
}

}  // namespace posix
}  // namespace os
}  // namespace ipcb
