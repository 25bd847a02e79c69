/*
 * Finds the lock record that a FIFO or status block keeps in a trailer behind its data, reports
 * the lock's state as text or JSON, and releases a lock whose holder has ended. The trailer's
 * place is computed from header words, so it is checked against the view's size and the trailer's
 * magic before a pointer is formed. Without a matching trailer the record is null, and the lock
 * query then gets that null along with the semaphore. Record pointers point into the caller's view
 * and must not outlive it.
 */
#include "locks.h"

#include "cli.h"
#include "common/words.h"
#include "fifo/journal.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/status.h"
#include "objects.h"
#include "status/trailer.h"

namespace ipcb {
namespace tool {
namespace {

using common::AlignUp8;

// Where a trailer of this type begins in the view, when it is whole and its magic matches; else
// -1. `after`: bytes that must follow it (the status shadow).
template <typename Trailer>
int64_t TrailerAt(void const* view, uint64_t view_size, uint64_t at, uint64_t after,
                  uint32_t magic) {
  // The trailer and the bytes after it must fit as a whole; one that ends exactly at view_size
  // passes. This test has to precede the copy, which would otherwise read past the view.
  if (at + sizeof(Trailer) + after > view_size) return -1;
  Trailer t;
  std::memcpy(&t, static_cast<unsigned char const*>(view) + at, sizeof t);
  return t.magic == magic ? static_cast<int64_t>(at) : -1;
}

int64_t FifoTrailerAt(void const* view, uint64_t view_size, FifoWords const& h) {
  // The braces widen max_elements before the multiplication: 70000 elements of 70000 bytes make
  // 4900000000, which 32 bits cannot hold.
  uint64_t const at = AlignUp8(kFifoHeaderSize + uint64_t{h.max_elements} * h.size_of_element);
  return TrailerAt<FifoTrailer>(view, view_size, at, 0, kFifoTrailerMagic);
}

os::LockRecord const* RecordIn(void const* view, int64_t trailer_at, size_t lock_offset) {
  if (trailer_at < 0) return nullptr;
  return reinterpret_cast<os::LockRecord const*>(static_cast<unsigned char const*>(view) +
                                                 trailer_at + lock_offset);
}

// The pointer is valid only while s lives unchanged. Dropping const serves the constructor calls
// in UnlockDead.
char* C(std::string const& s) { return const_cast<char*>(s.c_str()); }

}  // namespace

os::LockRecord const* FifoLockRecord(void const* view, uint64_t view_size, FifoWords const& h) {
  return RecordIn(view, FifoTrailerAt(view, view_size, h), offsetof(FifoTrailer, lock));
}

os::LockRecord const* StatusLockRecord(void const* view, uint64_t view_size, StatusWords const& h) {
  uint64_t const at = AlignUp8(kStatusHeaderSize + uint64_t{h.status_size});
  // The shadow is as large as the status itself, so status_size counts twice: once before the
  // trailer and once after it.
  int64_t const found =
      TrailerAt<StatusTrailer>(view, view_size, at, h.status_size, kStatusTrailerMagic);
  return RecordIn(view, found, offsetof(StatusTrailer, lock));
}

int64_t FifoLostCount(void const* view, uint64_t view_size, FifoWords const& h) {
  int64_t const at = FifoTrailerAt(view, view_size, h);
  if (at < 0) return -1;
  FifoJournal journal;
  // The journal is copied out without taking the lock, so the count is a snapshot.
  std::memcpy(&journal,
              static_cast<unsigned char const*>(view) + at + offsetof(FifoTrailer, journal),
              sizeof journal);
  return journal.lost;
}

LockLook LookAtLock(os::Handle semaphore, os::LockRecord const* record) {
  LockLook look;
  look.state = os::QueryLock(semaphore, record, &look.pid);
  return look;
}

std::string LockText(LockLook const& look) {
  std::string const pid = std::to_string(look.pid);
  switch (look.state) {
    case os::LockState::kFree:
      return "free";
    case os::LockState::kHeld:
      return "held by process " + pid;
    case os::LockState::kHeldByDead:
      return "held by process " + pid + ", which has ended (the next waiter takes it over)";
    case os::LockState::kHeldUnknown:
      break;
  }
  return "held (holder not recorded)";
}

nlohmann::json LockJson(LockLook const& look) {
  char const* state = "held_unknown";
  switch (look.state) {
    case os::LockState::kFree:
      state = "free";
      break;
    case os::LockState::kHeld:
      state = "held";
      break;
    case os::LockState::kHeldByDead:
      state = "held_by_dead";
      break;
    case os::LockState::kHeldUnknown:
      break;
  }
  // The key is present in every state; a pid of 0 means no holder is known and leaves it null.
  nlohmann::json j = {{"state", state}, {"holder_pid", nullptr}};
  if (look.pid != 0) j["holder_pid"] = look.pid;
  return j;
}

// Any block other than kFifo is handled as a status block, so callers must pass kFifo or kStatus.
std::string UnlockDead(Block block, std::string const& name, uint32_t timeout_ms) {
  char const* what = BlockName(block);
  std::string const subject = Subject(what, name);
  Owned sem = OpenSemaphore(what, name, BlockObjectName(name, block, Part::kLock));
  View view(what, name, BlockObjectName(name, block, Part::kMapping), false);
  os::LockRecord const* record = nullptr;
  if (block == Block::kFifo) {
    FifoWords const h = ReadFifoWords(view.data());
    // Only a header that CheckFifo has no complaint about may be used to locate the trailer;
    // otherwise record stays null.
    if (CheckFifo(h, view.size()).empty()) record = FifoLockRecord(view.data(), view.size(), h);
  } else {
    StatusWords const h = ReadStatusWords(view.data());
    if (CheckStatus(h, view.size()).empty()) record = StatusLockRecord(view.data(), view.size(), h);
  }
  LockLook const look = LookAtLock(sem.get(), record);
  switch (look.state) {
    case os::LockState::kFree:
      throw ToolError(subject + ": the lock is free; nothing to release");
    case os::LockState::kHeld:
      throw ToolError(subject + ": the lock is held by process " + std::to_string(look.pid) +
                      ", which is alive; refusing to release it");
    case os::LockState::kHeldUnknown:
      throw ToolError(subject +
                      ": the lock is held by a process that is not recorded; "
                      "refusing to release it");
    case os::LockState::kHeldByDead:
      break;
  }
  // Attaching takes the lock over, repairs what the dead holder left and releases it.
  if (block == Block::kFifo) {
    try {
      // Only the constructor's work is wanted; the object is destroyed again at the closing brace.
      CIPCCircularFifo f(C(name), timeout_ms);
    } catch (unsigned long) {
      // The takeover came first, and the lock was given back before the throw.
    }
  } else {
    unsigned long rc = 0;
    // rc is not examined, because the second look at the lock below decides the outcome.
    CStatus s(C(name), timeout_ms, &rc);
  }
  // kHeld counts as success here: a live process may have acquired the lock since the takeover.
  // The messages keep using look.pid, the holder seen before attaching.
  LockLook const after = LookAtLock(sem.get(), record);
  if (after.state == os::LockState::kHeldByDead || after.state == os::LockState::kHeldUnknown) {
    throw ToolError(subject + ": the lock of ended process " + std::to_string(look.pid) +
                    " could not be taken over");
  }
  return "released the lock of ended process " + std::to_string(look.pid);
}

}  // namespace tool
}  // namespace ipcb
