// The ring core: Push, Pop, the backlog and the overrun rule. No operating system here; the
// lock is reached through LockFifo / UnlockFifo and the data event through the subclass's
// DataEventOps.
//
// Sections: header word access, shared block and copies, Push and the backlog, Pop and the
// other operations, WaitForData.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/share.h"
#include "common/spin.h"
#include "common/timeout.h"
#include "common/words.h"
#include "door/door.h"
#include "fifo/journal.h"
#include "ipcblocks/fifo.h"

unsigned long const CCircularFifo::FIFO_ERR_OK;
unsigned long const CCircularFifo::FIFO_ERR_INVALID_PARAM;
unsigned long const CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
unsigned long const CCircularFifo::FIFO_ERR_EMPTY;
unsigned long const CCircularFifo::FIFO_ERR_FULL;
unsigned long const CCircularFifo::FIFO_ERR_OVERRUN;
unsigned long const CCircularFifo::FIFO_ERR_TIMEOUT;
unsigned long const CCircularFifo::FIFO_ERR_ILLEGAL_POINTER;
unsigned long const CCircularFifo::FIFO_ERR_CREATE_EVENT;
unsigned long const CCircularFifo::FIFO_ERR_OPEN_EVENT;
unsigned long const CCircularFifo::FIFO_ERR_INPUT_TOO_LARGE;
unsigned long const CCircularFifo::FIFO_ERR_CREATE_SEMAPHORE;
unsigned long const CCircularFifo::FIFO_ERR_INVALID_SIZE;

char const* const CCircularFifo::M_LPCSZ_ERROR_MESSAGES[13] = {
    "No error registered.",
    "Invalid parameter.",
    "Unable to allocate memory.",
    "Fifo is empty. Cannot get new item.",
    "Fifo is full. Cannot add new item.",
    "Fifo OVERRUN. Data has been lost.",
    "Operation on fifo timed-out.",
    "Internal error! Illegal pointer value.",
    "Unable to create event.",
    "Unable to open event.",
    "Input buffer too large.",
    "Unable to create semaphore.",
    "",
};

namespace {

// dwOverrun is also raised by this process without the lock (the busy path of Push).
using ipcb::common::Load;
using ipcb::common::LoadAcquire;
using ipcb::common::Store;
using ipcb::common::StoreRelease;

// The object whose Push asks for the lock on this thread. A member flag alone would leak the
// request to a Pop running on another thread with the same object.
thread_local CCircularFifo const* t_pTryLockFifo = nullptr;

}  // namespace

using ipcb::common::ShareGroup;

// The backlog of Push belongs to the object and its copies (they push one at a time).
struct CCircularFifo::Shared : ShareGroup {
  unsigned char* m_pBacklog = nullptr;  // kept between parks, grown by doubling; may be null
  unsigned long m_dwBacklogCount = 0;
  size_t m_BacklogBytes = 0;  // allocated
};

// ---- construction, copies -------------------------------------------------------------------

CCircularFifo::CCircularFifo()
    : m_pBuffer(nullptr),
      m_pHeader(nullptr),
      m_dwLastError(FIFO_ERR_OK),
      m_hDataEvent(nullptr),
      m_pJournal(nullptr),
      m_pDataEventOps(nullptr),
      m_hRoomEvent(nullptr),
      m_pShared(new (std::nothrow) Shared),
      m_dwCapacity(0),
      m_dwElementSize(0) {
  if (m_pShared == nullptr) throw FIFO_ERR_MEMORY_ALLOC;
}

CCircularFifo::CCircularFifo(CCircularFifo const& other)
    : m_pBuffer(other.m_pBuffer),
      m_pHeader(other.m_pHeader),
      m_dwLastError(other.m_dwLastError.load()),
      m_hDataEvent(other.m_hDataEvent),
      m_pJournal(other.m_pJournal),
      m_pDataEventOps(other.m_pDataEventOps),
      m_hRoomEvent(other.m_hRoomEvent),
      m_pShared(ShareGroup::Join(other.m_pShared)),
      m_dwCapacity(other.m_dwCapacity),
      m_dwElementSize(other.m_dwElementSize) {}

