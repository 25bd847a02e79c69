// ipcblocks/fifo.h: the circular FIFO of fixed-size elements, in-process and cross-process.
//
// CCircularFifo is the ring: writers fill it with Push and readers drain it with Pop, in
// batches, oldest first. It knows no operating system: it works on a FifoHeader and an element
// area that a subclass provides, reaches the lock only through LockFifo / UnlockFifo, and the
// data event only through the subclass's DataEventOps.
//   - CLocalCircularFifo keeps the ring on the heap, for the threads of one process; its lock is
//     an unnamed auto-reset event. Push only tries the lock; everything else waits without limit.
//   - CIPCCircularFifo keeps the ring in named shared memory, for several processes; its lock is
//     a named semaphore of maximum count 1, waited for up to the object's time-out.
//
//   CIPCCircularFifo writer(8, 16, name, 1000);     // creates "name" (or opens it if it exists)
//   CIPCCircularFifo reader(name, 1000);            // opens it, sizes from the shared header
//   writer.Push(elements, 3);
//   if (reader.WaitForData(1000)) reader.Pop(out, 8, &got);
//
// The three rules that set this FIFO apart:
//   - A write never fails for want of room: elements beyond the free room overwrite the oldest
//     unread ones, the count stays at the capacity, and the next Pop reports FIFO_ERR_OVERRUN
//     (result 0) while still delivering the oldest surviving elements.
//   - A Push that does not get the lock parks its elements in the object's private backlog and
//     returns 1; the next Push of the same object that gets the lock writes the parked elements
//     first, then its own, as one batch.
//   - All ring state lives in the 20-byte FifoHeader, so the same logic runs on a heap block and
//     on a block shared between processes.
//
// Errors: operations return 1 or 0 and record a FIFO_ERR_* code (or, for the IPC FIFO, the
// platform's error number of a failed lock wait or release) that GetLastError reads. A
// successful operation leaves the code as it was. Constructors throw the FIFO code itself as a
// bare `unsigned long`; so does Push when its backlog cannot grow (FIFO_ERR_MEMORY_ALLOC).
//
// Thread-safety: Pop, GetNbElements, Reset, WaitForData and GetLastError may be called from any
// thread on one object. Calls of Push on one object (and on its copies, which share its
// backlog) must run one at a time: several writers use one object each, or serialise their
// Push calls. The try-lock request of a Push concerns only that Push: a Pop of another thread
// on the same object still waits for the lock.
//
// Copies: the copy constructor and assignment make the copy share its source's header, element
// area, backlog, handles and view. The last of the objects that share them releases them,
// exactly once; the others release nothing.
#ifndef IPCBLOCKS_FIFO_H_
#define IPCBLOCKS_FIFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ipcblocks/export.h"
#include "ipcblocks/os.h"

// The control block of a ring. Five unsigned 32-bit little-endian words. The local FIFO keeps
// it on the heap; the IPC FIFO places it at offset 0 of the shared region, with the element area
// right behind it, so this layout is a cross-process format.
//
//   offset  field            written by                          meaning
//   0       dwWriteIndex     Push, Reset (under the lock)        slot the next write fills,
//                                                                 0 .. capacity - 1
//   4       dwMaxElements    the creator, once, under the lock   capacity in elements
//   8       dwNbElements     Push, Pop, Reset (under the lock)   elements stored, 0 .. capacity
//   12      dwSizeOfElement  the creator, once, under the lock   bytes per element
//   16      dwOverrun        Push, Pop, Reset under the lock;    1 from the moment unread data is
//                            Push's busy path without it,        lost until a Pop reports it
//                            by an atomic store
//
// The oldest stored element is in slot (dwWriteIndex - dwNbElements) modulo the capacity.
// Every word is accessed through the compiler's atomic operations (relaxed ones compile to
// plain moves), so the lock-free raise of dwOverrun and WaitForData's look at dwNbElements are
// well-defined against writes made under the lock.
struct FifoHeader {
  uint32_t dwWriteIndex;
  uint32_t dwMaxElements;
  uint32_t dwNbElements;
  uint32_t dwSizeOfElement;
  uint32_t dwOverrun;
};
static_assert(offsetof(FifoHeader, dwWriteIndex) == 0, "FifoHeader layout");
static_assert(offsetof(FifoHeader, dwMaxElements) == 4, "FifoHeader layout");
static_assert(offsetof(FifoHeader, dwNbElements) == 8, "FifoHeader layout");
static_assert(offsetof(FifoHeader, dwSizeOfElement) == 12, "FifoHeader layout");
static_assert(offsetof(FifoHeader, dwOverrun) == 16, "FifoHeader layout");
static_assert(sizeof(FifoHeader) == 20, "FifoHeader is 20 bytes");
static_assert(alignof(FifoHeader) == 4, "FifoHeader words are 4-byte aligned");

