// The C interface of the IPC and local FIFOs.
#include "common/final_delete.h"  // first: see there

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capi/boundary.h"
#include "door/door.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"

using ipcb::capi::Guard;
using ipcb::internal::FifoDoor;
using ipcb::internal::PopOutcome;

// The functions below return the door's codes to C callers untranslated, which is right only while
// both sets of numbers agree. The assertion stops the build when one drifts; a code without a line
// here is not compared.
#define IPCB_SAME_CODE(c) \
  static_assert(IPCB_##c == CCircularFifo::c, "the C code " #c " differs from the class's")
IPCB_SAME_CODE(FIFO_ERR_INVALID_PARAM);
IPCB_SAME_CODE(FIFO_ERR_MEMORY_ALLOC);
IPCB_SAME_CODE(FIFO_ERR_OVERRUN);
IPCB_SAME_CODE(FIFO_ERR_TIMEOUT);
IPCB_SAME_CODE(FIFO_ERR_ILLEGAL_POINTER);
IPCB_SAME_CODE(FIFO_ERR_CREATE_EVENT);
IPCB_SAME_CODE(FIFO_ERR_OPEN_EVENT);
IPCB_SAME_CODE(FIFO_ERR_INPUT_TOO_LARGE);
IPCB_SAME_CODE(FIFO_ERR_CREATE_SEMAPHORE);
IPCB_SAME_CODE(FIFO_ERR_INVALID_SIZE);
#undef IPCB_SAME_CODE

namespace {

constexpr uint32_t kLiveFifo = 0x46494630u;  // "FIF0": the check word of an open handle
constexpr uint32_t kDeadHandle = 0xDEADC105u;

// A C handle: the classic object, reached only through the door, and what the handle keeps of
// its own. Only the pushes hold `pushes` (a Push must not run twice at once on one object); every
// other call runs at once, its code and loss count its own (the door's).
template <typename Fifo>
struct Handle {
  uint32_t check = kLiveFifo;
  Fifo* fifo = nullptr;
  std::mutex pushes;
  uint32_t lost_seen = 0;  // losses reported by this handle's pops so far
  // Runs for failed opens too, where `fifo` may still be null and deleting it does nothing. The
  // body runs before the members are destroyed, so `pushes` outlives the FIFO object.
  ~Handle() {
    check = kDeadHandle;
    delete fifo;
  }
};

// Reads through `h`, so callers test for null first.
template <typename H>
bool Live(H const* h) {
  return h->check == kLiveFifo;
}

// A null or closed handle is refused before the lock is touched. The lock is taken inside Guard,
// so an exception from the lock or from the door becomes a return code, and the lock_guard has
// released the mutex by then.
template <typename H>
uint32_t Push(H* h, void const* elements, uint32_t count) {
  if (h == nullptr || elements == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(h->pushes);
    return FifoDoor::Push(*h->fifo, elements, count);
  });
}

// The handle's push lock is held only for each try, so a Pop through the same handle can make
// the room this wait is for.
template <typename H>
uint32_t PushWait(H* h, void const* elements, uint32_t count, uint32_t timeout_ms) {
  if (h == nullptr || elements == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // Time is measured once from here on the steady clock, so repeated tries share one budget and
    // a change of the system time does not stretch or cut the wait.
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
      // The try comes before the look at the clock, so a timeout of 0 still makes one attempt.
      uint32_t code = IPCB_OK;
      {
        std::lock_guard<std::mutex> hold(h->pushes);
        code = FifoDoor::PushWaitTry(*h->fifo, elements, count);
      }
      // Only the timeout code means "try again"; success and every other failure go straight back
      // to the caller.
      if (code != IPCB_FIFO_ERR_TIMEOUT) return code;
      uint32_t left = timeout_ms;
      // An infinite timeout is passed on unchanged, as subtracting from it would turn it into a
      // finite one.
      if (timeout_ms != ipcb::os::kInfinite) {
        auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        // With a timeout of 500 and 120 ms spent, 380 are left; with 500 or more spent, 0. The
        // comparison comes first because the unsigned subtraction would otherwise wrap to a huge
        // wait. The cast loses nothing, since `spent` is below `timeout_ms` there.
        left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<uint32_t>(spent);
      }
      // A successful WaitRoom is only a hint: the push lock is not held here, so another push may
      // take the room first. The loop therefore tries again instead of assuming success.
      if (left == 0 || !FifoDoor::WaitRoom(*h->fifo, count, left)) return IPCB_FIFO_ERR_TIMEOUT;
    }
  });
}

