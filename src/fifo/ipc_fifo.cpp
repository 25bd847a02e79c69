// The cross-process FIFO: a named semaphore (the lock), a named region (header + elements) and
// a named manual-reset event (data available).
//
// Construction acquires into locals and commits to members only when every step succeeded;
// every failure releases what was obtained before it throws. A creator gives the lock back
// before it closes anything, so an opener already waiting for it wakes, fails to open what is
// not there, and throws instead of waiting forever on a semaphore nobody will release.
#include <cstring>

#include "ipcblocks/fifo.h"
#include "fifo/spin.h"

namespace os = ipcb::os;

char CIPCCircularFifo::M_SZ_DEFAULT_NAME[7] = "MyFifo";

namespace {

constexpr uint32_t kHeaderBytes = sizeof(FifoHeader);
constexpr int kLockSpins = 100;

// "<name cut to 258 - strlen(suffix) characters><suffix>": at most 258 characters.
void DeriveName(char (&out)[260], char const* name, char const* suffix) {
  size_t const suffix_len = std::strlen(suffix);
  size_t const keep = 258 - suffix_len;
  size_t len = 0;
  while (len < keep && name[len] != '\0') ++len;
  std::memcpy(out, name, len);
  std::memcpy(out + len, suffix, suffix_len + 1);
}

// What a constructor holds until it commits; the destructor gives back whatever is left.
struct Pending {
  ipcb::os::Handle semaphore = nullptr;
  ipcb::os::Handle event = nullptr;
  ipcb::os::Handle mapping = nullptr;
  void* view = nullptr;
  bool holds_lock = false;

