// The C interface of the status block.
#include "common/final_delete.h"  // first: see there

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "capi/boundary.h"
#include "door/door.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

using ipcb::capi::Guard;
using ipcb::internal::StatusDoor;

// Turns each status-block operation into a flat function on an ipcb_status handle. A call checks
// its pointers, then the handle's check word, and then runs the StatusDoor operation inside Guard.
// Create and open get a CStatus from the door and hand it to Adopt, which wraps it in a handle;
// close deletes the handle and the CStatus with it. The two longer functions, open_wait and
// open_or_create, are loops over the plain open and create.
#define IPCB_SAME_CODE(c) \
  static_assert(IPCB_##c == CStatus::c, "the C code " #c " differs from the class's")
// The door's codes go back to the C caller untranslated, so each C constant must equal its class
// constant; a value changed on one side alone stops the build.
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

namespace {
constexpr uint32_t kLiveStatus = 0x53544154u;  // "STAT": the check word of an open handle
constexpr uint32_t kDeadHandle = 0xDEADC105u;
}  // namespace

// A C handle: the classic object, reached only through the door, which gives each call its own
// code, so calls on one handle need no lock of the handle's.
struct ipcb_status {
  uint32_t check = kLiveStatus;
  // Owned by the handle. It is null only until Adopt fills it in, so a handle given to a caller
  // has one.
  CStatus* status = nullptr;
  ~ipcb_status() {
    check = kDeadHandle;
    delete status;
  }
};

namespace {

bool Live(ipcb_status const* s) { return s->check == kLiveStatus; }

// Takes ownership of status at once: if allocating the handle throws, keep deletes it and *out
// stays null as the caller set it. From the release on, the handle's destructor is what deletes
// it.
uint32_t Adopt(CStatus* status, ipcb_status** out) {
  std::unique_ptr<CStatus> keep(status);
  std::unique_ptr<ipcb_status> s(new ipcb_status);
  s->status = keep.release();
  *out = s.release();
  return IPCB_OK;
}

}  // namespace

extern "C" uint32_t IPCB_CALL ipcb_status_create(char const* name, uint32_t struct_type,
                                                 void const* initial, uint32_t size,
                                                 uint32_t timeout_ms, ipcb_status** out) {
  // Cleared before the checks, so the caller finds null after any failure, bad parameters
  // included.
  if (out != nullptr) *out = nullptr;
  // A null initial is accepted only with size 0.
  if (name == nullptr || out == nullptr || (initial == nullptr && size != 0)) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    CStatus* st = nullptr;
    uint32_t const code = StatusDoor::Create(name, struct_type, initial, size, timeout_ms, &st);
    return code != IPCB_OK ? code : Adopt(st, out);
  });
}

extern "C" uint32_t IPCB_CALL ipcb_status_open(char const* name, uint32_t timeout_ms,
                                               ipcb_status** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    CStatus* st = nullptr;
    uint32_t const code = StatusDoor::Open(name, timeout_ms, &st);
    return code != IPCB_OK ? code : Adopt(st, out);
  });
}

