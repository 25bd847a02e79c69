// The kernel-object layer on Linux: Win32 named objects emulated with files in a per-user
// directory under /dev/shm (see object_files.h), futex words and robust pthread mutexes (see
// sync.h). docs/platform.md describes the design and every place where it differs from Win32.
//
// Map of this file:
// - Entry: this process's hold on one object: the locked file, the mapped state page, counts.
//   One entry per object per process, so a mutex has one address in the process (the kernel's
//   robust list must see the address the owner locked).
// - The handle table: slots found without a lock (waits and releases stay cheap); creating and
//   closing handles, views and entries happen under one table lock.
// - fork: a child gets no handles; it closes its copies of the parent's locked files without
//   unlocking them (flock locks belong to the shared open file), so it cannot remove them.
// - The calls of os.h.
#include "ipcblocks/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/last_error.h"
#include "platform/posix/names.h"
#include "platform/posix/object_files.h"
#include "platform/posix/shared_layout.h"
#include "platform/posix/sync.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

size_t PageSize() {
  static size_t const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

uint64_t RoundToPages(uint64_t size) {
  uint64_t const page = PageSize();
  return (size + page - 1) / page * page;
}

// --- entries ---------------------------------------------------------------------------------

struct Entry {
  ObjectKind kind = ObjectKind::kEvent;
  bool named = false;
  ObjectFile file;        // fd is -1 once no handle of this process is left (named objects)
  std::string file_name;  // in the namespace directory
  std::string name;       // the full name
  uint64_t size = 0;      // mapping: its size
  uint64_t data_offset = 0;  // mapping: where its bytes start in the file
  void* page = nullptr;   // sync kinds: the object's page
  uint32_t handles = 0;   // open handles of this process (table lock)

  void* state() const { return page ? static_cast<char*>(page) + kStateOffset : nullptr; }
};

// --- handle table ------------------------------------------------------------------------------
//
// A handle is (generation << kIndexBits | index + 1). The slot caches what a wait or release
// needs (kind, state address), so those calls touch one slot and the object's words, nothing
// else; a stale handle fails the generation check.

constexpr unsigned kIndexBits = 21;
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr uint32_t kMaxHandles = 1u << 18;
static_assert(kMaxHandles <= kIndexMask, "index field");
constexpr uint64_t kGenerationMask =
    sizeof(uintptr_t) >= 8 ? 0xFFFFFFFFull : ((uint64_t{1} << (32 - kIndexBits)) - 1);

struct alignas(32) Slot {
  std::atomic<uint32_t> tag{0};  // generation << 1 | in use
  std::atomic<uint32_t> kind{0};
  std::atomic<uint32_t> access{0};
  std::atomic<void*> state{nullptr};
  std::atomic<Entry*> entry{nullptr};
};

// Constant-initialised (zero pages until used), so handles work during static initialisation.
Slot g_slots[kMaxHandles];

struct Table {
  std::mutex mutex;
  uint32_t slot_count = 0;
  std::vector<uint32_t> free_slots;
  std::set<Entry*> entries;                             // every live entry
  std::unordered_map<std::string, Entry*> by_file;      // named entries holding handles
  std::map<std::pair<dev_t, ino_t>, Entry*> kept;       // no handle left, a thread owns the mutex
  std::map<uintptr_t, size_t> views;                    // address -> length
};

// Never destroyed: handles may still be closed by other static destructors at exit.
Table& T() {
  static Table* const table = new Table;
  return *table;
}

// The slot of a live handle, or null.
Slot* Find(Handle h) {
  uintptr_t const v = reinterpret_cast<uintptr_t>(h);
  uintptr_t const low = v & kIndexMask;
  if (low == 0 || low > kMaxHandles) return nullptr;
  Slot* s = &g_slots[low - 1];
  uint32_t const tag = s->tag.load(std::memory_order_acquire);
  if (!(tag & 1u) || (static_cast<uint64_t>(tag >> 1) & kGenerationMask) != (v >> kIndexBits)) {
    return nullptr;
  }
  return s;
}

// REQUIRES: table lock.
Handle NewHandleLocked(Entry* e, uint32_t access) {
  Table& t = T();
  uint32_t index = 0;
  if (!t.free_slots.empty()) {
    index = t.free_slots.back();
    t.free_slots.pop_back();
  } else {
    if (t.slot_count == kMaxHandles) return nullptr;
    index = t.slot_count++;
  }
  Slot& s = g_slots[index];
  uint32_t const generation = (s.tag.load(std::memory_order_relaxed) >> 1) &
                              static_cast<uint32_t>(kGenerationMask);
  s.entry.store(e, std::memory_order_relaxed);
  s.kind.store(static_cast<uint32_t>(e->kind), std::memory_order_relaxed);
  s.access.store(access, std::memory_order_relaxed);
  s.state.store(e->state(), std::memory_order_relaxed);
  s.tag.store(generation << 1 | 1u, std::memory_order_release);
  return reinterpret_cast<Handle>((static_cast<uintptr_t>(generation) << kIndexBits) | (index + 1));
}

// REQUIRES: table lock.
void FreeSlotLocked(Slot* s) {
  uint32_t const generation = ((s->tag.load(std::memory_order_relaxed) >> 1) + 1) &
                              static_cast<uint32_t>(kGenerationMask);
  s->tag.store(generation << 1, std::memory_order_release);
  s->entry.store(nullptr, std::memory_order_relaxed);
  s->state.store(nullptr, std::memory_order_relaxed);
  T().free_slots.push_back(static_cast<uint32_t>(s - g_slots));
}

// --- entry lifetime -----------------------------------------------------------------------------

// REQUIRES: table lock.
void DestroyLocked(Entry* e) {
  if (e->page) ::munmap(e->page, PageSize());
  T().entries.erase(e);
  delete e;
}

bool OwnedHere(Entry* e) {
  return e->kind == ObjectKind::kMutex && OwnedByThisProcess(static_cast<MutexState*>(e->state()));
}

// The process's last handle is gone: give up the file (the last holder anywhere removes the
// name, as Win32 does even while a view or an owning thread is left). The page goes too, unless
// a thread of this process owns the mutex: the kernel must still find it to report the
// abandonment, and a later open of the same object must reach it at the same address.
// REQUIRES: table lock.
void DetachLocked(Entry* e) {
  Table& t = T();
  bool const keep = OwnedHere(e);
  if (e->file.fd >= 0) {
    if (e->named) {
      t.by_file.erase(e->file_name);
      if (keep && e->file.ino == 0) {
        struct stat st;
        if (::fstat(e->file.fd, &st) == 0) {
          e->file.dev = st.st_dev;
          e->file.ino = st.st_ino;
        }
      }
      if (keep && e->file.ino != 0) t.kept[{e->file.dev, e->file.ino}] = e;
      ReleaseObjectFile(e->file, e->file_name);
    } else {
      ::close(e->file.fd);
    }
    e->file.fd = -1;
  }
  if (!keep) DestroyLocked(e);
}

// --- process events ---

std::atomic<uint32_t> g_pid{static_cast<uint32_t>(::getpid())};  // getpid() is a system call-------------------------------------------------------------------------

void BeforeFork() { T().mutex.lock(); }
void AfterForkParent() { T().mutex.unlock(); }

void AfterForkChild() {
  Table& t = T();
  g_pid.store(static_cast<uint32_t>(::getpid()));
  RefreshPidAfterFork();
  for (Entry* e : t.entries) {
    // close() without LOCK_UN: the lock belongs to the open file the parent shares.
    if (e->file.fd >= 0) ::close(e->file.fd);
    if (e->page) ::munmap(e->page, PageSize());
    delete e;
  }
  t.entries.clear();
  t.by_file.clear();
  t.kept.clear();
  for (uint32_t i = 0; i < t.slot_count; ++i) {
    if (g_slots[i].tag.load(std::memory_order_relaxed) & 1u) FreeSlotLocked(&g_slots[i]);
  }
  t.mutex.unlock();
}

// At a normal exit, drop every hold now, so that objects this process held last vanish with
// it instead of waiting as orphans for the next open or sweep.
void AtExit() {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Entry* e : t.entries) {
    if (e->named && e->file.fd >= 0) {
      ReleaseObjectFile(e->file, e->file_name);
      e->file.fd = -1;
    }
  }
  t.by_file.clear();
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
    std::atexit(AtExit);
  });
}

