// The layout of an object file in the namespace directory, shared by every process that opens it.
//
// Offset 0: ObjectHeader, written once by the creator before the file is published (O_TMPFILE +
// linkat), never changed afterwards, so readers copy it with pread.
// Offset kStateOffset: the kind's synchronisation state (mutex, semaphore or event), changed only
// through atomics.
// Offset page size (mappings only): the mapping's bytes, `size` rounded up to whole pages.
//
// Sync objects are one page long. Every kind's state is made of 32-bit words at fixed offsets, so
// 32-bit and 64-bit processes share all of them (`abi` is recorded for tools, never checked).
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_SHARED_LAYOUT_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_SHARED_LAYOUT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ipcb {
namespace os {
namespace posix {

constexpr uint32_t kObjectMagic = 0x42435049u;  // "IPCB"
// Bump together with the directory name when the layout changes.
constexpr uint32_t kLayoutVersion = 4;
constexpr size_t kStateOffset = 512;

struct ObjectHeader {
  uint32_t magic;        // kObjectMagic
  uint32_t version;      // kLayoutVersion
  uint32_t kind;         // ObjectKind
  uint32_t name_length;  // bytes of `name` used (no terminator counted)
  uint64_t size;         // mapping: its size in bytes; else 0
  uint32_t abi;          // sizeof(void*) of the creator (for tools only)
  uint32_t creator_pid;  // for tools only
  char name[264];        // the full name, zero-terminated
};
static_assert(offsetof(ObjectHeader, kind) == 8, "layout");
static_assert(offsetof(ObjectHeader, size) == 16, "layout");
static_assert(offsetof(ObjectHeader, abi) == 24, "layout");
static_assert(offsetof(ObjectHeader, name) == 32, "layout");
static_assert(sizeof(ObjectHeader) == 296, "layout");
static_assert(sizeof(ObjectHeader) <= kStateOffset, "layout");

using Word = std::atomic<uint32_t>;
static_assert(sizeof(Word) == 4 && Word::is_always_lock_free, "futex words must be plain words");

// Wait-all reservation (WaitForObjects with wait_all): the waiter sets a reservation marker in
// the word of each object it will take (each kind's marker is below), so that nobody else can
// take it meanwhile, and only takes them all once every one is reserved; else it puts each back
// as it was. Nothing is taken and given back, so a concurrent single-object wait never fails
// for it: a taker that finds only a reserved unit waits until the marker goes (microseconds:
// the reserver never blocks while it holds markers). `reserver` is the reserving thread's id,
// claimed with a compare-and-swap before any marker is set and cleared after the last one is
// gone, so only its holder sets markers, and a marker left by a killed reserver is found by its
// id (and start token) and put back by whoever waits on it.

// Wait queue of a semaphore above one unit or of an auto-reset event: every waiter that blocks
// (on this object alone or on several) claims a slot, and a release or SetEvent that finds
// slots waiting moves the unit out of the object into the oldest one (an offer) and wakes only
// that waiter. So a unit released while waiters are blocked goes to one of them, as Win32 hands
// it over, and the releaser cannot take it back with a wait of its own. A waiter that wakes with
// an offer it does not need (a wait on several objects that took another one) declines it: the
// unit goes back into the object, or to the next slot, unless a ResetEvent came after the offer.
// A slot names its waiter's process, so an offer whose wake-up found nobody asleep, or a slot
// first in line whose process has ended, is taken back and goes to the next: a killed waiter
// keeps nothing. Waiters beyond kQueueSlots sleep on the object's word instead, counted in
// `waiters`, and take only what is left in the object.
constexpr uint32_t kQueueSlots = 64;
constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotClaimed = 1;  // being filled in by its waiter
constexpr uint32_t kSlotWaiting = 2;
constexpr uint32_t kSlotOffered = 0x80000000u;  // | the offer's stamp (31 bits, 16 ns units)
struct WaiterSlot {
  Word state;   // the waiter sleeps on it
  Word ticket;  // the queue order: the oldest waiting ticket is offered first
  Word pid;     // the waiter's process and its start token
  Word start;
};
struct WaitQueue {
  Word registered;  // slots claimed (a killed waiter's counts until its slot is taken back)
  Word next_ticket;
  Word last_reset;  // auto-reset event: the stamp of the last ResetEvent while slots were claimed
  uint32_t reserved;
  WaiterSlot slot[kQueueSlots];
};
static_assert(sizeof(WaiterSlot) == 16, "layout");
static_assert(sizeof(WaitQueue) == 16 + 16 * kQueueSlots, "layout");

// Semaphore: `count` is the futex word.
// Maximum above 1: the count, 0..maximum.
// Maximum 1 (a lock): kLockFree = free; 0 = held by nobody recorded; kLockHeld | pid = held, taken
//   by process `pid`. Taking the count and recording the taker is one compare-and-swap, so a taker
//   killed at any instruction is known. `holder_pid` / `holder_start` give the taker's start time
//   (written right after the swap, cleared before the release), which tells a reused id apart.
// Maximum above 1: kReservedBit marks one unit of the count reserved.
// Maximum 1: kLockReserved = free but reserved. kLockHandoff = free for the lock's sleepers only:
//   left by a release while a sleeper starves (kLockStarving in `sleepers`), so a releaser that
//   takes the lock again at once cannot keep it out.
constexpr uint32_t kReservedBit = 0x80000000u;
constexpr uint32_t kLockFree = 1u;
constexpr uint32_t kLockReserved = 0x40000000u;  // above every pid (pid_max is at most 2^22)
constexpr uint32_t kLockHandoff = 0x40000001u;
// `sleepers` of a lock: bits 0..30 count the single-object waiters asleep on `count`; bit 31 is
// set by one that was woken and lost the lock again, twice.
constexpr uint32_t kLockStarving = 0x80000000u;
constexpr uint32_t kLockHeld = 0x80000000u;
constexpr uint32_t kLockPidMask = 0x7FFFFFFFu;
struct SemaphoreState {
  Word count;
  Word waiters;       // threads registered as blocked (a killed one stays counted)
  int32_t maximum;    // fixed at creation
  Word holder_pid;    // maximum 1: the process whose start time follows; 0 = none
  Word holder_start;  // its start token
  Word reserver;      // see the wait-all reservation above
  Word reserver_start;
  Word sleepers;    // maximum 1: see kLockStarving (a killed sleeper stays counted)
  WaitQueue queue;  // maximum above 1 (a lock has none: see WaitBinary)
};
static_assert(offsetof(SemaphoreState, queue) == 32, "layout");
static_assert(offsetof(SemaphoreState, reserver) == 20, "layout");

// Event: `word` is the futex word.
// Manual-reset: bit 0 = signalled, bits 1..31 = generation, advanced by every SetEvent that
//   signals, so a waiter that saw the generation move was released even if ResetEvent followed.
//   Waits on several objects never take a manual event, so it has no reservation marker.
// Auto-reset: bit 31 = signalled (no queued waiter took it), bit 30 = a signal reserved by a
//   wait-all (moved out of bit 31). Blocked waiters queue in `queue` (see the wait queue above);
//   `waiters` counts those that sleep on the word instead (beyond the slots, and waits for all).
struct EventState {
  Word word;
  Word waiters;  // manual-reset: registered waiters; auto-reset: waiters sleeping on the word
  uint32_t manual;
  Word watch;     // descriptors watching it (bits 0..15) and their change count (16..31)
  Word reserver;  // auto-reset: see the wait-all reservation above
  Word reserver_start;
  uint32_t reserved2[2];
  WaitQueue queue;  // auto-reset
};
static_assert(offsetof(EventState, watch) == 12, "layout");
static_assert(offsetof(EventState, reserver) == 16, "layout");
static_assert(offsetof(EventState, queue) == 32, "layout");
static_assert(kStateOffset + sizeof(EventState) <= 4096, "layout");
static_assert(kStateOffset + sizeof(SemaphoreState) <= 4096, "layout");

// Mutex: `word` is the futex word. 0 = free; otherwise the owning thread's kernel id
//   (kMutexTidMask bits) with kMutexFlip, which a takeover by a thread that got the dead owner's
//   id toggles so that the word always changes hands visibly. Taking is one compare-and-swap of
//   the word; the owner then notes its word value and its thread start token in `owner` /
//   `owner_start` (cleared before the release), so a waiter tells a dead owner from a live one
//   whose id was reused: the start is trusted only while `owner` still equals the word.
//   `recursion` is written by the owner only. Reserved: kReservedBit | the word it had (0, or an
//   owner that ended).
constexpr uint32_t kMutexTidMask = 0x3FFFFFFFu;
constexpr uint32_t kMutexFlip = 0x40000000u;
struct MutexState {
  Word word;
  Word waiters;      // threads registered as blocked (a killed one stays counted)
  Word owner;        // the word value whose start follows; 0 = none
  Word owner_start;  // the owner thread's start token
  Word recursion;    // levels held by the owner
  Word reserver;     // see the wait-all reservation above
  Word reserver_start;
  uint32_t reserved;
};
static_assert(sizeof(MutexState) == 32, "layout");
static_assert(offsetof(MutexState, recursion) == 16, "layout");
static_assert(offsetof(MutexState, reserver) == 20, "layout");
static_assert(alignof(MutexState) == 4, "layout: the same for -m32 and 64-bit");

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_SHARED_LAYOUT_H_
