// The C interface's boundary: no exception leaves it, and a failure without a recorded code
// still yields one.
#ifndef IPCBLOCKS_SRC_CAPI_BOUNDARY_H_
#define IPCBLOCKS_SRC_CAPI_BOUNDARY_H_

#include <cstdint>
#include <new>

#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/os.h"

namespace ipcb {
namespace capi {

// Runs `body` (which returns a result code) and turns whatever it throws into a code: an
// allocation failure into the block's `memory_code`, a bare code (the FIFO constructors throw
// their code as an unsigned long) into itself, anything else into IPCB_ERR_INTERNAL.
template <typename F>
uint32_t Guard(uint32_t memory_code, F&& body) noexcept {
  try {
    return body();
  } catch (std::bad_alloc const&) {
    return memory_code;
  } catch (unsigned long code) {
    return static_cast<uint32_t>(code);
  } catch (...) {
    return IPCB_ERR_INTERNAL;
  }
}

// For an operation that failed without recording a code of its block: the layer's number when
// the thread has one (a failed wait), else IPCB_ERR_INTERNAL.
inline uint32_t LayerCode() {
  uint32_t const code = os::LastError();
  return code != os::kErrorSuccess ? code : IPCB_ERR_INTERNAL;
}

}  // namespace capi
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_CAPI_BOUNDARY_H_