// Internal: what a writer is in the middle of (src/fifo/journal.h).
struct FifoJournal;

// Internal: the library's one access point into a FIFO for its C interface, C++ face and tool
// (src/door/door.h). Not exported; named here only so that it may be a friend.
namespace ipcb {
namespace internal {
class FifoDoor;
}  // namespace internal
}  // namespace ipcb

// The FIFO classes have virtual lock operations but a non-virtual destructor by design: a FIFO
// is destroyed through its own class, never through a CCircularFifo pointer.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The abstract ring. See the file comment for the rules; each operation states its own.
class IPCB_API CCircularFifo {
  friend class ipcb::internal::FifoDoor;

 public:
  // The FIFO codes, shared by every FIFO. GetErrorString gives their texts.
  static unsigned long const FIFO_ERR_OK = 0x600024EAUL;             // "No error registered."
  static unsigned long const FIFO_ERR_INVALID_PARAM = 0x600024EBUL;  // "Invalid parameter."
  static unsigned long const FIFO_ERR_MEMORY_ALLOC = 0x600024ECUL;   // "Unable to allocate memory."
  static unsigned long const FIFO_ERR_EMPTY = 0x600024EDUL;          // "Fifo is empty. ..."
  static unsigned long const FIFO_ERR_FULL = 0x600024EEUL;           // never reported
  static unsigned long const FIFO_ERR_OVERRUN = 0x600024EFUL;        // "Fifo OVERRUN. ..."
  static unsigned long const FIFO_ERR_TIMEOUT = 0x600024F0UL;  // "Operation on fifo timed-out."
  static unsigned long const FIFO_ERR_ILLEGAL_POINTER = 0x600024F1UL;  // damaged header
  static unsigned long const FIFO_ERR_CREATE_EVENT = 0x600024F2UL;
  static unsigned long const FIFO_ERR_OPEN_EVENT = 0x600024F3UL;
  static unsigned long const FIFO_ERR_INPUT_TOO_LARGE = 0x600024F4UL;
  static unsigned long const FIFO_ERR_CREATE_SEMAPHORE = 0x600024F5UL;
  static unsigned long const FIFO_ERR_INVALID_SIZE = 0x600024F6UL;  // its text is empty

  // Writes n elements (n * GetSizeOfElement() bytes at `elements`).
  // With the lock: parked elements (if any) and then the n new ones go into the ring as one
  // batch, each copied once from where it is (split in two at the ring's end); the data event
  // is set; the count rises, and when it would pass the capacity the oldest elements are
  // overwritten, the count stays at the capacity and the overrun flag is raised. Returns
  // UnlockFifo's result (1 unless the release failed, though the batch was written).
  // Refused with the lock held (result 0, ring unchanged): a batch of 0 or more than the
  // capacity elements (FIFO_ERR_INVALID_PARAM); parked plus new elements reaching the capacity
  // (FIFO_ERR_INPUT_TOO_LARGE, backlog discarded); parked plus new elements above the capacity
  // (all discarded, overrun flag raised, no code); a header whose write index or count lies
  // outside the ring (FIFO_ERR_ILLEGAL_POINTER, nothing written).
  // Busy path, the lock not obtained (local FIFO: held by another thread; IPC FIFO: not free
  // within the time-out): the elements are parked in this object's backlog and Push returns 1.
  // Parked plus new elements above the capacity are all discarded and the overrun flag is
  // raised (Push still returns 1). The code is whatever LockFifo stored.
  // Throws FIFO_ERR_MEMORY_ALLOC when the backlog cannot grow (backlog then empty; the lock, if
  // held, is released first).
  // Blocks: the local FIFO never waits; the IPC FIFO waits up to its time-out.
  // REQUIRES: no other Push on this object (or a copy) at the same time.
  unsigned long Push(void* elements, unsigned long n);
  // The same for read-only data: Push only reads the elements. A template, so that a null or a
  // non-const pointer still picks the overload above; inline, not virtual.
  template <class V, typename std::enable_if<std::is_const<V>::value, int>::type = 0>
  unsigned long Push(V* elements, unsigned long n) {
    return Push(const_cast<void*>(static_cast<void const*>(elements)), n);
  }