CCircularFifo& CCircularFifo::operator=(CCircularFifo const& other) {
  // The subclass has already given up this object's share (ReleaseShare).
  if (this == &other) return *this;
  m_pBuffer = other.m_pBuffer;
  m_pHeader = other.m_pHeader;
  m_dwLastError = other.m_dwLastError.load();
  m_hDataEvent = other.m_hDataEvent;
  m_pJournal = other.m_pJournal;
  m_pDataEventOps = other.m_pDataEventOps;
  m_hRoomEvent = other.m_hRoomEvent;
  m_pShared = ShareGroup::Join(other.m_pShared);
  m_dwCapacity = other.m_dwCapacity;
  m_dwElementSize = other.m_dwElementSize;
  return *this;
}

CCircularFifo::~CCircularFifo() {
  if (m_pShared) ReleaseShare();
}

bool CCircularFifo::ReleaseShare() {
  std::unique_ptr<Shared> const last = ShareGroup::Leave(m_pShared);
  if (!last) return false;
  std::free(last->m_pBacklog);
  return true;
}

void CCircularFifo::SetGeometry(uint32_t capacity, uint32_t size) {
  m_dwCapacity = capacity;
  m_dwElementSize = size;
}

bool CCircularFifo::IsTryLockRequest() const { return t_pTryLockFifo == this; }

void CCircularFifo::ResetBacklogBuffer() {
  if (m_pShared == nullptr || m_pShared->m_pBacklog == nullptr) return;
  std::free(m_pShared->m_pBacklog);
  m_pShared->m_pBacklog = nullptr;
  m_pShared->m_dwBacklogCount = 0;
  m_pShared->m_BacklogBytes = 0;
}

bool CCircularFifo::HeaderIsSane(uint32_t write_index, uint32_t count) const {
  if (count > m_dwCapacity) return false;
  return m_dwCapacity == 0 ? write_index == 0 : write_index < m_dwCapacity;
}

// ---- Push and the backlog -------------------------------------------------------------------

unsigned long CCircularFifo::SaveInBacklogBuffer(void* elements, unsigned long n) {
  Shared& s = *m_pShared;
  if (n > m_dwCapacity || s.m_dwBacklogCount + n > m_dwCapacity) {
    // The lock may not be held: a Pop clearing the flag concurrently uses an exchange, so this
    // raise is either seen by that Pop or left for the next one.
    __atomic_store_n(&m_pHeader->dwOverrun, 1u, __ATOMIC_SEQ_CST);
    AddLost(static_cast<uint32_t>(s.m_dwBacklogCount + n));
    ResetBacklogBuffer();
    return 0;
  }
  if (n == 0) return 1;
  // count + n <= capacity, and capacity * size fits 32 bits.
  size_t const old_bytes = static_cast<size_t>(s.m_dwBacklogCount) * m_dwElementSize;
  size_t const add_bytes = static_cast<size_t>(n) * m_dwElementSize;
  if (old_bytes + add_bytes > s.m_BacklogBytes) {
    // Doubling, up to the ring's size: a writer that is often busy stops allocating at all.
    size_t const area = static_cast<size_t>(m_dwCapacity) * m_dwElementSize;
    size_t bytes = s.m_BacklogBytes * 2 > 4096 ? s.m_BacklogBytes * 2 : 4096;
    if (bytes < old_bytes + add_bytes) bytes = old_bytes + add_bytes;
    if (bytes > area) bytes = area;
    void* grown = std::realloc(s.m_pBacklog, bytes);
    if (grown == nullptr) {
      ResetBacklogBuffer();
      throw FIFO_ERR_MEMORY_ALLOC;
    }
    s.m_pBacklog = static_cast<unsigned char*>(grown);
    s.m_BacklogBytes = bytes;
  }
  std::memcpy(s.m_pBacklog + old_bytes, elements, add_bytes);
  s.m_dwBacklogCount += n;
  return 1;
}

unsigned long CCircularFifo::Push(void* elements, unsigned long n) {
  CCircularFifo const* const outer = t_pTryLockFifo;
  t_pTryLockFifo = this;
  unsigned long const locked = LockFifo();
  t_pTryLockFifo = outer;

  if (locked != 1) {
    SaveInBacklogBuffer(elements, n);
    return 1;
  }
  return WriteLocked(elements, n);
}

