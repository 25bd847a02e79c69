// The kernel-object layer on Windows: each call forwards to the Win32 function it is named
// after. The only additions are the fault seam of test builds and the mapping of our handle
// type onto HANDLE.
#include "ipcblocks/os.h"

#include <atomic>
#include <cstring>

#include "platform/fault.h"
#include "platform/win32/windows_wrapper.h"

namespace ipcb {
namespace os {

// os.h spells out the Win32 numbers so that Linux can use them; here each one meets the SDK's
// value, and the calls below pass them through unchanged.
static_assert(kInfinite == INFINITE, "kInfinite");
static_assert(kWaitObject0 == WAIT_OBJECT_0, "kWaitObject0");
static_assert(kWaitAbandoned == WAIT_ABANDONED, "kWaitAbandoned");
static_assert(kWaitTimeout == WAIT_TIMEOUT, "kWaitTimeout");
static_assert(kWaitFailed == WAIT_FAILED, "kWaitFailed");
static_assert(kErrorSuccess == ERROR_SUCCESS, "kErrorSuccess");
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND, "kErrorFileNotFound");
static_assert(kErrorPathNotFound == ERROR_PATH_NOT_FOUND, "kErrorPathNotFound");
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED, "kErrorAccessDenied");
static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE, "kErrorInvalidHandle");
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY, "kErrorNotEnoughMemory");
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER, "kErrorInvalidParameter");
static_assert(kErrorBadPathname == ERROR_BAD_PATHNAME, "kErrorBadPathname");
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS, "kErrorAlreadyExists");
static_assert(kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE, "kErrorFilenameExcedRange");
static_assert(kErrorNotOwner == ERROR_NOT_OWNER, "kErrorNotOwner");
static_assert(kErrorTooManyPosts == ERROR_TOO_MANY_POSTS, "kErrorTooManyPosts");
static_assert(kFileMapWrite == FILE_MAP_WRITE, "kFileMapWrite");
static_assert(kFileMapRead == FILE_MAP_READ, "kFileMapRead");
static_assert(kFileMapAllAccess == FILE_MAP_ALL_ACCESS, "kFileMapAllAccess");

namespace {

HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromWin(HANDLE h) { return reinterpret_cast<Handle>(h); }

// True (with the last error set) when the test seam makes this call fail.
bool Injected(fault::Call call) {
  uint32_t error = 0;
  if (!fault::Hit(call, &error)) return false;
  ::SetLastError(error);
  return true;
}

char const* NameOrNull(char const* name) { return (name && *name) ? name : nullptr; }

// A process's creation time folded to 31 bits (never 0), or 0 when it cannot be read.
uint32_t StartToken(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  uint64_t const t = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  // 31 bits: a lock record's top bit marks "released by" (see kReleased).
  uint32_t const token = (static_cast<uint32_t>(t) ^ static_cast<uint32_t>(t >> 32)) & 0x7FFFFFFFu;
  return token != 0 ? token : 1u;
}

std::atomic<uint64_t> g_self_stamp{0};

// No call of this file keeps a value in a function's static: the first such guarded static of a
// process writes 0 to the last error (mingw-w64's run time), which a call that succeeds must
// leave alone. Values read once live in plain atomics instead (two threads may both read them
// first; they read the same).
std::atomic<int64_t> g_frequency{0};

uint64_t Micros() {
  uint64_t frequency = static_cast<uint64_t>(g_frequency.load(std::memory_order_relaxed));
  if (frequency == 0) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);  // cannot fail since Windows XP
    frequency = static_cast<uint64_t>(f.QuadPart);
    g_frequency.store(f.QuadPart, std::memory_order_relaxed);
  }
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  uint64_t const ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

// How often a waiter looks at the holder of a lock it cannot get (see WaitForLock).
constexpr uint32_t kHolderCheckMs = 10;
// How long a count may stay taken by nobody who claimed the record before a waiter takes the
// lock over: a taker of this build claims within microseconds of its wait, so this is long
// only to spare a peer that never claims (an older build) holding the lock for a long copy.
constexpr uint32_t kUnclaimedMs = 1000;

uint64_t LoadHolder(LockRecord const* record) {
  return __atomic_load_n(&record->holder, __ATOMIC_ACQUIRE);
}

}  // namespace

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

Handle CreateMutexObject(char const* name, bool initial_owner) {
  if (Injected(fault::Call::kCreateMutex)) return nullptr;
  return FromWin(::CreateMutexA(nullptr, initial_owner ? TRUE : FALSE, NameOrNull(name)));
}

