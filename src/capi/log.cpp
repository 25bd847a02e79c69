// The C interface of the log service: the three calls of ipcblocks/logservice.h with this
// interface's result convention, so that a client loads one library.
#include <climits>
#include <cstdint>

#include "capi/boundary.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/logservice.h"

extern "C" uint32_t IPCB_CALL ipcb_log_open(char const* path, char const* app_name,
                                            uint32_t max_size, uint32_t keep, uint32_t flags,
                                            uint32_t* handle) {
  if (handle != nullptr) *handle = 0;
  if (path == nullptr || handle == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  // `keep` is a long in the service; a count past LONG_MAX would turn negative on 32 bits.
  if (keep > static_cast<uint32_t>(LONG_MAX)) return IPCB_ERROR_INVALID_PARAMETER;
  return ipcb::capi::Guard(IPCB_ERROR_NOT_ENOUGH_MEMORY, [&]() -> uint32_t {
    // The service only reads both strings; its parameters predate const.
    uint32_t const h = LogCreate(const_cast<char*>(path), const_cast<char*>(app_name), max_size,
                                 static_cast<long>(keep), flags);
    if (h == 0) return IPCB_ERR_LOG_FAILED;
    *handle = h;
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_log_write(uint32_t handle, char const* type, char const* text) {
  return ipcb::capi::Guard(IPCB_ERROR_NOT_ENOUGH_MEMORY, [&]() -> uint32_t {
    return Log(handle, type, text) ? IPCB_OK : IPCB_ERR_LOG_FAILED;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_log_close(uint32_t handle) {
  return ipcb::capi::Guard(IPCB_ERROR_NOT_ENOUGH_MEMORY, [&]() -> uint32_t {
    return LogDestroy(handle) ? IPCB_OK : IPCB_ERR_LOG_FAILED;
  });
}
