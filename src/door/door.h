// The one door into each block: the single internal access point through which the C
// interface (src/capi/) reaches a FIFO or a status block, and through it the C++ face, the
// Python package, the tool and the bridge. Never exported (the classes have no IPCB_API and the
// library's visibility is hidden).
//
// What the door adds to the classic classes:
//   - Every call gets its own result code. The classic objects keep one last-error word per
//     object, which a call on another thread can overwrite between a failure and its read. The
//     ring and the status block record each code through the door (Record / Note below), which
//     also copies it into a record of the calling thread's current door call, so a door call
//     returns the code its own work recorded, whatever other threads do with the object.
//   - Every pop gets its own loss count: the losses since the handle's previous pop, read and
//     moved on under the ring's lock, so the pops of several threads on one handle add up to the
//     ring's lost count exactly.
//   - The geometry and the events the classic classes keep to themselves (capacity, stored status
//     size, data and room events), so that no face maps a region a second time.
//
// Results: 0 for success, otherwise the block's code, a platform number, or one of the C
// interface's codes (ipcblocks/ipcblocks.h).
#ifndef IPCBLOCKS_SRC_DOOR_DOOR_H_
#define IPCBLOCKS_SRC_DOOR_DOOR_H_

#include <cstdint>

#include "ipcblocks/fifo.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

namespace ipcb {
namespace internal {

// What one pop delivered.
struct PopOutcome {
  uint32_t count = 0;    // elements copied out
  uint32_t lost = 0;     // elements lost since the handle's previous pop (all processes)
  bool overrun = false;  // the ring reported lost data to this pop
};

class FifoDoor {
 public:
  // For the ring and its subclasses: records `code` as the object's last error (the classic
  // GetLastError reads it) and as the result of the calling thread's door call on `fifo`.
  static void Record(CCircularFifo& fifo, unsigned long code);
  // For Pop, with the lock held: moves the calling door call's loss cursor on.
  static void PopLocked(CCircularFifo& fifo);

  // Opens (capacity and size 0) or creates-or-opens the IPC FIFO `name`. Adds to the
  // constructor's codes: IPCB_ERR_NOT_FOUND (opening, no FIFO of that name), IPCB_ERR_WRONG_KIND
  // (a status block or item table holds the name), IPCB_ERR_SIZE_MISMATCH (the FIFO exists with
  // another element size), IPCB_ERR_NAMESPACE (the object directory cannot be used).
  // *out receives a new object on success (the caller deletes it).
  static uint32_t OpenIpc(char const* name, uint32_t capacity, uint32_t element_size,
                          uint32_t timeout_ms, CIPCCircularFifo** out);

  // Push: 0, or the code this call recorded; a refusal that records none (parked and new
  // elements above the capacity, all dropped) is IPCB_FIFO_ERR_OVERRUN.
  static uint32_t Push(CCircularFifo& fifo, void const* elements, uint32_t count);
  // One try of PushWait without waiting for room: 0, FIFO_ERR_TIMEOUT (no room), or a code.
  static uint32_t PushWaitTry(CCircularFifo& fifo, void const* elements, uint32_t count);
  // Sleeps up to ms for room for `count` more elements (the room event). True when woken.
  static bool WaitRoom(CCircularFifo& fifo, uint32_t count, uint32_t ms);
  // Pop: 0 (an empty ring included), IPCB_FIFO_ERR_OVERRUN (elements still delivered), or a code
  // (nothing delivered). `lost_cursor`: the handle's losses already reported, moved on under the
  // ring's lock; may be null (out->lost is then 0).
  static uint32_t Pop(CCircularFifo& fifo, void* buffer, uint32_t max, uint32_t* lost_cursor,
                      PopOutcome* out);
  static uint32_t Count(CCircularFifo& fifo, uint32_t* count);
  static uint32_t Reset(CCircularFifo& fifo);
  // 0 when data is there, FIFO_ERR_TIMEOUT, or the platform's number.
  static uint32_t Wait(CCircularFifo& fifo, uint32_t timeout_ms);