// Repeats open only while the block does not exist; success and other errors return at once.
// timeout_ms applies to each open, while wait_ms bounds the repeating.
extern "C" uint32_t IPCB_CALL ipcb_status_open_wait(char const* name, uint32_t wait_ms,
                                                    uint32_t timeout_ms, ipcb_status** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  // The steady clock keeps the limit right when the system time is changed.
  auto const start = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t const code = ipcb_status_open(name, timeout_ms, out);
    if (code != IPCB_STATUS_ERR_DONT_EXIST) return code;
    // IPCB_INFINITE skips the limit, so the loop then ends only with an open block or another
    // error.
    if (wait_ms != IPCB_INFINITE) {
      auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      // Tested after a try, so wait_ms 0 still makes one. With wait_ms 12 and quick opens, tries
      // fall at about 0, 5, 10 and 15 ms, and the last one returns the not-found code.
      if (spent >= static_cast<long long>(wait_ms)) return code;
    }
    // A block appears once: a short sleep between looks costs its opener a few ms at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// struct_type and initial are used only when this call creates the block; for an existing one only
// the size is compared.
extern "C" uint32_t IPCB_CALL ipcb_status_open_or_create(char const* name, uint32_t struct_type,
                                                         void const* initial, uint32_t size,
                                                         uint32_t timeout_ms, int* created,
                                                         ipcb_status** out) {
  if (out != nullptr) *out = nullptr;
  if (created != nullptr) *created = 0;
  if (name == nullptr || out == nullptr || (initial == nullptr && size != 0)) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  // Open, else create; a creation that finds the name taken meanwhile opens again. Bounded:
  // a block that keeps appearing and vanishing between the two gives up with its last code.
  uint32_t code = IPCB_OK;
  for (int round = 0; round < 100; ++round) {
    code = ipcb_status_open(name, timeout_ms, out);
    if (code == IPCB_OK) {
      // An existing block must have exactly the requested size: asking for 16 bytes where the
      // block has 32 closes the fresh handle and reports the mismatch, with *out null again.
      if (ipcb_status_size(*out) != size) {
        ipcb_status_close(*out);
        *out = nullptr;
        return IPCB_ERR_SIZE_MISMATCH;
      }
      return IPCB_OK;
    }
    // Only a missing block leads on to creation; a name held by another kind of block, for
    // example, ends here.
    if (code != IPCB_STATUS_ERR_DONT_EXIST) return code;
    code = ipcb_status_create(name, struct_type, initial, size, timeout_ms, out);
    if (code == IPCB_OK) {
      if (created != nullptr) *created = 1;
      return IPCB_OK;
    }
    // Another creator came in between the open and the create, so the next round tries to open its
    // block.
    if (code != IPCB_STATUS_ERR_ALREADY_EXISTS) return code;
  }
  // Reached only when all 100 rounds ended with the name already taken, so that is the code
  // returned.
  return code;
}

extern "C" uint32_t IPCB_CALL ipcb_status_set(ipcb_status* s, void const* data, uint32_t length) {
  if (s == nullptr || (data == nullptr && length != 0)) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(s)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC,
               [&]() { return StatusDoor::Set(*s->status, data, length); });
}

extern "C" uint32_t IPCB_CALL ipcb_status_get(ipcb_status* s, void* buffer, uint32_t buffer_size) {
  if (s == nullptr || (buffer == nullptr && buffer_size != 0)) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(s)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC,
               [&]() { return StatusDoor::Get(*s->status, buffer, buffer_size); });
}

extern "C" uint32_t IPCB_CALL ipcb_status_peek(ipcb_status* s, void* buffer, uint32_t buffer_size) {
  if (s == nullptr || (buffer == nullptr && buffer_size != 0)) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(s)) return IPCB_ERR_NOT_OPEN;
  // A null buffer gets this far only with size 0. The local byte's address replaces it, so Peek is
  // given a non-null pointer while the size stays 0.
  unsigned char none = 0;
  void* const into = buffer != nullptr ? buffer : &none;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC,
               [&]() { return StatusDoor::Peek(*s->status, into, buffer_size); });
}

extern "C" uint32_t IPCB_CALL ipcb_status_wait(ipcb_status* s, uint32_t timeout_ms) {
  if (s == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(s)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC,
               [&]() { return StatusDoor::Wait(*s->status, timeout_ms); });
}

extern "C" uint32_t IPCB_CALL ipcb_status_size(ipcb_status const* s) {
  // There is no room for an error code here, so 0 also stands for a null handle or one that is not
  // live.
  return s == nullptr || !Live(s) ? 0 : StatusDoor::Size(*s->status);
}
extern "C" uint32_t IPCB_CALL ipcb_status_struct_type(ipcb_status const* s) {
  return s == nullptr || !Live(s) ? 0 : StatusDoor::StructType(*s->status);
}

extern "C" uint32_t IPCB_CALL ipcb_status_instance_count(ipcb_status* s, uint32_t* count) {
  if (s == nullptr || count == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(s)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_STATUS_ERR_MEMORY_ALLOC,
               [&]() { return StatusDoor::InstanceCount(*s->status, count); });
}

extern "C" void IPCB_CALL ipcb_status_close(ipcb_status* s) {
  // Null is accepted and does nothing, as with free.
  if (s == nullptr || !Live(s)) return;
  Guard(0, [&]() -> uint32_t {
    delete s;
    return 0;
  });
}

extern "C" ipcb_event* IPCB_CALL ipcb_status_event(ipcb_status const* s) {
  // The layer's handle travels as an opaque ipcb_event pointer, which the wait and descriptor
  // functions cast back to os::Handle; it must not be dereferenced.
  return s == nullptr || !Live(s) ? nullptr
                                  : reinterpret_cast<ipcb_event*>(StatusDoor::Event(*s->status));
}
