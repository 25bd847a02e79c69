// ipcblocks/pubsub.h: the publish/subscribe block.
//
// One or more CPublisher objects write fixed-size elements into a named ring whose capacity is
// fixed at creation; any number of CSubscriber objects (up to kMaxSubscribers at a time), in any
// process and attached at any time, each receive every element published after they attached,
// in publication order. Subscribers take no lock and never hold a publisher up:
//
//   unsigned long rc;
//   CPublisher pub("Ticks", 1024, sizeof(Tick), 0, 1000, &rc);        // create
//   CSubscriber sub("Ticks", sizeof(Tick), 1000, &rc);                // anywhere, any time
//   pub.Publish(&tick, 1, nullptr);
//   Tick got[64]; unsigned long n; uint64_t lost;
//   if (sub.WaitForData(500)) sub.Take(got, 64, &n, &lost);
//
// Modes, fixed at creation:
//   - Default: a publish never waits for a subscriber. A subscriber that falls more than a ring
//     behind loses the oldest elements and is told the exact number on its next Take. Takes copy
//     each element out and check the slot's sequence word afterwards, so an element overwritten
//     during the copy is counted as lost, never delivered torn.
//   - Lossless (PUBSUB_LOSSLESS): a publish waits, up to the publisher's time-out, until every
//     live subscriber has taken the element that the new one would overwrite. A subscriber whose
//     process has ended stops counting as soon as a waiting publisher looks at it (its record
//     carries the process id with its start time, so a reused id is told apart). Subscribers may
//     read elements in place (ReadInPlace / Release).
//
// What crosses processes. A block is a set of named kernel objects derived from the caller's name
// cut to 258 - L characters (L: the suffix's length) followed by a suffix:
//   - "<name>_IPCPUB_Lock": the publishers' lock, a semaphore of maximum count 1 taken with
//     ipcb::os::WaitForLock, so a publisher killed while it holds it is taken over;
//   - "<name>_IPCPUB_ShareMem": the region: header, subscriber records, slots (docs/layouts.md);
//   - "<name>_IPCPUB_EvRoom": manual-reset event, lossless mode: a subscriber made room;
//   - "<name>_IPCPUB_EvSub00" .. "<name>_IPCPUB_EvSub63": one manual-reset event per subscriber
//     record, set by a publish only for a subscriber that asked to be woken.
// The block lives while any object holds its handles; nothing is left after the last is gone.
// 32-bit and 64-bit processes share a block: every word has a fixed width and alignment.
//
// Publishers. Publishes are serialised by the publishers' lock (one compare-and-swap when it is
// free): a batch is written in order and elements of concurrent publishers never interleave
// inside it. A publisher killed at any instruction never stalls the others (the next one takes
// the lock over) and its half-written element is never delivered: a slot is marked as being
// written before its first byte changes and as holding the element only after its last byte.
//
// Thread-safety. One object may be used by one thread at a time; different objects (also of the
// same block, in one process) may be used concurrently. The objects are not copyable.
//
// Errors. Nothing throws. Constructors report through the optional `result` out-parameter
// (PUBSUB_ERR_OK from entry, the final code at exit); an object that did not report
// PUBSUB_ERR_OK should only be destroyed (its operations fail with PUBSUB_ERR_INVALID_PARAM).
// Operations return 1 on success and 0 on failure with the code recorded in the object's last
// error, which a success never clears. Besides the PUBSUB_ERR_* codes the last error may hold an
// operating-system error number (a failed lock wait or release), which has no text.
#ifndef IPCBLOCKS_PUBSUB_H_
#define IPCBLOCKS_PUBSUB_H_

#include <cstddef>
#include <cstdint>

#include "ipcblocks/export.h"
#include "ipcblocks/os.h"

// Internal: the mapped region (src/pubsub/region.h).
struct PubSubHeader;
struct PubSubSubscriberRecord;