  static uint32_t Capacity(CCircularFifo const& fifo) { return fifo.m_dwCapacity; }
  static uint32_t ElementSize(CCircularFifo const& fifo) { return fifo.m_dwElementSize; }
  // Elements parked in the object's backlog. REQUIRES: no Push running on the object.
  static uint32_t Pending(CCircularFifo const& fifo) {
    return static_cast<uint32_t>(fifo.BacklogCount());
  }
  static uint32_t LostCount(CCircularFifo const& fifo) {
    return static_cast<uint32_t>(fifo.GetLostCount());
  }
  static ipcb::os::Handle DataEvent(CCircularFifo const& fifo) { return fifo.m_hDataEvent; }
};

class StatusDoor {
 public:
  // For CStatus: records `code` as the object's last error and as the result of the calling
  // thread's door call on `status`.
  static void Note(CStatus& status, uint32_t code);

  // Creates the block (create true) or opens it. Adds IPCB_ERR_WRONG_KIND (opening: a FIFO or an
  // item table holds the name) and IPCB_ERR_NAMESPACE to the constructors' codes. *out receives
  // a new object on success.
  static uint32_t Create(char const* name, uint32_t type, void const* initial, uint32_t size,
                         uint32_t timeout_ms, CStatus** out);
  static uint32_t Open(char const* name, uint32_t timeout_ms, CStatus** out);

  static uint32_t Set(CStatus& status, void const* data, uint32_t length);
  static uint32_t Get(CStatus& status, void* buffer, uint32_t size);
  // As Get, but the status is not marked read: the new-status event is left as it is.
  static uint32_t Peek(CStatus& status, void* buffer, uint32_t size);
  // 0 when a new status is there, STATUS_ERR_TIMEOUT, or the platform's number.
  static uint32_t Wait(CStatus& status, uint32_t timeout_ms);
  static uint32_t InstanceCount(CStatus& status, uint32_t* count);

  // Fixed when the object attached; 0 for an object that is not attached.
  static uint32_t Size(CStatus const& status);
  static uint32_t StructType(CStatus const& status);
  // The handle's own reader event (CStatus::ReaderEvent), or the shared new-status event where
  // the block has no reader slot for it.
  static ipcb::os::Handle Event(CStatus& status) {
    ipcb::os::Handle const mine = status.ReaderEvent();
    return mine != nullptr ? mine : status.NewStatusEvent();
  }
};

class TableDoor {
 public:
  // For CXSharedMemObject: copies `code` into the calling thread's door call on `table`.
  static void Note(CXSharedMemObject const& table, unsigned long code);

  // Runs `op` (one or more operations of `table` that return 1 or 0) as one door call: 0, or
  // the code the call recorded; a failure that recorded none (a lock wait that failed other
  // than by time-out) is the layer's number.
  template <typename Op>
  static uint32_t Run(CXSharedMemObject const& table, Op&& op) {
    Call call;
    call.table = &table;
    call.saved = Swap(&call);
    ipcb::os::SetLastError(ipcb::os::kErrorSuccess);
    bool const ok = op() != 0;
    Swap(call.saved);
    if (ok) return 0;
    if (call.code != CXSharedMemObject::SMO_ERR_OK) return static_cast<uint32_t>(call.code);
    uint32_t const layer = ipcb::os::LastError();
    return layer != ipcb::os::kErrorSuccess ? layer : 0x60002641u;  // IPCB_ERR_INTERNAL
  }

  struct Call {
    CXSharedMemObject const* table = nullptr;
    unsigned long code = CXSharedMemObject::SMO_ERR_OK;
    Call* saved = nullptr;
  };

 private:
  // Makes `call` the thread's current one; returns the one before.
  static Call* Swap(Call* call);
};

// Why opening `name` as `kind` ("fifo", "status", "table") found nothing: IPCB_ERR_WRONG_KIND
// when another kind of block holds the name, IPCB_ERR_NAMESPACE when the object directory
// cannot be used, else `missing` (the family's not-found code).
uint32_t WhyMissing(char const* name, char const* kind, uint32_t missing);

}  // namespace internal
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_DOOR_DOOR_H_