// --- creating and opening -------------------------------------------------------------------------

struct Request {
  ObjectKind kind;
  bool create;
  size_t max_name;
  uint32_t access = kFileMapAllAccess;
  uint64_t size = 0;  // mapping
  bool manual = false;
  bool initial = false;
  int32_t count = 0;
  int32_t maximum = 0;
};

bool IsSync(ObjectKind k) { return k != ObjectKind::kMapping; }

uint64_t FileLength(Request const& request) {
  return IsSync(request.kind) ? PageSize() : PageSize() + RoundToPages(request.size);
}

// Sets up the state of a new object in its (unpublished) page. Returns 0 or an errno value.
int InitState(Entry* e, Request const& request) {
  switch (request.kind) {
    case ObjectKind::kMutex:
      return InitMutex(static_cast<MutexState*>(e->state()));
    case ObjectKind::kSemaphore:
      InitSemaphore(static_cast<SemaphoreState*>(e->state()), request.count, request.maximum);
      return 0;
    case ObjectKind::kEvent:
      InitEvent(static_cast<EventState*>(e->state()), request.manual, request.initial);
      return 0;
    case ObjectKind::kMapping:
      return 0;
  }
  return EINVAL;
}

bool MapPage(Entry* e) {
  if (!IsSync(e->kind)) return true;
  void* p = ::mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, e->file.fd, 0);
  if (p == MAP_FAILED) return false;
  e->page = p;
  return true;
}

