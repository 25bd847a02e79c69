// ipcblocks/os.h: the kernel-object layer.
//
// Every block of the library stands on a small set of Win32 kernel objects: named file mappings,
// mutexes, semaphores and events, a wait on one or several of them, one close call and the
// thread's last error.
// This header is that set, the same on both builds. The Windows build forwards each call to the
// Win32 function named in its comment; the Linux build emulates it with the same observable
// behaviour (docs/platform.md describes how, and where Linux still differs).
//
// Clients use it to wait on the named events that the blocks publish, e.g. the data event of a
// FIFO ("<name>_IPCFIFO_EvData") or the new-status event of a status block
// ("<name>_IPCSTATUS_EvData"):
//
//   ipcb::os::Handle ev = ipcb::os::OpenEventObject("Q_IPCFIFO_EvData");
//   if (ev && ipcb::os::WaitForObject(ev, 1000) == ipcb::os::kWaitObject0) { ... }
//   ipcb::os::CloseObject(ev);
//
// Semantics shared by every call (the Win32 rules):
// - One namespace holds every kind. Create on an existing name returns the existing object
//   unchanged and sets the last error to kErrorAlreadyExists; its own owner flag, counts, reset
//   type, initial state and size are ignored. A Create that makes a new object sets the last
//   error to 0. Open on a missing name fails with kErrorFileNotFound. A name held by another kind
//   fails with kErrorInvalidHandle. Names are case-sensitive; a leading "Local\" is the same name;
//   names of up to 259 characters work, longer ones fail with kErrorFilenameExcedRange.
//   A null or empty name makes an unnamed object (Create only).
// - A successful call other than Create leaves the last error untouched; a failing call writes a
//   Win32 error number (the kError* constants) and returns null / false / kWaitFailed.
// - An object and its name live while any handle to it is open in any process, and vanish when
//   the last holder closes it, exits or is killed (a view or an owning thread keeps the memory,
//   not the name).
// - Handles are per process and may be used from any thread of it. Closing a handle while another
//   thread waits on it is undefined, as on Win32.
//
// Thread-safety: every function may be called from any thread at any time.
// Errors: reported through the return value and LastError(); nothing throws.
#ifndef IPCBLOCKS_OS_H_
#define IPCBLOCKS_OS_H_

#include <cstddef>
#include <cstdint>

#include "ipcblocks/export.h"