// What both classes share: the codes, their texts and the last error.
class IPCB_API CPubSubBase {
 public:
  enum : unsigned long {
    PUBSUB_ERR_OK = 0x60002600UL,              // "No error registered."
    PUBSUB_ERR_INVALID_PARAM = 0x60002601UL,   // "Invalid parameter."
    PUBSUB_ERR_MEMORY_ALLOC = 0x60002602UL,    // "Unable to allocate memory."
    PUBSUB_ERR_CREATE_EVENT = 0x60002603UL,    // "Unable to create event."
    PUBSUB_ERR_OPEN_EVENT = 0x60002604UL,      // "Unable to open event."
    PUBSUB_ERR_OPEN_SHM = 0x60002605UL,        // "Unable to open share memory."
    PUBSUB_ERR_TIMEOUT = 0x60002606UL,         // "Operation timed-out."
    PUBSUB_ERR_ALREADY_EXISTS = 0x60002607UL,  // "Unable to create, already exist."
    PUBSUB_ERR_DONT_EXIST = 0x60002608UL,      // "Unable to open, doesn't exist."
    PUBSUB_ERR_WRONG_SIZE = 0x60002609UL,      // "Element size does not match the block."
    PUBSUB_ERR_NOT_PUBSUB = 0x6000260AUL,      // "Not a publish/subscribe block."
    PUBSUB_ERR_TOO_MANY = 0x6000260BUL,        // "Too many subscribers."
    PUBSUB_ERR_WRONG_MODE = 0x6000260CUL,      // "Not available in this mode."
    PUBSUB_ERR_LOAN_PENDING = 0x6000260DUL,    // "A loaned slot is not committed yet."
    PUBSUB_ERR_NO_LOAN = 0x6000260EUL,         // "No slot is loaned."
    PUBSUB_ERR_EMPTY = 0x6000260FUL,           // "Nothing to read."
  };
  // Creation flag: publishes wait for the slowest live subscriber instead of overwriting.
  enum : unsigned long { PUBSUB_LOSSLESS = 1 };
  // Limits. Enumerators, not static members: they cost the DLL no symbol.
  enum : uint32_t { kMaxSubscribers = 64, kMaxCapacity = 1u << 24 };

  // The text of a PUBSUB_ERR_* code (a pointer into a static table), null for any other code.
  static char const* CodeText(unsigned long code);
  // Copies the last error's text into `buffer` when it is not null, `length` > 0 and the code has
  // a text: at most length - 1 characters, zero-filled, buffer[length - 1] = 0. Returns the code.
  unsigned long GetLastError(char* buffer, unsigned long length) const;
  unsigned long LastErrorCode() const { return m_dwLastError; }

  // The block's shape, fixed at creation; 0 for an object that is not attached.
  unsigned long GetCapacity() const;
  unsigned long GetElementSize() const;
  bool IsLossless() const;

  CPubSubBase(CPubSubBase const&) = delete;
  CPubSubBase& operator=(CPubSubBase const&) = delete;

 protected:
  CPubSubBase();
  ~CPubSubBase();
  // Opens the block (its lock only for a publisher), waiting up to timeout_ms for a creator that
  // is still writing the header. Fills the members on success; returns a code.
  uint32_t Attach(char const* name, unsigned long element_size, uint32_t timeout_ms,
                  bool publisher);
  // Creates the block; its lock is held at count 0 until the header is written. As Attach.
  uint32_t Create(char const* name, unsigned long capacity, unsigned long element_size,
                  unsigned long flags);
  void Detach();
  unsigned char* SlotAt(uint64_t seq) const;

  PubSubHeader* m_pHeader;   // the view; null when not attached
  unsigned char* m_pSlots;   // the first slot
  ipcb::os::Handle m_hLock;  // the publishers' lock
  ipcb::os::Handle m_hMapping;
  ipcb::os::Handle m_hRoom;  // lossless only
  uint32_t m_dwCapacity;     // fixed at attach: a peer rewriting the header changes nothing
  uint32_t m_dwElementSize;
  uint32_t m_dwStride;
  uint32_t m_dwMask;  // capacity - 1 when a power of two, else 0
  uint32_t m_dwFlags;
  uint32_t m_dwTimeout;
  uint32_t m_dwLastError;
  char m_szName[260];  // the caller's name, cut to what the derived names keep
};

