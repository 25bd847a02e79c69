// The cross-process FIFO: a named semaphore (the lock), a named region (header, elements and a
// trailer with the lock's holder record and the writers' journal) and a named manual-reset
// event (data available).
//
// Construction acquires into locals and commits to members only when every step succeeded;
// every failure releases what was obtained before it throws. A creator gives the lock back
// before it closes anything, so an opener already waiting for it wakes, fails to open what is
// not there, and throws instead of waiting forever on a semaphore nobody will release.
//
// A FIFO exists when its region does. A semaphore without a region is the leftover of an open
// that failed or of a creator that died: a constructor given sizes then makes the FIFO, under
// the lock it found.
#include <cstring>

#include "common/names.h"
#include "common/spin.h"
#include "common/timeout.h"
#include "common/words.h"
#include "door/door.h"
#include "fifo/journal.h"
#include "ipcblocks/fifo.h"

namespace os = ipcb::os;
using ipcb::common::Load;
using ipcb::common::Store;

char CIPCCircularFifo::M_SZ_DEFAULT_NAME[7] = "MyFifo";

namespace {

constexpr uint32_t kHeaderBytes = sizeof(FifoHeader);
constexpr int kLockSpins = 100;

// Where the trailer of a ring of `bytes` element bytes begins.
uint64_t TrailerOffset(uint64_t bytes) { return ipcb::common::AlignUp8(kHeaderBytes + bytes); }

// The region's trailer, when it has a complete one inside the view.
FifoTrailer* TrailerOf(void* view, uint32_t capacity, uint32_t size) {
  uint64_t const at = TrailerOffset(uint64_t{capacity} * size);
  if (at + sizeof(FifoTrailer) > os::ViewSize(view)) return nullptr;
  FifoTrailer* t = reinterpret_cast<FifoTrailer*>(static_cast<unsigned char*>(view) + at);
  if (ipcb::common::LoadAcquire(t->magic) != kFifoTrailerMagic ||
      Load(t->version) != kFifoTrailerVersion) {
    return nullptr;
  }
  return t;
}

// What a constructor holds until it commits; the destructor gives back whatever is left.
struct Pending {
  os::Handle semaphore = nullptr;
  os::Handle event = nullptr;
  os::Handle room = nullptr;
  os::Handle mapping = nullptr;
  void* view = nullptr;
  FifoTrailer* trailer = nullptr;
  bool holds_lock = false;

  os::LockRecord* record() const { return trailer ? &trailer->lock : nullptr; }

