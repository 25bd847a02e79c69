#include "platform/posix/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ipcblocks/os.h"
#include "platform/posix/last_error.h"
#include "platform/posix/liveness.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

// --- time -------------------------------------------------------------------------------------

struct Deadline {
  bool infinite = false;
  struct timespec at {};
};

Deadline DeadlineAfter(uint32_t timeout_ms) {
  Deadline d;
  if (timeout_ms == kInfinite) {
    d.infinite = true;
    return d;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &d.at);
  d.at.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  d.at.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (d.at.tv_nsec >= 1000000000L) {
    d.at.tv_nsec -= 1000000000L;
    d.at.tv_sec += 1;
  }
  return d;
}

bool Passed(Deadline const& d) {
  if (d.infinite) return false;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > d.at.tv_sec || (now.tv_sec == d.at.tv_sec && now.tv_nsec >= d.at.tv_nsec);
}

// --- futex ------------------------------------------------------------------------------------

uint32_t* Raw(Word* w) { return reinterpret_cast<uint32_t*>(w); }

// Sleeps while *w == expected, until woken or the deadline. Returns false only on time-out.
bool FutexWait(Word* w, uint32_t expected, Deadline const& d) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time (FUTEX_CLOCK_REALTIME not set).
  long const r = ::syscall(SYS_futex, Raw(w), FUTEX_WAIT_BITSET, expected,
                           d.infinite ? nullptr : &d.at, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (r == 0) return true;
  if (errno == ETIMEDOUT) return !Passed(d);
  return true;  // EAGAIN (the word changed) or EINTR: look again
}

