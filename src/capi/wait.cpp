// The C interface's wait on several blocks' events, and their descriptors.
#include <cstdint>

#include "capi/boundary.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/os.h"

namespace os = ipcb::os;
using ipcb::capi::LayerCode;

// Lets a C caller wait on several events at once, or get a descriptor or native handle for one. An
// ipcb_event pointer is the layer's handle under another type, so the functions only cast it and
// call the layer. When the layer reports failure, LayerCode supplies the result. The assertions
// tie the C limit and codes to the layer's.
static_assert(IPCB_MAXIMUM_WAIT_EVENTS == os::kMaximumWaitObjects, "the wait limits differ");
static_assert(IPCB_ERROR_INVALID_HANDLE == os::kErrorInvalidHandle, "codes differ");
static_assert(IPCB_ERROR_NOT_SUPPORTED == os::kErrorNotSupported, "codes differ");

extern "C" uint32_t IPCB_CALL ipcb_wait_events(ipcb_event* const* events, uint32_t count,
                                               int wait_all, uint32_t timeout_ms, uint32_t* index) {
  if (events == nullptr || index == nullptr || count == 0 || count > IPCB_MAXIMUM_WAIT_EVENTS) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  os::Handle handles[IPCB_MAXIMUM_WAIT_EVENTS];
  for (uint32_t i = 0; i < count; ++i) {
    // One null entry refuses the whole call before any waiting starts.
    if (events[i] == nullptr) return IPCB_ERROR_INVALID_HANDLE;
    handles[i] = reinterpret_cast<os::Handle>(events[i]);
  }
  uint32_t const r = os::WaitForObjects(handles, count, wait_all != 0, timeout_ms);
  // Time-out and failure are sorted out first, because what remains is read as a base plus a
  // position: if the third of three events ends the wait, r - base is 2.
  if (r == os::kWaitTimeout) return IPCB_ERROR_TIMEOUT;
  if (r == os::kWaitFailed) return LayerCode();
  // Events are never abandoned; a mutex handed in through a cast would be.
  uint32_t const base = r >= os::kWaitAbandoned ? os::kWaitAbandoned : os::kWaitObject0;
  *index = wait_all ? 0 : r - base;
  return IPCB_OK;
}

extern "C" uint32_t IPCB_CALL ipcb_event_descriptor(ipcb_event* e, int* fd) {
  // Preset to -1, since 0 is a valid descriptor.
  if (fd != nullptr) *fd = -1;
  if (fd == nullptr || e == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  int const d = os::OpenEventDescriptor(reinterpret_cast<os::Handle>(e));
  if (d < 0) return LayerCode();
  *fd = d;
  return IPCB_OK;
}

extern "C" uint32_t IPCB_CALL ipcb_event_descriptor_close(int fd) {
  return os::CloseEventDescriptor(fd) ? IPCB_OK : LayerCode();
}

extern "C" uint32_t IPCB_CALL ipcb_event_native_handle(ipcb_event* e, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  if (e == nullptr || handle == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  void* const h = os::NativeWaitHandle(reinterpret_cast<os::Handle>(e));
  if (h == nullptr) return LayerCode();
  *handle = h;
  return IPCB_OK;
}