  // The lossless write: waits up to `timeout` milliseconds (0xFFFFFFFF: no limit) until the
  // ring has room for the parked elements (if any) and the n new ones, then writes them as Push
  // does with the lock, so nothing is overwritten. On a machine with more than one CPU it first
  // watches the shared count for a few tens of microseconds; then it sleeps on the room event,
  // which every Pop that removes elements and every Reset sets: it is woken by the reader, not
  // by polling. The lock is waited for as by Pop (local FIFO: without limit; IPC FIFO: up to its
  // time-out) and is not held while it waits for room.
  // Returns Push's result once written. Returns 0 with FIFO_ERR_INVALID_PARAM (nothing written,
  // lock untouched) for a null pointer, n of 0 or above the capacity; with FIFO_ERR_TIMEOUT
  // when no room came in time (nothing written, backlog kept); or LockFifo's 0. Parked plus
  // new elements above the capacity can never fit: they get Push's refusal at once.
  // Overwrite-oldest stays what Push does; a FIFO may be written with both.
  // REQUIRES: no other Push or PushWait on this object (or a copy) at the same time.
  unsigned long PushWait(void const* elements, unsigned long n, unsigned long timeout);

  // Copies up to `max` of the oldest elements into `buffer` and removes them from the ring.
  // `out`, if given, receives the number delivered (0 on every failure). Returns 1 on a normal
  // delivery, including max 0 on a ring with data. Returns 0 with FIFO_ERR_EMPTY on an empty
  // ring; with FIFO_ERR_OVERRUN when data was lost since the last report (the elements are
  // still delivered and the flag is cleared); with FIFO_ERR_ILLEGAL_POINTER when the header's
  // write index or count lies outside the ring (nothing copied, ring unchanged); or LockFifo's
  // 0 when the lock was not obtained (nothing changed). The data event is reset whenever the
  // ring is empty at the end. Never copies outside the element area or more than max elements.
  // Blocks: waits for the lock (local FIFO: without limit; IPC FIFO: up to its time-out).
  // REQUIRES: buffer has room for max elements.
  unsigned long Pop(void* buffer, unsigned long max, unsigned long* out = nullptr);

  // Stores the element count at *p and returns 1, or returns LockFifo's 0. A null p: 0 with
  // FIFO_ERR_INVALID_PARAM, the lock untouched.
  unsigned long GetNbElements(unsigned long* p);

  // Empties the ring and clears the overrun flag (an overrun not yet reported is dropped). The
  // backlog and the data event keep their state. Returns LockFifo's result.
  unsigned long Reset();

  // Bytes per element, fixed when the object was constructed. Takes no lock.
  unsigned long GetSizeOfElement() const;

  // Returns the last code. When `text` is not null, size > 0 and the code is a FIFO code, copies
  // its text as strncpy does (at most size bytes, zero-filled) and sets text[size - 1] to 0.
  // Any other code (a platform error number, or one above FIFO_ERR_INVALID_SIZE) leaves the
  // buffer untouched.
  unsigned long GetLastError(char* text, unsigned long size) const;

  // The static text of a FIFO code, never to be freed or changed; null for any other code.
  static char const* GetErrorString(unsigned long code);

  // Waits up to `timeout` milliseconds (0xFFFFFFFF: no limit) for data. Returns 1 at once when
  // the ring holds data or the data event is signalled; otherwise, on a machine with more than
  // one CPU, watches the shared count for a few tens of microseconds before it sleeps on the
  // data event. Returns 0 with FIFO_ERR_TIMEOUT when the time ran out, or 0 with the platform's
  // error number when the wait failed. Takes no lock; a Pop must still follow.
  unsigned long WaitForData(unsigned long timeout);

  // Elements lost so far: overwritten by writes that found no room, or dropped because a writer
  // died while it was writing over them. For the IPC FIFO the count is shared by every process
  // (0 for a region made by a peer that does not keep it). Wraps at 2^32. Takes no lock.
  unsigned long GetLostCount() const;