// A publisher: creates the block, or opens an existing one to publish into it too.
class IPCB_API CPublisher : public CPubSubBase {
 public:
  // Create `name` with room for `capacity` elements (1 .. kMaxCapacity) of `element_size` bytes
  // (1 .. 0x7FFFFFF0, the region fitting 32 bits); `flags` is 0 or PUBSUB_LOSSLESS.
  // `timeout_ms` bounds every wait of this object (the lock, room in lossless mode).
  // *result: PUBSUB_ERR_OK; PUBSUB_ERR_INVALID_PARAM (null name, a size or capacity out of
  // range, unknown flags); PUBSUB_ERR_ALREADY_EXISTS (the block exists, or one of its names is
  // held by another object); PUBSUB_ERR_CREATE_EVENT; PUBSUB_ERR_MEMORY_ALLOC; or an
  // operating-system error number. Never waits.
  CPublisher(char const* name, unsigned long capacity, unsigned long element_size,
             unsigned long flags, unsigned long timeout_ms, unsigned long* result);
  // Open `name` to publish into it; `element_size` must equal the block's (0 accepts any).
  // *result: PUBSUB_ERR_OK; PUBSUB_ERR_INVALID_PARAM; PUBSUB_ERR_DONT_EXIST; PUBSUB_ERR_OPEN_SHM;
  // PUBSUB_ERR_NOT_PUBSUB (the region is not a complete block within the time-out);
  // PUBSUB_ERR_WRONG_SIZE; PUBSUB_ERR_OPEN_EVENT.
  CPublisher(char const* name, unsigned long element_size, unsigned long timeout_ms,
             unsigned long* result);
  // Gives up an uncommitted loan (its element is never delivered), then the handles and view.
  ~CPublisher();

  // Publishes n elements (n * element size bytes at `elements`) in order. Default mode: never
  // waits for subscribers. Lossless: waits up to the time-out, per element, for room; on a
  // time-out the elements before it stay published. *published (if given) receives how many
  // were. Fails (0) with PUBSUB_ERR_INVALID_PARAM (null elements with n > 0),
  // PUBSUB_ERR_LOAN_PENDING, PUBSUB_ERR_TIMEOUT (lock or room), or an operating-system number.
  // Blocks: up to the time-out for the lock, and in lossless mode for room. Allocates nothing.
  unsigned long Publish(void const* elements, unsigned long n, unsigned long* published);

  // Zero copy: Loan takes the lock (and in lossless mode waits for room) and gives the address
  // of the next slot's element_size bytes; the caller writes the element there and calls Commit,
  // which publishes it and releases the lock. Until Commit other publishers wait. Default mode:
  // a subscriber may still be copying the slot's previous element while the caller writes; it
  // sees the slot change and counts that element as lost. Fails as Publish;
  // PUBSUB_ERR_LOAN_PENDING when a loan is already out.
  unsigned long Loan(void** element);
  // Fails with PUBSUB_ERR_NO_LOAN when nothing is loaned.
  unsigned long Commit();

  // The number of elements published into the block since its creation, by anyone; while this
  // object holds a loan, the number of the loaned element. After a publisher died in a batch it
  // may lag by the elements of that batch until the next publisher takes the lock.
  uint64_t GetPublished() const;
  // The number of subscribers attached right now: records of live processes whose first
  // sequence is fixed (each receives every element published from now on).
  unsigned long GetSubscriberCount() const;

 private:
  bool LockPublishers();
  void UnlockPublishers();
  // REQUIRES: the lock is held. Waits until the slot of `seq` may be overwritten.
  bool WaitForRoom(uint64_t seq);
  // True when a subscriber still needs the element that `seq` overwrites; with check_alive,
  // one whose process has ended is found out (a /proc read or OpenProcess) and stops counting.
  bool Blocked(uint64_t seq, bool check_alive);
  void BeginSlot(uint64_t seq, bool loan);
  void EndSlot(uint64_t seq);
  // Stores the head (the next sequence), then signals the events of the subscribers that asked
  // to be woken.
  void WakeSubscribers(uint64_t head);

  ipcb::os::Handle m_hSubEvents[kMaxSubscribers];  // opened on first need
  uint64_t m_qwDeadStamps[kMaxSubscribers];        // records found dead, not to be asked again
  uint64_t m_qwRoomUntil;                          // sequences below it need no look at cursors
  bool m_bLoaned;
};

