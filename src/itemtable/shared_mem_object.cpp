// CXSharedMemObject: names, creating, opening, copies, closing, the lock and the repair.
//
// Sections: the message table; names; creating; opening; copies and closing; the lock and the
// repair. The item operations and the journal's write side live in item_operations.cpp.
//
// Both constructors build an Attachment in a local, each handle, view and lock hold in a scoped
// owner, and commit it to the object only when every step succeeded; any failure unwinds
// through the owners, so a failed object holds nothing.
#include <cstring>
#include <memory>
#include <new>

#include "common/names.h"
#include "common/timeout.h"
#include "door/door.h"
#include "ipcblocks/itemtable.h"
#include "itemtable/region.h"

namespace os = ipcb::os;
using ipcb::common::ShareGroup;
using itemtable::ScopedHandle;
using itemtable::ScopedOwnership;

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
  ipcb::internal::TableDoor::Note(*this, code);  // the code of a door call, whatever others do
  return CXErrorManager::SetLastError(code, SMO_ERR_OK, M_LPCSZ_ERROR_MESSAGES, 12);
}

char const* CXSharedMemObject::GetErrorString(unsigned long code) {
  char const* const text = CodeText(code);
  return text != nullptr ? text : UNKNOWN_ERROR_TEXT;
}

char const* CXSharedMemObject::CodeText(unsigned long code) {
  if (code >= SMO_ERR_OK && code <= SMO_ERR_FULL) return M_LPCSZ_ERROR_MESSAGES[code - SMO_ERR_OK];
  return nullptr;
}

// ---- Names ----

namespace {

struct Names {
  explicit Names(char const* name) {
    ipcb::common::DeriveName(mutex, name, "_SMO_Lock");
    ipcb::common::DeriveName(mapping, name, "_SMO_ShareMem");
  }
  char mutex[ipcb::common::kNameBuffer];
  char mapping[ipcb::common::kNameBuffer];
};

uint32_t WaitTimeout(unsigned long timeout_ms) { return ipcb::common::ClampTimeout(timeout_ms); }

}  // namespace

// ---- Creating ----

CXSharedMemObject::CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long item_type,
                                     unsigned long max_items, unsigned long item_size,
                                     unsigned long* result)
    : m_pAttachment(nullptr), m_dwTimeout(timeout_ms) {
  if (result) *result = SMO_ERR_OK;
  unsigned long const rc = [&]() -> unsigned long {
    Names const names(name);
    uint64_t const table = itemtable::RegionSize(item_size, max_items);
    if (table > 0xFFFFFFFFu) return SMO_ERR_INVALID_PARAM;
    // A table too large for its journal still works, without one.
    uint64_t const journaled = itemtable::JournaledRegionSize(item_size, max_items);
    bool const with_journal = journaled <= 0xFFFFFFFFu;
    std::unique_ptr<Attachment> a(new (std::nothrow) Attachment);
    if (!a) return SMO_ERR_MEMORY_ALLOC;
    {
      ScopedHandle existing(os::OpenMutexObject(names.mutex));
      if (existing) return SMO_ERR_ALREADY_EXISTS;
    }
    a->mutex.reset(os::CreateMutexObject(names.mutex, true));
    if (!a->mutex) return SMO_ERR_CREATE_SHM;
    // Made by another party between the open and the create: not ours, and not owned.
    if (os::LastError() == os::kErrorAlreadyExists) return SMO_ERR_ALREADY_EXISTS;
    // Held until the region is written, so no opener reads a half-built header.
    ScopedOwnership creating(a->mutex.get());
    a->mapping.reset(os::CreateMappingObject(
        names.mapping, static_cast<uint32_t>(with_journal ? journaled : table)));
    if (!a->mapping) return SMO_ERR_MEMORY_ALLOC;
    // Another table's mapping (its name shares our first 245 characters): not ours to write.
    // Returning gives up the new mutex too, which leaves our name free.
    if (os::LastError() == os::kErrorAlreadyExists) return SMO_ERR_ALREADY_EXISTS;
    a->view.reset(os::MapView(a->mapping.get(), os::kFileMapAllAccess));
    if (!a->view) return SMO_ERR_MEMORY_ALLOC;

    unsigned char* const region = static_cast<unsigned char*>(a->view.get());
    SharedMemHeader* const h = reinterpret_cast<SharedMemHeader*>(region);
    h->dwItemType = static_cast<uint32_t>(item_type);
    h->dwNumberOfItems = 0;
    h->dwItemSize = static_cast<uint32_t>(item_size);
    h->dwMaxItems = static_cast<uint32_t>(max_items);
    h->dwInstanceCount = 1;
    h->dwBackupFile = 0;
    std::memset(region + sizeof(SharedMemHeader), 0, max_items);
    if (with_journal) {
      SharedMemJournal* const j = reinterpret_cast<SharedMemJournal*>(
          region + itemtable::JournalOffset(item_size, max_items));
      std::memset(j, 0, sizeof *j);
      j->dwItemSize = static_cast<uint32_t>(item_size);
      j->dwMagic = SharedMemJournal::kMagic;
    }
    a->SetGeometry(static_cast<uint32_t>(max_items), static_cast<uint32_t>(item_size),
                   os::ViewSize(region));
    creating.Release();
    m_pAttachment = a.release();
    return SMO_ERR_OK;
  }();
  if (rc == SMO_ERR_OK) SetLastError(SMO_ERR_OK);
  if (result) *result = rc;
}

