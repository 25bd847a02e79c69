// What a FIFO writer is in the middle of, so that whoever takes the lock over from a writer
// that died can undo the half-done batch. Kept in the IPC FIFO's region trailer (shared by every
// process) and beside the local FIFO's heap header (where it only counts losses).
//
// A Push notes the header words it starts from and the batch size (op = kOpPush, release) before
// it copies; it clears op (release) after its last header store. A Reset does the same with
// kOpReset. Pop needs no note: it changes the header only after its copy, and whatever it had
// taken when it died is its own loss.
#ifndef IPCBLOCKS_SRC_FIFO_JOURNAL_H_
#define IPCBLOCKS_SRC_FIFO_JOURNAL_H_

#include <cstddef>
#include <cstdint>

#include "ipcblocks/os.h"

constexpr uint32_t kFifoOpIdle = 0;
constexpr uint32_t kFifoOpPush = 1;
constexpr uint32_t kFifoOpReset = 2;

// 24 bytes of 32-bit words.
struct FifoJournal {
  uint32_t op;           // kFifoOp*
  uint32_t write_index;  // dwWriteIndex before the op
  uint32_t count;        // dwNbElements before the op
  uint32_t overrun;      // dwOverrun before the op
  uint32_t batch;        // elements the push is writing
  uint32_t lost;         // elements overwritten or dropped so far (wraps)
};
static_assert(sizeof(FifoJournal) == 24, "FifoJournal layout");
static_assert(offsetof(FifoJournal, op) == 0 && offsetof(FifoJournal, write_index) == 4 &&
                  offsetof(FifoJournal, count) == 8 && offsetof(FifoJournal, overrun) == 12 &&
                  offsetof(FifoJournal, batch) == 16 && offsetof(FifoJournal, lost) == 20,
              "FifoJournal layout");

// The IPC FIFO's trailer, at the first 8-aligned offset after the element area. A region made by
// a peer without it (or too small for it) works, without recovery.
constexpr uint32_t kFifoTrailerMagic = 0x46425049u;  // "IPBF"
constexpr uint32_t kFifoTrailerVersion = 1;
struct FifoTrailer {
  uint32_t magic;    // kFifoTrailerMagic, written last by the creator
  uint32_t version;  // kFifoTrailerVersion
  ipcb::os::LockRecord lock;
  FifoJournal journal;
};
static_assert(offsetof(FifoTrailer, lock) == 8, "FifoTrailer layout");
static_assert(offsetof(FifoTrailer, journal) == 24, "FifoTrailer layout");
static_assert(sizeof(FifoTrailer) == 48, "FifoTrailer layout");
static_assert(offsetof(FifoTrailer, magic) == 0 && offsetof(FifoTrailer, version) == 4,
              "FifoTrailer layout");
// Placed at an 8-aligned offset of a page-aligned view, with nothing in it wider than its own
// alignment: 32-bit and 64-bit processes (whose uint64_t alignment differs) agree on every byte.
static_assert(alignof(FifoTrailer) == 8, "FifoTrailer is 8-aligned in every ABI");

#endif  // IPCBLOCKS_SRC_FIFO_JOURNAL_H_
