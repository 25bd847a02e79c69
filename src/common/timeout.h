// Time-outs arrive as `unsigned long` milliseconds (64 bits wide on some ABIs) and go to the
// layer as 32-bit ones: anything that does not fit waits without limit, as 0xFFFFFFFF does.
#ifndef IPCBLOCKS_SRC_COMMON_TIMEOUT_H_
#define IPCBLOCKS_SRC_COMMON_TIMEOUT_H_

#include <cstdint>

#include "ipcblocks/os.h"

namespace ipcb {
namespace common {

inline uint32_t ClampTimeout(unsigned long ms) {
  return static_cast<uint64_t>(ms) >= ipcb::os::kInfinite ? ipcb::os::kInfinite
                                                          : static_cast<uint32_t>(ms);
}

// Destructors and detaches wait for a block's lock at most this long, even when the object's
// own time-out is infinite: a process must be able to exit while a live peer holds the lock.
constexpr uint32_t kDetachWaitCapMs = 10000;

inline uint32_t DetachTimeout(uint32_t timeout_ms) {
  return timeout_ms < kDetachWaitCapMs ? timeout_ms : kDetachWaitCapMs;
}

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_TIMEOUT_H_
