// What a block's lock looks like to the tool: free, held by a live process, held by one that
// has ended, or held by nobody recorded; and the release of a lock whose holder is dead.
#ifndef IPCBLOCKS_TOOLS_LOCKS_H_
#define IPCBLOCKS_TOOLS_LOCKS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "ipcblocks/os.h"
#include "regions.h"

namespace ipcb {
namespace tool {

struct LockLook {
  os::LockState state = os::LockState::kHeldUnknown;
  uint32_t pid = 0;
};

// The record of a FIFO's or a status block's lock inside its view, or null when the region
// has no trailer (made by a peer that does not keep one) or the header does not fit the view.
os::LockRecord const* FifoLockRecord(void const* view, uint64_t view_size, FifoWords const& h);
os::LockRecord const* StatusLockRecord(void const* view, uint64_t view_size, StatusWords const& h);

// Elements a FIFO lost so far, from its trailer's journal; -1 when the region keeps none.
int64_t FifoLostCount(void const* view, uint64_t view_size, FifoWords const& h);

LockLook LookAtLock(os::Handle semaphore, os::LockRecord const* record);
// "free", "held by process 12", "held by process 12, which has ended", "held (holder not
// recorded)".
std::string LockText(LockLook const& look);
// {"state": "free" | "held" | "held_by_dead" | "held_unknown", "holder_pid": N or null}.
nlohmann::json LockJson(LockLook const& look);

// `ipcblocks fifo|status unlock NAME`: releases the lock only when its holder has provably
// ended, by attaching as any peer would (which takes the lock over and repairs after the dead
// holder). Throws ToolError, saying why, when the lock is free, held by a live process or by
// nobody recorded.
std::string UnlockDead(Block block, std::string const& name, uint32_t timeout_ms);

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_LOCKS_H_
