// ipcblocks/status.h: the status block.
//
// CStatus publishes one fixed-size status record under a caller-chosen name. One object creates
// the block (giving its size, a caller-defined structure type and the initial status); any
// number of objects, in this and other processes, open it by the same name. Every attached object
// can write the whole status and read the whole status; a reader never sees a torn record.
//
//   char name[] = "Pump1";
//   unsigned long rc;
//   CStatus writer(name, 7, 1000, &initial, sizeof initial, &rc);   // create
//   if (rc != CStatus::STATUS_ERR_OK) { ... only destroy it ... }
//   CStatus reader(name, 1000, &rc);                                 // open, anywhere
//   writer.SetStatus(&now, sizeof now);
//   if (reader.WaitForNewStatus(500)) reader.GetStatus(&seen, sizeof seen);
//
// What crosses processes. A block is three named kernel objects, derived from the caller's name
// cut to 258 - L characters (L: the suffix's length) followed by a suffix, so every derived name
// has at most 258 characters:
//   - "<name>_IPCSTATUS_Sem" (name cut to 244): the status lock, a semaphore of maximum count 1
//     (1 free, 0 held). No owner, not recursive: a holder that takes it again waits for itself.
//   - "<name>_IPCSTATUS_ShareMem" (name cut to 239): a paging-file mapping: a StatusHeader
//     (below), the status data at offset 280, then at the next 8-aligned offset a trailer for
//     crash recovery, a shadow of the status and the reader table (docs/layouts.md). Peers that
//     know only the first 280 + status size bytes work unchanged.
//   - "<name>_IPCSTATUS_EvData" (name cut to 241): the new-status event, manual reset, created
//     signalled. Set by every successful write and by the destruction of every attached object,
//     reset by every successful read in any process. It tells that some status was written since
//     the last read by anybody, not which one (a write between a read's copy and its reset loses
//     its signal). Clients may wait on it by name with ipcb::os.
//   - "<name>_IPCSTATUS_Rd<serial>" (name cut to 237): one event per reader that waits
//     (WaitForNewStatus, ReaderEvent), listed in a table at the end of the mapping: set by every
//     write, reset only by its own reader's read. Each reader is told of every write after its
//     own last read, whatever the others read.
// The block lives while any process holds one of its objects; once the last attached object is
// destroyed an open of the name gives STATUS_ERR_DONT_EXIST and a create makes a new block.
//
// Thread-safety. Every copy of the status data and every change of the attached count is done
// under the status lock, across all threads and processes; each operation takes it at most once
// and releases it before returning. The object's own members are not guarded: threads that share
// one object share its last error, so concurrent failures on one object race on that code (use
// one object per thread when the codes matter). The destructor must not run while another thread
// uses the same object.
//
// Crashed peers. A process killed at any point, even while it holds the status lock or is in the
// middle of SetStatus, never leaves the block locked or torn: the next waiter takes the lock
// over within min(time-out, 10 ms) of noticing, finishes the dead writer's copy (a reader gets
// the old status or the new one, whole), and the attached count drops the dead process's
// objects (up to 32 processes are recorded; docs/recovery.md). Destructors wait for the lock at
// most min(time-out, 10 s).
//
// Ownership. Each object holds its own handles of the three kernel objects and one view of the
// mapping. Copies (copy constructor, assignment) share those handles and that view and are not
// counted in the header; the last object of a group of copies to be destroyed or reassigned
// releases them, exactly once, and detaches the group. A small heap block (allocated by the
// constructors, never by the operations) keeps the group's reference count, so copies may be
// destroyed from different threads.
//
// Interface. The signatures (non-const pointers, the non-virtual destructor, the two virtual
// lock operations as the only virtual-table slots) are those existing clients link against.
//
// Errors. Nothing throws. The constructors report through the optional out-parameter, which
// holds STATUS_ERR_OK from entry and the final code at exit; an object whose construction did not
// report STATUS_ERR_OK is not attached and should only be destroyed (its operations fail with
// STATUS_ERR_INVALID_PARAM); its last error holds the failure code too. The operations return 1
// on success and 0 on failure, recording the code in the object's last error, which a success
// never clears: it always tells the most recent failure. Besides the codes 800 to 810 the last
// error can hold an operating-system error number, recorded when a wait for the lock or its
// release fails other than by a time-out; such numbers have no text.
//
// Where unsigned long has 64 bits, values the block stores in 32-bit words are refused above
// 0xFFFFFFFF (STATUS_ERR_INVALID_PARAM), and a time-out above 0xFFFFFFFF waits without limit,
// like ipcb::os::kInfinite (0xFFFFFFFF).
#ifndef IPCBLOCKS_STATUS_H_
#define IPCBLOCKS_STATUS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ipcblocks/export.h"
#include "ipcblocks/os.h"

