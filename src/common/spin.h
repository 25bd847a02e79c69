// Short busy-waiting before a sleep: a lock hold or a peer's answer often takes well under a
// microsecond, while putting a thread to sleep and waking it costs 15-25 us.
#ifndef IPCBLOCKS_SRC_COMMON_SPIN_H_
#define IPCBLOCKS_SRC_COMMON_SPIN_H_

#include <atomic>
#include <thread>

namespace ipcb {
namespace common {

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spinning only pays when the other party can run at the same time.
inline bool MultiCpu() {
  static bool const multi = std::thread::hardware_concurrency() > 1;
  return multi;
}

}  // namespace common
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_COMMON_SPIN_H_
