// The C interface of the status block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "capi/boundary.h"
#include "common/names.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

using ipcb::capi::Guard;

#define IPCB_SAME_CODE(c) \
  static_assert(IPCB_##c == CStatus::c, "the C code " #c " differs from the class's")
IPCB_SAME_CODE(STATUS_ERR_INVALID_PARAM);
IPCB_SAME_CODE(STATUS_ERR_MEMORY_ALLOC);
IPCB_SAME_CODE(STATUS_ERR_CREATE_EVENT);
IPCB_SAME_CODE(STATUS_ERR_OPEN_EVENT);
IPCB_SAME_CODE(STATUS_ERR_OPEN_SHM);
IPCB_SAME_CODE(STATUS_ERR_TIMEOUT);
IPCB_SAME_CODE(STATUS_ERR_DATA_TOO_BIG);
IPCB_SAME_CODE(STATUS_ERR_BUFFER_TOO_SMALL);
IPCB_SAME_CODE(STATUS_ERR_ALREADY_EXISTS);
IPCB_SAME_CODE(STATUS_ERR_DONT_EXIST);
#undef IPCB_SAME_CODE

// Every call but the wait holds `ops`, so that the code read after a failure is this call's.
struct ipcb_status {
  ipcb_status(char* name, unsigned long struct_type, unsigned long timeout, void* initial,
              unsigned long status_size, unsigned long* result)
      : status(name, struct_type, timeout, initial, status_size, result),
        size(static_cast<uint32_t>(status_size)),
        type(static_cast<uint32_t>(struct_type)) {}
  ipcb_status(char* name, unsigned long timeout, unsigned long* result)
      : status(name, timeout, result), size(0), type(0) {}

  CStatus status;
  std::mutex ops;
  uint32_t size;  // fixed at creation, as the object's own copy is
  uint32_t type;
};

namespace {

// The status size of an open block, from its header: the class keeps it to itself. The word is
// written once by the creator before anybody can open the block, and never changes.
bool ReadStatusSize(char const* name, uint32_t* size) {
  char shm[ipcb::common::kNameBuffer];
  ipcb::common::DeriveName(shm, name, "_IPCSTATUS_ShareMem");
  ipcb::os::Handle const mapping = ipcb::os::OpenMappingObject(shm, ipcb::os::kFileMapRead);
  if (mapping == nullptr) return false;
  void* const view = ipcb::os::MapView(mapping, ipcb::os::kFileMapRead);
  bool const ok = view != nullptr && ipcb::os::ViewSize(view) >= sizeof(StatusHeader);
  if (ok) {
    std::memcpy(size,
                static_cast<unsigned char const*>(view) + offsetof(StatusHeader, dwStatusSize),
                sizeof *size);
  }
  if (view != nullptr) ipcb::os::UnmapView(view);
  ipcb::os::CloseObject(mapping);
  return ok;
}

uint32_t Code(ipcb_status* s) { return static_cast<uint32_t>(s->status.GetLastError(nullptr, 0)); }

}  // namespace

extern "C" uint32_t IPCB_CALL ipcb_status_create(char const* name, uint32_t struct_type,
                                                 void const* initial, uint32_t size,
                                                 uint32_t timeout_ms, ipcb_status** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr || (initial == nullptr && size != 0)) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned char none = 0;
    void* const first = initial != nullptr ? const_cast<void*>(initial) : &none;
    unsigned long result = CStatus::STATUS_ERR_OK;
    // The class only reads the name and the initial status; its parameters predate const.
    std::unique_ptr<ipcb_status> s(
        new ipcb_status(const_cast<char*>(name), struct_type, timeout_ms, first, size, &result));
    if (result != CStatus::STATUS_ERR_OK) return static_cast<uint32_t>(result);
    *out = s.release();
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_status_open(char const* name, uint32_t timeout_ms,
                                               ipcb_status** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned long result = CStatus::STATUS_ERR_OK;
    std::unique_ptr<ipcb_status> s(new ipcb_status(const_cast<char*>(name), timeout_ms, &result));
    if (result != CStatus::STATUS_ERR_OK) return static_cast<uint32_t>(result);
    // The block stays while this object is attached, so the header read is this block's.
    if (!ReadStatusSize(name, &s->size)) return IPCB_STATUS_ERR_OPEN_SHM;
    s->type = static_cast<uint32_t>(s->status.GetStructType());
    *out = s.release();
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_status_set(ipcb_status* s, void const* data, uint32_t length) {
  if (s == nullptr || (data == nullptr && length != 0)) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned char none = 0;
    void* const from = data != nullptr ? const_cast<void*>(data) : &none;
    std::lock_guard<std::mutex> hold(s->ops);
    return s->status.SetStatus(from, length) ? IPCB_OK : Code(s);
  });
}

extern "C" uint32_t IPCB_CALL ipcb_status_get(ipcb_status* s, void* buffer, uint32_t buffer_size) {
  if (s == nullptr || (buffer == nullptr && buffer_size != 0)) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    unsigned char none = 0;
    void* const into = buffer != nullptr ? buffer : &none;
    std::lock_guard<std::mutex> hold(s->ops);
    return s->status.GetStatus(into, buffer_size) ? IPCB_OK : Code(s);
  });
}

// Without `ops`, as the FIFO's wait: any status code but the time-out's read back here is
// another thread's and is taken as the time-out.
extern "C" uint32_t IPCB_CALL ipcb_status_wait(ipcb_status* s, uint32_t timeout_ms) {
  if (s == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    if (s->status.WaitForNewStatus(timeout_ms)) return IPCB_OK;
    uint32_t const code = Code(s);
    bool const status_code =
        code >= CStatus::STATUS_ERR_OK && code <= CStatus::STATUS_ERR_DONT_EXIST;
    return status_code ? IPCB_STATUS_ERR_TIMEOUT : code;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_status_size(ipcb_status const* s) {
  return s == nullptr ? 0 : s->size;
}
extern "C" uint32_t IPCB_CALL ipcb_status_struct_type(ipcb_status const* s) {
  return s == nullptr ? 0 : s->type;
}

extern "C" uint32_t IPCB_CALL ipcb_status_instance_count(ipcb_status* s, uint32_t* count) {
  if (s == nullptr || count == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(s->ops);
    // An attached object counts itself, so 0 is always a failure.
    unsigned long const n = s->status.GetInstanceCount();
    if (n == 0) return Code(s);
    *count = static_cast<uint32_t>(n);
    return IPCB_OK;
  });
}

extern "C" void IPCB_CALL ipcb_status_close(ipcb_status* s) {
  Guard(0, [&]() -> uint32_t {
    delete s;
    return 0;
  });
}

extern "C" ipcb_event* IPCB_CALL ipcb_status_event(ipcb_status const* s) {
  return s == nullptr ? nullptr : reinterpret_cast<ipcb_event*>(s->status.NewStatusEvent());
}
