// CXSharedMemObject: names, creating, opening, copies, closing and the lock.
//
// Sections: the message table; names; creating; opening; copies and closing; the lock.
// The item operations live in item_operations.cpp.
#include <atomic>
#include <cstring>
#include <new>

#include "ipcblocks/itemtable.h"
#include "itemtable/region.h"

namespace os = ipcb::os;

// The count of objects sharing one view and its handles. Copies may live on different threads.
struct CXSharedMemObject::Share {
  std::atomic<unsigned> holders{1};
};

unsigned long const CXSharedMemObject::SMO_ERR_OK;
unsigned long const CXSharedMemObject::SMO_ERR_INVALID_PARAM;
unsigned long const CXSharedMemObject::SMO_ERR_MEMORY_ALLOC;
unsigned long const CXSharedMemObject::SMO_ERR_OPEN_SHM;
unsigned long const CXSharedMemObject::SMO_ERR_CREATE_SHM;
unsigned long const CXSharedMemObject::SMO_ERR_TIMEOUT;
unsigned long const CXSharedMemObject::SMO_ERR_OUT_OF_RANGE;
unsigned long const CXSharedMemObject::SMO_ERR_NO_ITEM;
unsigned long const CXSharedMemObject::SMO_ERR_ALREADY_EXISTS;
unsigned long const CXSharedMemObject::SMO_ERR_CREATE_FILE;
unsigned long const CXSharedMemObject::SMO_ERR_DONT_EXIST;
unsigned long const CXSharedMemObject::SMO_ERR_FULL;

char const* const CXSharedMemObject::M_LPCSZ_ERROR_MESSAGES[12] = {
    "CXSharedMemObject: No error",
    "CXSharedMemObject: Invalid parameter",
    "CXSharedMemObject: Memory allocation error",
    "CXSharedMemObject: Could not open shared memory",
    "CXSharedMemObject: Could not create shared memory",
    "CXSharedMemObject: Timeout occurs before the shared memory could be freed",
    "CXSharedMemObject: The position if out-of-range",
    "CXSharedMemObject: Could not find the item or no item found for the specified position",
    "CXSharedMemObject: The shared memory already exists",
    "CXSharedMemObject: Could not create shared memory backup file",
    "CXSharedMemObject: The shared memory does not exists",
    "CXSharedMemObject: The shared memory is full",
};

unsigned long CXSharedMemObject::SetLastError(unsigned long code) {
  return CXErrorManager::SetLastError(code, SMO_ERR_OK, M_LPCSZ_ERROR_MESSAGES, 12);
}

char const* CXSharedMemObject::GetErrorString(unsigned long code) {
  if (code >= SMO_ERR_OK && code <= SMO_ERR_FULL) return M_LPCSZ_ERROR_MESSAGES[code - SMO_ERR_OK];
  return UNKNOWN_ERROR_TEXT;
}

// ---- Names ----

namespace {

constexpr size_t kNameBuffer = 260;
constexpr size_t kNameMax = 258;

void BuildName(char const* name, char const* suffix, char* out) {
  size_t const suffix_len = std::strlen(suffix);
  size_t const keep = kNameMax - suffix_len;
  size_t n = 0;
  while (n < keep && name[n] != '\0') ++n;
  std::memcpy(out, name, n);
  std::memcpy(out + n, suffix, suffix_len + 1);
}

}  // namespace

void CXSharedMemObject::CommonInit(char* name, char* const mutex_name, char* const mapping_name) {
  BuildName(name, "_SMO_Lock", mutex_name);
  BuildName(name, "_SMO_ShareMem", mapping_name);
  m_pHeader = nullptr;
  m_pSlotMap = nullptr;
  m_pItemArea = nullptr;
  m_hMutex = nullptr;
  m_hMapping = nullptr;
  m_dwMaxItemsSeen = 0;
  m_dwItemSizeSeen = 0;
}

// ---- Creating ----