// Returns how many sleeping threads were woken.
long FutexWake(Word* w, int count) {
  return ::syscall(SYS_futex, Raw(w), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Wakes `units` of `waiters` registered waiters; when fewer units than waiters were released,
// wakes them all, so a waiter killed after its wake-up cannot swallow one that another needs.
long WakeFor(Word* w, uint32_t waiters, uint32_t units) {
  if (waiters == 0 || units == 0) return 0;
  return FutexWake(w, waiters > units ? INT_MAX : static_cast<int>(units));
}

// --- auto-reset event word ----------------------------------------------------------------------

constexpr uint32_t kAutoSignalled = 0x80000000u;
constexpr uint32_t kHandoffOne = 0x00010000u;
constexpr uint32_t kHandoffMask = 0x7FFF0000u;
constexpr uint32_t kWaiterMask = 0x0000FFFFu;

uint32_t Waiters(uint32_t w) { return w & kWaiterMask; }
uint32_t Handoffs(uint32_t w) { return (w & kHandoffMask) >> 16; }

uint32_t WaitAutoEvent(EventState* e, uint32_t timeout_ms) {
  Word* const word = &e->word;
  uint32_t w = word->load();
  // Unregistered: only the signalled state can be taken; hand-offs belong to waiters.
  for (;;) {
    if (w & kAutoSignalled) {
      if (word->compare_exchange_weak(w, w & ~kAutoSignalled)) return kWaitObject0;
      continue;
    }
    if (timeout_ms == 0) return kWaitTimeout;
    if (Waiters(w) == kWaiterMask) {
      SetError(kErrorNotEnoughMemory);
      return kWaitFailed;
    }
    if (word->compare_exchange_weak(w, w + 1)) break;
  }
  uint32_t const pid = SelfPid();
  Word* slot = nullptr;
  for (Word& p : e->waiter_pids) {
    uint32_t free = 0;
    if (p.load(std::memory_order_relaxed) == 0 && p.compare_exchange_strong(free, pid)) {
      slot = &p;
      break;
    }
  }
  // Without a free slot the wait still works; only a kill of this waiter could then not be
  // told from a slow waiter.
  Deadline const d = DeadlineAfter(timeout_ms);
  bool timed_out = false;
  uint32_t result = kWaitTimeout;
  for (;;) {
    w = word->load();
    bool done = false;
    while (!done) {
      if (Handoffs(w) > 0) {
        done = word->compare_exchange_weak(w, w - kHandoffOne - 1);
        result = kWaitObject0;
      } else if (w & kAutoSignalled) {
        done = word->compare_exchange_weak(w, (w & ~kAutoSignalled) - 1);
        result = kWaitObject0;
      } else if (timed_out) {
        done = word->compare_exchange_weak(w, w - 1);
        result = kWaitTimeout;
      } else {
        break;
      }
    }
    if (done) break;
    if (!FutexWait(word, w, d)) timed_out = true;
  }
  if (slot) slot->store(0);
  return result;
}

// A SetEvent handed a release to registered waiters but woke no sleeper: registered waiters
// may be on their way to sleep or awake and about to take it, or killed. Drops the killed ones
// (their process is gone) and turns hand-offs that no live waiter can take back into the
// signalled state, as if the dead had never waited.
void ForgetDeadWaiters(EventState* e) {
  uint32_t const self = SelfPid();
  uint32_t dead = 0;
  for (Word& p : e->waiter_pids) {
    uint32_t pid = p.load();
    if (pid == 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
        p.compare_exchange_strong(pid, 0)) {
      ++dead;
    }
  }
  if (dead == 0) return;
  Word* const word = &e->word;
  uint32_t w = word->load();
  for (;;) {
    uint32_t const waiters = Waiters(w) > dead ? Waiters(w) - dead : 0;
    uint32_t handoffs = Handoffs(w);
    uint32_t signalled = w & kAutoSignalled;
    if (handoffs > waiters) {
      handoffs = waiters;
      signalled = kAutoSignalled;  // signals do not add up
    }
    if (word->compare_exchange_weak(w, signalled | (handoffs << 16) | waiters)) return;
  }
}

void SetAutoEvent(EventState* e) {
  Word* const word = &e->word;
  uint32_t w = word->load();
  for (;;) {
    if (Waiters(w) > Handoffs(w)) {
      if (word->compare_exchange_weak(w, w + kHandoffOne)) {
        if (WakeFor(word, Waiters(w), Handoffs(w) + 1) == 0) ForgetDeadWaiters(e);
        return;
      }
    } else {
      if (w & kAutoSignalled) return;  // signals do not add up
      if (word->compare_exchange_weak(w, w | kAutoSignalled)) return;
    }
  }
}

// --- manual-reset event word --------------------------------------------------------------------

constexpr uint32_t kManualSignalled = 1u;
constexpr uint32_t kGenerationOne = 2u;

uint32_t WaitManualEvent(EventState* e, uint32_t timeout_ms) {
  uint32_t const seen = e->word.load();
  if (seen & kManualSignalled) return kWaitObject0;
  if (timeout_ms == 0) return kWaitTimeout;
  Deadline const d = DeadlineAfter(timeout_ms);
  e->waiters.fetch_add(1);
  uint32_t result = kWaitTimeout;
  for (;;) {
    uint32_t const w = e->word.load();
    // A generation step means a SetEvent released us, even if ResetEvent came right after.
    if ((w & kManualSignalled) || ((w ^ seen) & ~kManualSignalled)) {
      result = kWaitObject0;
      break;
    }
    if (!FutexWait(&e->word, w, d)) break;
  }
  e->waiters.fetch_sub(1);
  return result;
}

void SetManualEvent(EventState* e) {
  uint32_t w = e->word.load();
  for (;;) {
    if (w & kManualSignalled) return;
    if (e->word.compare_exchange_weak(w, (w + kGenerationOne) | kManualSignalled)) break;
  }
  if (e->waiters.load() > 0) FutexWake(&e->word, INT_MAX);
}

// --- locks (semaphores of maximum 1) ---------------------------------------------------------

// How often a waiter looks at the holder of a lock it cannot get: the bound on how long a dead
// holder keeps a lock, paid for by one wake-up per slice of a waiter on a lock held that long.
constexpr uint32_t kHolderCheckMs = 10;

// Whether the holder recorded in lock word `w` has provably ended.
bool HolderDead(SemaphoreState* s, uint32_t w) {
  if ((w & kLockHeld) == 0) return false;  // nobody recorded: never taken over
  uint32_t const pid = w & kLockPidMask;
  if (pid == SelfPid()) return false;  // another thread of this process
  uint32_t const start =
      s->holder_pid.load(std::memory_order_relaxed) == pid ? s->holder_start.load() : 0;
  // The note may have changed while it was read: only a pair whose id still matches counts.
  uint32_t const check = s->holder_pid.load(std::memory_order_relaxed) == pid ? start : 0;
  return !ProcessAlive(pid, check);
}

Deadline Earlier(Deadline const& d, uint32_t ms) {
  Deadline slice = DeadlineAfter(ms);
  if (d.infinite) return slice;
  if (slice.at.tv_sec > d.at.tv_sec ||
      (slice.at.tv_sec == d.at.tv_sec && slice.at.tv_nsec > d.at.tv_nsec)) {
    return d;
  }
  return slice;
}

// The slow path of a lock's wait. With take_over, a holder found dead when a slice of the wait
// ends (or at once for a wait of 0) is replaced by the caller in one compare-and-swap: of many
// waiters exactly one wins and gets kWaitAbandoned.
uint32_t WaitBinary(SemaphoreState* s, uint32_t timeout_ms, bool take_over) {
  uint32_t const me = kLockHeld | SelfPid();
  Word* const word = &s->count;
  Deadline const d = DeadlineAfter(timeout_ms);
  bool look = take_over && timeout_ms == 0;
  bool timed_out = false;
  bool registered = false;
  uint32_t result = kWaitTimeout;
  for (;;) {
    uint32_t w = word->load();
    if (w == kLockFree) {
      if (word->compare_exchange_strong(w, me)) {
        result = kWaitObject0;
        break;
      }
      continue;
    }
    if (look) {
      look = false;
      if (HolderDead(s, w)) {
        if (word->compare_exchange_strong(w, me)) {
          result = kWaitAbandoned;
          break;
        }
        continue;  // another waiter won, or the word moved: look at it again
      }
    }
    if (timed_out || timeout_ms == 0) break;
    if (!registered) {
      s->waiters.fetch_add(1);
      registered = true;
      continue;  // look once more after registering, so a release in between is not missed
    }
    Deadline const until = take_over ? Earlier(d, kHolderCheckMs) : d;
    if (!FutexWait(word, w, until)) {
      // The slice (or the whole wait) ran out: look at the holder before going on.
      look = take_over;
      if (Passed(d)) timed_out = true;
    }
  }
  if (registered) s->waiters.fetch_sub(1);
  if (result != kWaitTimeout) {
    s->holder_pid.store(me & kLockPidMask, std::memory_order_relaxed);
    s->holder_start.store(SelfStart(), std::memory_order_relaxed);
  }
  return result;
}

}  // namespace

__thread int t_tid = 0;
__thread uint32_t t_thread_start = 0;

int FetchTid() {
  t_tid = static_cast<int>(::syscall(SYS_gettid));
  return t_tid;
}

void InitSemaphore(SemaphoreState* s, int32_t initial, int32_t maximum) {
  s->waiters.store(0);
  s->maximum = maximum;
  s->holder_pid.store(0);
  s->holder_start.store(0);
  if (maximum == 1) {
    if (initial == 1) {
      s->count.store(kLockFree);
    } else {
      // Created held: the creator is the holder until it releases.
      s->count.store(kLockHeld | SelfPid());
      s->holder_pid.store(SelfPid());
      s->holder_start.store(SelfStart());
    }
    return;
  }
  s->count.store(static_cast<uint32_t>(initial));
}

uint32_t WaitSemaphore(SemaphoreState* s, uint32_t timeout_ms) {
  if (s->maximum == 1) return WaitBinary(s, timeout_ms, false);
  uint32_t c = s->count.load();
  while (c > 0) {
    if (s->count.compare_exchange_weak(c, c - 1)) return kWaitObject0;
  }
  if (timeout_ms == 0) return kWaitTimeout;
  Deadline const d = DeadlineAfter(timeout_ms);
  s->waiters.fetch_add(1);
  uint32_t result = kWaitTimeout;
  bool timed_out = false;
  for (;;) {
    c = s->count.load();
    while (c > 0) {
      if (s->count.compare_exchange_weak(c, c - 1)) {
        result = kWaitObject0;
        break;
      }
    }
    if (result == kWaitObject0 || timed_out) break;
    if (!FutexWait(&s->count, 0, d)) timed_out = true;
  }
  s->waiters.fetch_sub(1);
  return result;
}

uint32_t WaitLock(SemaphoreState* s, uint32_t timeout_ms) {
  if (TryTakeLock(s)) return kWaitObject0;
  return WaitBinary(s, timeout_ms, true);
}

LockLook LookAtLock(SemaphoreState* s, uint32_t* pid) {
  *pid = 0;
  uint32_t const w = s->count.load();
  if (w == kLockFree) return LockLook::kFree;
  if ((w & kLockHeld) == 0) return LockLook::kHeldUnknown;
  *pid = w & kLockPidMask;
  return HolderDead(s, w) ? LockLook::kHeldDead : LockLook::kHeldAlive;
}

void WakeSemaphoreWaiters(SemaphoreState* s, uint32_t waiters, int32_t count) {
  WakeFor(&s->count, waiters, static_cast<uint32_t>(count));
}

void RefreshPidAfterFork() {
  RefreshSelfAfterFork();
  t_tid = 0;  // the forking thread, the only one in the child, has a new id and start
  t_thread_start = 0;
}

void InitEvent(EventState* e, bool manual, bool initial) {
  e->manual = manual ? 1u : 0u;
  for (Word& p : e->waiter_pids) p.store(0);
  e->waiters.store(0);
  e->word.store(initial ? (manual ? kManualSignalled : kAutoSignalled) : 0u);
}

uint32_t WaitEvent(EventState* e, uint32_t timeout_ms) {
  return e->manual ? WaitManualEvent(e, timeout_ms) : WaitAutoEvent(e, timeout_ms);
}

void SetEvent(EventState* e) {
  if (e->manual) {
    SetManualEvent(e);
  } else {
    SetAutoEvent(e);
  }
}

void ResetEvent(EventState* e) {
  e->word.fetch_and(e->manual ? ~kManualSignalled : ~kAutoSignalled);
}

void InitMutex(MutexState* m) {
  m->word.store(0);
  m->waiters.store(0);
  m->owner.store(0);
  m->owner_start.store(0);
  m->recursion.store(0);
  m->reserver.store(0);
  m->reserver_start.store(0);
}

uint32_t FetchThreadStart() {
  uint32_t start = StartTokenOf(static_cast<uint32_t>(ThisTid()), nullptr);
  if (start == 0) start = 1;  // no /proc: the owner's liveness then rests on its id alone
  t_thread_start = start;
  return start;
}

namespace {

// Whether the owner recorded in mutex word `w` (held, not reserved) has provably ended.
bool MutexOwnerDead(MutexState* m, uint32_t w) {
  uint32_t const tid = w & kMutexTidMask;
  // The caller does not own it (it checked), so an owner with the caller's own id is a thread
  // that ended before the caller got that id.
  if (tid == static_cast<uint32_t>(ThisTid())) return true;
  uint32_t start = m->owner.load() == w ? m->owner_start.load() : 0;
  // The notes may have changed while they were read: only a pair that still matches counts.
  if (m->owner.load() != w) start = 0;
  // A thread id names its task in kill() and /proc as a process id does; a thread that ended
  // is gone from both (or a zombie, for a process's first thread).
  return !ProcessAlive(tid, start);
}

uint32_t TakeMutexOver(uint32_t w, uint32_t tid) {
  return (w & kMutexTidMask) == tid ? (tid | ((w ^ kMutexFlip) & kMutexFlip)) : tid;
}

constexpr uint32_t kMaxRecursion = 0x7FFFFFFFu;

}  // namespace

void WakeMutexWaiters(MutexState* m, uint32_t waiters) { WakeFor(&m->word, waiters, 1); }

uint32_t WaitMutexSlow(MutexState* m, uint32_t timeout_ms, uint32_t seen) {
  if (OwnsMutex(m, seen)) {
    uint32_t const levels = m->recursion.load(std::memory_order_relaxed);
    if (levels >= kMaxRecursion) {
      SetError(kErrorTooManyPosts);
      return kWaitFailed;
    }
    m->recursion.store(levels + 1, std::memory_order_relaxed);
    return kWaitObject0;
  }
  uint32_t const tid = static_cast<uint32_t>(ThisTid());
  Word* const word = &m->word;
  Deadline const d = DeadlineAfter(timeout_ms);
  // A wait that starts after the owner ended reports it at once, as Win32 does.
  bool look = true;
  bool timed_out = false;
  bool registered = false;
  uint32_t result = kWaitTimeout;
  uint32_t taken = 0;
  for (;;) {
    uint32_t w = word->load();
    if (w == 0) {
      if (word->compare_exchange_strong(w, tid)) {
        taken = tid;
        result = kWaitObject0;
        break;
      }
      continue;
    }
    if (look) {
      look = false;
      if (MutexOwnerDead(m, w)) {
        uint32_t const mine = TakeMutexOver(w, tid);
        if (word->compare_exchange_strong(w, mine)) {
          taken = mine;
          result = kWaitAbandoned;
          break;
        }
        continue;  // another waiter won, or the word moved: look at it again
      }
    }
    if (timed_out || timeout_ms == 0) break;
    if (!registered) {
      m->waiters.fetch_add(1);
      registered = true;
      continue;  // look once more after registering, so a release in between is not missed
    }
    if (!FutexWait(word, w, Earlier(d, kHolderCheckMs))) {
      look = true;
      if (Passed(d)) timed_out = true;
    }
  }
  if (registered) m->waiters.fetch_sub(1);
  if (taken != 0) {
    m->owner.store(taken, std::memory_order_relaxed);
    m->owner_start.store(ThisThreadStart(), std::memory_order_relaxed);
    m->recursion.store(1, std::memory_order_relaxed);
  }
  return result;
}

bool OwnedByThisProcess(MutexState* m) {
  // tgkill with signal 0 tells whether the owner's id is a thread of this process.
  uint32_t const w = m->word.load();
  int const owner = static_cast<int>(w & kMutexTidMask);
  return owner > 0 && ::syscall(SYS_tgkill, static_cast<pid_t>(SelfPid()), owner, 0) == 0;
}

}  // namespace posix
}  // namespace os
}  // namespace ipcb