unsigned long CCircularFifo::PushWait(void const* elements, unsigned long n,
                                      unsigned long timeout) {
  if (elements == nullptr || n == 0 || n > m_dwCapacity) {
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_INVALID_PARAM);
    return 0;
  }
  void* const data = const_cast<void*>(elements);  // only read
  uint32_t const ms = ipcb::common::ClampTimeout(timeout);
  auto const start = std::chrono::steady_clock::now();
  for (;;) {
    if (LockFifo() != 1) return 0;
    uint64_t const wanted = uint64_t{m_pShared->m_dwBacklogCount} + n;
    uint32_t const stored = Load(m_pHeader->dwNbElements);
    // A batch that can never fit, or a damaged count, gets Push's answer.
    if (wanted > m_dwCapacity || stored > m_dwCapacity || wanted <= m_dwCapacity - stored) {
      return WriteLocked(data, n);
    }
    // Reset under the lock, set by Pop under the lock: a Pop after this wakes the wait below.
    m_pDataEventOps->clear_room(*this);
    unsigned long const released = UnlockFifo();
    if (released != 1) return released;
    uint32_t left = ms;
    if (ms != ipcb::os::kInfinite) {
      auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      left = spent >= ms ? 0 : ms - static_cast<uint32_t>(spent);
    }
    if (left != 0 && RoomSoon(static_cast<uint32_t>(wanted))) continue;
    unsigned long code = FIFO_ERR_OK;
    if (left == 0 || !m_pDataEventOps->wait_room(*this, left, &code)) {
      ipcb::internal::FifoDoor::Record(*this, left == 0 ? FIFO_ERR_TIMEOUT : code);
      return 0;
    }
  }
}

unsigned long CCircularFifo::WriteLocked(void* elements, unsigned long n) {
  Shared& s = *m_pShared;
  // The batch is the parked elements, then the new ones, each copied once, into the ring.
  unsigned long const parked = s.m_dwBacklogCount;
  unsigned long const count = parked + n;
  bool const from_backlog = parked != 0;
  if (from_backlog) {
    if (n > m_dwCapacity || uint64_t{parked} + n > m_dwCapacity) {
      // As a busy Push that finds its backlog overflowing: all discarded, overrun raised.
      __atomic_store_n(&m_pHeader->dwOverrun, 1u, __ATOMIC_SEQ_CST);
      AddLost(static_cast<uint32_t>(parked + n));
      ResetBacklogBuffer();
      UnlockFifo();
      return 0;
    }
    if (count >= m_dwCapacity) {
      ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_INPUT_TOO_LARGE);
      AddLost(static_cast<uint32_t>(parked));  // parked by Pushes that returned
      ResetBacklogBuffer();
      UnlockFifo();
      return 0;
    }
  }

  if (count == 0 || count > m_dwCapacity) {
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_INVALID_PARAM);
    UnlockFifo();
    return 0;
  }

  FifoHeader& h = *m_pHeader;
  uint32_t const write_index = Load(h.dwWriteIndex);
  uint32_t const stored = Load(h.dwNbElements);
  if (!HeaderIsSane(write_index, stored)) {
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_ILLEGAL_POINTER);
    UnlockFifo();
    if (from_backlog) ResetBacklogBuffer();
    return 0;
  }

  // A writer killed from here on leaves the note for whoever takes the lock over.
  FifoJournal* const journal = m_pJournal;
  if (journal) {
    Store(journal->write_index, write_index);
    Store(journal->count, stored);
    Store(journal->overrun, Load(h.dwOverrun));
    Store(journal->batch, static_cast<uint32_t>(count));
    StoreRelease(journal->op, kFifoOpPush);
  }

  // Offsets, not pointers: everything fits 32 bits because capacity * size does.
  size_t const area = static_cast<size_t>(m_dwCapacity) * m_dwElementSize;
  // Copies `bytes` from src at offset `at`, wrapping once; returns the offset after them.
  auto put = [&](size_t at, unsigned char const* src, size_t bytes) -> size_t {
    if (bytes == 0) return at;  // a Push of 0 that only writes out the backlog
    if (at + bytes < area) {
      std::memcpy(m_pBuffer + at, src, bytes);
      return at + bytes;
    }
    size_t const first = area - at;
    std::memcpy(m_pBuffer + at, src, first);
    if (bytes > first) std::memcpy(m_pBuffer, src + first, bytes - first);
    return bytes - first;
  };
  size_t at = static_cast<size_t>(write_index) * m_dwElementSize;
  if (from_backlog) at = put(at, s.m_pBacklog, static_cast<size_t>(parked) * m_dwElementSize);
  at = put(at, static_cast<unsigned char const*>(elements),
           static_cast<size_t>(n) * m_dwElementSize);
  StoreRelease(h.dwWriteIndex, static_cast<uint32_t>(at / m_dwElementSize));

  m_pDataEventOps->signal(*this);

  uint64_t const total = uint64_t{stored} + count;
  if (total > m_dwCapacity) {
    __atomic_store_n(&h.dwOverrun, 1u, __ATOMIC_RELAXED);
    Store(h.dwNbElements, m_dwCapacity);
    if (journal) AddLost(static_cast<uint32_t>(total - m_dwCapacity));
  } else {
    Store(h.dwNbElements, static_cast<uint32_t>(total));
  }
  if (journal) StoreRelease(journal->op, kFifoOpIdle);

  unsigned long const result = UnlockFifo();
  s.m_dwBacklogCount = 0;  // the buffer stays for the next busy Push
  return result;
}

