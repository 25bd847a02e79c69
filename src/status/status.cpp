// The status block. Sections: helpers (names, scoped handles), the group of copies,
// create and open, destruction and copies, the operations, the error texts.
#include "common/final_delete.h"  // first: see there

#include "ipcblocks/status.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>

#include "common/names.h"
#include "common/scoped.h"
#include "common/share.h"
#include "common/spin.h"
#include "common/timeout.h"
#include "common/words.h"
#include "door/door.h"
#include "ipcblocks/ipcblocks.h"
#include "status/trailer.h"

namespace os = ipcb::os;
using ipcb::common::ScopedHandle;
using ipcb::common::ScopedView;
using ipcb::common::ShareGroup;

namespace {

constexpr uint32_t kHeaderSize = sizeof(StatusHeader);
constexpr unsigned long kFirstCode = CStatus::STATUS_ERR_OK;
constexpr unsigned long kLastCode = CStatus::STATUS_ERR_DONT_EXIST;

// True when `value` does not fit an unsigned 32-bit word (only possible with a 64-bit long).
bool Above32Bits(unsigned long value) { return (static_cast<uint64_t>(value) >> 32) != 0; }

// The names of a block's three kernel objects.
struct BlockNames {
  explicit BlockNames(char const* name) {
    ipcb::common::DeriveName(sem, name, "_IPCSTATUS_Sem");
    ipcb::common::DeriveName(shm, name, "_IPCSTATUS_ShareMem");
    ipcb::common::DeriveName(event, name, "_IPCSTATUS_EvData");
  }
  char sem[ipcb::common::kNameBuffer];
  char shm[ipcb::common::kNameBuffer];
  char event[ipcb::common::kNameBuffer];
};

// The code a failed wait leaves: STATUS_ERR_TIMEOUT for a time-out, else the system's number.
uint32_t WaitFailure(uint32_t wait_result) {
  return wait_result == os::kWaitTimeout ? static_cast<uint32_t>(CStatus::STATUS_ERR_TIMEOUT)
                                         : os::LastError();
}

uint64_t TrailerOffset(uint32_t size) {
  return ipcb::common::AlignUp8(uint64_t{kHeaderSize} + size);
}

uint64_t ReadersOffset(uint32_t size) {
  return ipcb::common::AlignUp8(TrailerOffset(size) + sizeof(StatusTrailer) + size);
}

// Header, status, trailer, shadow and reader table; 0 when that does not fit 32 bits.
uint32_t RegionSize(uint64_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  uint64_t const total = ReadersOffset(static_cast<uint32_t>(size)) + sizeof(StatusReaders);
  return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

// The trailer of a region of `size` status bytes, when the view holds a complete one.
StatusTrailer* TrailerOf(void* view, size_t view_size, uint32_t size) {
  uint64_t const at = TrailerOffset(size);
  if (at + sizeof(StatusTrailer) + size > view_size) return nullptr;
  auto* t = reinterpret_cast<StatusTrailer*>(static_cast<unsigned char*>(view) + at);
  if (ipcb::common::LoadAcquire(t->magic) != kStatusTrailerMagic ||
      ipcb::common::Load(t->version) != kStatusTrailerVersion) {
    return nullptr;
  }
  return t;
}

unsigned char* ShadowOf(StatusTrailer* t) { return reinterpret_cast<unsigned char*>(t + 1); }

// The reader table of a region with a trailer, when the view holds one.
StatusReaders* ReadersOf(void* view, size_t view_size, uint32_t size) {
  uint64_t const at = ReadersOffset(size);
  if (at + sizeof(StatusReaders) > view_size) return nullptr;
  auto* r = reinterpret_cast<StatusReaders*>(static_cast<unsigned char*>(view) + at);
  return ipcb::common::LoadAcquire(r->magic) == kStatusReadersMagic ? r : nullptr;
}

// "<name>_IPCSTATUS_Rd" and 8 hex digits of the serial, the name cut as for the other objects.
constexpr char kReaderSuffix[] = "_IPCSTATUS_Rd00000000";
void ReaderEventName(char (&out)[ipcb::common::kNameBuffer],
                     char const (&base)[ipcb::common::kNameBuffer], uint32_t serial) {
  std::memcpy(out, base, sizeof out);
  size_t const n = std::strlen(out);
  static char const kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) out[n - 1 - i] = kHex[(serial >> (4 * i)) & 0xF];
}

// What is left of a time-out, for a wait that sleeps more than once.
class Deadline {
 public:
  explicit Deadline(uint32_t ms)
      : infinite_(ms == os::kInfinite),
        at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  uint32_t Remaining() const {
    if (infinite_) return os::kInfinite;
    // Rounded up: a wait never ends before the time-out.
    auto const left = std::chrono::duration_cast<std::chrono::microseconds>(
                          at_ - std::chrono::steady_clock::now())
                          .count();
    return left <= 0 ? 0 : static_cast<uint32_t>((left + 999) / 1000);
  }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point at_;
};

// As CCircularFifo::WaitForData: long enough to catch a writer that answers at once, short
// enough never to burn a CPU for long.
constexpr auto kWaitSpin = std::chrono::microseconds(50);

}  // namespace

