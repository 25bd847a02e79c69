/*
 * Keeps lock-free counters per call: Arm loads a slot, Hit spends its skips and then its failures,
 * and Clear zeroes the failures left.
 */
#include "platform/fault.h"

#if defined(IPCBLOCKS_FAULT_INJECTION)
#include <atomic>

namespace ipcb {
namespace os {
namespace fault {
namespace {

struct Slot {
  std::atomic<uint32_t> skip{0};
  std::atomic<uint32_t> times{0};
  std::atomic<uint32_t> error{0};
};

Slot g_slots[static_cast<uint32_t>(Call::kCount)];
std::atomic<bool> g_armed{false};

}  // namespace

void Arm(Call call, uint32_t error, uint32_t skip, uint32_t times) {
  Slot& s = g_slots[static_cast<uint32_t>(call)];
  s.error.store(error);
  s.skip.store(skip);
  // Stored after error and skip, so a Hit that reads this count also sees their new values.
  s.times.store(times);
  g_armed.store(true);
}

void Clear() {
  for (Slot& s : g_slots) s.times.store(0);
  g_armed.store(false);
}

bool Hit(Call call, uint32_t* error) {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  Slot& s = g_slots[static_cast<uint32_t>(call)];
  if (s.times.load() == 0) return false;
  uint32_t skip = s.skip.load();
  // With skip 2 and times 1, two calls pass, the third fails and the fourth passes.
  while (skip > 0) {
    if (s.skip.compare_exchange_weak(skip, skip - 1)) return false;
  }
  uint32_t times = s.times.load();
  while (times > 0) {
    // A failed exchange reloads times, so racing threads never take more failures than armed.
    if (s.times.compare_exchange_weak(times, times - 1)) {
      *error = s.error.load();
      return true;
    }
  }
  return false;
}

}  // namespace fault
}  // namespace os
}  // namespace ipcb
#endif
