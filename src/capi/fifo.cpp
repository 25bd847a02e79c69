// The C interface of the IPC and local FIFOs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capi/boundary.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"

using ipcb::capi::Guard;
using ipcb::capi::LayerCode;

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

// The FIFO classes have virtual lock operations and a non-virtual destructor by design (see
// ipcblocks/fifo.h); the class below derives from them and is destroyed only as itself.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

namespace {

// A FIFO whose code can be cleared before an operation: the ring leaves the code as it was on
// a success and on some failures (a Push that discards a backlog that no longer fits), so only
// a cleared code tells what this call recorded.
template <typename Fifo>
class CodedFifo final : public Fifo {
 public:
  using Fifo::Fifo;
  void ClearCode() { this->m_dwLastError.store(CCircularFifo::FIFO_ERR_OK); }
  uint32_t Code() const { return static_cast<uint32_t>(this->m_dwLastError.load()); }
  // Sleeps up to ms for the room event (reset by a PushWait that found no room, under the lock).
  bool WaitRoom(uint32_t count, uint32_t ms) {
    if (this->RoomSoon(static_cast<uint32_t>(this->BacklogCount() + count))) return true;
    return ipcb::os::WaitForObject(this->m_hRoomEvent, ms) == ipcb::os::kWaitObject0;
  }
};

bool IsFifoCode(uint32_t code) {
  return code >= CCircularFifo::FIFO_ERR_OK && code <= CCircularFifo::FIFO_ERR_INVALID_SIZE;
}

// Every operation but the wait holds `ops`: Push must not run twice at once on one object, and
// the code read after a failure is then this call's.
template <typename Fifo>
struct Handle {
  template <typename... Args>
  explicit Handle(Args&&... args) : fifo(args...) {}
  CodedFifo<Fifo> fifo;
  std::mutex ops;
};

template <typename H>
uint32_t Push(H* h, void const* elements, uint32_t count) {
  if (h == nullptr || elements == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(h->ops);
    h->fifo.ClearCode();
    if (h->fifo.Push(const_cast<void*>(elements), count)) return IPCB_OK;
    uint32_t const code = h->fifo.Code();
    // Parked and new elements that no longer fit are discarded without a code: data was lost.
    return code == CCircularFifo::FIFO_ERR_OK ? IPCB_FIFO_ERR_OVERRUN : code;
  });
}

// The handle's lock is held only for each try, so a Pop through the same handle can make the
// room this wait is for.
template <typename H>
uint32_t PushWait(H* h, void const* elements, uint32_t count, uint32_t timeout_ms) {
  if (h == nullptr || elements == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
      uint32_t code = IPCB_OK;
      {
        std::lock_guard<std::mutex> hold(h->ops);
        h->fifo.ClearCode();
        if (h->fifo.PushWait(elements, count, 0)) return IPCB_OK;
        code = h->fifo.Code();
      }
      if (code != CCircularFifo::FIFO_ERR_TIMEOUT) {
        return code == CCircularFifo::FIFO_ERR_OK ? IPCB_FIFO_ERR_OVERRUN : code;
      }
      uint32_t left = timeout_ms;
      if (timeout_ms != ipcb::os::kInfinite) {
        auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<uint32_t>(spent);
      }
      if (left == 0 || !h->fifo.WaitRoom(count, left)) return IPCB_FIFO_ERR_TIMEOUT;
    }
  });
}

template <typename H>
uint32_t Pop(H* h, void* buffer, uint32_t max, uint32_t* delivered) {
  if (delivered != nullptr) *delivered = 0;
  if (h == nullptr || buffer == nullptr || delivered == nullptr) {
    return IPCB_ERROR_INVALID_PARAMETER;
  }
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(h->ops);
    h->fifo.ClearCode();
    unsigned long got = 0;
    if (h->fifo.Pop(buffer, max, &got)) {
      *delivered = static_cast<uint32_t>(got);
      return IPCB_OK;
    }
    uint32_t const code = h->fifo.Code();
    if (code == CCircularFifo::FIFO_ERR_EMPTY) return IPCB_OK;
    if (code == CCircularFifo::FIFO_ERR_OVERRUN) {
      *delivered = static_cast<uint32_t>(got);
      return code;
    }
    return code == CCircularFifo::FIFO_ERR_OK ? LayerCode() : code;
  });
}

template <typename H>
uint32_t Count(H* h, uint32_t* count) {
  if (h == nullptr || count == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(h->ops);
    h->fifo.ClearCode();
    unsigned long n = 0;
    if (h->fifo.GetNbElements(&n)) {
      *count = static_cast<uint32_t>(n);
      return IPCB_OK;
    }
    uint32_t const code = h->fifo.Code();
    return code == CCircularFifo::FIFO_ERR_OK ? LayerCode() : code;
  });
}