template <typename H>
uint32_t Pop(H* h, void* buffer, uint32_t max, uint32_t* delivered, uint32_t* lost) {
  // The outputs are cleared before any check, so a refused call, or one that ends in an exception
  // from the door, leaves 0 in them and not stale values.
  if (delivered != nullptr) *delivered = 0;
  if (lost != nullptr) *lost = 0;
  if (h == nullptr || buffer == nullptr || delivered == nullptr) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    PopOutcome r;
    // The cursor moves under the ring's lock; on the IPC FIFO that lock is the process-wide
    // semaphore, on the local one its event, so the pops of several threads see it in turn.
    uint32_t const code = FifoDoor::Pop(*h->fifo, buffer, max, &h->lost_seen, &r);
    *delivered = r.count;
    // Both counts are copied whatever `code` says. `lost` may be null here, which means the caller
    // did not ask for it.
    if (lost != nullptr) *lost = r.lost;
    return code;
  });
}

// Unlike Pop, this does not clear its output: with a null or closed handle `*count` keeps its old
// value, so read it only after IPCB_OK.
template <typename H>
uint32_t Count(H* h, uint32_t* count) {
  if (h == nullptr || count == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() { return FifoDoor::Count(*h->fifo, count); });
}

template <typename H>
uint32_t Reset(H* h) {
  if (h == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() { return FifoDoor::Reset(*h->fifo); });
}

// Takes no push lock, so other threads can push through the same handle while this one waits.
template <typename H>
uint32_t Wait(H* h, uint32_t timeout_ms) {
  if (h == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if (!Live(h)) return IPCB_ERR_NOT_OPEN;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() { return FifoDoor::Wait(*h->fifo, timeout_ms); });
}

// Null is accepted and ignored. Nothing here waits for calls still running on the handle, so the
// caller must let them finish first. `H` is the full handle type, which the delete needs because
// Handle has no virtual destructor.
template <typename H>
void Close(H* h) {
  if (h == nullptr || !Live(h)) return;
  Guard(0, [&]() -> uint32_t {
    delete h;
    return 0;
  });
}

}  // namespace

// Two separate types over one template, so C++ rejects a local handle passed to an IPC call, and
// the templates above pick the right FIFO class from the pointer alone.
struct ipcb_fifo : Handle<CIPCCircularFifo> {};
struct ipcb_local_fifo : Handle<CLocalCircularFifo> {};