// REQUIRES: table lock. A new entry with one handle.
Handle AdoptLocked(Entry* e, uint32_t access) {
  Table& t = T();
  e->handles = 1;
  Handle h = NewHandleLocked(e, access);
  if (!h) {
    e->handles = 0;
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  t.entries.insert(e);
  if (e->named) t.by_file[e->file_name] = e;
  return h;
}

void TakeInitialOwnership(Entry* e) { WaitMutex(static_cast<MutexState*>(e->state()), 0); }

// REQUIRES: table lock.
Handle CreateUnnamedLocked(Request const& request) {
  Entry* e = new (std::nothrow) Entry;
  if (!e) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  e->kind = request.kind;
  e->size = request.size;
  uint64_t const length = IsSync(request.kind) ? PageSize() : RoundToPages(request.size);
  int const fd = ::memfd_create("ipcblocks", MFD_CLOEXEC);
  uint32_t error = 0;
  if (fd < 0) {
    error = Win32FromErrno(errno);
  } else if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    error = kErrorNotEnoughMemory;
  }
  e->file.fd = fd;
  if (error == 0 && !MapPage(e)) error = Win32FromErrno(errno);
  if (error == 0 && InitState(e, request) != 0) error = kErrorNotEnoughMemory;
  Handle h = error == 0 ? AdoptLocked(e, kFileMapAllAccess) : nullptr;
  if (!h) {
    if (error != 0) SetError(error);
    if (e->page) ::munmap(e->page, PageSize());
    if (fd >= 0) ::close(fd);
    delete e;
    return nullptr;
  }
  if (request.kind == ObjectKind::kMutex && request.initial) TakeInitialOwnership(e);
  SetError(kErrorSuccess);
  return h;
}

// Checks the header of an opened file against what the caller asked for.
uint32_t CheckHeader(int fd, uint64_t length, ObjectName const& name, ObjectKind kind,
                     uint64_t* size) {
  ObjectHeader h;
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != kObjectMagic ||
      h.version != kLayoutVersion || h.name_length >= sizeof h.name) {
    return kErrorInvalidHandle;
  }
  if (h.name_length != name.full.size() || std::memcmp(h.name, name.full.data(), h.name_length)) {
    return kErrorInvalidHandle;  // another name with the same hash
  }
  if (h.kind != static_cast<uint32_t>(kind)) return kErrorInvalidHandle;
  if (kind == ObjectKind::kMutex && h.abi != sizeof(void*)) return kErrorAccessDenied;
  uint64_t const needed = IsSync(kind) ? PageSize() : PageSize() + RoundToPages(h.size);
  if (length < needed) return kErrorInvalidHandle;
  *size = h.size;
  return 0;
}