CXSharedMemObject::CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long item_type,
                                     unsigned long max_items, unsigned long item_size,
                                     unsigned long* result)
    : m_dwTimeout(timeout_ms), m_pShare(nullptr) {
  unsigned long rc = SMO_ERR_OK;
  if (result) *result = SMO_ERR_OK;
  char mutex_name[kNameBuffer];
  char mapping_name[kNameBuffer];
  CommonInit(name, mutex_name, mapping_name);

  bool owns_mutex = false;
  uint64_t const region = itemtable::RegionSize(item_size, max_items);
  if (region > 0xFFFFFFFFu) {
    rc = SMO_ERR_INVALID_PARAM;
  } else if ((m_pShare = new (std::nothrow) Share) == nullptr) {
    rc = SMO_ERR_MEMORY_ALLOC;
  } else if ((m_hMutex = os::OpenMutexObject(mutex_name)) != nullptr) {
    rc = SMO_ERR_ALREADY_EXISTS;
  } else if ((m_hMutex = os::CreateMutexObject(mutex_name, true)) == nullptr) {
    rc = SMO_ERR_CREATE_SHM;
  } else if (os::LastError() == os::kErrorAlreadyExists) {
    // Created by another party between the open and the create: not ours, not owned.
    rc = SMO_ERR_ALREADY_EXISTS;
  } else {
    owns_mutex = true;
    m_hMapping = os::CreateMappingObject(mapping_name, static_cast<uint32_t>(region));
    if (m_hMapping == nullptr) {
      rc = SMO_ERR_MEMORY_ALLOC;
    } else if (os::LastError() == os::kErrorAlreadyExists) {
      // Another table's mapping (its name shares our first 245 characters): it is not ours to
      // write, so give up everything, the new mutex included, and leave the name free.
      rc = SMO_ERR_ALREADY_EXISTS;
      os::CloseObject(m_hMapping);
      m_hMapping = nullptr;
      os::ReleaseMutexObject(m_hMutex);
      owns_mutex = false;
      os::CloseObject(m_hMutex);
      m_hMutex = nullptr;
    } else if ((m_pHeader = static_cast<SharedMemHeader*>(
                    os::MapView(m_hMapping, os::kFileMapAllAccess))) == nullptr) {
      rc = SMO_ERR_MEMORY_ALLOC;
    } else {
      m_pSlotMap = reinterpret_cast<unsigned char*>(m_pHeader) + sizeof(SharedMemHeader);
      m_pItemArea = m_pSlotMap + max_items;
      m_dwMaxItemsSeen = static_cast<uint32_t>(max_items);
      m_dwItemSizeSeen = static_cast<uint32_t>(item_size);
      m_pHeader->dwItemType = static_cast<uint32_t>(item_type);
      m_pHeader->dwNumberOfItems = 0;
      m_pHeader->dwItemSize = m_dwItemSizeSeen;
      m_pHeader->dwMaxItems = m_dwMaxItemsSeen;
      m_pHeader->dwInstanceCount = 1;
      m_pHeader->dwBackupFile = 0;
      std::memset(m_pSlotMap, 0, max_items);
      SetLastError(SMO_ERR_OK);
    }
  }
  if (owns_mutex) os::ReleaseMutexObject(m_hMutex);
  if (m_hMutex == nullptr && m_hMapping == nullptr && m_pHeader == nullptr) {
    delete m_pShare;
    m_pShare = nullptr;
  }
  if (result) *result = rc;
}

// ---- Opening ----

CXSharedMemObject::CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long* result)
    : m_dwTimeout(timeout_ms), m_pShare(nullptr) {
  unsigned long rc = SMO_ERR_OK;
  if (result) *result = SMO_ERR_OK;
  char mutex_name[kNameBuffer];
  char mapping_name[kNameBuffer];
  CommonInit(name, mutex_name, mapping_name);

  if ((m_pShare = new (std::nothrow) Share) == nullptr) {
    rc = SMO_ERR_OPEN_SHM;
  } else if ((m_hMutex = os::OpenMutexObject(mutex_name)) == nullptr) {
    rc = SMO_ERR_DONT_EXIST;
  } else if ((m_hMapping = os::OpenMappingObject(mapping_name, os::kFileMapWrite)) == nullptr) {
    rc = SMO_ERR_OPEN_SHM;
  } else if ((m_pHeader = static_cast<SharedMemHeader*>(
                  os::MapView(m_hMapping, os::kFileMapAllAccess))) == nullptr) {
    rc = SMO_ERR_OPEN_SHM;
  } else {
    m_pSlotMap = reinterpret_cast<unsigned char*>(m_pHeader) + sizeof(SharedMemHeader);
    SetLastError(SMO_ERR_OK);
    // The header may be read only under the lock: a creator holds it until the header is
    // written. The geometry is not known yet, so an abandoned lock is repaired after the
    // header has been checked.
    uint32_t const wait = WaitForLock();
    if (wait == os::kWaitTimeout) {
      SetLastError(SMO_ERR_TIMEOUT);
      rc = SMO_ERR_TIMEOUT;
    } else if (wait != os::kWaitObject0 && wait != os::kWaitAbandoned) {
      // Only an attached object may report SMO_ERR_OK.
      SetLastError(SMO_ERR_OPEN_SHM);
      rc = SMO_ERR_OPEN_SHM;
    } else {
      if (HeaderFitsView()) {
        m_dwMaxItemsSeen = m_pHeader->dwMaxItems;
        m_dwItemSizeSeen = m_pHeader->dwItemSize;
        m_pItemArea = m_pSlotMap + m_dwMaxItemsSeen;
        if (wait == os::kWaitAbandoned) RepairAfterAbandonment();
        m_pHeader->dwInstanceCount = m_pHeader->dwInstanceCount + 1;
      } else {
        SetLastError(SMO_ERR_OPEN_SHM);
        rc = SMO_ERR_OPEN_SHM;
      }
      os::ReleaseMutexObject(m_hMutex);
    }
  }
  if (m_hMutex == nullptr) {
    delete m_pShare;
    m_pShare = nullptr;
  }
  if (result) *result = rc;
}