Handle OpenMutexObject(char const* name) {
  if (Injected(fault::Call::kOpenMutex)) return nullptr;
  return FromWin(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
}

bool ReleaseMutexObject(Handle mutex) {
  if (Injected(fault::Call::kReleaseMutex)) return false;
  return ::ReleaseMutex(ToWin(mutex)) != FALSE;
}

Handle CreateSemaphoreObject(char const* name, int32_t initial, int32_t maximum) {
  if (Injected(fault::Call::kCreateSemaphore)) return nullptr;
  return FromWin(::CreateSemaphoreA(nullptr, initial, maximum, NameOrNull(name)));
}

Handle OpenSemaphoreObject(char const* name) {
  if (Injected(fault::Call::kOpenSemaphore)) return nullptr;
  return FromWin(::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name));
}

bool ReleaseSemaphoreObject(Handle semaphore, int32_t count, int32_t* previous) {
  if (Injected(fault::Call::kReleaseSemaphore)) return false;
  LONG prev = 0;
  if (!::ReleaseSemaphore(ToWin(semaphore), count, previous ? &prev : nullptr)) return false;
  if (previous) *previous = static_cast<int32_t>(prev);
  return true;
}

Handle CreateEventObject(char const* name, bool manual_reset, bool initial_state) {
  if (Injected(fault::Call::kCreateEvent)) return nullptr;
  return FromWin(::CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE,
                                NameOrNull(name)));
}

Handle OpenEventObject(char const* name) {
  if (Injected(fault::Call::kOpenEvent)) return nullptr;
  return FromWin(::OpenEventA(EVENT_ALL_ACCESS, FALSE, name));
}

bool SetEventObject(Handle event) {
  if (Injected(fault::Call::kSetEvent)) return false;
  return ::SetEvent(ToWin(event)) != FALSE;
}

bool ResetEventObject(Handle event) {
  if (Injected(fault::Call::kResetEvent)) return false;
  return ::ResetEvent(ToWin(event)) != FALSE;
}

Handle CreateMappingObject(char const* name, uint32_t size) {
  if (Injected(fault::Call::kCreateMapping)) return nullptr;
  return FromWin(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                      NameOrNull(name)));
}

Handle OpenMappingObject(char const* name, uint32_t access) {
  if (Injected(fault::Call::kOpenMapping)) return nullptr;
  return FromWin(::OpenFileMappingA(access, FALSE, name));
}

void* MapView(Handle mapping, uint32_t access) {
  if (Injected(fault::Call::kMapView)) return nullptr;
  return ::MapViewOfFile(ToWin(mapping), access, 0, 0, 0);
}

bool UnmapView(void const* view) {
  if (Injected(fault::Call::kUnmapView)) return false;
  if (::UnmapViewOfFile(view)) return true;
  // Win32 says ERROR_INVALID_ADDRESS (487) for an address that is not a view; the layer has one
  // answer for that on both builds.
  if (::GetLastError() == ERROR_INVALID_ADDRESS) ::SetLastError(kErrorInvalidParameter);
  return false;
}

size_t ViewSize(void const* view) {
  if (!view) return 0;
  MEMORY_BASIC_INFORMATION info;
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info) return 0;
  // An address inside a view is not a view: only its start counts.
  if (info.Type != MEM_MAPPED || info.AllocationBase != view || info.BaseAddress != view) return 0;
  return info.RegionSize;
}

uint32_t WaitForObject(Handle object, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  return ::WaitForSingleObject(ToWin(object), timeout_ms);
}

static_assert(kMaximumWaitObjects == MAXIMUM_WAIT_OBJECTS, "kMaximumWaitObjects");

namespace {

// CompareObjectHandles (Windows 10, and Wine): looked up once, as older systems lack it. The
// look-up may write the last error (a failed GetProcAddress does): callers save it first.
using CompareObjectHandlesFn = BOOL(WINAPI*)(HANDLE, HANDLE);
std::atomic<bool> g_compare_looked_up{false};
std::atomic<CompareObjectHandlesFn> g_compare{nullptr};

CompareObjectHandlesFn CompareObjects() {
  if (g_compare_looked_up.load(std::memory_order_acquire)) {
    return g_compare.load(std::memory_order_relaxed);
  }
  HMODULE const base = ::GetModuleHandleA("kernelbase.dll");
  FARPROC const p = base ? ::GetProcAddress(base, "CompareObjectHandles") : nullptr;
  CompareObjectHandlesFn f = nullptr;
  static_assert(sizeof f == sizeof p, "function pointers");
  if (p) std::memcpy(&f, &p, sizeof f);
  g_compare.store(f, std::memory_order_relaxed);
  g_compare_looked_up.store(true, std::memory_order_release);
  return f;
}

// Whether two of the handles name one object. Windows fails such a wait-all with
// ERROR_INVALID_PARAMETER; Wine's server instead asserts and dies, taking every process of the
// prefix with it, so the layer answers for it. Without CompareObjectHandles only equal handle
// values are found.
bool HoldsOneObjectTwice(HANDLE const* handles, uint32_t count) {
  // Saved before anything else: the look-up and a FALSE answer (ERROR_NOT_SAME_OBJECT) write it.
  DWORD const error = ::GetLastError();
  CompareObjectHandlesFn const compare = CompareObjects();
  bool twice = false;
  for (uint32_t i = 1; i < count && !twice; ++i) {
    for (uint32_t j = 0; j < i && !twice; ++j) {
      twice = handles[i] == handles[j] ||
              (compare && handles[i] && handles[j] && compare(handles[i], handles[j]));
    }
  }
  ::SetLastError(error);
  return twice;
}

}  // namespace

