// The synchronisation state of mutexes, semaphores and events, shared between processes.
//
// Semaphores and events are 32-bit words changed by CAS loops and slept on with shared (not
// private) futexes; waits use absolute CLOCK_MONOTONIC deadlines and restart after EINTR, so a
// signal or a clock change never shortens them. Mutexes are robust pthread mutexes: when the
// owner dies the kernel hands the mutex to one waiter, which sees EOWNERDEAD.
//
// The functions here know nothing about handles or files: they work on the state in a mapped
// object page (or, for unnamed objects, in a memfd page of this process).
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_

#include <pthread.h>

#include <cstdint>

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
  s->holder_pid.store(pid, std::memory_order_relaxed);
  s->holder_start.store(SelfStart(), std::memory_order_relaxed);
  return true;
}

// The uncontended path of WaitSemaphore, inlined into the wait call.
inline bool TryTakeSemaphore(SemaphoreState* s) {
  if (s->maximum == 1) return TryTakeLock(s);
  uint32_t c = s->count.load(std::memory_order_relaxed);
  while (c > 0) {
    if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}
// Wakes the waiters `count` released units are for (see WakeFor in sync.cpp).
void WakeSemaphoreWaiters(SemaphoreState* s, uint32_t waiters, int32_t count);

// False (nothing added) when count < 0 or the count would pass the maximum. Inline: the
// uncontended release is the hot path of every producer.
inline bool ReleaseSemaphore(SemaphoreState* s, int32_t count, int32_t* previous) {
  if (count < 0) return false;
  uint32_t c = s->count.load(std::memory_order_relaxed);
  if (s->maximum == 1) {
    if (count == 0) {
      if (previous) *previous = c == kLockFree ? 1 : 0;
      return true;
    }
    if (count > 1 || c == kLockFree) return false;
    // The start note goes first: once free, the next taker writes its own.
    s->holder_pid.store(0, std::memory_order_relaxed);
    while (!s->count.compare_exchange_weak(c, kLockFree)) {
      if (c == kLockFree) return false;  // another thread released it first
    }
    if (previous) *previous = 0;
  } else {
    for (;;) {
      if (static_cast<int64_t>(c) + count > static_cast<int64_t>(s->maximum)) return false;
      if (s->count.compare_exchange_weak(c, c + static_cast<uint32_t>(count))) break;
    }
    if (previous) *previous = static_cast<int32_t>(c);
  }
  // Seq-cst on both sides: the CAS above and the waiters' registration before their last look.
  uint32_t const waiters = s->waiters.load();
  if (count > 0 && waiters > 0) WakeSemaphoreWaiters(s, waiters, count);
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

// Returns 0 or an errno value.
int InitMutex(MutexState* m);

// kWaitObject0, kWaitAbandoned (the owner died; the caller now owns it at level 1),
// kWaitTimeout or kWaitFailed (last error set).
uint32_t WaitMutex(MutexState* m, uint32_t timeout_ms);

// The calling thread's kernel thread id (cached: gettid is a system call). initial-exec: a
// plain TLS offset instead of a __tls_get_addr call on every release; __thread rather than
// thread_local, so no TLS init-function check either.
extern __thread int t_tid __attribute__((tls_model("initial-exec")));
int FetchTid();
inline int ThisTid() {
  int const tid = t_tid;
  return tid != 0 ? tid : FetchTid();
}

// False when the calling thread does not own it. Inline: every unlock goes through here.
inline bool ReleaseMutex(MutexState* m) {
#if defined(__GLIBC__)
  // Ask glibc's owner field first rather than letting pthread_mutex_unlock fail with EPERM:
  // an unlock by a non-owner is an error to ThreadSanitizer even when the call reports it.
  if (__atomic_load_n(&m->mutex.__data.__owner, __ATOMIC_RELAXED) != ThisTid()) return false;
#endif
  return ::pthread_mutex_unlock(&m->mutex) == 0;
}

// Whether a thread of this process owns it (a slow check, for closing the last handle).
bool OwnedByThisProcess(MutexState* m);

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_SYNC_H_
