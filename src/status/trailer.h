// The status region's trailer, at the first 8-aligned offset after the status data: the lock's
// holder record, the pending-copy word with its shadow of the status, and the attach records
// that let the attached count be put right after processes died. A region made by a peer
// without it (or too small for it) works, without recovery.
//
// A write copies the new status into the shadow, sets `pending` (release), copies the shadow
// into the status data and clears `pending` (release). A writer killed before `pending` is set
// leaves the old status whole; one killed after leaves a whole new status in the shadow, which
// the next holder of the lock copies in. Readers copy the status data only under the lock, so
// they always get one whole record, the old one or the new one. The writer advances `writes`
// before it lets the lock go, so a read gets a record together with the count of writes it
// holds: the generation that each reader compares with the block's (the reader table below).
#ifndef IPCBLOCKS_SRC_STATUS_TRAILER_H_
#define IPCBLOCKS_SRC_STATUS_TRAILER_H_

#include <cstddef>
#include <cstdint>

#include "ipcblocks/os.h"

constexpr uint32_t kStatusTrailerMagic = 0x53425049u;  // "IPBS"
constexpr uint32_t kStatusTrailerVersion = 1;
constexpr uint32_t kStatusAttachSlots = 32;

// One attached process and how many groups of objects it has counted in dwInstanceCount.
struct StatusAttach {
  alignas(8) uint64_t stamp;  // ipcb::os::CurrentProcessStamp() of the process; 0 = free slot
  uint32_t count;
  uint32_t reserved;
};
static_assert(sizeof(StatusAttach) == 16, "StatusAttach layout");
static_assert(offsetof(StatusAttach, stamp) == 0 && offsetof(StatusAttach, count) == 8 &&
                  offsetof(StatusAttach, reserved) == 12 && alignof(StatusAttach) == 8,
              "StatusAttach layout (the same in 32-bit and 64-bit processes)");

// Undo note for one change of the counts: dwInstanceCount and one attach slot move together,
// so a process killed between the two is rolled back by whoever takes the lock over.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
struct StatusCountJournal {
  uint32_t active;                 // 1 while a change is under way
  uint32_t count;                  // dwInstanceCount before it
  uint32_t slot;                   // the attach slot it changes, or kNoSlot
  uint32_t slot_count;             // that slot's count before it
  alignas(8) uint64_t slot_stamp;  // and its stamp
};
static_assert(sizeof(StatusCountJournal) == 24, "StatusCountJournal layout");
// Without alignas, i386 Linux would put slot_stamp at 16 too but make the struct 4-aligned.
static_assert(offsetof(StatusCountJournal, active) == 0 &&
                  offsetof(StatusCountJournal, count) == 4 &&
                  offsetof(StatusCountJournal, slot) == 8 &&
                  offsetof(StatusCountJournal, slot_count) == 12 &&
                  offsetof(StatusCountJournal, slot_stamp) == 16 &&
                  alignof(StatusCountJournal) == 8,
              "StatusCountJournal layout (the same in 32-bit and 64-bit processes)");

struct StatusTrailer {
  uint32_t magic;    // kStatusTrailerMagic, written last by the creator
  uint32_t version;  // kStatusTrailerVersion
  ipcb::os::LockRecord lock;
  uint32_t pending;  // 1 while the shadow holds a status not yet copied in whole
  // Advanced by every SetStatus under the lock: the block's generation. A waiter spins on it
  // and compares it with the generation it read last. A peer that leaves it 0 makes readers of
  // its writes rely on the events.
  uint32_t writes;
  StatusAttach attach[kStatusAttachSlots];  // processes beyond these are counted, not recorded
  StatusCountJournal counts;
  // Followed by the shadow: dwStatusSize bytes.
};
static_assert(offsetof(StatusTrailer, lock) == 8, "StatusTrailer layout");
static_assert(offsetof(StatusTrailer, pending) == 24, "StatusTrailer layout");
static_assert(offsetof(StatusTrailer, writes) == 28, "StatusTrailer layout");
static_assert(offsetof(StatusTrailer, attach) == 32, "StatusTrailer layout");
static_assert(offsetof(StatusTrailer, counts) == 32 + 16 * kStatusAttachSlots,
              "StatusTrailer layout");
static_assert(sizeof(StatusTrailer) == 32 + 16 * kStatusAttachSlots + 24, "StatusTrailer layout");
static_assert(offsetof(StatusTrailer, magic) == 0 && offsetof(StatusTrailer, version) == 4,
              "StatusTrailer layout");
// The trailer starts 8-aligned after the status data and is a multiple of 8 long, so the shadow
// that follows it starts 8-aligned too, at the same offset for 32-bit and 64-bit processes.
static_assert(alignof(StatusTrailer) == 8 && sizeof(StatusTrailer) % 8 == 0,
              "StatusTrailer alignment");

// The reader table, at the first 8-aligned offset after the shadow: each reader that waits (an
// object and its copies) has a slot naming its own new-status event,
// "<name>_IPCSTATUS_Rd<serial, 8 hex digits>" (name cut to 237), manual reset. Every SetStatus,
// after it advanced `writes`, sets the event of every live slot; a reader resets only its own,
// and only after it read, so one reader's read never hides a write from another. A reader waits
// until `writes` differs from the value it read last, which its event tells without a look.
// Slots whose process ended are taken back by the next reader that finds none free; writers
// skip them once they are free. A region without the table (a peer's, or one too small) keeps
// the shared event alone.
constexpr uint32_t kStatusReadersMagic = 0x52425049u;  // "IPBR"
constexpr uint32_t kStatusReaderSlots = 64;
constexpr uint32_t kReaderFree = 0;
constexpr uint32_t kReaderClaimed = 1;  // being set up: its event may not exist yet
constexpr uint32_t kReaderLive = 2;

struct StatusReaderSlot {
  uint32_t state;             // kReaderFree, kReaderClaimed, kReaderLive
  uint32_t serial;            // names the reader's event; new for every claim
  alignas(8) uint64_t stamp;  // ipcb::os::CurrentProcessStamp() of the reader's process
};
static_assert(sizeof(StatusReaderSlot) == 16 && offsetof(StatusReaderSlot, stamp) == 8 &&
                  alignof(StatusReaderSlot) == 8,
              "StatusReaderSlot layout (the same in 32-bit and 64-bit processes)");

struct StatusReaders {
  uint32_t magic;        // kStatusReadersMagic, written by the creator
  uint32_t next_serial;  // advanced by every claim
  StatusReaderSlot slot[kStatusReaderSlots];
};
static_assert(offsetof(StatusReaders, slot) == 8 &&
                  sizeof(StatusReaders) == 8 + 16 * kStatusReaderSlots &&
                  alignof(StatusReaders) == 8,
              "StatusReaders layout");

#endif  // IPCBLOCKS_SRC_STATUS_TRAILER_H_