bool CXSharedMemObject::HeaderFitsView() const {
  size_t const view = os::ViewSize(m_pHeader);
  if (view < sizeof(SharedMemHeader)) return false;
  return itemtable::RegionSize(m_pHeader->dwItemSize, m_pHeader->dwMaxItems) <= view;
}

// ---- Copies and closing ----

CXSharedMemObject::CXSharedMemObject(CXSharedMemObject const& other)
    : CXErrorManager(other),
      m_pHeader(other.m_pHeader),
      m_pSlotMap(other.m_pSlotMap),
      m_pItemArea(other.m_pItemArea),
      m_hMutex(other.m_hMutex),
      m_hMapping(other.m_hMapping),
      m_dwTimeout(other.m_dwTimeout),
      m_dwMaxItemsSeen(other.m_dwMaxItemsSeen),
      m_dwItemSizeSeen(other.m_dwItemSizeSeen),
      m_pShare(other.m_pShare) {
  if (m_pShare) m_pShare->holders.fetch_add(1, std::memory_order_relaxed);
}

CXSharedMemObject& CXSharedMemObject::operator=(CXSharedMemObject const& other) {
  if (this == &other) return *this;
  // Take the new share before giving up the old one: both may be the same.
  if (other.m_pShare) other.m_pShare->holders.fetch_add(1, std::memory_order_relaxed);
  Release();
  CXErrorManager::operator=(other);
  m_pHeader = other.m_pHeader;
  m_pSlotMap = other.m_pSlotMap;
  m_pItemArea = other.m_pItemArea;
  m_hMutex = other.m_hMutex;
  m_hMapping = other.m_hMapping;
  m_dwTimeout = other.m_dwTimeout;
  m_dwMaxItemsSeen = other.m_dwMaxItemsSeen;
  m_dwItemSizeSeen = other.m_dwItemSizeSeen;
  m_pShare = other.m_pShare;
  return *this;
}

CXSharedMemObject::~CXSharedMemObject() { Release(); }

void CXSharedMemObject::Release() {
  Share* const share = m_pShare;
  m_pShare = nullptr;
  if (share == nullptr) return;
  if (share->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete share;

  // Only an attached object was counted, and the count changes only under the lock.
  bool const locked = m_pItemArea != nullptr && Lock() == 1;
  if (locked) m_pHeader->dwInstanceCount = m_pHeader->dwInstanceCount - 1;
  if (m_pHeader) os::UnmapView(m_pHeader);
  if (m_hMapping) os::CloseObject(m_hMapping);
  if (locked) os::ReleaseMutexObject(m_hMutex);
  if (m_hMutex) os::CloseObject(m_hMutex);
  m_pHeader = nullptr;
  m_pSlotMap = nullptr;
  m_pItemArea = nullptr;
  m_hMutex = nullptr;
  m_hMapping = nullptr;
}

// ---- The lock ----

uint32_t CXSharedMemObject::WaitForLock() {
  // unsigned long is 64 bits on Linux; a time-out beyond 32 bits waits without limit there.
  uint32_t const timeout =
      m_dwTimeout > 0xFFFFFFFFUL ? os::kInfinite : static_cast<uint32_t>(m_dwTimeout);
  uint32_t const wait = os::WaitForObject(m_hMutex, timeout);
  if (wait == os::kWaitAbandoned && m_pItemArea != nullptr) RepairAfterAbandonment();
  return wait;
}

void CXSharedMemObject::RepairAfterAbandonment() {
  uint32_t used = 0;
  for (uint32_t i = 0; i < m_dwMaxItemsSeen; ++i) {
    unsigned char const b = m_pSlotMap[i];
    if (b == 1) {
      ++used;
    } else if (b != 0) {
      m_pSlotMap[i] = 0;
    }
  }
  itemtable::StoreCount(m_pHeader, used);
}

unsigned long CXSharedMemObject::Lock() {
  if (m_pItemArea == nullptr) return 0;
  uint32_t const wait = WaitForLock();
  if (wait == os::kWaitObject0 || wait == os::kWaitAbandoned) return 1;
  if (wait == os::kWaitTimeout) SetLastError(SMO_ERR_TIMEOUT);
  return 0;
}

unsigned long CXSharedMemObject::Unlock() {
  if (m_pItemArea == nullptr) return 0;
  return os::ReleaseMutexObject(m_hMutex) ? 1 : 0;
}