extern "C" uint32_t IPCB_CALL ipcb_fifo_open(char const* name, uint32_t capacity,
                                             uint32_t element_size, uint32_t timeout_ms,
                                             ipcb_fifo** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  // Both sizes must be zero or both nonzero: 16 and 0 is refused here, while 0 and 0 goes on to
  // OpenIpc.
  if ((capacity == 0) != (element_size == 0)) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // Owns the handle until release(), so an error code or an exception frees it and `*out` stays
    // null.
    std::unique_ptr<ipcb_fifo> f(new ipcb_fifo);
    uint32_t const code = FifoDoor::OpenIpc(name, capacity, element_size, timeout_ms, &f->fifo);
    if (code != IPCB_OK) return code;
    // Starts the loss cursor at the present count, so that losses from before this open are not
    // put down to this handle's pops.
    f->lost_seen = FifoDoor::LostCount(*f->fifo);
    *out = f.release();
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_fifo_push(ipcb_fifo* f, void const* elements, uint32_t count) {
  return Push(f, elements, count);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_push_wait(ipcb_fifo* f, void const* elements,
                                                  uint32_t count, uint32_t timeout_ms) {
  return PushWait(f, elements, count, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_pop(ipcb_fifo* f, void* buffer, uint32_t max,
                                            uint32_t* delivered) {
  // No loss output is wanted, so the count the door gives for this pop is dropped.
  return Pop(f, buffer, max, delivered, nullptr);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_pop_lost(ipcb_fifo* f, void* buffer, uint32_t max,
                                                 uint32_t* delivered, uint32_t* lost) {
  // Pop takes a null `lost` as "not wanted", but here it is an error and has to be caught first.
  // `delivered` is cleared as Pop would have done.
  if (lost == nullptr) {
    if (delivered != nullptr) *delivered = 0;
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  return Pop(f, buffer, max, delivered, lost);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_count(ipcb_fifo* f, uint32_t* count) {
  return Count(f, count);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_reset(ipcb_fifo* f) { return Reset(f); }
extern "C" uint32_t IPCB_CALL ipcb_fifo_wait(ipcb_fifo* f, uint32_t timeout_ms) {
  return Wait(f, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_element_size(ipcb_fifo const* f) {
  return f == nullptr || !Live(f) ? 0 : FifoDoor::ElementSize(*f->fifo);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_pending(ipcb_fifo* f) {
  if (f == nullptr || !Live(f)) return 0;
  // Shares the lock with the pushes, so it waits for a push try in progress on this handle and
  // does not overlap it.
  std::lock_guard<std::mutex> hold(f->pushes);
  return FifoDoor::Pending(*f->fifo);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_capacity(ipcb_fifo const* f) {
  return f == nullptr || !Live(f) ? 0 : FifoDoor::Capacity(*f->fifo);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_lost_count(ipcb_fifo const* f) {
  // 0 is the answer both for a null or closed handle and for a FIFO without losses; the call
  // cannot tell them apart.
  return f == nullptr || !Live(f) ? 0 : FifoDoor::LostCount(*f->fifo);
}
extern "C" void IPCB_CALL ipcb_fifo_close(ipcb_fifo* f) { Close(f); }

extern "C" uint32_t IPCB_CALL ipcb_local_fifo_create(uint32_t capacity, uint32_t element_size,
                                                     ipcb_local_fifo** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  // The class accepts capacity 0 (a FIFO that refuses every write); the C interface does not.
  if (capacity == 0 || element_size == 0) return IPCB_FIFO_ERR_INVALID_SIZE;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::unique_ptr<ipcb_local_fifo> f(new ipcb_local_fifo);
    // If the constructor throws its code, `fifo` stays null, the unique_ptr frees the handle and
    // Guard returns that code.
    f->fifo = new CLocalCircularFifo(static_cast<unsigned long>(capacity),
                                     static_cast<unsigned long>(element_size));
    f->lost_seen = FifoDoor::LostCount(*f->fifo);
    *out = f.release();
    return IPCB_OK;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_local_fifo_push(ipcb_local_fifo* f, void const* elements,
                                                   uint32_t count) {
  return Push(f, elements, count);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_push_wait(ipcb_local_fifo* f, void const* elements,
                                                        uint32_t count, uint32_t timeout_ms) {
  return PushWait(f, elements, count, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_pop(ipcb_local_fifo* f, void* buffer, uint32_t max,
                                                  uint32_t* delivered) {
  return Pop(f, buffer, max, delivered, nullptr);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_pop_lost(ipcb_local_fifo* f, void* buffer,
                                                       uint32_t max, uint32_t* delivered,
                                                       uint32_t* lost) {
  // The same early check as in ipcb_fifo_pop_lost, for the same reason.
  if (lost == nullptr) {
    if (delivered != nullptr) *delivered = 0;
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  return Pop(f, buffer, max, delivered, lost);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_count(ipcb_local_fifo* f, uint32_t* count) {
  return Count(f, count);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_reset(ipcb_local_fifo* f) { return Reset(f); }
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_wait(ipcb_local_fifo* f, uint32_t timeout_ms) {
  return Wait(f, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_element_size(ipcb_local_fifo const* f) {
  return f == nullptr || !Live(f) ? 0 : FifoDoor::ElementSize(*f->fifo);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_capacity(ipcb_local_fifo const* f) {
  return f == nullptr || !Live(f) ? 0 : FifoDoor::Capacity(*f->fifo);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_lost_count(ipcb_local_fifo const* f) {
  return f == nullptr || !Live(f) ? 0 : FifoDoor::LostCount(*f->fifo);
}
extern "C" void IPCB_CALL ipcb_local_fifo_close(ipcb_local_fifo* f) { Close(f); }

extern "C" ipcb_event* IPCB_CALL ipcb_fifo_data_event(ipcb_fifo const* f) {
  // Only the pointer's type changes; code that receives it must cast it back to the type DataEvent
  // returned before using the object.
  return f == nullptr || !Live(f) ? nullptr
                                  : reinterpret_cast<ipcb_event*>(FifoDoor::DataEvent(*f->fifo));
}
extern "C" ipcb_event* IPCB_CALL ipcb_local_fifo_data_event(ipcb_local_fifo const* f) {
  return f == nullptr || !Live(f) ? nullptr
                                  : reinterpret_cast<ipcb_event*>(FifoDoor::DataEvent(*f->fifo));
}