template <typename H>
uint32_t Reset(H* h) {
  if (h == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    std::lock_guard<std::mutex> hold(h->ops);
    h->fifo.ClearCode();
    if (h->fifo.Reset()) return IPCB_OK;
    uint32_t const code = h->fifo.Code();
    return code == CCircularFifo::FIFO_ERR_OK ? LayerCode() : code;
  });
}

// Without `ops`, so that a thread waiting for data never holds up a writer on the same handle.
// The code is read back unguarded: another thread's failure on the handle can stand in for it,
// so any FIFO code but the time-out's is taken as the time-out.
template <typename H>
uint32_t Wait(H* h, uint32_t timeout_ms) {
  if (h == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    if (h->fifo.WaitForData(timeout_ms)) return IPCB_OK;
    uint32_t const code = h->fifo.Code();
    return IsFifoCode(code) ? IPCB_FIFO_ERR_TIMEOUT : code;
  });
}

}  // namespace

struct ipcb_fifo : Handle<CIPCCircularFifo> {
  using Handle::Handle;
};
struct ipcb_local_fifo : Handle<CLocalCircularFifo> {
  using Handle::Handle;
};

extern "C" uint32_t IPCB_CALL ipcb_fifo_open(char const* name, uint32_t capacity,
                                             uint32_t element_size, uint32_t timeout_ms,
                                             ipcb_fifo** out) {
  if (out != nullptr) *out = nullptr;
  if (name == nullptr || out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  if ((capacity == 0) != (element_size == 0)) return IPCB_FIFO_ERR_INVALID_SIZE;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    // The constructor only reads the name; its parameter predates const.
    std::unique_ptr<ipcb_fifo> f(new ipcb_fifo(
        static_cast<unsigned long>(capacity), static_cast<unsigned long>(element_size),
        const_cast<char*>(name), static_cast<unsigned long>(timeout_ms)));
    // An existing FIFO is opened whatever sizes were asked for; elements of another size would
    // be misread on both sides.
    if (element_size != 0 && f->fifo.GetSizeOfElement() != element_size) {
      return IPCB_FIFO_ERR_INVALID_SIZE;
    }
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
  return Pop(f, buffer, max, delivered);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_count(ipcb_fifo* f, uint32_t* count) {
  return Count(f, count);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_reset(ipcb_fifo* f) { return Reset(f); }
extern "C" uint32_t IPCB_CALL ipcb_fifo_wait(ipcb_fifo* f, uint32_t timeout_ms) {
  return Wait(f, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_element_size(ipcb_fifo const* f) {
  return f == nullptr ? 0 : static_cast<uint32_t>(f->fifo.GetSizeOfElement());
}
extern "C" uint32_t IPCB_CALL ipcb_fifo_lost_count(ipcb_fifo const* f) {
  return f == nullptr ? 0 : static_cast<uint32_t>(f->fifo.GetLostCount());
}
extern "C" void IPCB_CALL ipcb_fifo_close(ipcb_fifo* f) {
  Guard(0, [&]() -> uint32_t {
    delete f;
    return 0;
  });
}

extern "C" uint32_t IPCB_CALL ipcb_local_fifo_create(uint32_t capacity, uint32_t element_size,
                                                     ipcb_local_fifo** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr) return IPCB_ERROR_INVALID_PARAMETER;
  // The class accepts capacity 0 (a FIFO that refuses every write); the C interface does not.
  if (capacity == 0 || element_size == 0) return IPCB_FIFO_ERR_INVALID_SIZE;
  return Guard(IPCB_FIFO_ERR_MEMORY_ALLOC, [&]() -> uint32_t {
    *out = new ipcb_local_fifo(static_cast<unsigned long>(capacity),
                               static_cast<unsigned long>(element_size));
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
  return Pop(f, buffer, max, delivered);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_count(ipcb_local_fifo* f, uint32_t* count) {
  return Count(f, count);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_reset(ipcb_local_fifo* f) { return Reset(f); }
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_wait(ipcb_local_fifo* f, uint32_t timeout_ms) {
  return Wait(f, timeout_ms);
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_element_size(ipcb_local_fifo const* f) {
  return f == nullptr ? 0 : static_cast<uint32_t>(f->fifo.GetSizeOfElement());
}
extern "C" uint32_t IPCB_CALL ipcb_local_fifo_lost_count(ipcb_local_fifo const* f) {
  return f == nullptr ? 0 : static_cast<uint32_t>(f->fifo.GetLostCount());
}
extern "C" void IPCB_CALL ipcb_local_fifo_close(ipcb_local_fifo* f) {
  Guard(0, [&]() -> uint32_t {
    delete f;
    return 0;
  });
}

extern "C" ipcb_event* IPCB_CALL ipcb_fifo_data_event(ipcb_fifo const* f) {
  return f == nullptr ? nullptr : reinterpret_cast<ipcb_event*>(f->fifo.DataEvent());
}
