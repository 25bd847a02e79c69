/*
 * Passes the log classes' create, write and destroy calls to the log service with their arguments
 * unchanged. In builds with IPCBLOCKS_FAULT_INJECTION each call first looks at one shared pointer
 * and, if it is set, goes to that function table instead.
 */
#include "errors/log_service_calls.h"

#include "ipcblocks/logservice.h"

#if defined(IPCBLOCKS_FAULT_INJECTION)
#include <atomic>
#endif

namespace ipcb {
namespace logcalls {

#if defined(IPCBLOCKS_FAULT_INJECTION)
namespace {
// Atomic because one thread may replace the table while others are logging.
std::atomic<Service const*> g_service{nullptr};
}  // namespace

void ReplaceService(Service const* service) { g_service.store(service); }

uint32_t Create(char* path, char* app_name, unsigned long max_size, long keep,
                unsigned long flags) {
  // Loaded once, so the test and the call use the same table even if ReplaceService stores null in
  // between.
  Service const* s = g_service.load();
  return s ? s->create(path, app_name, max_size, keep, flags)
           : ::LogCreate(path, app_name, max_size, keep, flags);
}
uint32_t Write(uint32_t handle, char const* type, char const* text) {
  Service const* s = g_service.load();
  return s ? s->log(handle, type, text) : ::Log(handle, type, text);
}
uint32_t Destroy(uint32_t handle) {
  Service const* s = g_service.load();
  return s ? s->destroy(handle) : ::LogDestroy(handle);
}
#else
uint32_t Create(char* path, char* app_name, unsigned long max_size, long keep,
                unsigned long flags) {
  return ::LogCreate(path, app_name, max_size, keep, flags);
}
uint32_t Write(uint32_t handle, char const* type, char const* text) {
  return ::Log(handle, type, text);
}
uint32_t Destroy(uint32_t handle) { return ::LogDestroy(handle); }
#endif

}  // namespace logcalls
}  // namespace ipcb