// One group of objects that share handles and a view (an object and its copies). `attached`
// says whether the group was counted in the header; only then does its end lower the count.
// `size` and `trailer` are fixed at attach: a peer may rewrite the header's words afterwards.
//
// The group is one reader: it keeps the generation it read last and, once it waits or asks for
// its event, a slot of the reader table with its own event. As a writer it keeps the handles of
// the other readers' events it has set, by slot.
struct CStatus::Share : ipcb::common::ShareGroup {
  bool attached = false;
  uint32_t size = 0;
  StatusTrailer* trailer = nullptr;
  StatusReaders* readers = nullptr;
  char reader_base[ipcb::common::kNameBuffer] = {};  // the reader events' name, serial 0

  std::atomic<bool> read_once{false};  // `seen` holds a generation read
  std::atomic<uint32_t> seen{0};

  std::mutex reader_mutex;             // the fields below
  uint32_t slot = kStatusReaderSlots;  // ours; kStatusReaderSlots = none yet
  os::Handle event = nullptr;          // ours
  bool no_slot = false;                // the table was full: the shared event it is
  struct Peer {
    uint32_t serial = 0;
    os::Handle event = nullptr;
  };
  Peer peers[kStatusReaderSlots];

  // Before the view goes: frees our slot.
  void LeaveReaders() {
    if (readers != nullptr && slot < kStatusReaderSlots) {
      ipcb::common::StoreRelease(readers->slot[slot].state, kReaderFree);
    }
    slot = kStatusReaderSlots;
    readers = nullptr;
  }
  ~Share() {
    if (event != nullptr) os::CloseObject(event);
    for (Peer& p : peers) {
      if (p.event != nullptr) os::CloseObject(p.event);
    }
  }
};

char const* const CStatus::M_LPCSZ_ERROR_MESSAGES[11] = {
    "No error registered.",              // 800
    "Invalid parameter.",                // 801
    "Unable to allocate memory.",        // 802
    "Unable to create event.",           // 803
    "Unable to open event.",             // 804
    "Unable to open share memory.",      // 805
    "Operation on fifo timed-out.",      // 806
    "Data too big.",                     // 807
    "Insufficient buffer.",              // 808
    "Unable to create, already exist.",  // 809
    "Unable to open, doesn't exist.",    // 810
};

// ---- create and open ----------------------------------------------------------------------

CStatus::CStatus(char* name, unsigned long struct_type, unsigned long timeout_ms,
                 void* initial_status, unsigned long status_size, unsigned long* result)
    : m_pHeader(nullptr),
      m_pStatusData(nullptr),
      m_hSemaphore(nullptr),
      m_hMapping(nullptr),
      m_dwTimeout(ipcb::common::ClampTimeout(timeout_ms)),
      m_dwLastError(STATUS_ERR_OK),
      m_hDataEvent(nullptr),
      m_pShare(new (std::nothrow) Share) {
  if (result != nullptr) *result = STATUS_ERR_OK;
  uint32_t const code = m_pShare == nullptr
                            ? static_cast<uint32_t>(STATUS_ERR_MEMORY_ALLOC)
                            : CreateBlock(name, struct_type, initial_status, status_size);
  m_dwLastError = code;
  if (result != nullptr) *result = code;
}