uint32_t WaitForObjects(Handle const* objects, uint32_t count, bool wait_all, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  // Checked here too: WaitForMultipleObjects would read a null array.
  if (objects == nullptr || count == 0 || count > kMaximumWaitObjects) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  HANDLE handles[kMaximumWaitObjects];
  for (uint32_t i = 0; i < count; ++i) handles[i] = ToWin(objects[i]);
  if (wait_all && HoldsOneObjectTwice(handles, count)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  return ::WaitForMultipleObjects(count, handles, wait_all ? TRUE : FALSE, timeout_ms);
}

namespace {

// The lock on Windows. The count alone cannot say who holds it, and a wait that returns and
// the record store after it are two steps; so the record is the arbiter and the semaphore the
// gate (docs/recovery.md):
// - a taker that got the count claims the record with a compare-and-swap; if the record names
//   another live process that holds the lock (not marked released), that process took the lock
//   over while this taker's count was in flight, and the taker yields: it keeps waiting and does
//   not give back the count, which is now the other's;
// - a release marks the record "released by" (kReleased) instead of clearing it, then gives back
//   the count; a count already at its maximum (a takeover raced the dead holder's release) is
//   no error;
// - a waiter whose slice ends takes the lock over, by a compare-and-swap of the record it saw,
//   when the record's process has ended, or when the record has said "released" for a second
//   (kUnclaimedMs) while the count stayed taken: the taker of that count never claimed the
//   record, so it died inside its wait, or it will yield when it claims.
// Exactly one party owns the lock: whoever last swapped itself into the record.
constexpr uint64_t kReleased = uint64_t{1} << 63;

enum class Claim { kTaken, kYield };

// After the count was granted: claim the record, or yield to a process that took it over.
Claim ClaimRecord(LockRecord* record, uint64_t me) {
  uint64_t seen = LoadHolder(record);
  for (;;) {
    // An unreleased record of a live process (this one's other threads included) means the
    // lock was taken over while this count was granted.
    if (seen != 0 && (seen & kReleased) == 0 && (seen == me || ProcessStampAlive(seen))) {
      return Claim::kYield;
    }
    if (__atomic_compare_exchange_n(&record->holder, &seen, me, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return Claim::kTaken;
    }
  }
}

}  // namespace

uint32_t WaitForLock(Handle semaphore, LockRecord* record, uint32_t timeout_ms) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  uint64_t const me = CurrentProcessStamp();
  bool const infinite = timeout_ms == kInfinite;
  uint64_t const start = Micros();
  uint64_t stuck = 0;        // a "released" record seen while the count stayed taken
  uint64_t stuck_since = 0;  // since when (Micros)
  for (;;) {
    uint64_t const elapsed_ms = (Micros() - start) / 1000;
    uint32_t const remaining =
        infinite ? INFINITE
                 : (elapsed_ms >= timeout_ms ? 0u : timeout_ms - static_cast<uint32_t>(elapsed_ms));
    uint32_t const slice =
        record != nullptr && remaining > kHolderCheckMs ? kHolderCheckMs : remaining;
    DWORD const r = ::WaitForSingleObject(ToWin(semaphore), slice);
    if (r == WAIT_OBJECT_0) {
      if (record == nullptr || ClaimRecord(record, me) == Claim::kTaken) return kWaitObject0;
      if (remaining == 0) return kWaitTimeout;
      continue;
    }
    if (r != WAIT_TIMEOUT) return kWaitFailed;
    if (record != nullptr) {
      uint64_t holder = LoadHolder(record);
      uint64_t const stamp = holder & ~kReleased;
      bool take = false;
      if (holder != 0) {
        if (stamp != me && !ProcessStampAlive(stamp)) {
          take = true;  // died holding the lock, or inside its release
        } else if ((holder & kReleased) != 0) {
          // Released (by this process too, maybe), yet the count stays taken by somebody who
          // did not claim it.
          if (holder != stuck) {
            stuck = holder;
            stuck_since = Micros();
          }
          take = Micros() - stuck_since >= uint64_t{kUnclaimedMs} * 1000;
        } else {
          stuck = 0;
        }
      }
      if (take && __atomic_compare_exchange_n(&record->holder, &holder, me, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE)) {
        return kWaitAbandoned;
      }
    }
    if (remaining == 0) return kWaitTimeout;
  }
}

uint32_t TryLock(Handle semaphore, LockRecord* record) {
  if (Injected(fault::Call::kWait)) return kWaitFailed;
  for (;;) {
    DWORD const r = ::WaitForSingleObject(ToWin(semaphore), 0);
    if (r == WAIT_TIMEOUT) return kWaitTimeout;
    if (r != WAIT_OBJECT_0) return kWaitFailed;
    if (record == nullptr || ClaimRecord(record, CurrentProcessStamp()) == Claim::kTaken) {
      return kWaitObject0;
    }
    return kWaitTimeout;  // yielded to a process that took the lock over
  }
}

bool ReleaseLock(Handle semaphore, LockRecord* record) {
  if (Injected(fault::Call::kReleaseSemaphore)) return false;
  bool claimed = false;
  if (record != nullptr) {
    uint64_t mine = CurrentProcessStamp();
    claimed = __atomic_compare_exchange_n(&record->holder, &mine, mine | kReleased, false,
                                          __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  }
  if (::ReleaseSemaphore(ToWin(semaphore), 1, nullptr)) return true;
  // After a takeover that raced the dead holder's own release the count is already back; a
  // release by a party that did not hold the lock is an error, as ReleaseSemaphore says.
  return claimed && ::GetLastError() == ERROR_TOO_MANY_POSTS;
}

LockState QueryLock(Handle semaphore, LockRecord const* record, uint32_t* holder_pid) {
  if (holder_pid) *holder_pid = 0;
  DWORD const r = ::WaitForSingleObject(ToWin(semaphore), 0);
  if (r == WAIT_OBJECT_0) {
    ::ReleaseSemaphore(ToWin(semaphore), 1, nullptr);
    return LockState::kFree;
  }
  if (r != WAIT_TIMEOUT || record == nullptr) return LockState::kHeldUnknown;
  uint64_t const holder = LoadHolder(record);
  // "Released by" a process while the count is taken: its taker has not recorded itself yet.
  if (holder == 0 || (holder & kReleased) != 0) return LockState::kHeldUnknown;
  if (holder_pid) *holder_pid = StampPid(holder);
  return ProcessStampAlive(holder) ? LockState::kHeld : LockState::kHeldByDead;
}

uint64_t CurrentProcessStamp() {
  uint64_t stamp = g_self_stamp.load(std::memory_order_relaxed);
  if (stamp == 0) {
    uint32_t start = StartToken(::GetCurrentProcess());
    if (start == 0) start = 1;
    stamp = (uint64_t{start} << 32) | ::GetCurrentProcessId();
    g_self_stamp.store(stamp, std::memory_order_relaxed);
  }
  return stamp;
}

bool ProcessStampAlive(uint64_t stamp) {
  if (stamp == 0) return true;
  uint32_t const pid = StampPid(stamp);
  uint32_t const start = static_cast<uint32_t>(stamp >> 32);
  uint64_t const self = CurrentProcessStamp();
  if (pid == StampPid(self)) return stamp == self;
  HANDLE const process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such id
  bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (alive && start > 1) {
    uint32_t const now = StartToken(process);
    if (now != 0 && now != start) alive = false;  // the id belongs to a later process
  }
  ::CloseHandle(process);
  return alive;
}

bool CloseObject(Handle object) {
  if (Injected(fault::Call::kClose)) return false;
  return ::CloseHandle(ToWin(object)) != FALSE;
}

// A Windows handle is waitable itself: there is no descriptor to make.
int OpenEventDescriptor(Handle) {
  ::SetLastError(kErrorNotSupported);
  return -1;
}

bool CloseEventDescriptor(int) {
  ::SetLastError(kErrorNotSupported);
  return false;
}

void* NativeWaitHandle(Handle event) {
  if (event == nullptr) {
    ::SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return ToWin(event);
}

bool ListObjects(void (*)(ObjectInfo const&, void*), void*) {
  ::SetLastError(kErrorInvalidParameter);
  return false;
}

bool SweepOrphans(uint32_t* removed) {
  if (removed) *removed = 0;
  ::SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace os
}  // namespace ipcb