// ---- Opening ----

CXSharedMemObject::CXSharedMemObject(char* name, unsigned long timeout_ms, unsigned long* result)
    : m_pAttachment(nullptr), m_dwTimeout(timeout_ms) {
  if (result) *result = SMO_ERR_OK;
  bool viewed = false;
  unsigned long const rc = [&]() -> unsigned long {
    Names const names(name);
    std::unique_ptr<Attachment> a(new (std::nothrow) Attachment);
    if (!a) return SMO_ERR_OPEN_SHM;
    a->mutex.reset(os::OpenMutexObject(names.mutex));
    if (!a->mutex) return SMO_ERR_DONT_EXIST;
    a->mapping.reset(os::OpenMappingObject(names.mapping, os::kFileMapWrite));
    if (!a->mapping) return SMO_ERR_OPEN_SHM;
    a->view.reset(os::MapView(a->mapping.get(), os::kFileMapAllAccess));
    if (!a->view) return SMO_ERR_OPEN_SHM;
    viewed = true;
    // The header may be read only under the lock: a creator holds it until the region is
    // written. The geometry is not known yet, so the wait repairs nothing; an abandoned lock is
    // repaired below, once the header has been checked against the view.
    uint32_t const wait = os::WaitForObject(a->mutex.get(), WaitTimeout(m_dwTimeout));
    if (wait == os::kWaitTimeout) return SMO_ERR_TIMEOUT;
    if (wait != os::kWaitObject0 && wait != os::kWaitAbandoned) return SMO_ERR_OPEN_SHM;
    ScopedOwnership locked(a->mutex.get());
    SharedMemHeader* const h = reinterpret_cast<SharedMemHeader*>(a->view.get());
    size_t const view_size = os::ViewSize(h);
    if (view_size < sizeof(SharedMemHeader)) return SMO_ERR_OPEN_SHM;
    // Read once: a peer may rewrite the words while we look at them.
    uint32_t const max = itemtable::LoadWord(&h->dwMaxItems);
    uint32_t const size = itemtable::LoadWord(&h->dwItemSize);
    if (itemtable::RegionSize(size, max) > view_size) return SMO_ERR_OPEN_SHM;
    a->SetGeometry(max, size, view_size);
    if (wait == os::kWaitAbandoned) a->Repair();
    h->dwInstanceCount = h->dwInstanceCount + 1;
    locked.Release();
    m_pAttachment = a.release();
    return SMO_ERR_OK;
  }();
  if (viewed) SetLastError(rc);
  if (result) *result = rc;
}

void CXSharedMemObject::Attachment::SetGeometry(uint32_t max, uint32_t size, size_t view_size) {
  unsigned char* const region = static_cast<unsigned char*>(view.get());
  header = reinterpret_cast<SharedMemHeader*>(region);
  slots = region + sizeof(SharedMemHeader);
  items = slots + max;
  max_items = max;
  item_size = size;
  journal = nullptr;
  saved_item = nullptr;
  // A region made by a peer that does not know the journal ends at the item area (its page
  // rounding is zero-filled, so no magic word is found there).
  uint64_t const at = itemtable::JournalOffset(size, max);
  if (itemtable::JournaledRegionSize(size, max) > view_size) return;
  SharedMemJournal* const j = reinterpret_cast<SharedMemJournal*>(region + at);
  if (j->dwMagic != SharedMemJournal::kMagic || j->dwItemSize != size) return;
  journal = j;
  saved_item = region + at + sizeof(SharedMemJournal);
}

