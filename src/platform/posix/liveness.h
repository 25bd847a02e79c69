// Who this process is, and whether another one still runs, in terms that survive pid reuse: a
// process is its id plus its start time (clock ticks since boot, field 22 of /proc/PID/stat),
// of which a 32-bit token is kept.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_LIVENESS_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_LIVENESS_H_

#include <atomic>
#include <cstdint>

#include "platform/posix/start_token.h"

namespace ipcb {
namespace os {
namespace posix {

// Cached: getpid and /proc reads are system calls. RefreshSelfAfterFork resets both.
extern std::atomic<uint32_t> g_self_pid;
extern std::atomic<uint32_t> g_self_start;
uint32_t FetchSelf();  // fills both; returns the pid

inline uint32_t SelfPid() {
  uint32_t const pid = g_self_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : FetchSelf();
}
inline uint32_t SelfStart() {
  uint32_t const start = g_self_start.load(std::memory_order_relaxed);
  if (start != 0) return start;
  FetchSelf();
  return g_self_start.load(std::memory_order_relaxed);
}
void RefreshSelfAfterFork();

// False only when `pid` has provably ended: no such process, a zombie, or (start != 0) a
// process of that id started at another time. Unknown cases (no /proc) count as alive.
bool ProcessAlive(uint32_t pid, uint32_t start);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_LIVENESS_H_