  ~Pending() {
    if (holds_lock) os::ReleaseLock(semaphore, record());
    if (view) os::UnmapView(view);
    if (mapping) os::CloseObject(mapping);
    if (room) os::CloseObject(room);
    if (event) os::CloseObject(event);
    if (semaphore) os::CloseObject(semaphore);
  }
};

struct Names {
  explicit Names(char const* name) {
    ipcb::common::DeriveName(sem, name, "_IPCFIFO_Sem");
    ipcb::common::DeriveName(map, name, "_IPCFIFO_ShareMem");
    ipcb::common::DeriveName(event, name, "_IPCFIFO_EvData");
    ipcb::common::DeriveName(room, name, "_IPCFIFO_EvRoom");
  }
  char sem[ipcb::common::kNameBuffer];
  char map[ipcb::common::kNameBuffer];
  char event[ipcb::common::kNameBuffer];
  char room[ipcb::common::kNameBuffer];
};

// The region's size for a ring of capacity x size, or 0 when the pair is refused.
uint32_t RegionSize(unsigned long capacity, unsigned long size) {
  uint64_t const bytes = uint64_t{capacity} * size;
  if (capacity > 0xFFFFFFFFUL || size > 0xFFFFFFFFUL || bytes == 0 ||
      TrailerOffset(bytes) + sizeof(FifoTrailer) > 0xFFFFFFFFu) {
    return 0;
  }
  return static_cast<uint32_t>(TrailerOffset(bytes) + sizeof(FifoTrailer));
}

// Writes the header and the trailer of a new, empty FIFO. REQUIRES: p holds the lock and the
// view has RegionSize(capacity, size) bytes.
void WriteNewRegion(Pending& p, unsigned long capacity, unsigned long size) {
  FifoHeader* const h = static_cast<FifoHeader*>(p.view);
  Store(h->dwMaxElements, static_cast<uint32_t>(capacity));
  Store(h->dwSizeOfElement, static_cast<uint32_t>(size));
  Store(h->dwWriteIndex, 0);
  Store(h->dwNbElements, 0);
  Store(h->dwOverrun, 0);
  FifoTrailer* const t = reinterpret_cast<FifoTrailer*>(static_cast<unsigned char*>(p.view) +
                                                        TrailerOffset(uint64_t{capacity} * size));
  std::memset(&t->journal, 0, sizeof t->journal);
  __atomic_store_n(&t->lock.holder, os::CurrentProcessStamp(), __ATOMIC_RELAXED);
  Store(t->version, kFifoTrailerVersion);
  ipcb::common::StoreRelease(t->magic, kFifoTrailerMagic);
  p.trailer = t;
}

// Makes the event and the region of a new FIFO and writes its header and trailer.
// REQUIRES: p holds the lock and no region of this name is open.
void CreateRegion(Pending& p, Names const& names, unsigned long capacity, unsigned long size) {
  uint32_t const total = RegionSize(capacity, size);
  if (total == 0) throw CCircularFifo::FIFO_ERR_INVALID_SIZE;
  if (p.event == nullptr) {
    p.event = os::CreateEventObject(names.event, true, false);
    if (p.event == nullptr) throw CCircularFifo::FIFO_ERR_CREATE_EVENT;
  }
  p.mapping = os::CreateMappingObject(names.map, total);
  if (p.mapping == nullptr) throw CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
  // A region of this name under another lock belongs to a FIFO whose long name agrees with ours
  // in its first characters: writing a header would wipe that FIFO's elements.
  if (os::LastError() == os::kErrorAlreadyExists) throw CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
  p.view = os::MapView(p.mapping, os::kFileMapAllAccess);
  if (p.view == nullptr) throw CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
  if (os::ViewSize(p.view) < total) throw CCircularFifo::FIFO_ERR_INVALID_SIZE;
  WriteNewRegion(p, capacity, size);
}

// Maps an existing region, or leaves p.view null when there is none; throws when one is there
// but cannot be opened or mapped.
void MapExisting(Pending& p, Names const& names) {
  if (p.view != nullptr) return;
  p.mapping = os::OpenMappingObject(names.map, os::kFileMapWrite);
  if (p.mapping == nullptr) {
    if (os::LastError() == os::kErrorFileNotFound) return;
    throw CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
  }
  p.view = os::MapView(p.mapping, os::kFileMapAllAccess);
  if (p.view == nullptr) throw CCircularFifo::FIFO_ERR_MEMORY_ALLOC;
}

}  // namespace