// REQUIRES: table lock. Builds and publishes a new object; kErrorAlreadyExists when another
// creator won the race.
uint32_t BuildLocked(ObjectName const& name, Request const& request, Handle* out) {
  ObjectFile f;
  uint32_t error = MakeObjectFile(FileLength(request), &f);
  if (error != 0) return error;
  Entry* e = new (std::nothrow) Entry;
  if (!e) {
    ::close(f.fd);
    return kErrorNotEnoughMemory;
  }
  e->kind = request.kind;
  e->named = true;
  e->file = f;
  e->file_name = name.file;
  e->name = name.full;
  e->size = request.size;
  e->data_offset = PageSize();

  ObjectHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = kObjectMagic;
  h.version = kLayoutVersion;
  h.kind = static_cast<uint32_t>(request.kind);
  h.name_length = static_cast<uint32_t>(name.full.size());
  std::memcpy(h.name, name.full.data(), name.full.size());
  h.size = request.size;
  h.abi = sizeof(void*);
  h.creator_pid = g_pid.load(std::memory_order_relaxed);
  if (::pwrite(f.fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    error = Win32FromErrno(errno);
  } else if (!MapPage(e)) {
    error = Win32FromErrno(errno);
  } else if (InitState(e, request) != 0) {
    error = kErrorNotEnoughMemory;
  }
  bool owned = false;
  if (error == 0 && request.kind == ObjectKind::kMutex && request.initial) {
    // Owned before anyone can see it.
    owned = WaitMutex(static_cast<MutexState*>(e->state()), 0) == kWaitObject0;
  }
  if (error == 0) error = PublishObjectFile(f, name.file);
  Handle h_out = nullptr;
  if (error == 0) {
    h_out = AdoptLocked(e, kFileMapAllAccess);
    if (!h_out) {
      error = GetError();
      ReleaseObjectFile(f, name.file);
      f.fd = -1;
    }
  }
  if (error != 0) {
    if (owned) ReleaseMutex(static_cast<MutexState*>(e->state()));
    if (e->page) ::munmap(e->page, PageSize());
    if (f.fd >= 0) ::close(f.fd);  // never published: nothing to remove
    delete e;
    return error;
  }
  *out = h_out;
  return 0;
}

// REQUIRES: table lock. A handle to the object in an opened, locked file.
Handle AttachLocked(ObjectFile const& f, ObjectName const& name, Request const& request, uint64_t size) {
  Table& t = T();
  auto it = t.kept.find({f.dev, f.ino});
  if (it != t.kept.end()) {
    // This process still maps it (a thread owns the mutex) but had closed every handle.
    Entry* e = it->second;
    t.kept.erase(it);
    e->file = f;
    e->handles = 1;
    Handle h = NewHandleLocked(e, request.access);
    if (!h) {
      e->handles = 0;
      SetError(kErrorNotEnoughMemory);
      DetachLocked(e);
      return nullptr;
    }
    t.by_file[e->file_name] = e;
    return h;
  }
  Entry* e = new (std::nothrow) Entry;
  if (!e) {
    ReleaseObjectFile(f, name.file);
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  e->kind = request.kind;
  e->named = true;
  e->file = f;
  e->file_name = name.file;
  e->name = name.full;
  e->size = size;
  e->data_offset = PageSize();
  Handle h = nullptr;
  if (!MapPage(e)) {
    SetErrorFromErrno();
  } else {
    h = AdoptLocked(e, request.access);
  }
  if (!h) {
    if (e->page) ::munmap(e->page, PageSize());
    ReleaseObjectFile(f, name.file);
    delete e;
  }
  return h;
}

Handle Acquire(char const* raw_name, Request const& request) {
  ObjectName name;
  uint32_t error = ParseName(raw_name, request.create, request.max_name, &name);
  if (error != 0) {
    SetError(error);
    return nullptr;
  }
  InitOnce();
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (name.unnamed) return CreateUnnamedLocked(request);

  auto it = t.by_file.find(name.file);
  if (it != t.by_file.end()) {
    Entry* e = it->second;
    if (e->name != name.full || e->kind != request.kind) {
      SetError(kErrorInvalidHandle);
      return nullptr;
    }
    Handle h = NewHandleLocked(e, request.access);
    if (!h) {
      SetError(kErrorNotEnoughMemory);
      return nullptr;
    }
    ++e->handles;
    if (request.create) SetError(kErrorAlreadyExists);
    return h;
  }

  for (;;) {
    ObjectFile f;
    error = OpenObjectFile(name.file, &f);
    if (error == 0) {
      uint64_t size = 0;
      error = CheckHeader(f.fd, f.length, name, request.kind, &size);
      if (error != 0) {
        ReleaseObjectFile(f, name.file);
        SetError(error);
        return nullptr;
      }
      Handle h = AttachLocked(f, name, request, size);
      if (h && request.create) SetError(kErrorAlreadyExists);
      return h;
    }
    if (error != kErrorFileNotFound || !request.create) {
      SetError(error);
      return nullptr;
    }
    Handle h = nullptr;
    error = BuildLocked(name, request, &h);
    if (error == 0) {
      SetError(kErrorSuccess);
      return h;
    }
    if (error != kErrorAlreadyExists) {
      SetError(error);
      return nullptr;
    }
    // Another process published the name first: open theirs.
  }
}

bool Injected(fault::Call call) {
  uint32_t error = 0;
  if (!fault::Hit(call, &error)) return false;
  SetError(error);
  return true;
}

// The state behind a handle of `kind`, or null with kErrorInvalidHandle.
template <typename State>
State* StateOf(Handle h, ObjectKind kind) {
  Slot* s = Find(h);
  if (!s || s->kind.load(std::memory_order_relaxed) != static_cast<uint32_t>(kind)) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  return static_cast<State*>(s->state.load(std::memory_order_relaxed));
}

}  // namespace
}  // namespace posix