uint32_t CStatus::CreateBlock(char const* name, unsigned long struct_type,
                              void const* initial_status, unsigned long status_size) {
  if (name == nullptr || (initial_status == nullptr && status_size > 0) ||
      Above32Bits(struct_type) || status_size > 0xFFFFFFFFUL - kHeaderSize) {
    return STATUS_ERR_INVALID_PARAM;
  }
  BlockNames const names(name);

  {
    ScopedHandle existing(os::OpenSemaphoreObject(names.sem));
    if (existing) return STATUS_ERR_ALREADY_EXISTS;
    // Only "not found" means the name is free; anything else is the real cause.
    uint32_t const why = os::LastError();
    if (why == os::kErrorInvalidHandle) return STATUS_ERR_ALREADY_EXISTS;  // another kind's name
    if (why != os::kErrorFileNotFound) return why;
  }
  // A create that races another one past the open above gets the other's semaphore back; only
  // a new one is held by us, at count 0, until the block is complete.
  ScopedHandle sem(os::CreateSemaphoreObject(names.sem, 0, 1));
  if (!sem) {
    uint32_t const why = os::LastError();
    return why == os::kErrorInvalidHandle || why == 0
               ? static_cast<uint32_t>(STATUS_ERR_ALREADY_EXISTS)
               : why;
  }
  if (os::LastError() == os::kErrorAlreadyExists) return STATUS_ERR_ALREADY_EXISTS;
  // An event or a mapping of these names without the lock belongs to another block whose name
  // agrees with ours in its first characters: leave it alone.
  ScopedHandle event(os::CreateEventObject(names.event, true, true));
  if (event.get() == nullptr) return STATUS_ERR_CREATE_EVENT;
  if (os::LastError() == os::kErrorAlreadyExists) return STATUS_ERR_ALREADY_EXISTS;
  uint32_t const region_size = RegionSize(status_size);
  if (region_size == 0) return STATUS_ERR_INVALID_PARAM;
  ScopedHandle mapping(os::CreateMappingObject(names.shm, region_size));
  if (!mapping) return STATUS_ERR_MEMORY_ALLOC;
  if (os::LastError() == os::kErrorAlreadyExists) return STATUS_ERR_ALREADY_EXISTS;
  ScopedView view(os::MapView(mapping.get(), os::kFileMapAllAccess));
  if (!view) return STATUS_ERR_MEMORY_ALLOC;
  uint32_t const size = static_cast<uint32_t>(status_size);

  StatusHeader* header = static_cast<StatusHeader*>(view.get());
  header->dwStructType = static_cast<uint32_t>(struct_type);
  header->dwNumberOfItems = 1;
  header->dwStatusSize = size;
  header->dwMaxItems = 1;
  std::strncpy(header->szSemName, names.sem, sizeof header->szSemName);
  header->szSemName[sizeof header->szSemName - 1] = '\0';
  header->dwInstanceCount = 1;
  unsigned char* data = reinterpret_cast<unsigned char*>(view.get()) + kHeaderSize;
  if (size > 0) std::memcpy(data, initial_status, size);
  auto* trailer = reinterpret_cast<StatusTrailer*>(static_cast<unsigned char*>(view.get()) +
                                                   TrailerOffset(size));
  __atomic_store_n(&trailer->lock.holder, os::CurrentProcessStamp(), __ATOMIC_RELAXED);
  trailer->attach[0].stamp = os::CurrentProcessStamp();
  trailer->attach[0].count = 1;
  trailer->version = kStatusTrailerVersion;
  ipcb::common::StoreRelease(trailer->magic, kStatusTrailerMagic);
  auto* readers = reinterpret_cast<StatusReaders*>(static_cast<unsigned char*>(view.get()) +
                                                   ReadersOffset(size));
  ipcb::common::StoreRelease(readers->magic, kStatusReadersMagic);

  // A block whose lock cannot be freed is of no use to anybody: report it rather than hand out
  // an object whose every operation would time out.
  if (!os::ReleaseLock(sem.get(), &trailer->lock)) return os::LastError();

  m_pHeader = static_cast<StatusHeader*>(view.release());
  m_pStatusData = data;
  m_hSemaphore = sem.release();
  m_hMapping = mapping.release();
  m_hDataEvent = event.release();
  m_pShare->attached = true;
  m_pShare->size = size;
  m_pShare->trailer = trailer;
  m_pShare->readers = readers;
  ipcb::common::DeriveName(m_pShare->reader_base, name, kReaderSuffix);
  return STATUS_ERR_OK;
}

CStatus::CStatus(char* name, unsigned long timeout_ms, unsigned long* result)
    : m_pHeader(nullptr),
      m_pStatusData(nullptr),
      m_hSemaphore(nullptr),
      m_hMapping(nullptr),
      m_dwTimeout(ipcb::common::ClampTimeout(timeout_ms)),
      m_dwLastError(STATUS_ERR_OK),
      m_hDataEvent(nullptr),
      m_pShare(new (std::nothrow) Share) {
  if (result != nullptr) *result = STATUS_ERR_OK;
  uint32_t const code =
      m_pShare == nullptr ? static_cast<uint32_t>(STATUS_ERR_MEMORY_ALLOC) : OpenBlock(name);
  m_dwLastError = code;
  if (result != nullptr) *result = code;
}

uint32_t CStatus::OpenBlock(char const* name) {
  if (name == nullptr) return STATUS_ERR_INVALID_PARAM;
  BlockNames const names(name);

  ScopedHandle sem(os::OpenSemaphoreObject(names.sem));
  if (sem.get() == nullptr) return STATUS_ERR_DONT_EXIST;
  ScopedHandle event(os::OpenEventObject(names.event));
  if (event.get() == nullptr) return STATUS_ERR_OPEN_EVENT;
  ScopedHandle mapping(os::OpenMappingObject(names.shm, os::kFileMapWrite));
  if (mapping.get() == nullptr) return STATUS_ERR_OPEN_SHM;
  ScopedView view(os::MapView(mapping.get(), os::kFileMapAllAccess));
  if (view.get() == nullptr) return STATUS_ERR_OPEN_SHM;
  size_t const view_size = os::ViewSize(view.get());
  if (view_size >= kHeaderSize) {
    // A first look, for the lock's holder record; checked again under the lock.
    uint32_t const size = static_cast<StatusHeader*>(view.get())->dwStatusSize;
    m_pShare->trailer = TrailerOf(view.get(), view_size, size);
  }

  // From here a failed lock step keeps the handles and the view (the object is only destroyed).
  m_pHeader = static_cast<StatusHeader*>(view.release());
  m_pStatusData = reinterpret_cast<unsigned char*>(m_pHeader) + kHeaderSize;
  m_hSemaphore = sem.release();
  m_hMapping = mapping.release();
  m_hDataEvent = event.release();
  m_dwLastError = STATUS_ERR_OK;
  if (!LockBlock()) return m_dwLastError;
  // The header is complete once the lock could be taken; one whose size does not fit the view
  // would make every copy run past the end of the region.
  uint32_t const size = ipcb::common::Load(m_pHeader->dwStatusSize);
  if (view_size < kHeaderSize || size > view_size - kHeaderSize) {
    UnlockBlock();
    CloseAll();
    return STATUS_ERR_OPEN_SHM;
  }
  m_pShare->size = size;
  m_pShare->trailer = TrailerOf(m_pHeader, view_size, size);
  if (m_pShare->trailer != nullptr) m_pShare->readers = ReadersOf(m_pHeader, view_size, size);
  ipcb::common::DeriveName(m_pShare->reader_base, name, kReaderSuffix);
  Reconcile(+1);
  m_pShare->attached = true;
  UnlockBlock();
  return STATUS_ERR_OK;
}