// ---- Pop and the other operations ----------------------------------------------------------

unsigned long CCircularFifo::Pop(void* buffer, unsigned long max, unsigned long* out) {
  if (out) *out = 0;
  unsigned long const locked = LockFifo();
  if (locked != 1) return locked;
  ipcb::internal::FifoDoor::PopLocked(*this);  // a door call's loss count, under the lock

  FifoHeader& h = *m_pHeader;
  unsigned long result = 0;
  unsigned long delivered = 0;
  uint32_t const write_index = Load(h.dwWriteIndex);
  uint32_t const stored = Load(h.dwNbElements);
  uint32_t remaining = stored;
  if (stored == 0) {
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_EMPTY);
  } else if (!HeaderIsSane(write_index, stored)) {
    // Only a damaged header gets here; the start would lie outside the element area.
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_ILLEGAL_POINTER);
  } else {
    uint32_t const n = max < stored ? static_cast<uint32_t>(max) : stored;
    size_t const area = static_cast<size_t>(m_dwCapacity) * m_dwElementSize;
    size_t const w = static_cast<size_t>(write_index) * m_dwElementSize;
    size_t const c = static_cast<size_t>(stored) * m_dwElementSize;
    size_t const start = w >= c ? w - c : area - (c - w);
    size_t const bytes = static_cast<size_t>(n) * m_dwElementSize;
    size_t const first = bytes < area - start ? bytes : area - start;
    unsigned char* const dst = static_cast<unsigned char*>(buffer);
    if (first) std::memcpy(dst, m_pBuffer + start, first);
    if (bytes > first) std::memcpy(dst + first, m_pBuffer, bytes - first);
    remaining = stored - n;
    Store(h.dwNbElements, remaining);
    delivered = n;
    if (n) m_pDataEventOps->signal_room(*this);
    // Cleared by exchange, so a raise made without the lock since the load is never lost.
    if (__atomic_load_n(&h.dwOverrun, __ATOMIC_RELAXED) != 0 &&
        __atomic_exchange_n(&h.dwOverrun, 0u, __ATOMIC_SEQ_CST) != 0) {
      ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_OVERRUN);
    } else {
      result = 1;
    }
  }
  if (remaining == 0) m_pDataEventOps->clear(*this);
  UnlockFifo();
  if (out) *out = delivered;
  return result;
}

unsigned long CCircularFifo::GetNbElements(unsigned long* p) {
  if (p == nullptr) {
    ipcb::internal::FifoDoor::Record(*this, FIFO_ERR_INVALID_PARAM);
    return 0;
  }
  unsigned long const locked = LockFifo();
  if (locked == 1) {
    *p = Load(m_pHeader->dwNbElements);
    UnlockFifo();
  }
  return locked;
}

unsigned long CCircularFifo::Reset() {
  unsigned long const locked = LockFifo();
  if (locked == 1) {
    if (m_pJournal) StoreRelease(m_pJournal->op, kFifoOpReset);
    Store(m_pHeader->dwWriteIndex, 0);
    Store(m_pHeader->dwNbElements, 0);
    __atomic_store_n(&m_pHeader->dwOverrun, 0u, __ATOMIC_SEQ_CST);
    if (m_pJournal) StoreRelease(m_pJournal->op, kFifoOpIdle);
    m_pDataEventOps->signal_room(*this);
    UnlockFifo();
  }
  return locked;
}

void CCircularFifo::AddLost(uint32_t n) {
  // Also called without the lock (a busy Push discarding its backlog): an atomic add.
  if (m_pJournal && n) __atomic_fetch_add(&m_pJournal->lost, n, __ATOMIC_RELAXED);
}