namespace ipcb {
namespace os {

// An opaque kernel-object handle. Null means "no handle". On Windows it is the Win32 HANDLE.
struct HandleRep;
using Handle = HandleRep*;

// Waits.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0x00000000u;
constexpr uint32_t kWaitAbandoned = 0x00000080u;
constexpr uint32_t kWaitTimeout = 0x00000102u;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Win32 error numbers the layer reports.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorNotOwner = 288;
constexpr uint32_t kErrorTooManyPosts = 298;

// Access rights for mappings (FILE_MAP_*).
constexpr uint32_t kFileMapWrite = 0x0002u;
constexpr uint32_t kFileMapRead = 0x0004u;
constexpr uint32_t kFileMapAllAccess = 0x000F001Fu;

// The calling thread's last error (GetLastError / SetLastError).
IPCB_API uint32_t LastError();
IPCB_API void SetLastError(uint32_t code);

// Mutex: owned by a thread, re-entrant. When the owning thread or process ends without
// releasing it, the next waiter gets kWaitAbandoned and owns it with count 1. Its state is
// the same for 32-bit and 64-bit processes, which share it.
// CreateMutexA(NULL, initial_owner, name): a new mutex is owned by the caller at once when
// initial_owner is true; an existing one is never taken.
IPCB_API Handle CreateMutexObject(char const* name, bool initial_owner);
// OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name).
IPCB_API Handle OpenMutexObject(char const* name);
// ReleaseMutex: false with kErrorNotOwner when the calling thread does not own it.
IPCB_API bool ReleaseMutexObject(Handle mutex);

// Semaphore: a count from 0 to maximum; no owner. A count taken by a process that dies is not
// given back. CreateSemaphoreA(NULL, initial, maximum, name): kErrorInvalidParameter unless
// 0 <= initial <= maximum and maximum > 0 (checked before the name).
IPCB_API Handle CreateSemaphoreObject(char const* name, int32_t initial, int32_t maximum);
// OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name).
IPCB_API Handle OpenSemaphoreObject(char const* name);
// ReleaseSemaphore: adds `count`; fails with kErrorTooManyPosts (adding nothing and leaving
// *previous unwritten) when the result would pass the maximum or count is negative.
IPCB_API bool ReleaseSemaphoreObject(Handle semaphore, int32_t count, int32_t* previous);

// Event. Manual-reset: SetEvent releases every waiter and stays signalled until ResetEvent.
// Auto-reset: SetEvent releases exactly one waiter (or the next wait) and resets itself.
// CreateEventA(NULL, manual_reset, initial_state, name).
IPCB_API Handle CreateEventObject(char const* name, bool manual_reset, bool initial_state);
// OpenEventA(EVENT_ALL_ACCESS, FALSE, name).
IPCB_API Handle OpenEventObject(char const* name);
IPCB_API bool SetEventObject(Handle event);
IPCB_API bool ResetEventObject(Handle event);

// ---- Events in poll loops (Linux) -------------------------------------------------------------
// An ipcblocks addition with no Win32 counterpart: a Windows handle is waitable itself (with
// WaitForMultipleObjects or MsgWaitForMultipleObjects), so there both calls fail with
// kErrorNotSupported.
//
// OpenEventDescriptor returns a new file descriptor (close-on-exec, non-blocking) that poll,
// epoll and select report readable while `event` is signalled, whether manual- or auto-reset:
// any event, such as a FIFO's DataEvent() or a status block's NewStatusEvent(). It only tells:
// it never takes the event. After it reads as readable, take the event with
// WaitForObject(event, 0), which may still time out (an auto-reset event that another waiter
// took meanwhile; the descriptor then turns unreadable again). Do not read from the descriptor:
// its readiness is the state, and a read would hide a still-signalled event until its next
// change. Close it with CloseEventDescriptor, never with close().
// - Ownership: the descriptor holds a handle of its own to the event, so closing `event` while
//   the descriptor is open is safe and the object lives on until CloseEventDescriptor.
// - Cost: one helper thread per descriptor (signals blocked, a small stack) and the descriptor
//   itself. The helper sleeps on a word of the event that SetEvent, ResetEvent and a wait that
//   takes an auto-reset event advance while any descriptor watches it (in any process), so it
//   wakes only on changes; the readiness then follows after one more thread wake-up (a poll
//   wakes about twice as late as a direct wait; docs/platform.md). Events without descriptors
//   pay one load per call. A change made in this process shows on its descriptors at once.
// - Many descriptors on one event, in one or many processes, each follow it on their own.
// - fork: the child inherits the descriptor number, but not the helper thread nor the handle
//   (a child starts with no handles). Its copy keeps following the parent's helper while the
//   parent keeps the descriptor; the child should close it with CloseEventDescriptor (which
//   then only closes the child's copy) and open its own.
// - A process killed with a descriptor open leaves the event counted as watched: its setters
//   then pay one futex wake-up call each, harmlessly, for the event's life.
// Returns the descriptor, or -1 with the last error: kErrorInvalidHandle for a null or closed
// handle or one of another kind; kErrorNotEnoughMemory when no descriptor or thread can be had.
IPCB_API int OpenEventDescriptor(Handle event);
// Stops the helper (it has ended when this returns), closes the descriptor and the
// descriptor's handle. False with kErrorInvalidHandle (closing nothing) for a number that
// OpenEventDescriptor did not return or that was closed already. Closing a descriptor while
// another thread polls it is like closing any descriptor under a poll: the poll keeps waiting
// (epoll drops it from its set); wake that thread some other way first.
IPCB_API bool CloseEventDescriptor(int fd);
// Windows: the waitable HANDLE of `event`, for WaitForMultipleObjects, Qt or asio (the layer's
// handle itself: borrowed, never to be closed by the caller). Elsewhere: null with
// kErrorNotSupported (use OpenEventDescriptor). Null with kErrorInvalidHandle for null.
IPCB_API void* NativeWaitHandle(Handle event);

// File mapping backed by the paging file (shared memory), zero-filled at creation. The first
// creator fixes the size; size 0 fails with kErrorInvalidParameter.
// CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, name).
IPCB_API Handle CreateMappingObject(char const* name, uint32_t size);
// OpenFileMappingA(access, FALSE, name); access is kFileMapWrite, kFileMapRead or
// kFileMapAllAccess.
IPCB_API Handle OpenMappingObject(char const* name, uint32_t access);
// MapViewOfFile(mapping, access, 0, 0, 0): a view of the whole mapping. A handle opened with
// kFileMapRead can only be viewed with kFileMapRead (read-only view); a kFileMapWrite handle
// cannot be viewed with kFileMapRead (kErrorAccessDenied). The view stays valid after the
// mapping handle is closed, until UnmapView.
IPCB_API void* MapView(Handle mapping, uint32_t access);
// UnmapViewOfFile: false with kErrorInvalidParameter for an address that is not a view.
IPCB_API bool UnmapView(void const* view);
// The number of bytes that can be accessed through a view (VirtualQuery's RegionSize: the
// mapping's size rounded up to whole pages), or 0 for an address that is not a view.
IPCB_API size_t ViewSize(void const* view);

// WaitForSingleObject: kWaitObject0 when the object was taken (semaphore count lowered by one,
// auto-reset event reset, mutex owned one level deeper), kWaitAbandoned (mutex only; see above),
// kWaitTimeout after timeout_ms milliseconds (0 only tries, kInfinite waits without limit), or
// kWaitFailed with the last error set (kErrorInvalidHandle for a null or closed handle, or a
// handle of a mapping). Never returns early: signals and clock changes do not shorten a wait.
IPCB_API uint32_t WaitForObject(Handle object, uint32_t timeout_ms);

// WaitForMultipleObjects(count, objects, wait_all, timeout_ms) on mutexes, semaphores and events.
// - count 0 or above kMaximumWaitObjects, or a null `objects`: kWaitFailed with
//   kErrorInvalidParameter. A null or closed handle, or a mapping, among them: kWaitFailed with
//   kErrorInvalidHandle (a mapping: kErrorAccessDenied under Wine, as for WaitForObject). With
//   wait_all, the same object twice (through one handle or two): kWaitFailed with
//   kErrorInvalidParameter; without, it is allowed.
// - Wait-any (wait_all false): kWaitObject0 + i for the lowest index i whose object is
//   signalled, taking that one only (as WaitForObject would); kWaitAbandoned + i when it is a
//   mutex whose owner ended. A manual-reset event counts as signalled for a waiter that a
//   SetEvent released, even when ResetEvent followed at once.
// - Wait-all: returns once every object is signalled at the same moment and takes all of them
//   in one step: nothing is taken from any while another is not ready, so a concurrent
//   WaitForObject never fails because of it. kWaitObject0, or kWaitAbandoned (index 0, as
//   Windows reports it, whichever mutex it was) when a mutex among them had been abandoned;
//   the caller then owns every one of them.
// - kWaitTimeout once timeout_ms passed (0 only tries, kInfinite waits without limit), never
//   early; kWaitFailed with the last error set otherwise.
// Linux: a process killed inside a wait-all after it took some objects and before it took the
// rest has taken those it took (they are lost, as a semaphore count a dead process took); the
// rest are left as they were. Cost and the differences from Win32: docs/platform.md.
constexpr uint32_t kMaximumWaitObjects = 64;
IPCB_API uint32_t WaitForObjects(Handle const* objects, uint32_t count, bool wait_all,
                                 uint32_t timeout_ms);

// CloseHandle: false with kErrorInvalidHandle for a null or closed handle.
IPCB_API bool CloseObject(Handle object);

// ---- Locks that survive their holder ----------------------------------------------------------
// An ipcblocks addition with no Win32 counterpart. A lock is a semaphore of maximum count 1
// (count 1 = free) together with a LockRecord that its users keep in shared memory beside the
// data the lock guards. WaitForLock records the taker; when a holder's process has ended (killed,
// crashed, exited without releasing), a waiter takes the lock over instead of waiting for a
// release that will never come, and learns that it did so (kWaitAbandoned), so that it can repair
// what the dead holder may have left half-done.
// - Exactly one waiter wins a takeover: it is a compare-and-swap on the holder's identity.
// - A live holder is never robbed, however long it holds the lock; a process id that was reused
//   by a later process is told apart by the process's start time, recorded with the id.
// - Linux: the layer records the taker's id in the semaphore's own word in the same atomic step
//   that takes the count, so a holder killed at any instruction is recovered; `record` may be
//   null. Windows: the record is the arbiter and the semaphore the gate: a taker claims the
//   record with a compare-and-swap after its wait returns (yielding to a process that took the
//   lock over meanwhile), and a release marks the record "released by" before it gives the
//   count back; a holder killed between its wait and its claim is taken over once the record
//   has said "released" for a second while the count stayed taken. Only a creator killed
//   before its record exists is never recovered. With a null record Windows recovers nothing.
//   A Windows peer that takes the count without claiming the record (an older build) is
//   excluded as before, but may be taken over when it holds the lock for more than a second.
// - A peer that takes the semaphore with WaitForObject still excludes everyone; on Windows it
//   records nothing and is then never taken over.
// The record is 16 bytes, 8-aligned, the same bytes for 32-bit and 64-bit processes.
struct LockRecord {
  // The holder's process stamp (CurrentProcessStamp); 0 = none. Windows: the top bit set means
  // "released by" that process.
  alignas(8) uint64_t holder;
  uint32_t reserved[2];  // zero
};
static_assert(sizeof(LockRecord) == 16, "LockRecord is a cross-process format");
// uint64_t is 4-aligned in i386 Linux structs and 8-aligned elsewhere: alignas pins it, so every
// trailer that holds a record has the same offsets, and the 64-bit compare-and-swap on `holder`
// sees an 8-aligned word in 32-bit and 64-bit processes alike.
static_assert(alignof(LockRecord) == 8, "LockRecord is 8-aligned in every ABI");
static_assert(offsetof(LockRecord, holder) == 0 && offsetof(LockRecord, reserved) == 8,
              "LockRecord layout");

// Waits up to timeout_ms for the lock, taking over from a dead holder. Returns kWaitObject0
// (taken), kWaitAbandoned (taken over from a holder whose process ended: the caller now holds
// the lock), kWaitTimeout, or kWaitFailed with the last error set (kErrorInvalidHandle;
// kErrorInvalidParameter when the semaphore's maximum is not 1 on Linux). A dead holder is
// noticed within min(timeout_ms, 10 ms) plus the cost of the check; never returns early.
IPCB_API uint32_t WaitForLock(Handle semaphore, LockRecord* record, uint32_t timeout_ms);
// Takes the lock only if it is free, recording the taker; never takes over. kWaitObject0 or
// kWaitTimeout (kWaitFailed as WaitForLock). For spinning before a wait.
IPCB_API uint32_t TryLock(Handle semaphore, LockRecord* record);
// Clears the record (when it names this process) and gives the count back: false with the
// last error (kErrorTooManyPosts when the lock was free).
IPCB_API bool ReleaseLock(Handle semaphore, LockRecord* record);

enum class LockState : uint32_t {
  kFree = 0,
  kHeld = 1,         // by a live process
  kHeldByDead = 2,   // by a process that has ended: the next waiter takes it over
  kHeldUnknown = 3,  // by nobody recorded (a peer that does not record, or a Windows window)
};
// What the lock looks like right now, and the holder's process id (0 when unknown). On Windows
// a free lock is found by taking and giving back the count. Returns kHeldUnknown with the last
// error set on a bad handle.
IPCB_API LockState QueryLock(Handle semaphore, LockRecord const* record, uint32_t* holder_pid);

// The calling process's stamp: (start-time token << 32) | process id. Never 0.
IPCB_API uint64_t CurrentProcessStamp();
// False only when the process of `stamp` has provably ended (its id is gone, is a zombie, or
// belongs to a process started at another time). Unknown cases count as alive.
IPCB_API bool ProcessStampAlive(uint64_t stamp);
inline uint32_t StampPid(uint64_t stamp) { return static_cast<uint32_t>(stamp); }

// What the Linux namespace holds, for tools. Windows offers no listing: these return false with
// kErrorInvalidParameter there.
enum class ObjectKind : uint32_t { kMutex = 1, kSemaphore = 2, kEvent = 3, kMapping = 4 };

struct ObjectInfo {
  ObjectKind kind;
  char name[260];         // the caller's full name, zero-terminated
  uint64_t size;          // mapping: its size in bytes; else 0
  uint32_t holders[32];   // ids of the processes that hold it (at most 32 listed)
  uint32_t holder_count;  // how many processes hold it (may exceed the ones listed)
  bool orphan;            // no live process holds it
};

// Calls `visit` once per object of this user's namespace. Returns false on failure.
IPCB_API bool ListObjects(void (*visit)(ObjectInfo const& info, void* context), void* context);
// Removes every orphan of this user's namespace and stores how many were removed.
IPCB_API bool SweepOrphans(uint32_t* removed);

}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_OS_H_