using namespace posix;  // NOLINT: this file implements the layer with the posix helpers

uint32_t LastError() { return GetError(); }
void SetLastError(uint32_t code) { SetError(code); }

Handle CreateMutexObject(char const* name, bool initial_owner) {
  if (Injected(fault::Call::kCreateMutex)) return nullptr;
  Request request{ObjectKind::kMutex, true, kMaxNameLength + 1};
  request.initial = initial_owner;
  return Acquire(name, request);
}

Handle OpenMutexObject(char const* name) {
  if (Injected(fault::Call::kOpenMutex)) return nullptr;
  return Acquire(name, Request{ObjectKind::kMutex, false, kMaxNameLength});
}

bool ReleaseMutexObject(Handle mutex) {
  if (Injected(fault::Call::kReleaseMutex)) return false;
  MutexState* m = StateOf<MutexState>(mutex, ObjectKind::kMutex);
  if (!m) return false;
  if (!posix::ReleaseMutex(m)) {
    SetError(kErrorNotOwner);
    return false;
  }
  return true;
}

Handle CreateSemaphoreObject(char const* name, int32_t initial, int32_t maximum) {
  if (Injected(fault::Call::kCreateSemaphore)) return nullptr;
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  Request request{ObjectKind::kSemaphore, true, kMaxNameLength};
  request.count = initial;
  request.maximum = maximum;
  return Acquire(name, request);
}

Handle OpenSemaphoreObject(char const* name) {
  if (Injected(fault::Call::kOpenSemaphore)) return nullptr;
  return Acquire(name, Request{ObjectKind::kSemaphore, false, kMaxNameLength});
}

bool ReleaseSemaphoreObject(Handle semaphore, int32_t count, int32_t* previous) {
  if (Injected(fault::Call::kReleaseSemaphore)) return false;
  SemaphoreState* sem = StateOf<SemaphoreState>(semaphore, ObjectKind::kSemaphore);
  if (!sem) return false;
  if (!posix::ReleaseSemaphore(sem, count, previous)) {
    SetError(kErrorTooManyPosts);
    return false;
  }
  return true;
}