// ---- destruction and copies ---------------------------------------------------------------

CStatus::~CStatus() { ReleaseShared(); }

CStatus::CStatus(CStatus const& other)
    : m_pHeader(other.m_pHeader),
      m_pStatusData(other.m_pStatusData),
      m_hSemaphore(other.m_hSemaphore),
      m_hMapping(other.m_hMapping),
      m_dwTimeout(other.m_dwTimeout),
      m_dwLastError(other.m_dwLastError),
      m_hDataEvent(other.m_hDataEvent),
      m_pShare(ShareGroup::Join(other.m_pShare)) {}

CStatus& CStatus::operator=(CStatus const& other) {
  if (this == &other) return *this;
  // Join the other group first, so leaving ours cannot end a group that both belong to.
  Share* const joined = ShareGroup::Join(other.m_pShare);
  ReleaseShared();
  m_pHeader = other.m_pHeader;
  m_pStatusData = other.m_pStatusData;
  m_hSemaphore = other.m_hSemaphore;
  m_hMapping = other.m_hMapping;
  m_dwTimeout = other.m_dwTimeout;
  m_dwLastError = other.m_dwLastError;
  m_hDataEvent = other.m_hDataEvent;
  m_pShare = joined;
  return *this;
}

void CStatus::ReleaseShared() {
  bool const member = m_pShare != nullptr;
  std::unique_ptr<Share> const last = ShareGroup::Leave(m_pShare);
  if (member && !last) {
    // Other copies still use the handles and the view.
    m_pHeader = nullptr;
    m_pStatusData = nullptr;
    m_hSemaphore = m_hMapping = m_hDataEvent = nullptr;
    return;
  }
  if (!last || !last->attached) {
    CloseAll();
    return;
  }
  // Without the lock the count cannot be changed safely; the handles and view go back anyway.
  // The wait is bounded, so a process can always exit; its attach record then tells the peers
  // to drop it from the count once it has ended. The lock and the count need the group's
  // record: this object alone holds it now.
  m_pShare = last.get();
  if (LockBlockFor(ipcb::common::DetachTimeout(m_dwTimeout))) {
    Reconcile(-1);
    // Before the view goes: the holder record lives in it and must not outlive the hold.
    UnlockBlock();
  }
  m_pShare = nullptr;
  last->LeaveReaders();
  os::UnmapView(m_pHeader);
  m_pHeader = nullptr;
  m_pStatusData = nullptr;
  os::CloseObject(m_hMapping);
  m_hMapping = nullptr;
  os::CloseObject(m_hSemaphore);
  m_hSemaphore = nullptr;
  os::SetEventObject(m_hDataEvent);
  os::CloseObject(m_hDataEvent);
  m_hDataEvent = nullptr;
}

void CStatus::CloseAll() {
  if (m_pHeader != nullptr) os::UnmapView(m_pHeader);
  m_pHeader = nullptr;
  m_pStatusData = nullptr;
  for (os::Handle* h : {&m_hMapping, &m_hSemaphore, &m_hDataEvent}) {
    if (*h != nullptr) os::CloseObject(*h);
    *h = nullptr;
  }
}

// ---- operations ---------------------------------------------------------------------------

bool CStatus::Attached() const { return m_pShare != nullptr && m_pShare->attached; }

os::LockRecord* CStatus::Record() const {
  return m_pShare != nullptr && m_pShare->trailer != nullptr ? &m_pShare->trailer->lock : nullptr;
}

bool CStatus::LockBlockFor(uint32_t timeout_ms) {
  uint32_t const r = os::WaitForLock(m_hSemaphore, Record(), timeout_ms);
  if (r == os::kWaitObject0) return true;
  if (r == os::kWaitAbandoned) {
    RepairAfterTakeover();
    return true;
  }
  ipcb::internal::StatusDoor::Note(*this, WaitFailure(r));
  return false;
}

