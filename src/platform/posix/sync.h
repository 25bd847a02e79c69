// The synchronisation state of mutexes, semaphores and events, shared between processes.
//
// Semaphores and events are 32-bit words changed by CAS loops and slept on with shared (not
// private) futexes; waits use absolute CLOCK_MONOTONIC deadlines and restart after EINTR, so a
// signal or a clock change never shortens them. Counting semaphores and auto-reset events queue
// their blocked waiters, and a release hands its unit to the oldest (WaitQueue, shared_layout.h).
// Mutexes are futex words holding the owner's thread id: a waiter that finds the owner thread ended
// (its id gone, a zombie, or reused by a thread started at another time) takes the mutex over in
// one compare-and-swap and reports the abandonment; blocked waiters look at the owner every
// kHolderCheckMs.
//
// The functions here know nothing about handles or files: they work on the state in a mapped
// object page (or, for unnamed objects, in a memfd page of this process).
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_

#include <cstdint>

#include "ipcblocks/os.h"
#include "platform/posix/liveness.h"
#include "platform/posix/shared_layout.h"

namespace ipcb {
namespace os {
namespace posix {

void InitSemaphore(SemaphoreState* s, int32_t initial, int32_t maximum);
uint32_t WaitSemaphore(SemaphoreState* s, uint32_t timeout_ms);  // kWaitObject0 / kWaitTimeout

// A lock (maximum 1) is taken by swapping kLockFree for the taker's id, then noting its start.
inline bool TryTakeLock(SemaphoreState* s) {
  uint32_t const pid = SelfPid();
  uint32_t expected = kLockFree;
  if (!s->count.compare_exchange_strong(expected, kLockHeld | pid, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
    return false;
  }
  // The start goes first: a waiter trusts it only once the note names this pid (else it could
  // pair our pid with the previous holder's start and take us for dead).
  s->holder_start.store(SelfStart(), std::memory_order_relaxed);
  s->holder_pid.store(pid, std::memory_order_release);
  return true;
}

// The uncontended path of WaitSemaphore, inlined into the wait call.
inline bool TryTakeSemaphore(SemaphoreState* s) {
  if (s->maximum == 1) return TryTakeLock(s);
  uint32_t c = s->count.load(std::memory_order_relaxed);
  while ((c & ~kReservedBit) > 0) {  // a reserved unit is left to its reserver
    if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}
// After a release that found waiters: offers the units to the queued ones (oldest first) and
// wakes those that sleep on the word.
void SemaphoreReleased(SemaphoreState* s, int32_t count);

// After a lock's release that found waiters: hands the lock to a sleeper (or wakes the waiters on
// several objects).
void WakeLockWaiters(SemaphoreState* s);

// False (nothing added) when count < 0 or the count would pass the maximum. Inline: the
// uncontended release is the hot path of every producer.
inline bool ReleaseSemaphore(SemaphoreState* s, int32_t count, int32_t* previous) {
  if (count < 0) return false;
  uint32_t c = s->count.load(std::memory_order_relaxed);
  if (s->maximum == 1) {
    if (count == 0) {
      if (previous) *previous = (c == kLockFree || c == kLockReserved || c == kLockHandoff) ? 1 : 0;
      return true;
    }
    if (count > 1 || c == kLockFree || c == kLockReserved) return false;
    if (c == kLockHandoff) return false;
    // The start note goes first: once free, the next taker writes its own.
    s->holder_pid.store(0, std::memory_order_relaxed);
    while (!s->count.compare_exchange_weak(c, kLockFree)) {
      if (c == kLockFree || c == kLockReserved || c == kLockHandoff) return false;
    }
    if (previous) *previous = 0;
    // Seq-cst: against a sleeper's registration before its futex wait. No sleeper, no syscall.
    if ((s->sleepers.load() | s->waiters.load() | s->queue.registered.load()) != 0) {
      WakeLockWaiters(s);
    }
    return true;
  } else {
    // A reserved unit still counts: the wait-all that holds it may yet put it back.
    uint32_t units;
    for (;;) {
      units = (c & ~kReservedBit) + (c >> 31);
      if (static_cast<int64_t>(units) + count > static_cast<int64_t>(s->maximum)) return false;
      if (s->count.compare_exchange_weak(c, c + static_cast<uint32_t>(count))) break;
    }
    if (previous) *previous = static_cast<int32_t>(units);
  }
  // Seq-cst on both sides: the CAS above and the waiters' registration before their last look.
  if (count > 0 && (s->queue.registered.load() != 0 || s->waiters.load() != 0)) {
    SemaphoreReleased(s, count);
  }
  return true;
}

// A lock's wait: as WaitSemaphore, and a holder whose process ended is taken over
// (kWaitAbandoned). REQUIRES: maximum 1.
uint32_t WaitLock(SemaphoreState* s, uint32_t timeout_ms);
// The lock's holder as the state tells it: *pid = 0 when free or unknown.
enum class LockLook { kFree, kHeldAlive, kHeldDead, kHeldUnknown };
LockLook LookAtLock(SemaphoreState* s, uint32_t* pid);

// A forked child has another process id (used to mark blocked event waiters).
void RefreshPidAfterFork();

void InitEvent(EventState* e, bool manual, bool initial);
uint32_t WaitEvent(EventState* e,
                   uint32_t timeout_ms);  // kWaitObject0 / kWaitTimeout / kWaitFailed
void SetEvent(EventState* e);
void ResetEvent(EventState* e);
// After any change of an event's state: wakes the descriptors watching it (descriptor.cpp).
// Seq-cst load: it follows the change, as a watcher's registration precedes its look.
void WakeEventWatchers(EventState* e);
inline void NotifyEventWatchers(EventState* e) {
  if (e->watch.load() & 0xFFFFu) WakeEventWatchers(e);
}

void InitMutex(MutexState* m);

// The calling thread's kernel thread id and its start token (cached: both cost system calls).
// initial-exec: a plain TLS offset instead of a __tls_get_addr call on every wait and release;
// __thread rather than thread_local, so no TLS init-function check either.
extern __thread int t_tid __attribute__((tls_model("initial-exec")));
extern __thread uint32_t t_thread_start __attribute__((tls_model("initial-exec")));
int FetchTid();
uint32_t FetchThreadStart();
inline int ThisTid() {
  int const tid = t_tid;
  return tid != 0 ? tid : FetchTid();
}
inline uint32_t ThisThreadStart() {
  uint32_t const start = t_thread_start;
  return start != 0 ? start : FetchThreadStart();
}

// The mutexes the calling thread owns (the first kOwnedSlots of them), so that a thread that
// ends while owning one marks it at once (a key destructor; installed at its first take).
// A mutex beyond the slots is still taken over, at its waiters' next look at /proc.
constexpr uint32_t kOwnedSlots = 16;
struct OwnedMutexes {
  MutexState* mutex[kOwnedSlots];
  uint32_t count;
};
extern __thread OwnedMutexes t_owned __attribute__((tls_model("initial-exec")));
extern __thread bool t_exit_hook __attribute__((tls_model("initial-exec")));
void InstallExitHook();
inline void NoteOwned(MutexState* m) {
  if (!t_exit_hook) InstallExitHook();
  if (t_owned.count < kOwnedSlots) t_owned.mutex[t_owned.count++] = m;
}
inline void ForgetOwned(MutexState* m) {
  for (uint32_t i = t_owned.count; i-- > 0;) {
    if (t_owned.mutex[i] == m) {
      t_owned.mutex[i] = t_owned.mutex[--t_owned.count];
      return;
    }
  }
}

// An owner that ended in a thread exit marks its note with kReservedBit over its word, which
// no owner's note ever has.
inline bool OwnerEndedHere(MutexState* m, uint32_t w) {
  return m->owner.load(std::memory_order_relaxed) == (w | kReservedBit);
}

// Whether the calling thread owns the mutex whose word is `w`.
inline bool OwnsMutex(MutexState* m, uint32_t w) {
  return (w & ~kMutexFlip) == static_cast<uint32_t>(ThisTid()) &&
         m->owner.load(std::memory_order_relaxed) == w &&
         m->owner_start.load(std::memory_order_relaxed) == ThisThreadStart();
}

// kWaitObject0, kWaitAbandoned (the owner thread ended; the caller now owns it at level 1),
// kWaitTimeout or kWaitFailed (last error set: kErrorTooManyPosts past 0x7FFFFFFF levels).
uint32_t WaitMutexSlow(MutexState* m, uint32_t timeout_ms, uint32_t seen);
inline uint32_t WaitMutex(MutexState* m, uint32_t timeout_ms) {
  uint32_t const tid = static_cast<uint32_t>(ThisTid());
  uint32_t w = 0;
  if (m->word.compare_exchange_strong(w, tid, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // The start goes first: a waiter trusts it only once the note names this word.
    m->owner_start.store(ThisThreadStart(), std::memory_order_relaxed);
    m->owner.store(tid, std::memory_order_release);
    m->recursion.store(1, std::memory_order_relaxed);
    NoteOwned(m);
    return kWaitObject0;
  }
  return WaitMutexSlow(m, timeout_ms, w);
}

void WakeMutexWaiters(MutexState* m, uint32_t waiters);

// False when the calling thread does not own it. Inline: every unlock goes through here.
inline bool ReleaseMutex(MutexState* m) {
  uint32_t const w = m->word.load(std::memory_order_relaxed);
  if (!OwnsMutex(m, w)) return false;
  uint32_t const levels = m->recursion.load(std::memory_order_relaxed);
  if (levels > 1) {
    m->recursion.store(levels - 1, std::memory_order_relaxed);
    return true;
  }
  // The notes go first: a waiter that reads them while the word still names us sees no start
  // and checks the id alone, which is alive.
  ForgetOwned(m);
  m->recursion.store(0, std::memory_order_relaxed);
  m->owner_start.store(0, std::memory_order_relaxed);
  m->owner.store(0, std::memory_order_release);
  // Seq-cst: against the waiters' registration before their last look (as for semaphores).
  m->word.store(0);
  uint32_t const waiters = m->waiters.load();
  if (waiters > 0) WakeMutexWaiters(m, waiters);
  return true;
}

// WaitForObjects on the states behind the handles (checked by the caller: 1..64 objects, none a
// mapping, no object twice when wait_all).
struct WaitTarget {
  ObjectKind kind;
  void* state;
};
uint32_t WaitForMany(WaitTarget const* targets, uint32_t count, bool wait_all, uint32_t timeout_ms);

// Whether a thread of this process owns it (a slow check, for closing the last handle).
bool OwnedByThisProcess(MutexState* m);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