 protected:
  // Sets every member to "nothing yet" and allocates the small block that copies share (it
  // holds the backlog). Throws FIFO_ERR_MEMORY_ALLOC when that fails.
  CCircularFifo();
  // The copy shares the source's header, element area, backlog and handles. The copy
  // operations and the destructor are protected: only a subclass can release what it created,
  // and a FIFO is never destroyed or assigned through a CCircularFifo reference.
  CCircularFifo(CCircularFifo const& other);
  // Shares `other`'s state; the subclass releases its own first when it was the last holder.
  CCircularFifo& operator=(CCircularFifo const& other);
  // Frees the shared block (and the backlog) only when no subclass took care of it: this
  // happens when a subclass constructor throws.
  ~CCircularFifo();

  // 1 when the caller now holds the FIFO lock, else 0 (a code may be stored in m_dwLastError).
  // While IsTryLockRequest() is true it should answer without waiting where the lock allows it.
  virtual unsigned long LockFifo() = 0;
  // 1 when released; 0 after storing a code in m_dwLastError.
  virtual unsigned long UnlockFifo() = 0;

  // True only on the thread whose Push on this object is asking for the lock right now: the
  // request never leaks to a Pop or Reset running on another thread.
  bool IsTryLockRequest() const;

  // Frees the backlog, if any (the parked elements are lost).
  void ResetBacklogBuffer();

  // On more than one CPU, watches the shared count a few tens of microseconds for room for
  // `wanted` elements, without the lock. False at once on one CPU.
  bool RoomSoon(uint32_t wanted) const;
  // Elements parked in this object's backlog. REQUIRES: no Push running on this object.
  unsigned long BacklogCount() const;

  // For subclass constructors: fixes the ring's geometry, which every later operation trusts
  // instead of the header's words (another process may write those). REQUIRES: m_pBuffer holds
  // capacity * size bytes, capacity * size fits 32 bits, size > 0 unless capacity is 0.
  void SetGeometry(uint32_t capacity, uint32_t size);

  // For subclass destructors and assignment: gives up this object's share. Returns true when it
  // was the last holder; the subclass then releases what it created (the backlog is already
  // freed). Afterwards the object shares nothing.
  bool ReleaseShare();

  // For a subclass that took the lock over from a holder that died: undoes the batch a dead
  // writer left half-written (its elements are not delivered; the unread elements it may have
  // overwritten count as lost and the next Pop reports FIFO_ERR_OVERRUN), finishes a dead
  // Reset, and sets or resets the data event to match. REQUIRES: the lock is held.
  void RepairAfterTakeover();

  // How the ring reaches its data event (manual-reset: set by writes, reset when the ring is
  // emptied). Plain functions rather than virtual ones: the virtual table stays LockFifo,
  // UnlockFifo. Each subclass constructor points m_pDataEventOps at a constant table before
  // anything can use the ring (both FIFOs of this library use kManualEventOps, which works on
  // m_hDataEvent with ipcb::os); copies keep their source's.
  struct DataEventOps {
    void (*signal)(CCircularFifo& fifo);  // sets the event
    void (*clear)(CCircularFifo& fifo);   // resets the event
    // Sleeps up to ms milliseconds (0xFFFFFFFF: no limit) for the event. True when it is
    // signalled; otherwise false with *code set to FIFO_ERR_TIMEOUT or the platform's error
    // number.
    bool (*wait)(CCircularFifo& fifo, uint32_t ms, unsigned long* code);
    // The same three for the room event (manual-reset: set by Pop and Reset, reset by a
    // PushWait that found no room), on m_hRoomEvent.
    void (*signal_room)(CCircularFifo& fifo);
    void (*clear_room)(CCircularFifo& fifo);
    bool (*wait_room)(CCircularFifo& fifo, uint32_t ms, unsigned long* code);
  };
  // The ops on m_hDataEvent as a manual-reset event of ipcb::os (src/fifo/data_event.cpp).
  IPCB_INTERNAL static DataEventOps const kManualEventOps;
  struct IPCB_INTERNAL ManualEvent;  // their functions