Handle CreateEventObject(char const* name, bool manual_reset, bool initial_state) {
  if (Injected(fault::Call::kCreateEvent)) return nullptr;
  Request request{ObjectKind::kEvent, true, kMaxNameLength};
  request.manual = manual_reset;
  request.initial = initial_state;
  return Acquire(name, request);
}

Handle OpenEventObject(char const* name) {
  if (Injected(fault::Call::kOpenEvent)) return nullptr;
  return Acquire(name, Request{ObjectKind::kEvent, false, kMaxNameLength});
}

bool SetEventObject(Handle event) {
  if (Injected(fault::Call::kSetEvent)) return false;
  EventState* e = StateOf<EventState>(event, ObjectKind::kEvent);
  if (!e) return false;
  posix::SetEvent(e);
  return true;
}

bool ResetEventObject(Handle event) {
  if (Injected(fault::Call::kResetEvent)) return false;
  EventState* e = StateOf<EventState>(event, ObjectKind::kEvent);
  if (!e) return false;
  posix::ResetEvent(e);
  return true;
}

Handle CreateMappingObject(char const* name, uint32_t size) {
  if (Injected(fault::Call::kCreateMapping)) return nullptr;
  if (size == 0) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  if (RoundToPages(size) > SIZE_MAX - PageSize()) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  Request request{ObjectKind::kMapping, true, kMaxNameLength};
  request.size = size;
  return Acquire(name, request);
}

Handle OpenMappingObject(char const* name, uint32_t access) {
  if (Injected(fault::Call::kOpenMapping)) return nullptr;
  Request request{ObjectKind::kMapping, false, kMaxNameLength};
  request.access = access;
  return Acquire(name, request);
}

void* MapView(Handle mapping, uint32_t access) {
  if (Injected(fault::Call::kMapView)) return nullptr;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot* found = Find(mapping);
  Entry* e = found ? found->entry.load(std::memory_order_relaxed) : nullptr;
  uint32_t const rights = found ? found->access.load(std::memory_order_relaxed) : 0;
  if (!e || e->kind != ObjectKind::kMapping || e->file.fd < 0) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  // FILE_MAP_WRITE (also part of FILE_MAP_ALL_ACCESS) needs a handle with the write right and
  // gives a read-write view; FILE_MAP_READ alone needs the read right.
  int prot = 0;
  if (access & kFileMapWrite) {
    if (!(rights & kFileMapWrite)) {
      SetError(kErrorAccessDenied);
      return nullptr;
    }
    prot = PROT_READ | PROT_WRITE;
  } else if (access & kFileMapRead) {
    if (!(rights & kFileMapRead)) {
      SetError(kErrorAccessDenied);
      return nullptr;
    }
    prot = PROT_READ;
  } else {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  size_t const length = static_cast<size_t>(RoundToPages(e->size));
  uint64_t const offset = e->named ? e->data_offset : 0;
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, e->file.fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetError(errno == ENOMEM ? kErrorNotEnoughMemory : Win32FromErrno(errno));
    return nullptr;
  }
  t.views[reinterpret_cast<uintptr_t>(p)] = length;
  return p;
}

bool UnmapView(void const* view) {
  if (Injected(fault::Call::kUnmapView)) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.views.find(reinterpret_cast<uintptr_t>(view));
  if (it == t.views.end()) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  ::munmap(reinterpret_cast<void*>(it->first), it->second);
  t.views.erase(it);
  return true;
}

size_t ViewSize(void const* view) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.views.find(reinterpret_cast<uintptr_t>(view));
  return it == t.views.end() ? 0 : it->second;
}