bool CStatus::UnlockBlock() {
  if (os::ReleaseLock(m_hSemaphore, Record())) return true;
  ipcb::internal::StatusDoor::Note(*this, os::LastError());
  return false;
}

void CStatus::RepairAfterTakeover() {
  StatusTrailer* const t = m_pShare != nullptr ? m_pShare->trailer : nullptr;
  if (t == nullptr) return;
  if (ipcb::common::LoadAcquire(t->pending) != 0) {
    // The dead writer's shadow is whole: finish its copy.
    if (m_pShare->size > 0) std::memcpy(m_pStatusData, ShadowOf(t), m_pShare->size);
    ipcb::common::StoreRelease(t->pending, 0);
    os::SetEventObject(m_hDataEvent);
  }
  Reconcile(0);
}

namespace {

// Changes dwInstanceCount and one attach slot as one step that a takeover can roll back.
void ChangeCounts(StatusHeader* h, StatusTrailer* t, uint32_t slot, uint64_t stamp,
                  uint32_t slot_count, uint32_t count) {
  StatusCountJournal& j = t->counts;
  j.count = h->dwInstanceCount;
  j.slot = slot;
  if (slot != kNoSlot) {
    j.slot_count = t->attach[slot].count;
    j.slot_stamp = t->attach[slot].stamp;
  }
  ipcb::common::StoreRelease(j.active, 1);
  if (slot != kNoSlot) {
    t->attach[slot].count = slot_count;
    __atomic_store_n(&t->attach[slot].stamp, stamp, __ATOMIC_RELAXED);
  }
  h->dwInstanceCount = count;
  ipcb::common::StoreRelease(j.active, 0);
}

// Rolls back a change of the counts that a dead holder left half-done.
void UndoCounts(StatusHeader* h, StatusTrailer* t) {
  StatusCountJournal& j = t->counts;
  if (ipcb::common::LoadAcquire(j.active) == 0) return;
  if (j.slot < kStatusAttachSlots) {
    t->attach[j.slot].count = j.slot_count;
    __atomic_store_n(&t->attach[j.slot].stamp, j.slot_stamp, __ATOMIC_RELAXED);
  }
  h->dwInstanceCount = j.count;
  ipcb::common::StoreRelease(j.active, 0);
}

}  // namespace

void CStatus::Reconcile(int delta) {
  StatusTrailer* const t = m_pShare != nullptr ? m_pShare->trailer : nullptr;
  if (t == nullptr) {
    // A region without attach records: only the count itself.
    if (delta > 0) ++m_pHeader->dwInstanceCount;
    if (delta < 0 && m_pHeader->dwInstanceCount > 0) --m_pHeader->dwInstanceCount;
    return;
  }
  UndoCounts(m_pHeader, t);
  uint64_t const me = os::CurrentProcessStamp();
  uint32_t mine = kNoSlot;
  uint32_t free_slot = kNoSlot;
  for (uint32_t i = 0; i < kStatusAttachSlots; ++i) {
    StatusAttach& a = t->attach[i];
    uint64_t const stamp = __atomic_load_n(&a.stamp, __ATOMIC_RELAXED);
    if (stamp == me) {
      mine = i;
    } else if (stamp == 0) {
      if (free_slot == kNoSlot) free_slot = i;
    } else if (!os::ProcessStampAlive(stamp)) {
      // Its objects can no longer detach themselves.
      uint32_t const count = m_pHeader->dwInstanceCount;
      ChangeCounts(m_pHeader, t, i, 0, 0, a.count < count ? count - a.count : 0);
      if (free_slot == kNoSlot) free_slot = i;
    }
  }
  uint32_t const count = m_pHeader->dwInstanceCount;
  if (delta > 0) {
    uint32_t const slot = mine != kNoSlot ? mine : free_slot;
    uint32_t const had = slot != kNoSlot && slot == mine ? t->attach[slot].count : 0;
    ChangeCounts(m_pHeader, t, slot, me, had + 1, count + 1);
  } else if (delta < 0) {
    uint32_t const had = mine != kNoSlot ? t->attach[mine].count : 0;
    uint32_t const left = had > 0 ? had - 1 : 0;
    ChangeCounts(m_pHeader, t, mine, left > 0 ? me : 0, left, count > 0 ? count - 1 : 0);
  }
}

unsigned long CStatus::Lock() { return LockBlock() ? 1 : 0; }

unsigned long CStatus::Unlock() { return UnlockBlock() ? 1 : 0; }