CIPCCircularFifo::CIPCCircularFifo(unsigned long capacity, unsigned long size, char* name,
                                   unsigned long timeout)
    : m_hSemaphore(nullptr), m_hMapping(nullptr), m_dwTimeout(timeout), m_pLockRecord(nullptr) {
  m_pDataEventOps = &kManualEventOps;
  if (name == nullptr) throw FIFO_ERR_INVALID_PARAM;
  Names const names(name);
  uint32_t const wait_ms = ipcb::common::ClampTimeout(timeout);
  bool const sized = capacity != 0 && size != 0;

  Pending p;
  p.semaphore = os::CreateSemaphoreObject(names.sem, 0, 1);
  if (p.semaphore == nullptr) throw FIFO_ERR_CREATE_SEMAPHORE;
  uint32_t const created = os::LastError();
  bool taken_over = false;
  if (created == 0) {
    // New: the semaphore's count is 0, so this object holds the lock until the header is written.
    p.holds_lock = true;
    CreateRegion(p, names, capacity, size);
  } else if (created == os::kErrorAlreadyExists) {
    // A look at the region first gives the wait the holder record (Windows needs it to take
    // over from a dead holder); a creator may still be writing it, so it is checked again below.
    MapExisting(p, names);
    if (p.view != nullptr) {
      FifoHeader const* const h = static_cast<FifoHeader const*>(p.view);
      p.trailer = TrailerOf(p.view, Load(h->dwMaxElements), Load(h->dwSizeOfElement));
    }
    uint32_t const r = os::WaitForLock(p.semaphore, p.record(), wait_ms);
    if (r == os::kWaitTimeout) throw FIFO_ERR_TIMEOUT;
    if (r != os::kWaitObject0 && r != os::kWaitAbandoned) throw FIFO_ERR_CREATE_SEMAPHORE;
    p.holds_lock = true;
    taken_over = r == os::kWaitAbandoned;
    MapExisting(p, names);
    FifoHeader const* const h = static_cast<FifoHeader const*>(p.view);
    if (p.view == nullptr || (Load(h->dwMaxElements) == 0 && Load(h->dwSizeOfElement) == 0 &&
                              TrailerOf(p.view, 0, 0) == nullptr)) {
      // No FIFO, only the lock: left by an open that failed, or by a creator that died before
      // its header was written. Without sizes there is nothing to open; with them, make it.
      if (!sized) throw FIFO_ERR_INVALID_SIZE;
      p.event = os::OpenEventObject(names.event);
      if (p.view == nullptr) {
        CreateRegion(p, names, capacity, size);
      } else {
        uint32_t const total = RegionSize(capacity, size);
        if (total == 0 || os::ViewSize(p.view) < total) throw FIFO_ERR_INVALID_SIZE;
        if (p.event == nullptr) p.event = os::CreateEventObject(names.event, true, false);
        if (p.event == nullptr) throw FIFO_ERR_CREATE_EVENT;
        WriteNewRegion(p, capacity, size);
      }
      taken_over = false;
    } else {
      p.event = os::OpenEventObject(names.event);
      if (p.event == nullptr) throw FIFO_ERR_OPEN_EVENT;
    }
  } else {
    throw FIFO_ERR_CREATE_SEMAPHORE;
  }

  // The room event of PushWait: made by the first object that needs it, created signalled
  // (PushWait looks at the count under the lock anyway).
  p.room = os::CreateEventObject(names.room, true, true);
  if (p.room == nullptr) throw FIFO_ERR_CREATE_EVENT;

  // Any process can write the header: its sizes must describe a ring inside this region.
  FifoHeader const* const h = static_cast<FifoHeader const*>(p.view);
  uint32_t const max_elements = Load(h->dwMaxElements);
  uint32_t const element_size = Load(h->dwSizeOfElement);
  uint64_t const bytes = uint64_t{max_elements} * element_size;
  if (bytes == 0 || bytes + kHeaderBytes > os::ViewSize(p.view) ||
      bytes > 0xFFFFFFFFu - kHeaderBytes) {
    throw FIFO_ERR_INVALID_SIZE;
  }
  // Elements of another size would be copied past the caller's buffers.
  if (size != 0 && element_size != size) throw FIFO_ERR_INVALID_SIZE;
  p.trailer = TrailerOf(p.view, max_elements, element_size);

  // Commit.
  m_hSemaphore = p.semaphore;
  m_hDataEvent = p.event;
  m_hRoomEvent = p.room;
  m_hMapping = p.mapping;
  m_pHeader = static_cast<FifoHeader*>(p.view);
  m_pBuffer = static_cast<unsigned char*>(p.view) + kHeaderBytes;
  m_pJournal = p.trailer ? &p.trailer->journal : nullptr;
  m_pLockRecord = p.record();
  SetGeometry(max_elements, element_size);
  p.semaphore = p.event = p.room = p.mapping = nullptr;
  p.view = nullptr;
  p.holds_lock = false;
  if (taken_over) RepairAfterTakeover();
  UnlockFifo();
  m_dwLastError = FIFO_ERR_OK;
}

