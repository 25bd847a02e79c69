#include "platform/posix/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ipcblocks/os.h"
#include "platform/posix/last_error.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

// --- identity ---------------------------------------------------------------------------------

std::atomic<uint64_t> g_process_token{0};
std::atomic<uint64_t> g_next_thread_serial{1};
thread_local uint64_t t_thread_serial = 0;

uint64_t NewToken() {
  uint64_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    token = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
            (static_cast<uint64_t>(ts.tv_sec) << 20);
  }
  return token | 1;  // never 0, which means "free"
}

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

void FutexWake(Word* w, int count) {
  ::syscall(SYS_futex, Raw(w), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Wakes `units` of `waiters` registered waiters; when fewer units than waiters were released,
// wakes them all, so a waiter killed after its wake-up cannot swallow one that another needs.
void WakeFor(Word* w, uint32_t waiters, uint32_t units) {
  if (waiters == 0 || units == 0) return;
  FutexWake(w, waiters > units ? INT_MAX : static_cast<int>(units));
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
  Deadline const d = DeadlineAfter(timeout_ms);
  bool timed_out = false;
  for (;;) {
    w = word->load();
    for (;;) {
      if (Handoffs(w) > 0) {
        if (word->compare_exchange_weak(w, w - kHandoffOne - 1)) return kWaitObject0;
      } else if (w & kAutoSignalled) {
        if (word->compare_exchange_weak(w, (w & ~kAutoSignalled) - 1)) return kWaitObject0;
      } else if (timed_out) {
        if (word->compare_exchange_weak(w, w - 1)) return kWaitTimeout;
      } else {
        break;
      }
    }
    if (!FutexWait(word, w, d)) timed_out = true;
  }
}

void SetAutoEvent(EventState* e) {
  Word* const word = &e->word;
  uint32_t w = word->load();
  for (;;) {
    if (Waiters(w) > Handoffs(w)) {
      if (word->compare_exchange_weak(w, w + kHandoffOne)) {
        WakeFor(word, Waiters(w), Handoffs(w) + 1);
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

// --- mutex -------------------------------------------------------------------------------------

int LockMutex(pthread_mutex_t* m, uint32_t timeout_ms) {
  int r = ::pthread_mutex_trylock(m);
  if (r != EBUSY || timeout_ms == 0) return r;
  if (timeout_ms == kInfinite) return ::pthread_mutex_lock(m);
  Deadline const d = DeadlineAfter(timeout_ms);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer intercepts neither pthread_mutex_clocklock nor EOWNERDEAD from
  // pthread_mutex_timedlock; its trylock interceptor knows both outcomes, so poll with it.
  for (;;) {
    r = ::pthread_mutex_trylock(m);
    if (r != EBUSY) return r;
    if (Passed(d)) return ETIMEDOUT;
    struct timespec pause = {0, 200000};
    ::nanosleep(&pause, nullptr);
  }
#else
  do {
    r = ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &d.at);
  } while (r == ETIMEDOUT && !Passed(d));
  return r;
#endif
}

}  // namespace

uint64_t ProcessToken() {
  uint64_t t = g_process_token.load(std::memory_order_acquire);
  if (t != 0) return t;
  uint64_t expected = 0;
  uint64_t const fresh = NewToken();
  if (g_process_token.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void RenewProcessToken() { g_process_token.store(NewToken()); }

uint64_t ThreadSerial() {
  if (t_thread_serial == 0) t_thread_serial = g_next_thread_serial.fetch_add(1);
  return t_thread_serial;
}

void InitSemaphore(SemaphoreState* s, int32_t initial, int32_t maximum) {
  s->count.store(static_cast<uint32_t>(initial));
  s->waiters.store(0);
  s->maximum = maximum;
}

uint32_t WaitSemaphore(SemaphoreState* s, uint32_t timeout_ms) {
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

bool ReleaseSemaphore(SemaphoreState* s, int32_t count, int32_t* previous) {
  if (count < 0) return false;
  uint32_t c = s->count.load();
  for (;;) {
    if (static_cast<int64_t>(c) + count > static_cast<int64_t>(s->maximum)) return false;
    if (s->count.compare_exchange_weak(c, c + static_cast<uint32_t>(count))) break;
  }
  if (previous) *previous = static_cast<int32_t>(c);
  if (count > 0) WakeFor(&s->count, s->waiters.load(), static_cast<uint32_t>(count));
  return true;
}

void InitEvent(EventState* e, bool manual, bool initial) {
  e->manual = manual ? 1u : 0u;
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

int InitMutex(MutexState* m) {
  pthread_mutexattr_t attr;
  int r = ::pthread_mutexattr_init(&attr);
  if (r != 0) return r;
  r = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (r == 0) r = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (r == 0) r = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (r == 0) r = ::pthread_mutex_init(&m->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  m->owner_process.store(0);
  m->owner_thread.store(0);
  m->level.store(0);
  return r;
}

MutexWaitResult WaitMutex(MutexState* m, uint32_t timeout_ms) {
  uint64_t const process = ProcessToken();
  uint64_t const thread = ThreadSerial();
  if (m->owner_process.load(std::memory_order_relaxed) == process &&
      m->owner_thread.load(std::memory_order_relaxed) == thread) {
    uint32_t const level = m->level.load(std::memory_order_relaxed);
    if (level >= 0x7FFFFFFFu) {
      SetError(kErrorTooManyPosts);
      return {kWaitFailed, false, false};
    }
    m->level.store(level + 1, std::memory_order_relaxed);
    return {kWaitObject0, false, false};
  }
  int const r = LockMutex(&m->mutex, timeout_ms);
  if (r == EBUSY || r == ETIMEDOUT) return {kWaitTimeout, false, false};
  uint32_t code = kWaitObject0;
  bool inherited = false;
  if (r == EOWNERDEAD) {
    ::pthread_mutex_consistent(&m->mutex);
    code = kWaitAbandoned;
    // The dead owner's fields are still there; if it was a thread of this process, its hold on
    // our object entry passes to us.
    inherited = m->owner_process.load(std::memory_order_relaxed) == process;
  } else if (r != 0) {
    SetError(kErrorInvalidHandle);
    return {kWaitFailed, false, false};
  }
  m->owner_process.store(process, std::memory_order_relaxed);
  m->owner_thread.store(thread, std::memory_order_relaxed);
  m->level.store(1, std::memory_order_relaxed);
  return {code, true, inherited};
}

MutexRelease ReleaseMutex(MutexState* m) {
  if (m->owner_process.load(std::memory_order_relaxed) != ProcessToken() ||
      m->owner_thread.load(std::memory_order_relaxed) != ThreadSerial()) {
    return MutexRelease::kNotOwner;
  }
  uint32_t const level = m->level.load(std::memory_order_relaxed);
  if (level > 1) {
    m->level.store(level - 1, std::memory_order_relaxed);
    return MutexRelease::kStillOwned;
  }
  m->level.store(0, std::memory_order_relaxed);
  m->owner_thread.store(0, std::memory_order_relaxed);
  m->owner_process.store(0, std::memory_order_relaxed);
  ::pthread_mutex_unlock(&m->mutex);
  return MutexRelease::kReleased;
}

}  // namespace posix
}  // namespace os
}  // namespace ipcb