unsigned long CStatus::SetStatus(void* data, unsigned long length) {
  if (data == nullptr || !Attached()) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_INVALID_PARAM);
    return 0;
  }
  uint32_t const size = m_pShare->size;
  if (length > size) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_DATA_TOO_BIG);
    return 0;
  }
  if (Lock() == 0) return 0;
  // The caller vouches for `length` bytes only; the rest of the status becomes zero. With a
  // trailer the new status goes to the shadow first, so a writer killed here never tears it.
  StatusTrailer* const t = m_pShare->trailer;
  unsigned char* const target = t != nullptr ? ShadowOf(t) : m_pStatusData;
  if (length > 0) std::memcpy(target, data, length);
  if (length < size) std::memset(target + length, 0, size - length);
  if (t != nullptr) {
    ipcb::common::StoreRelease(t->pending, 1);
    if (size > 0) std::memcpy(m_pStatusData, target, size);
    ipcb::common::StoreRelease(t->pending, 0);
    // Under the lock, so that a read gets the record with its generation. Seq-cst: before the
    // look at the reader table, as a reader's slot is before its look at the generation.
    __atomic_fetch_add(&t->writes, 1u, __ATOMIC_SEQ_CST);
  }
  Unlock();
  os::SetEventObject(m_hDataEvent);
  NotifyReaders();
  return 1;
}

unsigned long CStatus::GetStatus(void* buffer, unsigned long length, uint32_t* read_generation) {
  if (buffer == nullptr || !Attached()) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_INVALID_PARAM);
    return 0;
  }
  uint32_t const size = m_pShare->size;
  if (length < size) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  if (Lock() == 0) return 0;
  if (size > 0) std::memcpy(buffer, m_pStatusData, size);
  StatusTrailer* const t = m_pShare->trailer;
  uint32_t const generation = t != nullptr ? ipcb::common::Load(t->writes) : 0;
  Unlock();
  m_pShare->seen.store(generation);
  m_pShare->read_once.store(true);
  if (read_generation != nullptr) *read_generation = generation;
  os::ResetEventObject(m_hDataEvent);
  RearmReader();
  return 1;
}

unsigned long CStatus::GetStatus(void* buffer, unsigned long length) {
  return GetStatus(buffer, length, nullptr);
}

bool CStatus::Unread() const {
  StatusTrailer* const t = m_pShare->trailer;
  return !m_pShare->read_once.load() || ipcb::common::Load(t->writes) != m_pShare->seen.load();
}