// ---- Copies and closing ----

CXSharedMemObject::CXSharedMemObject(CXSharedMemObject const& other)
    : CXErrorManager(other),
      m_pAttachment(ShareGroup::Join(other.m_pAttachment)),
      m_dwTimeout(other.m_dwTimeout) {}

CXSharedMemObject& CXSharedMemObject::operator=(CXSharedMemObject const& other) {
  if (this == &other) return *this;
  // Take the new share before giving up the old one: both may be the same.
  Attachment* const joined = ShareGroup::Join(other.m_pAttachment);
  Release();
  CXErrorManager::operator=(other);
  m_pAttachment = joined;
  m_dwTimeout = other.m_dwTimeout;
  return *this;
}

CXSharedMemObject::~CXSharedMemObject() { Release(); }

void CXSharedMemObject::Release() {
  // Nothing to do while another copy still holds it.
  std::unique_ptr<Attachment> const a = ShareGroup::Leave(m_pAttachment);
  if (!a) return;
  // The count changes only under the lock; without it the count stays, the handles still go.
  uint32_t const wait = a->Wait(m_dwTimeout);
  bool const locked = wait == os::kWaitObject0 || wait == os::kWaitAbandoned;
  if (locked) a->header->dwInstanceCount = a->header->dwInstanceCount - 1;
  a->view.reset();
  a->mapping.reset();
  if (locked) os::ReleaseMutexObject(a->mutex.get());
  // The mutex handle goes with `a`.
}

// ---- The lock and the repair ----

uint32_t CXSharedMemObject::Attachment::Wait(unsigned long timeout_ms) {
  uint32_t const wait = os::WaitForObject(mutex.get(), WaitTimeout(timeout_ms));
  if (wait == os::kWaitAbandoned) {
    Repair();
  } else if (wait == os::kWaitObject0 && journal != nullptr &&
             journal->dwState != SharedMemJournal::kIdle) {
    // Every journaling holder disarms before it lets go, so an armed journal under a lock taken
    // normally means its writer died and the notice went to a party that does not know the
    // journal (an older peer, the ipcblocks tool). Settle it now, before anything reads.
    Repair();
  }
  return wait;
}

void CXSharedMemObject::Attachment::Repair() {
  SharedMemJournal* const j = journal;
  if (j != nullptr && j->dwState != SharedMemJournal::kIdle) {
    uint32_t const op = j->dwState;
    uint32_t const slot = j->dwSlot;
    if (op == SharedMemJournal::kResetAll) {
      std::memset(slots, 0, max_items);
      itemtable::StoreCount(header, 0);
    } else if (slot < max_items &&
               (op == SharedMemJournal::kSetItem || op == SharedMemJournal::kAddItem ||
                op == SharedMemJournal::kRemoveItem)) {
      if (op == SharedMemJournal::kSetItem && item_size != 0)
        std::memcpy(ItemAt(slot), saved_item, item_size);
      slots[slot] = j->dwOldSlotByte == 1 ? 1 : 0;
      itemtable::StoreCount(header, j->dwOldCount);
    }
    j->dwRepairs = j->dwRepairs + 1;
    // Only once the old state is back: a repairer killed before this line repairs again.
    itemtable::KillPoint();
    j->dwState = SharedMemJournal::kIdle;
  }
  // Also what a peer without the journal can leave: a slot byte written, the count not yet.
  uint32_t used = 0;
  for (uint32_t i = 0; i < max_items; ++i) {
    unsigned char const b = slots[i];
    if (b == 1) {
      ++used;
    } else if (b != 0) {
      slots[i] = 0;
    }
  }
  itemtable::StoreCount(header, used);
}

unsigned long CXSharedMemObject::Lock() {
  if (m_pAttachment == nullptr) return 0;
  uint32_t const wait = m_pAttachment->Wait(m_dwTimeout);
  if (wait == os::kWaitObject0 || wait == os::kWaitAbandoned) return 1;
  if (wait == os::kWaitTimeout) SetLastError(SMO_ERR_TIMEOUT);
  return 0;
}

unsigned long CXSharedMemObject::Unlock() {
  if (m_pAttachment == nullptr) return 0;
  return os::ReleaseMutexObject(m_pAttachment->mutex.get()) ? 1 : 0;
}
