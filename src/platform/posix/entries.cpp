// The object entries of the Linux layer (see entries.h): this process's hold on each object.
//
// Map of this file:
// - The registry: every live entry, the named ones by file name, and the kept ones (no handle
//   left, but a thread of this process owns the mutex, so the page must stay where it is).
// - Detaching: the last handle of the process is gone; the file goes, the page too unless kept.
// - fork and exit: the child gets no handles; a normal exit drops every hold at once.
// - Building an object: an unnamed one in a memfd; a named one in an unpublished file, its
//   header and state written, then published (a creator killed midway leaves nothing behind).
// - Attaching: the entry for an opened, locked file (a kept entry is taken up again).
// - Acquire: the one path of every Create and Open call.
#include "platform/posix/entries.h"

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
#include <unordered_map>

#include "platform/posix/last_error.h"
#include "platform/posix/liveness.h"
#include "platform/posix/names.h"
#include "platform/posix/sync.h"

namespace ipcb {
namespace os {
namespace posix {

size_t PageSize() {
  static size_t const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

uint64_t RoundToPages(uint64_t size) {
  uint64_t const page = PageSize();
  return (size + page - 1) / page * page;
}

namespace {

// --- the registry -------------------------------------------------------------------------------

struct Registry {
  std::set<Entry*> entries;                         // every live entry
  std::unordered_map<std::string, Entry*> by_file;  // named entries holding handles
  std::map<std::pair<dev_t, ino_t>, Entry*> kept;   // no handle left, a thread owns the mutex
};

// Guarded by the table lock. Never destroyed: handles may still be closed by other static
// destructors at exit.
Registry& R() {
  static Registry* const registry = new Registry;
  return *registry;
}

// A new handle to `e`, caching its kind and state in the slot. REQUIRES: table lock.
Handle HandleLocked(Entry* e, uint32_t access) {
  return NewHandleLocked(e, e->kind, e->state(), access);
}

// --- detaching ----------------------------------------------------------------------------------

// REQUIRES: table lock.
void DestroyLocked(Entry* e) {
  if (e->page) ::munmap(e->page, PageSize());
  R().entries.erase(e);
  delete e;
}

bool OwnedHere(Entry* e) {
  return e->kind == ObjectKind::kMutex && OwnedByThisProcess(static_cast<MutexState*>(e->state()));
}

// The process's last handle is gone: give up the file (the last holder anywhere removes the
// name, as Win32 does even while a view or an owning thread is left). The page goes too, unless
// a thread of this process owns the mutex: that thread may still release it, or end and leave
// it to be taken over, through the page it knows, and a later open of the same object in this
// process reuses the entry.
// REQUIRES: table lock.
void DetachLocked(Entry* e) {
  Registry& t = R();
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

// --- fork and exit ------------------------------------------------------------------------------

void BeforeFork() { TableMutex().lock(); }
void AfterForkParent() { TableMutex().unlock(); }

void AfterForkChild() {
  Registry& t = R();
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
  FreeAllSlotsLocked();
  TableMutex().unlock();
}

// At a normal exit, drop every hold now, so that objects this process held last vanish with
// it instead of waiting as orphans for the next open or sweep.
void AtExit() {
  Registry& t = R();
  std::lock_guard<std::mutex> lock(TableMutex());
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

// --- building -----------------------------------------------------------------------------------

bool IsSync(ObjectKind k) { return k != ObjectKind::kMapping; }

uint64_t FileLength(Request const& request) {
  return IsSync(request.kind) ? PageSize() : PageSize() + RoundToPages(request.size);
}

// Sets up the state of a new object in its (unpublished) page. Returns 0 or an errno value.
int InitState(Entry* e, Request const& request) {
  switch (request.kind) {
    case ObjectKind::kMutex:
      InitMutex(static_cast<MutexState*>(e->state()));
      return 0;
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
  Registry& t = R();
  e->handles = 1;
  Handle h = HandleLocked(e, access);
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
    error = Win32FromErrno(errno, ErrnoSite::kSetUp);
  }
  e->file.fd = fd;
  if (error == 0 && !MapPage(e)) error = Win32FromErrno(errno);
  if (error == 0) error = Win32FromErrno(InitState(e, request), ErrnoSite::kSetUp);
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
  h.creator_pid = SelfPid();
  if (::pwrite(f.fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    error = Win32FromErrno(errno);
  } else if (!MapPage(e)) {
    error = Win32FromErrno(errno);
  } else {
    error = Win32FromErrno(InitState(e, request), ErrnoSite::kSetUp);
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

// --- attaching ----------------------------------------------------------------------------------

// REQUIRES: table lock. A handle to the object in an opened, locked file.
Handle AttachLocked(ObjectFile const& f, ObjectName const& name, Request const& request,
                    uint64_t size) {
  Registry& t = R();
  auto it = t.kept.find({f.dev, f.ino});
  if (it != t.kept.end()) {
    // This process still maps it (a thread owns the mutex) but had closed every handle.
    Entry* e = it->second;
    t.kept.erase(it);
    e->file = f;
    e->handles = 1;
    Handle h = HandleLocked(e, request.access);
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

}  // namespace

// --- acquiring ----------------------------------------------------------------------------------

Handle Acquire(char const* raw_name, Request const& request) {
  ObjectName name;
  uint32_t error = ParseName(raw_name, request.create, request.max_name, &name);
  if (error != 0) {
    SetError(error);
    return nullptr;
  }
  InitOnce();
  Registry& t = R();
  std::lock_guard<std::mutex> lock(TableMutex());
  if (name.unnamed) return CreateUnnamedLocked(request);

  auto it = t.by_file.find(name.file);
  if (it != t.by_file.end()) {
    Entry* e = it->second;
    if (e->name != name.full || e->kind != request.kind) {
      SetError(kErrorInvalidHandle);
      return nullptr;
    }
    Handle h = HandleLocked(e, request.access);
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

// --- closing and listing ------------------------------------------------------------------------

void CloseHandleLocked(Slot* s) {
  Entry* e = s->entry.load(std::memory_order_relaxed);
  FreeSlotLocked(s);
  if (--e->handles == 0) DetachLocked(e);
}

std::set<std::pair<dev_t, ino_t>> HeldFilesLocked() {
  std::set<std::pair<dev_t, ino_t>> held;
  for (auto const& named : R().by_file)
    held.insert({named.second->file.dev, named.second->file.ino});
  return held;
}

uint32_t CachedPid() { return SelfPid(); }

}  // namespace posix
}  // namespace os
}  // namespace ipcb