uint32_t WaitForObject(Handle object, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  Slot* s = Find(object);
  if (!s) {
    SetError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  void* state = s->state.load(std::memory_order_relaxed);
  switch (static_cast<ObjectKind>(s->kind.load(std::memory_order_relaxed))) {
    case ObjectKind::kMutex:
      return WaitMutex(static_cast<MutexState*>(state), timeout_ms);
    case ObjectKind::kSemaphore:
      if (TryTakeSemaphore(static_cast<SemaphoreState*>(state))) return kWaitObject0;
      return WaitSemaphore(static_cast<SemaphoreState*>(state), timeout_ms);
    case ObjectKind::kEvent:
      return WaitEvent(static_cast<EventState*>(state), timeout_ms);
    case ObjectKind::kMapping:
      break;
  }
  SetError(kErrorInvalidHandle);
  return kWaitFailed;
}

namespace {

// The state of a lock's semaphore, or null with the last error set.
SemaphoreState* LockOf(Handle semaphore) {
  SemaphoreState* sem = StateOf<SemaphoreState>(semaphore, ObjectKind::kSemaphore);
  if (sem && sem->maximum != 1) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  return sem;
}

}  // namespace

// The semaphore's own word records the holder here (sync.h), so the record is not used.
uint32_t WaitForLock(Handle semaphore, LockRecord*, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  SemaphoreState* sem = LockOf(semaphore);
  return sem ? WaitLock(sem, timeout_ms) : kWaitFailed;
}

uint32_t TryLock(Handle semaphore, LockRecord*) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  SemaphoreState* sem = LockOf(semaphore);
  if (!sem) return kWaitFailed;
  return TryTakeLock(sem) ? kWaitObject0 : kWaitTimeout;
}

bool ReleaseLock(Handle semaphore, LockRecord*) {
  if (Injected(fault::Call::kReleaseSemaphore)) return false;
  SemaphoreState* sem = StateOf<SemaphoreState>(semaphore, ObjectKind::kSemaphore);
  if (!sem) return false;
  if (!posix::ReleaseSemaphore(sem, 1, nullptr)) {
    SetError(kErrorTooManyPosts);
    return false;
  }
  return true;
}

LockState QueryLock(Handle semaphore, LockRecord const*, uint32_t* holder_pid) {
  uint32_t pid = 0;
  if (holder_pid) *holder_pid = 0;
  SemaphoreState* sem = LockOf(semaphore);
  if (!sem) return LockState::kHeldUnknown;
  LockLook const look = LookAtLock(sem, &pid);
  if (holder_pid) *holder_pid = pid;
  switch (look) {
    case LockLook::kFree:
      return LockState::kFree;
    case LockLook::kHeldAlive:
      return LockState::kHeld;
    case LockLook::kHeldDead:
      return LockState::kHeldByDead;
    case LockLook::kHeldUnknown:
      break;
  }
  return LockState::kHeldUnknown;
}

uint64_t CurrentProcessStamp() { return (uint64_t{SelfStart()} << 32) | SelfPid(); }

bool ProcessStampAlive(uint64_t stamp) {
  if (stamp == 0) return true;
  uint32_t const pid = StampPid(stamp);
  if (pid == SelfPid()) return static_cast<uint32_t>(stamp >> 32) == SelfStart();
  return ProcessAlive(pid, static_cast<uint32_t>(stamp >> 32));
}

bool CloseObject(Handle object) {
  if (Injected(fault::Call::kClose)) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  Slot* s = Find(object);
  if (!s) {
    SetError(kErrorInvalidHandle);
    return false;
  }
  Entry* e = s->entry.load(std::memory_order_relaxed);
  FreeSlotLocked(s);
  if (--e->handles == 0) DetachLocked(e);
  return true;
}

bool ListObjects(void (*visit)(ObjectInfo const& info, void* context), void* context) {
  if (!visit) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  std::vector<ObjectInfo> infos;
  {
    Table& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::set<std::pair<dev_t, ino_t>> held;
    for (auto const& named : t.by_file) held.insert({named.second->file.dev, named.second->file.ino});
    bool const ok = ListObjectFiles(
        held, g_pid.load(std::memory_order_relaxed),
        [](ObjectInfo const& info, void* c) { static_cast<std::vector<ObjectInfo>*>(c)->push_back(info); },
        &infos);
    if (!ok) return false;
  }
  for (auto const& info : infos) visit(info, context);
  return true;
}

bool SweepOrphans(uint32_t* removed) {
  std::lock_guard<std::mutex> lock(T().mutex);
  return SweepObjectFiles(removed);
}

}  // namespace os
}  // namespace ipcb
