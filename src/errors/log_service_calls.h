// How the log classes reach the log service, with a seam for their unit tests.
//
// Release builds call LogCreate, Log and LogDestroy of ipcblocks_logservice directly. Test
// builds (IPCBLOCKS_FAULT_INJECTION) can route the calls to a replacement, so the tests of the
// classes see every call, its arguments and its order, on both platforms (a DLL's imports
// cannot be interposed).
#ifndef IPCBLOCKS_SRC_ERRORS_LOG_SERVICE_CALLS_H_
#define IPCBLOCKS_SRC_ERRORS_LOG_SERVICE_CALLS_H_

#include <cstdint>

#include "ipcblocks/export.h"

namespace ipcb {
namespace logcalls {

uint32_t Create(char* path, char* app_name, unsigned long max_size, long keep, unsigned long flags);
uint32_t Write(uint32_t handle, char const* type, char const* text);
uint32_t Destroy(uint32_t handle);

#if defined(IPCBLOCKS_FAULT_INJECTION)
struct Service {
  uint32_t (*create)(char* path, char* app_name, unsigned long max_size, long keep,
                     unsigned long flags);
  uint32_t (*log)(uint32_t handle, char const* type, char const* text);
  uint32_t (*destroy)(uint32_t handle);
};
// Sends every later call of the log classes, from any thread, to `service` (which must outlive
// its use); null restores the real log service.
IPCB_API void ReplaceService(Service const* service);
#endif

}  // namespace logcalls
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_ERRORS_LOG_SERVICE_CALLS_H_
