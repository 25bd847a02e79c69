// Fault injection for the kernel-object layer (test builds only).
//
// Built when IPCBLOCKS_FAULT_INJECTION is on (the test configurations turn it on; release
// builds leave it off and compile the checks away). A test arms a fault for one call of the
// layer; the next matching call, from any thread of the process, fails as the real platform
// would: it stores `error` as the thread's last error and returns null / false / kWaitFailed,
// without touching any object. This reaches every error path of the blocks on purpose.
//
// Thread-safety: arming and clearing may race with calls on other threads; a call sees either
// the old or the new setting.
#ifndef IPCBLOCKS_SRC_PLATFORM_FAULT_H_
#define IPCBLOCKS_SRC_PLATFORM_FAULT_H_

#include <cstdint>

#include "ipcblocks/export.h"

namespace ipcb {
namespace os {
namespace fault {

enum class Call : uint32_t {
  kCreateMutex,
  kOpenMutex,
  kReleaseMutex,
  kCreateSemaphore,
  kOpenSemaphore,
  kReleaseSemaphore,
  kCreateEvent,
  kOpenEvent,
  kSetEvent,
  kResetEvent,
  kCreateMapping,
  kOpenMapping,
  kMapView,
  kUnmapView,
  kWait,
  kClose,
  // Linux: futex_waitv is taken to be missing (ENOSYS) while armed, so that a wait on several
  // objects uses its fallback; the error is not used.
  kFutexWaitv,
  kCount
};

#if defined(IPCBLOCKS_FAULT_INJECTION)
// Lets `skip` matching calls through, then makes the following `times` calls fail with `error`.
IPCB_API void Arm(Call call, uint32_t error, uint32_t skip = 0, uint32_t times = 1);
// Disarms every fault.
IPCB_API void Clear();
// Used by the layer: true when this call must fail; stores the error to report.
IPCB_API bool Hit(Call call, uint32_t* error);
#else
inline bool Hit(Call, uint32_t*) { return false; }
#endif

}  // namespace fault
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_FAULT_H_
