// The status block. Sections: helpers (names, scoped handles), the group of copies,
// create and open, destruction and copies, the operations, the error texts.
#include "ipcblocks/status.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

namespace os = ipcb::os;

namespace {

constexpr uint32_t kHeaderSize = sizeof(StatusHeader);
constexpr size_t kNameBuffer = 260;
constexpr size_t kMaxDerivedName = 258;
constexpr unsigned long kFirstCode = CStatus::STATUS_ERR_OK;
constexpr unsigned long kLastCode = CStatus::STATUS_ERR_DONT_EXIST;
constexpr char kSemSuffix[] = "_IPCSTATUS_Sem";
constexpr char kShmSuffix[] = "_IPCSTATUS_ShareMem";
constexpr char kEventSuffix[] = "_IPCSTATUS_EvData";

// True when `value` does not fit an unsigned 32-bit word (only possible with a 64-bit long).
bool Above32Bits(unsigned long value) { return (static_cast<uint64_t>(value) >> 32) != 0; }

uint32_t ToTimeout(unsigned long ms) {
  return Above32Bits(ms) ? os::kInfinite : static_cast<uint32_t>(ms);
}

// The caller's name cut so that name + suffix has at most 258 characters, then the suffix.
void DeriveName(char (&out)[kNameBuffer], char const* name, char const* suffix) {
  size_t const suffix_len = std::strlen(suffix);
  size_t const keep_max = kMaxDerivedName - suffix_len;
  size_t keep = 0;
  while (keep < keep_max && name[keep] != '\0') ++keep;
  std::memcpy(out, name, keep);
  std::memcpy(out + keep, suffix, suffix_len + 1);
}

// The names of a block's three kernel objects.
struct BlockNames {
  explicit BlockNames(char const* name) {
    DeriveName(sem, name, kSemSuffix);
    DeriveName(shm, name, kShmSuffix);
    DeriveName(event, name, kEventSuffix);
  }
  char sem[kNameBuffer];
  char shm[kNameBuffer];
  char event[kNameBuffer];
};

// The code a failed wait leaves: STATUS_ERR_TIMEOUT for a time-out, else the system's number.
uint32_t WaitFailure(uint32_t wait_result) {
  return wait_result == os::kWaitTimeout ? static_cast<uint32_t>(CStatus::STATUS_ERR_TIMEOUT)
                                         : os::LastError();
}

// A handle closed on scope exit unless released into a member.
class ScopedHandle {
 public:
  explicit ScopedHandle(os::Handle h) : h_(h) {}
  ScopedHandle(ScopedHandle const&) = delete;
  ScopedHandle& operator=(ScopedHandle const&) = delete;
  ~ScopedHandle() {
    if (h_ != nullptr) os::CloseObject(h_);
  }
  os::Handle get() const { return h_; }
  os::Handle release() {
    os::Handle h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  os::Handle h_;
};

class ScopedView {
 public:
  explicit ScopedView(void* v) : v_(v) {}
  ScopedView(ScopedView const&) = delete;
  ScopedView& operator=(ScopedView const&) = delete;
  ~ScopedView() {
    if (v_ != nullptr) os::UnmapView(v_);
  }
  void* get() const { return v_; }
  void* release() {
    void* v = v_;
    v_ = nullptr;
    return v;
  }

 private:
  void* v_;
};

}  // namespace

// One group of objects that share handles and a view (an object and its copies). `attached`
// says whether the group was counted in the header; only then does its end lower the count.
struct CStatus::Share {
  std::atomic<unsigned> refs{1};
  bool attached = false;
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
      m_dwTimeout(ToTimeout(timeout_ms)),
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
    if (existing.get() != nullptr) return STATUS_ERR_ALREADY_EXISTS;
  }
  // A create that races another one past the open above gets the other's semaphore back; only
  // a new one is held by us, at count 0, until the block is complete.
  ScopedHandle sem(os::CreateSemaphoreObject(names.sem, 0, 1));
  if (sem.get() == nullptr || os::LastError() == os::kErrorAlreadyExists) {
    return STATUS_ERR_ALREADY_EXISTS;
  }
  // An event or a mapping of these names without the lock belongs to another block whose name
  // agrees with ours in its first characters: leave it alone.
  ScopedHandle event(os::CreateEventObject(names.event, true, true));
  if (event.get() == nullptr) return STATUS_ERR_CREATE_EVENT;
  if (os::LastError() == os::kErrorAlreadyExists) return STATUS_ERR_ALREADY_EXISTS;
  uint32_t const region_size = static_cast<uint32_t>(status_size) + kHeaderSize;
  ScopedHandle mapping(os::CreateMappingObject(names.shm, region_size));
  if (mapping.get() == nullptr) return STATUS_ERR_MEMORY_ALLOC;
  if (os::LastError() == os::kErrorAlreadyExists) return STATUS_ERR_ALREADY_EXISTS;
  ScopedView view(os::MapView(mapping.get(), os::kFileMapAllAccess));
  if (view.get() == nullptr) return STATUS_ERR_MEMORY_ALLOC;

  StatusHeader* header = static_cast<StatusHeader*>(view.get());
  header->dwStructType = static_cast<uint32_t>(struct_type);
  header->dwNumberOfItems = 1;
  header->dwStatusSize = static_cast<uint32_t>(status_size);
  header->dwMaxItems = 1;
  std::strncpy(header->szSemName, names.sem, sizeof header->szSemName);
  header->szSemName[sizeof header->szSemName - 1] = '\0';
  header->dwInstanceCount = 1;
  unsigned char* data = reinterpret_cast<unsigned char*>(view.get()) + kHeaderSize;
  if (status_size > 0) std::memcpy(data, initial_status, status_size);