  ~Pending() {
    if (holds_lock) ipcb::os::ReleaseSemaphoreObject(semaphore, 1, nullptr);
    if (view) ipcb::os::UnmapView(view);
    if (mapping) ipcb::os::CloseObject(mapping);
    if (event) ipcb::os::CloseObject(event);
    if (semaphore) ipcb::os::CloseObject(semaphore);
  }
};

inline uint32_t Load(uint32_t const& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline void Store(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

}  // namespace

CIPCCircularFifo::CIPCCircularFifo(unsigned long capacity, unsigned long size, char* name,
                                   unsigned long timeout)
    : m_hSemaphore(nullptr), m_hMapping(nullptr), m_dwTimeout(timeout) {
  char sem_name[260];
  char map_name[260];
  char event_name[260];
  DeriveName(sem_name, name, "_IPCFIFO_Sem");
  DeriveName(map_name, name, "_IPCFIFO_ShareMem");
  DeriveName(event_name, name, "_IPCFIFO_EvData");
  uint32_t const wait_ms =
      timeout > os::kInfinite ? os::kInfinite : static_cast<uint32_t>(timeout);

  Pending p;
  p.semaphore = os::CreateSemaphoreObject(sem_name, 0, 1);
  if (p.semaphore == nullptr) throw FIFO_ERR_CREATE_SEMAPHORE;
  uint32_t const created = os::LastError();
  uint32_t max_elements = 0;
  uint32_t element_size = 0;
  if (created == 0) {
    // New: the semaphore's count is 0, so this object holds the lock until the header is written.
    p.holds_lock = true;
    p.event = os::CreateEventObject(event_name, true, false);
    if (p.event == nullptr) throw FIFO_ERR_CREATE_EVENT;
    uint64_t const bytes = uint64_t{capacity} * size;
    if (capacity > 0xFFFFFFFFUL || size > 0xFFFFFFFFUL || bytes == 0 ||
        bytes > 0xFFFFFFFFu - kHeaderBytes) {
      throw FIFO_ERR_INVALID_SIZE;
    }
    uint32_t const total = static_cast<uint32_t>(bytes) + kHeaderBytes;
    p.mapping = os::CreateMappingObject(map_name, total);
    if (p.mapping == nullptr) throw FIFO_ERR_MEMORY_ALLOC;
    p.view = os::MapView(p.mapping, os::kFileMapAllAccess);
    if (p.view == nullptr) throw FIFO_ERR_MEMORY_ALLOC;
    // A region of this name that someone else made too small would put the ring past its end.
    if (os::ViewSize(p.view) < total) throw FIFO_ERR_INVALID_SIZE;
    max_elements = static_cast<uint32_t>(capacity);
    element_size = static_cast<uint32_t>(size);
    FifoHeader* const h = static_cast<FifoHeader*>(p.view);
    Store(h->dwMaxElements, max_elements);
    Store(h->dwSizeOfElement, element_size);
    Store(h->dwWriteIndex, 0);
    Store(h->dwNbElements, 0);
    Store(h->dwOverrun, 0);
  } else if (created == os::kErrorAlreadyExists) {
    // Existing: a creator may still be initialising; it holds the lock until it is done.
    uint32_t const r = os::WaitForObject(p.semaphore, wait_ms);
    if (r == os::kWaitTimeout) throw FIFO_ERR_TIMEOUT;
    if (r != os::kWaitObject0) throw FIFO_ERR_CREATE_SEMAPHORE;
    p.holds_lock = true;
    p.event = os::OpenEventObject(event_name);
    if (p.event == nullptr) throw FIFO_ERR_OPEN_EVENT;
    p.mapping = os::OpenMappingObject(map_name, os::kFileMapWrite);
    if (p.mapping == nullptr) throw FIFO_ERR_MEMORY_ALLOC;
    p.view = os::MapView(p.mapping, os::kFileMapAllAccess);
    if (p.view == nullptr) throw FIFO_ERR_MEMORY_ALLOC;
    // Any process can write the header: its sizes must describe a ring inside this region.
    FifoHeader const* const h = static_cast<FifoHeader const*>(p.view);
    max_elements = Load(h->dwMaxElements);
    element_size = Load(h->dwSizeOfElement);
    uint64_t const bytes = uint64_t{max_elements} * element_size;
    if (bytes == 0 || bytes + kHeaderBytes > os::ViewSize(p.view) ||
        bytes > 0xFFFFFFFFu - kHeaderBytes) {
      throw FIFO_ERR_INVALID_SIZE;
    }
  } else {
    throw FIFO_ERR_CREATE_SEMAPHORE;
  }

  // Commit.
  m_hSemaphore = p.semaphore;
  m_hDataEvent = p.event;
  m_hMapping = p.mapping;
  m_pHeader = static_cast<FifoHeader*>(p.view);
  m_pBuffer = static_cast<unsigned char*>(p.view) + kHeaderBytes;
  m_pBufferEnd = m_pBuffer + static_cast<size_t>(max_elements) * element_size;
  SetGeometry(max_elements, element_size);
  m_bTryLock = 0;
  p.semaphore = p.event = p.mapping = nullptr;
  p.view = nullptr;
  p.holds_lock = false;
  UnlockFifo();
  m_dwLastError = FIFO_ERR_OK;
}

CIPCCircularFifo::CIPCCircularFifo(char* name, unsigned long timeout)
    : CIPCCircularFifo(0, 0, name, timeout) {}

CIPCCircularFifo::CIPCCircularFifo(CIPCCircularFifo const& other)
    : CCircularFifo(other),
      m_hSemaphore(other.m_hSemaphore),
      m_hMapping(other.m_hMapping),
      m_dwTimeout(other.m_dwTimeout) {}

CIPCCircularFifo& CIPCCircularFifo::operator=(CIPCCircularFifo const& other) {
  if (this == &other) return *this;
  Release();
  CCircularFifo::operator=(other);
  m_hSemaphore = other.m_hSemaphore;
  m_hMapping = other.m_hMapping;
  m_dwTimeout = other.m_dwTimeout;
  return *this;
}

CIPCCircularFifo::~CIPCCircularFifo() { Release(); }

void CIPCCircularFifo::Release() {
  if (!ReleaseShare()) return;
  if (m_hSemaphore) {
    // Another thread of this process may be inside an operation: let it finish.
    os::WaitForObject(m_hSemaphore, os::kInfinite);
    os::ReleaseSemaphoreObject(m_hSemaphore, 1, nullptr);
    os::CloseObject(m_hSemaphore);
  }
  if (m_hDataEvent) os::CloseObject(m_hDataEvent);
  if (m_pHeader) os::UnmapView(m_pHeader);
  if (m_hMapping) os::CloseObject(m_hMapping);
  m_hSemaphore = m_hDataEvent = m_hMapping = nullptr;
  m_pHeader = nullptr;
  m_pBuffer = m_pBufferEnd = nullptr;
}

unsigned long CIPCCircularFifo::LockFifo() {
  uint32_t const wait_ms =
      m_dwTimeout > os::kInfinite ? os::kInfinite : static_cast<uint32_t>(m_dwTimeout);
  if (wait_ms != 0 && ipcb::fifo::MultiCpu()) {
    // The lock is held for a copy of at most a batch: try a little before sleeping on it.
    for (int i = 0; i < kLockSpins; ++i) {
      uint32_t const r = os::WaitForObject(m_hSemaphore, 0);
      if (r == os::kWaitObject0) return 1;
      if (r != os::kWaitTimeout) {
        m_dwLastError = os::LastError();
        return 0;
      }
      ipcb::fifo::CpuRelax();
    }
  }
  uint32_t const r = os::WaitForObject(m_hSemaphore, wait_ms);
  if (r == os::kWaitObject0) return 1;
  m_dwLastError = r == os::kWaitTimeout ? FIFO_ERR_TIMEOUT : os::LastError();
  return 0;
}

unsigned long CIPCCircularFifo::UnlockFifo() {
  if (os::ReleaseSemaphoreObject(m_hSemaphore, 1, nullptr)) return 1;
  m_dwLastError = os::LastError();
  return 0;
}
