// The door into a FIFO (door.h): per-call codes and loss counts over the classic ring.
#include "common/final_delete.h"  // first: see there

#include <cstring>
#include <memory>
#include <new>

#include "common/names.h"
#include "door/door.h"
#include "ipcblocks/ipcblocks.h"
#include "platform/namespace_report.h"

namespace ipcb {
namespace internal {

namespace {

// The door call running on this thread, if any. A call runs on its caller's thread from start
// to end, so what the ring records while it runs is this call's and nobody else's.
struct FifoCall {
  CCircularFifo const* fifo = nullptr;
  unsigned long code = CCircularFifo::FIFO_ERR_OK;
  uint32_t* lost_cursor = nullptr;  // Pop only
  uint32_t lost = 0;
};

thread_local FifoCall* t_fifo_call = nullptr;

// Makes `call` the thread's current door call for its lifetime (calls do not nest: the ring
// calls no other FIFO).
class Enter {
 public:
  Enter(FifoCall& call, CCircularFifo const& fifo) : saved_(t_fifo_call) {
    call.fifo = &fifo;
    t_fifo_call = &call;
  }
  ~Enter() { t_fifo_call = saved_; }
  Enter(Enter const&) = delete;
  Enter& operator=(Enter const&) = delete;

 private:
  FifoCall* saved_;
};

// A failure that recorded no code: the layer's number when the thread has one.
uint32_t Uncoded() {
  uint32_t const code = os::LastError();
  return code != os::kErrorSuccess ? code : IPCB_ERR_INTERNAL;
}

bool Exists(char const* name, char const* suffix) {
  char derived[ipcb::common::kNameBuffer];
  ipcb::common::DeriveName(derived, name, suffix);
  os::Handle const h = os::OpenMappingObject(derived, os::kFileMapRead);
  if (h == nullptr) return false;
  os::CloseObject(h);
  return true;
}

// Windows has no namespace directory: no path and no problem there.
bool NamespaceUsable() {
  char path[512];
  if (os::NamespaceDirectory(path, sizeof path)) return true;
  char why[8];
  return os::NamespaceProblem(why, sizeof why) == 0;
}

}  // namespace

uint32_t WhyMissing(char const* name, char const* kind, uint32_t missing) {
  if (!NamespaceUsable()) return IPCB_ERR_NAMESPACE;
  bool const fifo = std::strcmp(kind, "fifo") == 0;
  bool const status = std::strcmp(kind, "status") == 0;
  bool const table = std::strcmp(kind, "table") == 0;
  if (!fifo && Exists(name, "_IPCFIFO_ShareMem")) return IPCB_ERR_WRONG_KIND;
  if (!status && Exists(name, "_IPCSTATUS_ShareMem")) return IPCB_ERR_WRONG_KIND;
  if (!table && Exists(name, "_SMO_ShareMem")) return IPCB_ERR_WRONG_KIND;
  return missing;
}

void FifoDoor::Record(CCircularFifo& fifo, unsigned long code) {
  fifo.m_dwLastError.store(code);
  FifoCall* const call = t_fifo_call;
  if (call != nullptr && call->fifo == &fifo) call->code = code;
}

void FifoDoor::PopLocked(CCircularFifo& fifo) {
  FifoCall* const call = t_fifo_call;
  if (call == nullptr || call->fifo != &fifo || call->lost_cursor == nullptr) return;
  // The ring's lock orders the pops of every thread; the relaxed atomics only say so to the
  // compiler and the race detector.
  uint32_t const now = static_cast<uint32_t>(fifo.GetLostCount());
  uint32_t const seen = __atomic_load_n(call->lost_cursor, __ATOMIC_RELAXED);
  call->lost = now - seen;  // the count wraps at 2^32; so does the difference
  __atomic_store_n(call->lost_cursor, now, __ATOMIC_RELAXED);
}

uint32_t FifoDoor::OpenIpc(char const* name, uint32_t capacity, uint32_t element_size,
                           uint32_t timeout_ms, CIPCCircularFifo** out) {
  *out = nullptr;
  std::unique_ptr<CIPCCircularFifo> f;
  try {
    // The constructor only reads the name; its parameter predates const.
    f.reset(new CIPCCircularFifo(static_cast<unsigned long>(capacity),
                                 static_cast<unsigned long>(element_size), const_cast<char*>(name),
                                 static_cast<unsigned long>(timeout_ms)));
  } catch (unsigned long code) {
    if (code == CCircularFifo::FIFO_ERR_INVALID_SIZE) {
      if (capacity == 0) {
        // Opening with no block there reaches the creation path with size 0.
        if (!Exists(name, "_IPCFIFO_ShareMem")) {
          return WhyMissing(name, "fifo", IPCB_ERR_NOT_FOUND);
        }
        return static_cast<uint32_t>(code);  // a header that cannot be trusted
      }
      // Creating over an existing FIFO of smaller elements finds its region too small: open it
      // as it is, to tell another element size from a bad capacity.
      CIPCCircularFifo* existing = nullptr;
      if (Exists(name, "_IPCFIFO_ShareMem") &&
          OpenIpc(name, 0, 0, timeout_ms, &existing) == IPCB_OK) {
        uint32_t const size = existing->m_dwElementSize;
        delete existing;
        if (size != element_size) return IPCB_ERR_SIZE_MISMATCH;
      }
      return static_cast<uint32_t>(code);
    }
    if (!NamespaceUsable()) return IPCB_ERR_NAMESPACE;
    if (code == CCircularFifo::FIFO_ERR_CREATE_SEMAPHORE ||
        code == CCircularFifo::FIFO_ERR_CREATE_EVENT) {
      // Another kind of block may hold a kernel object of that name on Windows.
      uint32_t const why = WhyMissing(name, "fifo", static_cast<uint32_t>(code));
      if (why == IPCB_ERR_WRONG_KIND) return why;
    }
    return static_cast<uint32_t>(code);
  }
  // An existing FIFO is opened whatever sizes were asked for; elements of another size would
  // be misread on both sides.
  if (element_size != 0 && f->m_dwElementSize != element_size) return IPCB_ERR_SIZE_MISMATCH;
  *out = f.release();
  return IPCB_OK;
}

uint32_t FifoDoor::Push(CCircularFifo& fifo, void const* elements, uint32_t count) {
  FifoCall call;
  Enter const in(call, fifo);
  if (fifo.Push(const_cast<void*>(elements), count)) return IPCB_OK;
  // Parked and new elements that no longer fit are discarded without a code: data was lost.
  return call.code == CCircularFifo::FIFO_ERR_OK ? IPCB_FIFO_ERR_OVERRUN
                                                 : static_cast<uint32_t>(call.code);
}

uint32_t FifoDoor::PushWaitTry(CCircularFifo& fifo, void const* elements, uint32_t count) {
  FifoCall call;
  Enter const in(call, fifo);
  if (fifo.PushWait(elements, count, 0)) return IPCB_OK;
  return call.code == CCircularFifo::FIFO_ERR_OK ? IPCB_FIFO_ERR_OVERRUN
                                                 : static_cast<uint32_t>(call.code);
}

bool FifoDoor::WaitRoom(CCircularFifo& fifo, uint32_t count, uint32_t ms) {
  if (fifo.RoomSoon(static_cast<uint32_t>(fifo.BacklogCount() + count))) return true;
  return os::WaitForObject(fifo.m_hRoomEvent, ms) == os::kWaitObject0;
}

uint32_t FifoDoor::Pop(CCircularFifo& fifo, void* buffer, uint32_t max, uint32_t* lost_cursor,
                       PopOutcome* out) {
  *out = PopOutcome();
  FifoCall call;
  call.lost_cursor = lost_cursor;
  Enter const in(call, fifo);
  unsigned long got = 0;
  unsigned long const ok = fifo.Pop(buffer, max, &got);
  out->lost = call.lost;
  if (ok) {
    out->count = static_cast<uint32_t>(got);
    return IPCB_OK;
  }
  if (call.code == CCircularFifo::FIFO_ERR_EMPTY) return IPCB_OK;
  if (call.code == CCircularFifo::FIFO_ERR_OVERRUN) {
    out->count = static_cast<uint32_t>(got);
    out->overrun = true;
    return IPCB_FIFO_ERR_OVERRUN;
  }
  return call.code == CCircularFifo::FIFO_ERR_OK ? Uncoded() : static_cast<uint32_t>(call.code);
}

uint32_t FifoDoor::Count(CCircularFifo& fifo, uint32_t* count) {
  FifoCall call;
  Enter const in(call, fifo);
  unsigned long n = 0;
  if (fifo.GetNbElements(&n)) {
    *count = static_cast<uint32_t>(n);
    return IPCB_OK;
  }
  return call.code == CCircularFifo::FIFO_ERR_OK ? Uncoded() : static_cast<uint32_t>(call.code);
}

uint32_t FifoDoor::Reset(CCircularFifo& fifo) {
  FifoCall call;
  Enter const in(call, fifo);
  if (fifo.Reset()) return IPCB_OK;
  return call.code == CCircularFifo::FIFO_ERR_OK ? Uncoded() : static_cast<uint32_t>(call.code);
}

uint32_t FifoDoor::Wait(CCircularFifo& fifo, uint32_t timeout_ms) {
  FifoCall call;
  Enter const in(call, fifo);
  if (fifo.WaitForData(timeout_ms)) return IPCB_OK;
  return call.code == CCircularFifo::FIFO_ERR_OK ? Uncoded() : static_cast<uint32_t>(call.code);
}

}  // namespace internal
}  // namespace ipcb
