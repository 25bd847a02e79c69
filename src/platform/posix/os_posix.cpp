// The kernel-object layer on Linux: Win32 named objects emulated with files in a per-user
// directory under /dev/shm (see object_files.h) and futex words (see sync.h). docs/platform.md
// describes the design and every place where it differs from Win32.
//
// Map of this file (the calls of os.h, on top of handle_table.h and entries.h):
// - The fault seam and the state behind a handle: one lock-free slot lookup, so waits and
//   releases touch one slot and the object's words, nothing else.
// - The last error; mutexes, semaphores, events (Create and Open go through Acquire).
// - Mappings and views (the views this process mapped, under the table lock).
// - Waits, the lock calls, process stamps.
// - Closing, listing and sweeping.
#include "ipcblocks/os.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/entries.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/last_error.h"
#include "platform/posix/liveness.h"
#include "platform/posix/names.h"
#include "platform/posix/object_files.h"
#include "platform/posix/shared_layout.h"
#include "platform/posix/sync.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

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

// The views this process mapped: address -> length. Guarded by the table lock; never
// destroyed, as views may be unmapped by other static destructors at exit.
std::map<uintptr_t, size_t>& Views() {
  static std::map<uintptr_t, size_t>* const views = new std::map<uintptr_t, size_t>;
  return *views;
}

}  // namespace
}  // namespace posix

using namespace posix;  // NOLINT: this file implements the layer with the posix helpers

uint32_t LastError() { return GetError(); }
void SetLastError(uint32_t code) { SetError(code); }

// The layer's events are no kernel handles here: a descriptor stands for them instead.
void* NativeWaitHandle(Handle event) {
  SetError(event == nullptr ? kErrorInvalidHandle : kErrorNotSupported);
  return nullptr;
}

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
  std::lock_guard<std::mutex> lock(TableMutex());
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
    SetErrorFromErrno();
    return nullptr;
  }
  Views()[reinterpret_cast<uintptr_t>(p)] = length;
  return p;
}

bool UnmapView(void const* view) {
  if (Injected(fault::Call::kUnmapView)) return false;
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Views().find(reinterpret_cast<uintptr_t>(view));
  if (it == Views().end()) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  ::munmap(reinterpret_cast<void*>(it->first), it->second);
  Views().erase(it);
  return true;
}

size_t ViewSize(void const* view) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Views().find(reinterpret_cast<uintptr_t>(view));
  return it == Views().end() ? 0 : it->second;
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

uint32_t WaitForObjects(Handle const* objects, uint32_t count, bool wait_all, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  if (objects == nullptr || count == 0 || count > kMaximumWaitObjects) {
    SetError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  WaitTarget targets[kMaximumWaitObjects];
  for (uint32_t i = 0; i < count; ++i) {
    Slot* s = Find(objects[i]);
    ObjectKind const kind =
        s ? static_cast<ObjectKind>(s->kind.load(std::memory_order_relaxed)) : ObjectKind::kMapping;
    if (kind == ObjectKind::kMapping) {
      SetError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    targets[i] = WaitTarget{kind, s->state.load(std::memory_order_relaxed)};
  }
  if (wait_all) {
    // Two handles of one object in this process share its entry, so its state address.
    for (uint32_t i = 1; i < count; ++i) {
      for (uint32_t j = 0; j < i; ++j) {
        if (targets[i].state == targets[j].state) {
          SetError(kErrorInvalidParameter);
          return kWaitFailed;
        }
      }
    }
  }
  return WaitForMany(targets, count, wait_all, timeout_ms);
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
  if (TryTakeLock(sem)) return kWaitObject0;
  // Reserved by a wait-all: free unless it takes it, which the wait(0) waits to learn.
  if (sem->count.load() == kLockReserved) return WaitSemaphore(sem, 0);
  return kWaitTimeout;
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
  std::lock_guard<std::mutex> lock(TableMutex());
  Slot* s = Find(object);
  if (!s) {
    SetError(kErrorInvalidHandle);
    return false;
  }
  CloseHandleLocked(s);
  return true;
}

bool ListObjects(void (*visit)(ObjectInfo const& info, void* context), void* context) {
  if (!visit) {
    SetError(kErrorInvalidParameter);
    return false;
  }
  std::vector<ObjectInfo> infos;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    bool const ok = ListObjectFiles(
        HeldFilesLocked(), CachedPid(),
        [](ObjectInfo const& info, void* c) {
          static_cast<std::vector<ObjectInfo>*>(c)->push_back(info);
        },
        &infos);
    if (!ok) return false;
  }
  for (auto const& info : infos) visit(info, context);
  return true;
}

bool SweepOrphans(uint32_t* removed) {
  std::lock_guard<std::mutex> lock(TableMutex());
  return SweepObjectFiles(removed);
}

}  // namespace os
}  // namespace ipcb