  unsigned char* m_pBuffer;                  // first byte of the element area
  FifoHeader* m_pHeader;                     // the control block
  std::atomic<unsigned long> m_dwLastError;  // last code (a FIFO code or a platform number)
  ipcb::os::Handle m_hDataEvent;             // the subclass's data event, reached through the ops
  FifoJournal* m_pJournal;                   // the writer's journal; null when the region has none
  DataEventOps const* m_pDataEventOps;       // set by the subclass constructor; never null after
  ipcb::os::Handle m_hRoomEvent;             // the subclass's room event, for PushWait

 private:
  struct Shared;  // reference count and backlog, shared by copies

  // Appends n elements to the backlog. Returns 0 (overrun raised, backlog discarded, no code)
  // when parked plus new elements would pass the capacity. Throws FIFO_ERR_MEMORY_ALLOC, with
  // the backlog empty, when it cannot grow.
  unsigned long SaveInBacklogBuffer(void* elements, unsigned long n);
  // Push's work once the lock is held: writes the backlog and the n elements, releases the lock.
  unsigned long WriteLocked(void* elements, unsigned long n);
  // Counts n more lost elements in the journal, if there is one.
  void AddLost(uint32_t n);
  // Rejects a header whose changing words no longer fit the ring.
  bool HeaderIsSane(uint32_t write_index, uint32_t count) const;

  static char const* const M_LPCSZ_ERROR_MESSAGES[13];

  Shared* m_pShared;      // backlog (m_pBacklog, m_dwBacklogCount) and the copies' count
  uint32_t m_dwCapacity;  // the geometry fixed at construction
  uint32_t m_dwElementSize;
};

// The in-process FIFO: header and element area on the heap, locked by an unnamed auto-reset
// event (signalled = free). Push only tries the lock and never waits, so a writer is never held
// up by a reader; Pop, Reset, GetNbElements and PushWait wait for the lock without limit (on a
// machine with more than one CPU, after trying it a hundred times without sleeping). The
// data and room events are unnamed: wait for data with WaitForData.
// Ownership: the object owns both heap blocks and both events; copies share them (see above).
// REQUIRES: no thread uses or waits on the FIFO while its last holder is destroyed.
class IPCB_API CLocalCircularFifo : public CCircularFifo {
 public:
  // A ring of `capacity` elements of `size` bytes (both default to 0: capacity 0 is accepted and
  // refuses every Push). Throws FIFO_ERR_INVALID_SIZE when capacity > 0 and size is 0, or when
  // capacity * size does not fit 32 bits; FIFO_ERR_MEMORY_ALLOC when a heap block cannot be had;
  // FIFO_ERR_CREATE_EVENT when an event cannot be created. Whatever it obtained before a throw
  // is released first.
  explicit CLocalCircularFifo(unsigned long capacity = 0, unsigned long size = 0);
  CLocalCircularFifo(CLocalCircularFifo const& other);
  CLocalCircularFifo& operator=(CLocalCircularFifo const& other);
  // The last holder closes both events and frees the backlog and both heap blocks. Takes no lock.
  ~CLocalCircularFifo();

 protected:
  // Push: tries once (1 taken, 0 held by another thread). Others: wait without limit.
  // Stores no code.
  unsigned long LockFifo() override;
  // Signals the lock event; always 1.
  unsigned long UnlockFifo() override;

  ipcb::os::Handle m_hLockEvent;  // the FIFO lock

 private:
  void Release();
};

// The cross-process FIFO, known by a name. Four kernel objects are derived from the name, cut
// to 258 - (suffix length) characters and followed by a suffix (all at most 258 characters):
//   "<name>_IPCFIFO_Sem"       the lock: semaphore, maximum count 1, count 1 = free
//   "<name>_IPCFIFO_ShareMem"  the region: FifoHeader at offset 0, element area at offset 20
//                              (slot i at 20 + i * size), capacity * size + 20 bytes
//   "<name>_IPCFIFO_EvData"    the data event: manual-reset, set by every write, reset by the
//                              Pop that empties the ring; any process may open it and wait
//   "<name>_IPCFIFO_EvRoom"    the room event (PushWait): manual-reset, set by every Pop that
//                              removes elements and by Reset, reset by a PushWait without room;
//                              created by whichever object comes first
// The first object constructed under a name, in any process, creates the three objects and
// writes the header while holding the lock (the semaphore is created at count 0 and released
// once the header is written). Every later object opens them, taking capacity and element size
// from the header under the lock, so it never reads a half-written header.
// Each object waits for the lock up to its own time-out, Push included.
// Ownership: each object holds its own handles and view (shared with its copies); the kernel
// objects and the region live while any process holds a handle, so the creator may go first.
class IPCB_API CIPCCircularFifo : public CCircularFifo {
 public:
  // "MyFifo": the name used when none is given.
  static char M_SZ_DEFAULT_NAME[7];