// Internal: the library's one access point into a status block (src/door/door.h). Not
// exported; named here only so that it may be a friend.
namespace ipcb {
namespace internal {
class StatusDoor;
}  // namespace internal
}  // namespace ipcb

// The first 280 bytes of a status mapping. Every word is unsigned 32-bit, little-endian. The
// creator writes every field while it holds the status lock, before it first releases it; after
// that only dwInstanceCount changes, and only under the status lock. The status data (dwStatusSize
// opaque bytes) follows at offset 280 and is copied only under the status lock.
struct StatusHeader {
  uint32_t dwStructType;     //  0: caller-defined structure type; never changes.
  uint32_t dwNumberOfItems;  //  4: always 1; never read.
  uint32_t dwStatusSize;     //  8: bytes of status data; never changes (read without the lock).
  uint32_t dwMaxItems;       // 12: always 1; never read.
  uint32_t dwInstanceCount;  // 16: attached objects: 1 at creation, +1 per open, -1 per detach.
  char szSemName[260];       // 20: the status lock's full name, zero-filled; byte 279 is 0.
};
static_assert(offsetof(StatusHeader, dwStructType) == 0, "StatusHeader layout");
static_assert(offsetof(StatusHeader, dwNumberOfItems) == 4, "StatusHeader layout");
static_assert(offsetof(StatusHeader, dwStatusSize) == 8, "StatusHeader layout");
static_assert(offsetof(StatusHeader, dwMaxItems) == 12, "StatusHeader layout");
static_assert(offsetof(StatusHeader, dwInstanceCount) == 16, "StatusHeader layout");
static_assert(offsetof(StatusHeader, szSemName) == 20, "StatusHeader layout");
static_assert(sizeof(StatusHeader) == 280, "StatusHeader layout");

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class IPCB_API CStatus {
  friend class ipcb::internal::StatusDoor;

 public:
  // Result codes and their texts (GetErrorString). Enumerators, not exported constants: they
  // cost the library no symbol.
  enum : unsigned long {
    STATUS_ERR_OK = 800,                // "No error registered."
    STATUS_ERR_INVALID_PARAM = 801,     // "Invalid parameter."
    STATUS_ERR_MEMORY_ALLOC = 802,      // "Unable to allocate memory."
    STATUS_ERR_CREATE_EVENT = 803,      // "Unable to create event."
    STATUS_ERR_OPEN_EVENT = 804,        // "Unable to open event."
    STATUS_ERR_OPEN_SHM = 805,          // "Unable to open share memory."
    STATUS_ERR_TIMEOUT = 806,           // "Operation on fifo timed-out."
    STATUS_ERR_DATA_TOO_BIG = 807,      // "Data too big."
    STATUS_ERR_BUFFER_TOO_SMALL = 808,  // "Insufficient buffer."
    STATUS_ERR_ALREADY_EXISTS = 809,    // "Unable to create, already exist."
    STATUS_ERR_DONT_EXIST = 810,        // "Unable to open, doesn't exist."
  };

  // Create. Makes a new block of `status_size` bytes under `name`, with the structure type and
  // `initial_status` (status_size bytes) as its first status, attached count 1 and the event
  // signalled. The creator holds the status lock from its creation until the header and the
  // initial status are in place, so no other object sees a half-built block. `timeout_ms` bounds
  // every later wait for the lock. *result (if given) receives:
  //   STATUS_ERR_OK            created and attached;
  //   STATUS_ERR_INVALID_PARAM null name; null initial status with status_size > 0; structure
  //                            type above 0xFFFFFFFF; 280 + status_size above 0xFFFFFFFF;
  //   STATUS_ERR_ALREADY_EXISTS the status lock of the name exists (or the name is held by
  //                            another kind of object), or the
  //                            mapping or the event of the derived names exists without it (two
  //                            long names that agree in their first 239 characters): nothing of
  //                            the existing objects is changed;
  //   STATUS_ERR_CREATE_EVENT  the event cannot be made;
  //   STATUS_ERR_MEMORY_ALLOC  the mapping or its view cannot be made, or no memory for the
  //                            object's reference block;
  //   an operating-system error number: the status lock could not be looked up or made for
  //                            another reason (access denied, a bad name), or could not be
  //                            released after the header was written.
  // On failure every handle obtained is closed and no lock is released.
  // Blocks: never waits.
  CStatus(char* name, unsigned long struct_type, unsigned long timeout_ms, void* initial_status,
          unsigned long status_size, unsigned long* result);

  // Open. Attaches to the existing block `name` and counts itself in; the status size comes from
  // the header. *result receives:
  //   STATUS_ERR_OK            opened and counted;
  //   STATUS_ERR_INVALID_PARAM null name;
  //   STATUS_ERR_DONT_EXIST    no status lock of the name;
  //   STATUS_ERR_OPEN_EVENT    no event of the name;
  //   STATUS_ERR_OPEN_SHM      the mapping cannot be opened or viewed, or its header's status
  //                            size does not fit the view (checked under the lock, so the
  //                            header is complete);
  //   STATUS_ERR_MEMORY_ALLOC  no memory for the object's reference block;
  //   STATUS_ERR_TIMEOUT, or an operating-system error number: the status lock could not be
  //                            taken to count in. The object keeps its handles and view but is
  //                            not counted, and its destruction does not lower the count.
  // Blocks: up to timeout_ms for the status lock.
  CStatus(char* name, unsigned long timeout_ms, unsigned long* result);

  // The create and the open for a read-only name (a string literal) and initial status: the
  // constructors above, which only read both. Templates, so that a null or a char* name still
  // picks those directly.
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CStatus(C* name, unsigned long struct_type, unsigned long timeout_ms, void const* initial_status,
          unsigned long status_size, unsigned long* result)
      : CStatus(const_cast<char*>(name), struct_type, timeout_ms, const_cast<void*>(initial_status),
                status_size, result) {}
  template <class C, typename std::enable_if<std::is_same<C, char const>::value, int>::type = 0>
  CStatus(C* name, unsigned long timeout_ms, unsigned long* result)
      : CStatus(const_cast<char*>(name), timeout_ms, result) {}

  // Copies share the source's handles and view; nothing is opened or counted.
  CStatus(CStatus const& other);
  // Releases this object's own group first (detaching it when this object was its last member),
  // then shares `other`'s handles and view.
  CStatus& operator=(CStatus const& other);

  // Detaches, when this object is the last of its group of copies: takes the status lock (within
  // the object's time-out), lowers the attached count, releases the lock, sets the event, and
  // gives back the handles and the view. When the lock cannot be taken in time, neither the count
  // nor the lock is changed, but the event is still set and the handles and the view are still
  // given back. An object that was never counted (failed construction) only closes what it holds;
  // it touches no header and no event. Not virtual.
  ~CStatus();

  // Writes the whole status from `data`. REQUIRES: `data` holds at least `length` bytes.
  // Copies `length` bytes and fills the rest of the status with zero bytes, so the whole status
  // is written and nothing past the caller's `length` bytes is read. Then sets the event.
  // The status size is the one fixed when this object was created or opened: a peer that
  // rewrites the header's dwStatusSize changes no copy of this object.
  // Fails (0) with STATUS_ERR_INVALID_PARAM for null data, STATUS_ERR_DATA_TOO_BIG for a length
  // above the status size, or the code that Lock recorded; a failed call changes neither the
  // status nor the event. Blocks: up to the time-out for the lock.
  unsigned long SetStatus(void* data, unsigned long length);
  // The same for read-only data (a template, so that a null or non-const pointer picks the one
  // above). Not virtual.
  template <class V, typename std::enable_if<std::is_const<V>::value, int>::type = 0>
  unsigned long SetStatus(V* data, unsigned long length) {
    return SetStatus(const_cast<void*>(static_cast<void const*>(data)), length);
  }

  // Reads the whole status (status size bytes) into `buffer`; the rest of a longer buffer is left
  // as it was. Then resets the event. Fails (0) with STATUS_ERR_INVALID_PARAM for a null buffer,
  // STATUS_ERR_BUFFER_TOO_SMALL for a length below the status size, or the code that Lock
  // recorded; a failed call copies nothing and leaves the event alone.
  unsigned long GetStatus(void* buffer, unsigned long length);
  // The same, and the record's generation: the number of writes the block had when it was read
  // (it wraps at 2^32; 0 for a region made by a peer without the trailer). The read also becomes
  // this reader's position (see WaitForNewStatus).
  unsigned long GetStatus(void* buffer, unsigned long length, uint32_t* generation);

  // Waits up to timeout_ms (ipcb::os::kInfinite: no limit) until the block holds a write that this
  // reader has not read: 1 at once when the block's generation differs from the one this object
  // (with its copies: they are one reader) read last, or when it has not read yet; else when a
  // write comes. What other readers read changes nothing: each reader is told of every write
  // made after its own last read. 0 on time-out (STATUS_ERR_TIMEOUT) or failure (the
  // operating-system error number). Takes no lock and resets nothing. With a nonzero time-out on
  // a machine with more than one CPU it first spins for up to 50 us on the generation, then
  // sleeps on this reader's event (ReaderEvent). A region of a peer without the reader table,
  // or a table whose 64 slots all hold live readers, falls back to the shared new-status event:
  // 1 while it is signalled, which another reader's read can clear.
  unsigned long WaitForNewStatus(unsigned long timeout_ms);

  // This reader's own event, "<name>_IPCSTATUS_Rd<serial>" (manual reset): signalled while the
  // block holds a write this reader (the object and its copies) has not read, reset by this
  // reader's GetStatus only. For ipcb::os::WaitForObjects, or on Linux a descriptor from
  // ipcb::os::OpenEventDescriptor, so an event loop is told of every write too. The first call
  // takes one of the block's 64 reader slots (freed when the last copy is destroyed, or taken
  // back after its process ended); null when none is free, for a peer's region without the
  // table, or for an object that is not attached. Do not close it; valid while the object or a
  // copy lives. Thread-safe among the copies.
  ipcb::os::Handle ReaderEvent();

  // The new-status event, for waiting on it together with other objects (ipcb::os::WaitForObject,
  // or on Linux a descriptor from ipcb::os::OpenEventDescriptor in a poll loop). It is this
  // object's own handle of "<name>_IPCSTATUS_EvData", not a new one: do not close it; it is valid
  // while this object or a copy sharing its handles lives. Manual reset, so a wait on it does not
  // take it: GetStatus resets it. Null when the object is not attached (failed construction).
  // Not virtual; no lock, records nothing.
  ipcb::os::Handle NewStatusEvent() const;

  // The header's structure type. No lock, records nothing; 0 for an object that is not attached.
  unsigned long GetStructType();

  // The attached count, read under the status lock; 0 when the lock cannot be taken (the code is
  // recorded).
  unsigned long GetInstanceCount();

  // Copies the text of the last error into `buffer` when it is not null, `length` is above 0 and
  // the code has a text (800 to 810): at most length - 1 characters, the rest of the `length`
  // bytes zero-filled, buffer[length - 1] = 0. Otherwise the buffer is left untouched. Returns the
  // last error in every case.
  unsigned long GetLastError(char* buffer, unsigned long length);

  // The text of `code` for 800 to 810, a pointer into a static table; null for any other code.
  // The text must not be written through the pointer.
  char* GetErrorString(unsigned long code);
  // The same text without an object, read-only: null for any other code. Any thread.
  static char const* CodeText(unsigned long code);

 protected:
  // The lock that SetStatus, GetStatus and GetInstanceCount use; a derived class may substitute
  // its own. Lock waits for the status lock up to the time-out: 1 when taken; 0 with
  // STATUS_ERR_TIMEOUT or the operating-system error number recorded. Unlock releases it by 1:
  // non-zero on success; 0 with the operating-system error number recorded. The constructors and
  // the destructor use the status lock directly.
  virtual unsigned long Lock();
  virtual unsigned long Unlock();

 private:
  struct Share;  // a group of copies: reference count and whether the group is counted

  uint32_t CreateBlock(char const* name, unsigned long struct_type, void const* initial_status,
                       unsigned long status_size);
  uint32_t OpenBlock(char const* name);
  // The status lock itself, bypassing the virtual table (constructors and destructor). A lock
  // taken over from a holder that died is repaired before LockBlock returns.
  bool LockBlock() { return LockBlockFor(m_dwTimeout); }
  bool LockBlockFor(uint32_t timeout_ms);
  bool UnlockBlock();
  // REQUIRES: the lock is held. Finishes a write that a dead holder left pending.
  void RepairAfterTakeover();
  // REQUIRES: the lock is held. Takes the attached objects of processes that have ended out of
  // dwInstanceCount, and records this process's attach (+1) or detach (-1) when delta is not 0.
  void Reconcile(int delta);
  // The os lock record in the region, or null for a region without a trailer.
  ipcb::os::LockRecord* Record() const;
  // True when this object's group is counted in the header.
  bool Attached() const;
  // Closes every handle and the view this object holds, and forgets them.
  void CloseAll();
  // Leaves this object's group of copies; the last member detaches it and closes everything.
  void ReleaseShared();
  // Whether the block holds a write this reader has not read. REQUIRES: a trailer.
  bool Unread() const;
  uint32_t WaitOnSharedEvent(uint32_t timeout_ms);
  // After a read: this reader's event reset, and set again if a write came meanwhile.
  void RearmReader();
  // After a write: the events of the reader table's live readers set.
  void NotifyReaders();

  StatusHeader* m_pHeader;        // the view; null when none is held
  unsigned char* m_pStatusData;   // 280 bytes past m_pHeader
  ipcb::os::Handle m_hSemaphore;  // the status lock
  ipcb::os::Handle m_hMapping;
  uint32_t m_dwTimeout;           // every wait for the lock
  uint32_t m_dwLastError;         // the most recent failure; STATUS_ERR_OK after construction
  ipcb::os::Handle m_hDataEvent;  // the new-status event
  Share* m_pShare;                // null only when the reference block could not be allocated

  static char const* const M_LPCSZ_ERROR_MESSAGES[11];
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif  // IPCBLOCKS_STATUS_H_