CIPCCircularFifo::CIPCCircularFifo(char* name, unsigned long timeout)
    : CIPCCircularFifo(0, 0, name, timeout) {}

CIPCCircularFifo::CIPCCircularFifo(CIPCCircularFifo const& other)
    : CCircularFifo(other),
      m_hSemaphore(other.m_hSemaphore),
      m_hMapping(other.m_hMapping),
      m_dwTimeout(other.m_dwTimeout),
      m_pLockRecord(other.m_pLockRecord) {}

CIPCCircularFifo& CIPCCircularFifo::operator=(CIPCCircularFifo const& other) {
  if (this == &other) return *this;
  Release();
  CCircularFifo::operator=(other);
  m_hSemaphore = other.m_hSemaphore;
  m_hMapping = other.m_hMapping;
  m_dwTimeout = other.m_dwTimeout;
  m_pLockRecord = other.m_pLockRecord;
  return *this;
}

CIPCCircularFifo::~CIPCCircularFifo() { Release(); }

os::Handle CIPCCircularFifo::DataEvent() const { return m_hDataEvent; }

void CIPCCircularFifo::Release() {
  if (!ReleaseShare()) return;
  if (m_hSemaphore) {
    // Another thread of this process may be inside an operation: let it finish, but never wait
    // without limit, and repair after a holder that died, so the peers are not left locked out.
    uint32_t const wait_ms = ipcb::common::DetachTimeout(ipcb::common::ClampTimeout(m_dwTimeout));
    uint32_t const r = os::WaitForLock(m_hSemaphore, m_pLockRecord, wait_ms);
    if (r == os::kWaitAbandoned) RepairAfterTakeover();
    if (r == os::kWaitObject0 || r == os::kWaitAbandoned)
      os::ReleaseLock(m_hSemaphore, m_pLockRecord);
    os::CloseObject(m_hSemaphore);
  }
  if (m_hDataEvent) os::CloseObject(m_hDataEvent);
  if (m_hRoomEvent) os::CloseObject(m_hRoomEvent);
  if (m_pHeader) os::UnmapView(m_pHeader);
  if (m_hMapping) os::CloseObject(m_hMapping);
  m_hSemaphore = m_hDataEvent = m_hRoomEvent = m_hMapping = nullptr;
  m_pHeader = nullptr;
  m_pBuffer = nullptr;
  m_pJournal = nullptr;
  m_pLockRecord = nullptr;
}

unsigned long CIPCCircularFifo::LockFifo() {
  uint32_t const wait_ms = ipcb::common::ClampTimeout(m_dwTimeout);
  if (wait_ms != 0 && ipcb::common::MultiCpu()) {
    // The lock is held for a copy of at most a batch: try a little before sleeping on it.
    for (int i = 0; i < kLockSpins; ++i) {
      uint32_t const r = os::TryLock(m_hSemaphore, m_pLockRecord);
      if (r == os::kWaitObject0) return 1;
      if (r != os::kWaitTimeout) {
        ipcb::internal::FifoDoor::Record(*this, os::LastError());
        return 0;
      }
      ipcb::common::CpuRelax();
    }
  }
  uint32_t const r = os::WaitForLock(m_hSemaphore, m_pLockRecord, wait_ms);
  if (r == os::kWaitObject0) return 1;
  if (r == os::kWaitAbandoned) {
    RepairAfterTakeover();
    return 1;
  }
  ipcb::internal::FifoDoor::Record(*this,
                                   r == os::kWaitTimeout ? FIFO_ERR_TIMEOUT : os::LastError());
  return 0;
}

unsigned long CIPCCircularFifo::UnlockFifo() {
  if (os::ReleaseLock(m_hSemaphore, m_pLockRecord)) return 1;
  ipcb::internal::FifoDoor::Record(*this, os::LastError());
  return 0;
}