// A subscriber: a position in the stream, kept in a record of the region.
class IPCB_API CSubscriber : public CPubSubBase {
 public:
  // Attaches to `name`; the first element it receives is the next one published.
  // `element_size` must equal the block's (0 accepts any). `timeout_ms` bounds the wait for a
  // creator that is still writing the header. *result: PUBSUB_ERR_OK; PUBSUB_ERR_INVALID_PARAM;
  // PUBSUB_ERR_DONT_EXIST; PUBSUB_ERR_OPEN_SHM; PUBSUB_ERR_NOT_PUBSUB; PUBSUB_ERR_WRONG_SIZE;
  // PUBSUB_ERR_TOO_MANY (every record is in use by a live process); PUBSUB_ERR_CREATE_EVENT;
  // PUBSUB_ERR_OPEN_EVENT. Takes no lock.
  CSubscriber(char const* name, unsigned long element_size, unsigned long timeout_ms,
              unsigned long* result);
  // Frees the record: a waiting lossless publisher stops counting this subscriber at once.
  ~CSubscriber();

  // Copies up to `max` of the next elements into `buffer` (max * element size bytes), in order.
  // *got receives how many; *lost (if given) how many this subscriber lost right before the
  // first of them (overwritten before it could take them, or while it copied them): the first
  // element delivered is number GetPosition() + *lost as it was at the call. A Take stops at a
  // loss once it has delivered something, so the next Take reports it. Never waits; takes no
  // lock; allocates nothing. A Take that finds nothing re-arms the wake-up of DataEvent when
  // that was asked for. Fails (0) with PUBSUB_ERR_INVALID_PARAM (null got, or null buffer with
  // max > 0), PUBSUB_ERR_LOAN_PENDING while an in-place element is not released.
  unsigned long Take(void* buffer, unsigned long max, unsigned long* got, uint64_t* lost);

  // Lossless mode only (else PUBSUB_ERR_WRONG_MODE): the address of the next element, in the
  // region, without copying; it stays valid and unchanged until Release. Fails with
  // PUBSUB_ERR_EMPTY when nothing is there.
  unsigned long ReadInPlace(void const** element);
  // Lets publishers overwrite the element ReadInPlace gave. PUBSUB_ERR_NO_LOAN when none.
  unsigned long Release();

  // Waits up to timeout_ms (ipcb::os::kInfinite: no limit) until a Take would deliver something
  // or report a loss: 1, or 0 with PUBSUB_ERR_TIMEOUT. Spins up to 50 us first on a machine with
  // more than one CPU, then sleeps on this subscriber's own event.
  unsigned long WaitForData(unsigned long timeout_ms);

  // This subscriber's own manual-reset event, for ipcb::os::WaitForObjects (or, on Linux,
  // ipcb::os::OpenEventDescriptor in a poll loop). Owned by this object: do not close it. From
  // the first call on, the event is signalled once an element may be there: take until a Take
  // gives 0 (which resets and re-arms it) before waiting again. It can be signalled with nothing
  // to take. No other subscriber's activity touches it. Null when not attached.
  ipcb::os::Handle DataEvent();

  // The next sequence number this subscriber will take, and its losses since it attached.
  uint64_t GetPosition() const { return m_qwCursor; }
  uint64_t GetLostTotal() const { return m_qwLostTotal; }

 private:
  // Claims a record and makes its event; the first sequence is the head at that moment.
  uint32_t Claim();
  // 0 nothing yet, 1 the element at the cursor is there, 2 it was overwritten.
  int Look() const;
  // Moves the cursor past elements that were overwritten; adds them to the loss counts.
  void SkipLost();
  // Stores the cursor in the record, then wakes a lossless publisher waiting for room.
  void StoreCursor();
  void WakeRoom();
  // Resets the event and asks publishers to signal it; then Pending tells whether something
  // was published that this subscriber has not taken.
  void Arm();
  bool Pending() const;
  void FreeRecord();

  PubSubSubscriberRecord* m_pRecord;
  ipcb::os::Handle m_hEvent;
  uint64_t m_qwCursor;
  uint64_t m_qwLostTotal;
  uint64_t m_qwLostUnreported;
  uint32_t m_dwIndex;
  bool m_bEventUsed;
  bool m_bInPlace;
};

#endif  // IPCBLOCKS_PUBSUB_H_