  // Creates the FIFO `name` with `capacity` elements of `size` bytes, or opens it when it exists
  // (then capacity and size are ignored and taken from the header). REQUIRES: name not null.
  // Throws:
  //   FIFO_ERR_CREATE_SEMAPHORE  the semaphore cannot be created or opened, or its creation
  //                              reports neither "new" nor "already exists"; or the wait for
  //                              the lock while opening failed
  //   FIFO_ERR_CREATE_EVENT      creating: the data event cannot be created
  //   FIFO_ERR_INVALID_SIZE      creating: capacity * size is 0, or capacity * size + 20 does
  //                              not fit 32 bits, or an existing region of the name is smaller;
  //                              opening: the header's capacity * size is 0 or its element area
  //                              does not fit the region
  //   FIFO_ERR_OPEN_EVENT        opening: the data event cannot be opened
  //   FIFO_ERR_MEMORY_ALLOC      the region cannot be created, opened or mapped
  //   FIFO_ERR_TIMEOUT           opening: the lock did not become free within `timeout`
  // Before any throw, what was obtained is released, and a creator gives the lock back first, so
  // an opener waiting for it goes on (and fails to open what is not there).
  explicit CIPCCircularFifo(unsigned long capacity = 0, unsigned long size = 0,
                            char* name = M_SZ_DEFAULT_NAME,
                            unsigned long timeout = ipcb::os::kInfinite);
  // Opens the FIFO `name`; the four-argument constructor with capacity and size 0, so it throws
  // FIFO_ERR_INVALID_SIZE when no FIFO of that name exists.
  CIPCCircularFifo(char* name, unsigned long timeout);
  // The same two for a read-only name (a string literal): the constructors only read it.
  // Templates, so that a null or a char* name still picks the constructors above.
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CIPCCircularFifo(unsigned long capacity, unsigned long size, C* name,
                   unsigned long timeout = ipcb::os::kInfinite)
      : CIPCCircularFifo(capacity, size, const_cast<char*>(name), timeout) {}
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CIPCCircularFifo(C* name, unsigned long timeout)
      : CIPCCircularFifo(const_cast<char*>(name), timeout) {}
  CIPCCircularFifo(CIPCCircularFifo const& other);
  CIPCCircularFifo& operator=(CIPCCircularFifo const& other);
  // The last holder waits for the lock without limit, gives it back, then closes the semaphore
  // and the event, drops its backlog, unmaps the view and closes the mapping.
  ~CIPCCircularFifo();

  // The data event, for waiting on it together with other objects (ipcb::os::WaitForObject, or
  // on Linux a descriptor from ipcb::os::OpenEventDescriptor in a poll loop). It is this object's
  // own handle of "<name>_IPCFIFO_EvData", not a new one: do not close it; it is valid while this
  // object or a copy sharing its handles lives. Manual reset: signalled while the ring holds
  // elements (set by every Push, reset by the Pop that empties the ring, in any process), so a
  // wait on it does not take it. Never null for a constructed object. No lock.
  ipcb::os::Handle DataEvent() const;

 protected:
  // Waits for the semaphore up to m_dwTimeout (on a machine with more than one CPU and a
  // nonzero time-out it first tries a hundred times without sleeping, a few microseconds: the
  // lock is held only for one batch's copy). 1 taken; 0 with FIFO_ERR_TIMEOUT on time-out or
  // with the platform's error number on failure.
  unsigned long LockFifo() override;
  // 1 released; 0 with the platform's error number.
  unsigned long UnlockFifo() override;

  ipcb::os::Handle m_hSemaphore;  // the lock
  ipcb::os::Handle m_hMapping;    // the region
  unsigned long m_dwTimeout;      // ms for every lock wait; 0xFFFFFFFF without limit

 private:
  void Release();

  ipcb::os::LockRecord* m_pLockRecord;  // the lock's holder record in the region, if it has one
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif  // IPCBLOCKS_FIFO_H_