  // A block whose lock cannot be freed is of no use to anybody: report it rather than hand out
  // an object whose every operation would time out.
  if (!os::ReleaseSemaphoreObject(sem.get(), 1, nullptr)) return os::LastError();

  m_pHeader = static_cast<StatusHeader*>(view.release());
  m_pStatusData = data;
  m_hSemaphore = sem.release();
  m_hMapping = mapping.release();
  m_hDataEvent = event.release();
  m_pShare->attached = true;
  return STATUS_ERR_OK;
}

CStatus::CStatus(char* name, unsigned long timeout_ms, unsigned long* result)
    : m_pHeader(nullptr),
      m_pStatusData(nullptr),
      m_hSemaphore(nullptr),
      m_hMapping(nullptr),
      m_dwTimeout(ToTimeout(timeout_ms)),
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
  if (view_size < kHeaderSize || m_pHeader->dwStatusSize > view_size - kHeaderSize) {
    UnlockBlock();
    CloseAll();
    return STATUS_ERR_OPEN_SHM;
  }
  ++m_pHeader->dwInstanceCount;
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
      m_pShare(other.m_pShare) {
  if (m_pShare != nullptr) m_pShare->refs.fetch_add(1, std::memory_order_relaxed);
}

CStatus& CStatus::operator=(CStatus const& other) {
  if (this == &other) return *this;
  // Join the other group first, so leaving ours cannot end a group that both belong to.
  if (other.m_pShare != nullptr) other.m_pShare->refs.fetch_add(1, std::memory_order_relaxed);
  ReleaseShared();
  m_pHeader = other.m_pHeader;
  m_pStatusData = other.m_pStatusData;
  m_hSemaphore = other.m_hSemaphore;
  m_hMapping = other.m_hMapping;
  m_dwTimeout = other.m_dwTimeout;
  m_dwLastError = other.m_dwLastError;
  m_hDataEvent = other.m_hDataEvent;
  m_pShare = other.m_pShare;
  return *this;
}

void CStatus::ReleaseShared() {
  Share* share = m_pShare;
  m_pShare = nullptr;
  if (share != nullptr && share->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    // Other copies still use the handles and the view.
    m_pHeader = nullptr;
    m_pStatusData = nullptr;
    m_hSemaphore = m_hMapping = m_hDataEvent = nullptr;
    return;
  }
  bool const attached = share != nullptr && share->attached;
  delete share;
  if (!attached) {
    CloseAll();
    return;
  }
  // Without the lock the count cannot be changed safely; the handles and view go back anyway.
  bool const locked = LockBlock();
  if (locked) --m_pHeader->dwInstanceCount;
  os::UnmapView(m_pHeader);
  m_pHeader = nullptr;
  m_pStatusData = nullptr;
  os::CloseObject(m_hMapping);
  m_hMapping = nullptr;
  if (locked) UnlockBlock();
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

bool CStatus::LockBlock() {
  uint32_t const r = os::WaitForObject(m_hSemaphore, m_dwTimeout);
  if (r == os::kWaitObject0) return true;
  m_dwLastError = WaitFailure(r);
  return false;
}

bool CStatus::UnlockBlock() {
  if (os::ReleaseSemaphoreObject(m_hSemaphore, 1, nullptr)) return true;
  m_dwLastError = os::LastError();
  return false;
}

unsigned long CStatus::Lock() { return LockBlock() ? 1 : 0; }

unsigned long CStatus::Unlock() { return UnlockBlock() ? 1 : 0; }

unsigned long CStatus::SetStatus(void* data, unsigned long length) {
  if (data == nullptr || !Attached()) {
    m_dwLastError = STATUS_ERR_INVALID_PARAM;
    return 0;
  }
  uint32_t const size = m_pHeader->dwStatusSize;
  if (length > size) {
    m_dwLastError = STATUS_ERR_DATA_TOO_BIG;
    return 0;
  }
  if (Lock() == 0) return 0;
  // The caller vouches for `length` bytes only; the rest of the status becomes zero.
  if (length > 0) std::memcpy(m_pStatusData, data, length);
  if (length < size) std::memset(m_pStatusData + length, 0, size - length);
  Unlock();
  os::SetEventObject(m_hDataEvent);
  return 1;
}

unsigned long CStatus::GetStatus(void* buffer, unsigned long length) {
  if (buffer == nullptr || !Attached()) {
    m_dwLastError = STATUS_ERR_INVALID_PARAM;
    return 0;
  }
  uint32_t const size = m_pHeader->dwStatusSize;
  if (length < size) {
    m_dwLastError = STATUS_ERR_BUFFER_TOO_SMALL;
    return 0;
  }
  if (Lock() == 0) return 0;
  if (size > 0) std::memcpy(buffer, m_pStatusData, size);
  Unlock();
  os::ResetEventObject(m_hDataEvent);
  return 1;
}

unsigned long CStatus::WaitForNewStatus(unsigned long timeout_ms) {
  if (!Attached()) {
    m_dwLastError = STATUS_ERR_INVALID_PARAM;
    return 0;
  }
  uint32_t const r = os::WaitForObject(m_hDataEvent, ToTimeout(timeout_ms));
  if (r == os::kWaitObject0) return 1;
  m_dwLastError = WaitFailure(r);
  return 0;
}

unsigned long CStatus::GetStructType() { return Attached() ? m_pHeader->dwStructType : 0; }

unsigned long CStatus::GetInstanceCount() {
  if (!Attached()) {
    m_dwLastError = STATUS_ERR_INVALID_PARAM;
    return 0;
  }
  if (Lock() == 0) return 0;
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
  if (code < kFirstCode || code > kLastCode) return nullptr;
  // The table is constant; the non-const result is what existing clients link against.
  return const_cast<char*>(M_LPCSZ_ERROR_MESSAGES[code - kFirstCode]);
}