unsigned long CStatus::WaitForNewStatus(unsigned long timeout_ms) {
  if (!Attached()) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_INVALID_PARAM);
    return 0;
  }
  uint32_t const ms = ipcb::common::ClampTimeout(timeout_ms);
  Deadline const deadline(ms);
  StatusTrailer* const t = m_pShare->trailer;
  os::Handle const mine = t != nullptr ? ReaderEvent() : nullptr;
  if (mine == nullptr) return WaitOnSharedEvent(ms);
  // This reader's own event: set by every write, reset only by this reader's reads, so no other
  // reader can hide a write from it. The generation decides; the event only wakes.
  if (Unread()) return 1;
  if (ms != 0 && ipcb::common::MultiCpu()) {
    // A writer that answers at once is caught without the sleep and wake-up (some 5 us between
    // processes).
    auto const until = std::chrono::steady_clock::now() + kWaitSpin;
    do {
      for (int i = 0; i < 64; ++i) {
        if (Unread()) return 1;
        ipcb::common::CpuRelax();
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  for (;;) {
    uint32_t const r = os::WaitForObject(mine, deadline.Remaining());
    if (Unread()) return 1;
    if (r != os::kWaitObject0) {
      ipcb::internal::StatusDoor::Note(*this, WaitFailure(r));
      return 0;
    }
    // Set for a write that this reader has read since: clear it and look again.
    os::ResetEventObject(mine);
    if (Unread()) {
      os::SetEventObject(mine);
      return 1;
    }
  }
}

uint32_t CStatus::WaitOnSharedEvent(uint32_t ms) {
  StatusTrailer* const t = m_pShare->trailer;
  if (ms != 0 && t != nullptr && ipcb::common::MultiCpu()) {
    uint32_t const seen = ipcb::common::LoadAcquire(t->writes);
    if (os::WaitForObject(m_hDataEvent, 0) == os::kWaitObject0) return 1;
    auto const until = std::chrono::steady_clock::now() + kWaitSpin;
    bool moved = false;
    do {
      for (int i = 0; i < 64 && !moved; ++i) {
        moved = ipcb::common::LoadAcquire(t->writes) != seen;
        ipcb::common::CpuRelax();
      }
    } while (!moved && std::chrono::steady_clock::now() < until);
    // Moved or not, the event decides (another reader may have reset it since).
  }
  uint32_t const r = os::WaitForObject(m_hDataEvent, ms);
  if (r == os::kWaitObject0) return 1;
  ipcb::internal::StatusDoor::Note(*this, WaitFailure(r));
  return 0;
}

os::Handle CStatus::ReaderEvent() {
  if (!Attached() || m_pShare->readers == nullptr) return nullptr;
  std::lock_guard<std::mutex> const hold(m_pShare->reader_mutex);
  Share& g = *m_pShare;
  if (g.event != nullptr) return g.event;
  if (g.no_slot) return nullptr;
  StatusReaders* const table = g.readers;
  uint64_t const me = os::CurrentProcessStamp();
  for (int pass = 0; pass < 2 && g.slot == kStatusReaderSlots; ++pass) {
    for (uint32_t i = 0; i < kStatusReaderSlots; ++i) {
      StatusReaderSlot& slot = table->slot[i];
      uint32_t state = ipcb::common::LoadAcquire(slot.state);
      if (state == kReaderLive && pass == 1 &&
          !os::ProcessStampAlive(__atomic_load_n(&slot.stamp, __ATOMIC_ACQUIRE))) {
        // A reader whose process ended: its slot is free again.
        __atomic_compare_exchange_n(&slot.state, &state, kReaderFree, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        state = ipcb::common::LoadAcquire(slot.state);
      }
      if (state != kReaderFree) continue;
      if (!__atomic_compare_exchange_n(&slot.state, &state, kReaderClaimed, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)) {
        continue;
      }
      uint32_t const serial = __atomic_fetch_add(&table->next_serial, 1u, __ATOMIC_SEQ_CST);
      char name[ipcb::common::kNameBuffer];
      ReaderEventName(name, g.reader_base, serial);
      os::Handle const event = os::CreateEventObject(name, true, false);
      if (event == nullptr) {
        ipcb::common::StoreRelease(slot.state, kReaderFree);
        break;
      }
      __atomic_store_n(&slot.stamp, me, __ATOMIC_RELAXED);
      __atomic_store_n(&slot.serial, serial, __ATOMIC_RELAXED);
      // Seq-cst: the slot is live before the look at the generation below, as a write advances
      // the generation before it looks at the slots.
      __atomic_store_n(&slot.state, kReaderLive, __ATOMIC_SEQ_CST);
      g.slot = i;
      g.event = event;
      break;
    }
  }
  if (g.event == nullptr) {
    g.no_slot = true;  // the table is full of live readers: this one keeps the shared event
    return nullptr;
  }
  if (Unread()) os::SetEventObject(g.event);
  return g.event;
}

// After a read: this reader's event shows only writes it has not read.
void CStatus::RearmReader() {
  os::Handle event;
  {
    std::lock_guard<std::mutex> const hold(m_pShare->reader_mutex);
    event = m_pShare->event;
  }
  if (event == nullptr) return;
  os::ResetEventObject(event);
  if (Unread()) os::SetEventObject(event);  // a write between the copy and the reset
}

// After a write: sets the event of every live reader of the table.
void CStatus::NotifyReaders() {
  StatusReaders* const table = m_pShare->readers;
  if (table == nullptr) return;
  std::lock_guard<std::mutex> const hold(m_pShare->reader_mutex);
  for (uint32_t i = 0; i < kStatusReaderSlots; ++i) {
    StatusReaderSlot& slot = table->slot[i];
    if (__atomic_load_n(&slot.state, __ATOMIC_SEQ_CST) != kReaderLive) continue;
    uint32_t const serial = __atomic_load_n(&slot.serial, __ATOMIC_RELAXED);
    Share::Peer& peer = m_pShare->peers[i];
    if (peer.event == nullptr || peer.serial != serial) {
      if (peer.event != nullptr) os::CloseObject(peer.event);
      char name[ipcb::common::kNameBuffer];
      ReaderEventName(name, m_pShare->reader_base, serial);
      peer.event = os::OpenEventObject(name);  // null: the reader has gone meanwhile
      peer.serial = serial;
    }
    if (peer.event != nullptr) os::SetEventObject(peer.event);
  }
}

os::Handle CStatus::NewStatusEvent() const { return Attached() ? m_hDataEvent : nullptr; }

unsigned long CStatus::GetStructType() { return Attached() ? m_pHeader->dwStructType : 0; }

unsigned long CStatus::GetInstanceCount() {
  if (!Attached()) {
    ipcb::internal::StatusDoor::Note(*this, STATUS_ERR_INVALID_PARAM);
    return 0;
  }
  if (Lock() == 0) return 0;
  // Attaches of processes that have ended leave the count before it is read.
  Reconcile(0);
  unsigned long const count = m_pHeader->dwInstanceCount;
  Unlock();
  return count;
}

// ---- error texts --------------------------------------------------------------------------

unsigned long CStatus::GetLastError(char* buffer, unsigned long length) {
  if (buffer != nullptr && length > 0 && m_dwLastError >= kFirstCode &&
      m_dwLastError <= kLastCode) {
    std::strncpy(buffer, M_LPCSZ_ERROR_MESSAGES[m_dwLastError - kFirstCode], length);
    buffer[length - 1] = '\0';
  }
  return m_dwLastError;
}

char* CStatus::GetErrorString(unsigned long code) {
  // The table is constant; the non-const result is what existing clients link against.
  return const_cast<char*>(CodeText(code));
}

char const* CStatus::CodeText(unsigned long code) {
  if (code < kFirstCode || code > kLastCode) return nullptr;
  return M_LPCSZ_ERROR_MESSAGES[code - kFirstCode];
}

// ---- the door (src/door/door.h) ------------------------------------------------------------

namespace ipcb {
namespace internal {

namespace {

// The door call running on this thread, as for the FIFO (src/door/fifo_door.cpp).
struct StatusCall {
  CStatus const* status = nullptr;
  uint32_t code = CStatus::STATUS_ERR_OK;
};
thread_local StatusCall* t_status_call = nullptr;

class EnterStatus {
 public:
  EnterStatus(StatusCall& call, CStatus const& status) : saved_(t_status_call) {
    call.status = &status;
    t_status_call = &call;
  }
  ~EnterStatus() { t_status_call = saved_; }
  EnterStatus(EnterStatus const&) = delete;
  EnterStatus& operator=(EnterStatus const&) = delete;

 private:
  StatusCall* saved_;
};

uint32_t Result(StatusCall const& call) {
  if (call.code != CStatus::STATUS_ERR_OK) return call.code;
  uint32_t const code = os::LastError();
  return code != os::kErrorSuccess ? code : IPCB_ERR_INTERNAL;
}

}  // namespace

void StatusDoor::Note(CStatus& status, uint32_t code) {
  __atomic_store_n(&status.m_dwLastError, code, __ATOMIC_RELAXED);
  StatusCall* const call = t_status_call;
  if (call != nullptr && call->status == &status) call->code = code;
}

uint32_t StatusDoor::Create(char const* name, uint32_t type, void const* initial, uint32_t size,
                            uint32_t timeout_ms, CStatus** out) {
  *out = nullptr;
  unsigned char none = 0;
  void* const first = initial != nullptr ? const_cast<void*>(initial) : &none;
  unsigned long result = CStatus::STATUS_ERR_OK;
  // The class only reads the name and the initial status; its parameters predate const.
  std::unique_ptr<CStatus> s(
      new CStatus(const_cast<char*>(name), type, timeout_ms, first, size, &result));
  if (result != CStatus::STATUS_ERR_OK) {
    if (result == CStatus::STATUS_ERR_ALREADY_EXISTS) return static_cast<uint32_t>(result);
    uint32_t const why = WhyMissing(name, "status", static_cast<uint32_t>(result));
    return why == IPCB_ERR_NAMESPACE ? why : static_cast<uint32_t>(result);
  }
  *out = s.release();
  return IPCB_OK;
}

uint32_t StatusDoor::Open(char const* name, uint32_t timeout_ms, CStatus** out) {
  *out = nullptr;
  unsigned long result = CStatus::STATUS_ERR_OK;
  std::unique_ptr<CStatus> s(new CStatus(const_cast<char*>(name), timeout_ms, &result));
  if (result != CStatus::STATUS_ERR_OK) {
    if (result == CStatus::STATUS_ERR_DONT_EXIST) {
      return WhyMissing(name, "status", static_cast<uint32_t>(result));
    }
    return static_cast<uint32_t>(result);
  }
  *out = s.release();
  return IPCB_OK;
}

uint32_t StatusDoor::Set(CStatus& status, void const* data, uint32_t length) {
  StatusCall call;
  EnterStatus const in(call, status);
  unsigned char none = 0;
  void* const from = data != nullptr ? const_cast<void*>(data) : &none;
  return status.SetStatus(from, length) ? IPCB_OK : Result(call);
}

uint32_t StatusDoor::Get(CStatus& status, void* buffer, uint32_t size) {
  StatusCall call;
  EnterStatus const in(call, status);
  unsigned char none = 0;
  void* const into = buffer != nullptr ? buffer : &none;
  return status.GetStatus(into, size) ? IPCB_OK : Result(call);
}

uint32_t StatusDoor::Peek(CStatus& status, void* buffer, uint32_t size) {
  StatusCall call;
  EnterStatus const in(call, status);
  if (!status.Attached()) return CStatus::STATUS_ERR_INVALID_PARAM;
  uint32_t const stored = status.m_pShare->size;
  if (size < stored) return CStatus::STATUS_ERR_BUFFER_TOO_SMALL;
  if (status.Lock() == 0) return Result(call);
  if (stored > 0) std::memcpy(buffer, status.m_pStatusData, stored);
  status.Unlock();
  return IPCB_OK;
}

uint32_t StatusDoor::Wait(CStatus& status, uint32_t timeout_ms) {
  StatusCall call;
  EnterStatus const in(call, status);
  return status.WaitForNewStatus(timeout_ms) ? IPCB_OK : Result(call);
}

uint32_t StatusDoor::InstanceCount(CStatus& status, uint32_t* count) {
  StatusCall call;
  EnterStatus const in(call, status);
  // An attached object counts itself, so 0 is always a failure.
  unsigned long const n = status.GetInstanceCount();
  if (n == 0) return Result(call);
  *count = static_cast<uint32_t>(n);
  return IPCB_OK;
}

uint32_t StatusDoor::Size(CStatus const& status) {
  return status.Attached() ? status.m_pShare->size : 0;
}

uint32_t StatusDoor::StructType(CStatus const& status) {
  return status.Attached() ? status.m_pHeader->dwStructType : 0;
}

}  // namespace internal
}  // namespace ipcb