unsigned long CCircularFifo::GetLostCount() const {
  return m_pJournal ? Load(m_pJournal->lost) : 0;
}

void CCircularFifo::RepairAfterTakeover() {
  FifoJournal* const journal = m_pJournal;
  if (journal == nullptr || m_pHeader == nullptr) return;
  FifoHeader& h = *m_pHeader;
  uint32_t const op = LoadAcquire(journal->op);
  if (op == kFifoOpPush) {
    uint32_t const from = Load(journal->write_index);
    uint32_t const stored = Load(journal->count);
    uint32_t const batch = Load(journal->batch);
    uint32_t lost = 0;
    uint32_t write_index = from;
    uint32_t count = stored;
    if (!HeaderIsSane(from, stored) || batch > m_dwCapacity) {
      // A note that no writer of this ring could have made: trust none of the ring.
      lost = stored <= m_dwCapacity ? stored : m_dwCapacity;
      write_index = 0;
      count = 0;
    } else if (uint64_t{stored} + batch > m_dwCapacity) {
      // The batch was going over the oldest unread elements: they may be torn.
      uint32_t const over = static_cast<uint32_t>(uint64_t{stored} + batch - m_dwCapacity);
      lost = over < stored ? over : stored;
      count = stored - lost;
    }
    // The dead writer's own elements are dropped: its Push never returned.
    Store(h.dwWriteIndex, write_index);
    Store(h.dwNbElements, count);
    if (lost > 0 || Load(journal->overrun) != 0)
      __atomic_store_n(&h.dwOverrun, 1u, __ATOMIC_SEQ_CST);
    AddLost(lost);
  } else if (op == kFifoOpReset) {
    Store(h.dwWriteIndex, 0);
    Store(h.dwNbElements, 0);
    __atomic_store_n(&h.dwOverrun, 0u, __ATOMIC_SEQ_CST);
  }
  StoreRelease(journal->op, kFifoOpIdle);
  if (Load(h.dwNbElements) == 0) {
    m_pDataEventOps->clear(*this);
  } else {
    m_pDataEventOps->signal(*this);
  }
}

unsigned long CCircularFifo::GetSizeOfElement() const { return m_dwElementSize; }

char const* CCircularFifo::GetErrorString(unsigned long code) {
  if (code < FIFO_ERR_OK || code > FIFO_ERR_INVALID_SIZE) return nullptr;
  return M_LPCSZ_ERROR_MESSAGES[code - FIFO_ERR_OK];
}

unsigned long CCircularFifo::GetLastError(char* text, unsigned long size) const {
  unsigned long const code = m_dwLastError.load();
  char const* const message = GetErrorString(code);
  if (text != nullptr && size > 0 && message != nullptr) {
    std::strncpy(text, message, size);
    text[size - 1] = '\0';
  }
  return code;
}

// ---- WaitForData ----------------------------------------------------------------------------

namespace {

using ipcb::common::CpuRelax;

// Long enough to catch a peer that answers at once (a wake-up from sleep costs 15-25 us), short
// enough never to burn a CPU for long.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

unsigned long CCircularFifo::WaitForData(unsigned long timeout) {
  if (Load(m_pHeader->dwNbElements) != 0) return 1;
  uint32_t const ms = ipcb::common::ClampTimeout(timeout);
  if (ms != 0 && ipcb::common::MultiCpu()) {
    auto const until = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 64; ++i) {
        if (__atomic_load_n(&m_pHeader->dwNbElements, __ATOMIC_ACQUIRE) != 0) return 1;
        CpuRelax();
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  unsigned long code = FIFO_ERR_OK;
  if (m_pDataEventOps->wait(*this, ms, &code)) return 1;
  ipcb::internal::FifoDoor::Record(*this, code);
  return 0;
}

bool CCircularFifo::RoomSoon(uint32_t wanted) const {
  // A reader that is draining makes room within microseconds: cheaper to watch than to sleep.
  if (!ipcb::common::MultiCpu()) return false;
  auto const until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      uint32_t const stored = __atomic_load_n(&m_pHeader->dwNbElements, __ATOMIC_ACQUIRE);
      if (stored <= m_dwCapacity && wanted <= m_dwCapacity - stored) return true;
      CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

unsigned long CCircularFifo::BacklogCount() const { return m_pShared->m_dwBacklogCount; }
