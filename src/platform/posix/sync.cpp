#include "platform/posix/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ipcblocks/os.h"
#include "platform/fault.h"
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
constexpr uint32_t kAutoReserved = 0x40000000u;

// --- wait queues (shared_layout.h) ----------------------------------------------------------

// A 31-bit time stamp in 16 ns units: it wraps after 34 s, so stamps are compared by their
// difference and only while recent.
uint32_t Stamp() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  uint64_t const ns =
      static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  return static_cast<uint32_t>(ns >> 4) & ~kSlotOffered;
}
bool StampBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>((a - b) << 1) < 0; }

// An object with a wait queue, whose units are a semaphore's count or an auto-reset event's
// signalled bit.
struct Queued {
  WaitQueue* queue;
  Word* word;
  SemaphoreState* sem;  // else `event`
  EventState* event;
  Word* sleepers;  // waiters that sleep on the word (beyond the slots, waits for all)
};
Queued QueuedOf(SemaphoreState* s) { return {&s->queue, &s->count, s, nullptr, &s->waiters}; }
Queued QueuedOf(EventState* e) { return {&e->queue, &e->word, nullptr, e, &e->waiters}; }

// Takes one unit out of the object; a reserved one is left to its reserver.
bool TakeUnit(Queued const& o) {
  uint32_t w = o.word->load();
  if (o.sem != nullptr) {
    while ((w & ~kReservedBit) > 0) {
      if (o.word->compare_exchange_weak(w, w - 1)) return true;
    }
    return false;
  }
  while (w & kAutoSignalled) {
    if (o.word->compare_exchange_weak(w, w & ~kAutoSignalled)) return true;
  }
  return false;
}

// Whether word `w` shows a unit to take (the take may still lose it to another taker).
bool HasUnit(Queued const& o, uint32_t w) {
  return o.sem != nullptr ? (w & ~kReservedBit) > 0 : (w & kAutoSignalled) != 0;
}

// Whether word `w` shows only a unit that a wait-all has reserved.
bool OnlyReserved(Queued const& o, uint32_t w) {
  return o.sem != nullptr ? (w & kReservedBit) != 0 && (w & ~kReservedBit) == 0
                          : (w & (kAutoSignalled | kAutoReserved)) == kAutoReserved;
}

// Puts a unit back: into a semaphore's count, unless it is at its maximum (releases came
// meanwhile that counted this unit as taken), or as the signalled bit (signals do not add up).
void PutUnit(Queued const& o) {
  if (o.event != nullptr) {
    o.word->fetch_or(kAutoSignalled);
    return;
  }
  uint32_t c = o.word->load();
  for (;;) {
    uint32_t const units = (c & ~kReservedBit) + (c >> 31);
    if (units >= static_cast<uint32_t>(o.sem->maximum)) return;
    if (o.word->compare_exchange_weak(c, c + 1)) return;
  }
}

WaiterSlot* OldestWaiting(WaitQueue* q) {
  WaiterSlot* best = nullptr;
  uint32_t best_ticket = 0;
  for (WaiterSlot& s : q->slot) {
    if (s.state.load() != kSlotWaiting) continue;
    uint32_t const t = s.ticket.load(std::memory_order_relaxed);
    if (best == nullptr || static_cast<int32_t>(t - best_ticket) < 0) {
      best = &s;
      best_ticket = t;
    }
  }
  return best;
}

// Frees the slot of a waiter whose process has ended, if it still shows `state`.
bool TakeBackSlot(WaitQueue* q, WaiterSlot& s, uint32_t state) {
  uint32_t const pid = s.pid.load();
  if (pid == SelfPid() || ProcessAlive(pid, s.start.load())) return false;
  if (!s.state.compare_exchange_strong(state, kSlotFree)) return false;
  q->registered.fetch_sub(1);
  return true;
}

// Moves units out of the object into waiting slots, oldest first, while there are both. An
// offer whose wake-up found nobody asleep goes to the next slot when its waiter has died (a
// live one is on its way to look at its slot).
void HandOut(Queued const& o) {
  WaitQueue* const q = o.queue;
  while (q->registered.load() != 0) {
    WaiterSlot* const s = OldestWaiting(q);
    if (s == nullptr || !TakeUnit(o)) return;
    uint32_t expected = kSlotWaiting;
    uint32_t const offer = kSlotOffered | Stamp();
    if (!s->state.compare_exchange_strong(expected, offer)) {
      PutUnit(o);  // it left or took another offer: look again
      continue;
    }
    if (FutexWake(&s->state, 1) == 0 && TakeBackSlot(q, *s, offer)) PutUnit(o);
  }
}

// After a unit went back into the object: offers it to the queue, wakes the waiters that sleep
// on the word if it is still there, and tells the event's descriptors.
void AfterPut(Queued const& o) {
  HandOut(o);
  if (o.sleepers->load() != 0) FutexWake(o.word, INT_MAX);
  if (o.event != nullptr) NotifyEventWatchers(o.event);
}

// Claims a slot for the calling thread, or null when all are taken (then the caller sleeps on
// the word). When none is free, slots of ended processes are taken back first, what they held
// with them.
WaiterSlot* Claim(Queued const& o) {
  WaitQueue* const q = o.queue;
  q->registered.fetch_add(1);
  for (int pass = 0; pass < 2; ++pass) {
    for (WaiterSlot& s : q->slot) {
      uint32_t st = s.state.load(std::memory_order_relaxed);
      if (st != kSlotFree && pass == 1 && (st == kSlotWaiting || (st & kSlotOffered))) {
        if (!TakeBackSlot(q, s, st)) continue;
        if (st & kSlotOffered) {
          PutUnit(o);
          AfterPut(o);
        }
        st = kSlotFree;
      }
      if (st != kSlotFree || !s.state.compare_exchange_strong(st, kSlotClaimed)) continue;
      s.pid.store(SelfPid(), std::memory_order_relaxed);
      s.start.store(SelfStart(), std::memory_order_relaxed);
      s.ticket.store(q->next_ticket.fetch_add(1), std::memory_order_relaxed);
      // Seq-cst: before the caller's look at the object, as a release's change of the object
      // comes before its look at the slots.
      s.state.store(kSlotWaiting);
      return &s;
    }
  }
  q->registered.fetch_sub(1);
  return nullptr;
}

// Gives up a slot that holds no offer; else returns the offer, and the slot stays the
// caller's until Finish or Decline.
uint32_t Leave(WaitQueue* q, WaiterSlot* s) {
  uint32_t st = kSlotWaiting;
  if (s->state.compare_exchange_strong(st, kSlotFree)) {
    q->registered.fetch_sub(1);
    return 0;
  }
  return (st & kSlotOffered) ? st : 0;
}

void Finish(WaitQueue* q, WaiterSlot* s) {
  s->state.store(kSlotFree);
  q->registered.fetch_sub(1);
}

// Gives back an offer that its waiter does not take (it took another object). An event's
// signal is dropped when a ResetEvent came after the offer: it would have cleared it.
void Decline(Queued const& o, WaiterSlot* s, uint32_t offer) {
  bool keep = true;
  if (o.event != nullptr) {
    uint32_t const reset = o.queue->last_reset.load();
    // A reset in the offer's own tick counts as after it: SetEvent then ResetEvent.
    keep = reset == 0 || StampBefore(reset, offer & ~kSlotOffered) || StampBefore(Stamp(), reset);
  }
  if (keep) PutUnit(o);
  Finish(o.queue, s);  // first, so that the hand-out does not offer it back to this slot
  if (keep) AfterPut(o);
}

// --- wait-all reservations (shared_layout.h) -----------------------------------------------

// How a kind's word shows a reservation, and what it was before it.
struct Marker {
  bool (*reserved)(uint32_t w);
  uint32_t (*restore)(uint32_t w);
};
constexpr Marker kSemaphoreMarker = {[](uint32_t w) { return (w & kReservedBit) != 0; },
                                     [](uint32_t w) { return (w & ~kReservedBit) + 1; }};
constexpr Marker kLockMarker = {[](uint32_t w) { return w == kLockReserved; },
                                [](uint32_t) { return kLockFree; }};
constexpr Marker kMutexMarker = {[](uint32_t w) { return (w & kReservedBit) != 0; },
                                 [](uint32_t w) { return w & ~kReservedBit; }};
constexpr Marker kAutoEventMarker = {
    [](uint32_t w) { return (w & kAutoReserved) != 0; },
    [](uint32_t w) { return (w & ~kAutoReserved) | kAutoSignalled; }};

struct Reservable {
  Word* word;
  Word* reserver;
  Word* reserver_start;
  Word* waiters;  // registered waiters to wake when a marker is put back
  Marker marker;
  EventState* event;  // an event, whose descriptors hear of every change; else null
  bool queued;        // an object with a wait queue (`q`), whose units a put-back offers on
  Queued q;
};

void NotifyWatchersOf(Reservable const& r) {
  if (r.event != nullptr) NotifyEventWatchers(r.event);
}

// After a marker was put back: the unit goes to a queued waiter, or wakes those on the word.
void AfterPutBack(Reservable const& r) {
  if (r.queued) {
    AfterPut(r.q);
    return;
  }
  if (r.waiters->load() > 0 || r.event != nullptr) FutexWake(r.word, INT_MAX);
  NotifyWatchersOf(r);
}

// Puts back what the marker of a reserver that has ended still holds. False when the reserver
// lives, or is just letting go.
bool RecoverDeadReserver(Reservable const& r) {
  uint32_t holder = r.reserver->load();
  if (holder == 0) return false;
  uint32_t start = r.reserver_start->load();
  if (r.reserver->load() != holder) return false;
  if (holder == static_cast<uint32_t>(ThisTid())) return false;  // our own, in another frame
  if (ProcessAlive(holder, start)) return false;
  uint32_t const me = static_cast<uint32_t>(ThisTid());
  if (!r.reserver->compare_exchange_strong(holder, me)) return false;
  r.reserver_start->store(0);
  // Holding the reserver word, nobody else sets a marker: any marker now is the dead one's.
  uint32_t w = r.word->load();
  while (r.marker.reserved(w) && !r.word->compare_exchange_weak(w, r.marker.restore(w))) {
  }
  r.reserver->store(0);
  AfterPutBack(r);
  return true;
}

// Waits until the word moves on from `w`, which holds a marker: the reserver is about to take
// the object or put it back. Spins with yields (the reserver does not block while it holds
// markers) and looks at the reserver's liveness every millisecond.
void WaitOutReservation(Reservable const& r, uint32_t w) {
  struct timespec last;
  ::clock_gettime(CLOCK_MONOTONIC, &last);
  for (uint32_t spins = 1;; ++spins) {
    if (r.word->load() != w) return;
    ::sched_yield();
    if (spins % 32 != 0) continue;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t const ns = (now.tv_sec - last.tv_sec) * 1000000000LL + (now.tv_nsec - last.tv_nsec);
    if (ns < 1000000) continue;
    last = now;
    if (RecoverDeadReserver(r)) return;
  }
}

Reservable ReservableOf(SemaphoreState* s) {
  return {&s->count,
          &s->reserver,
          &s->reserver_start,
          &s->waiters,
          s->maximum == 1 ? kLockMarker : kSemaphoreMarker,
          nullptr,
          s->maximum != 1,
          QueuedOf(s)};
}
Reservable ReservableOf(EventState* e) {
  return {&e->word, &e->reserver, &e->reserver_start, &e->waiters, kAutoEventMarker,
          e,        true,         QueuedOf(e)};
}
Reservable ReservableOf(MutexState* m) {
  return {&m->word, &m->reserver, &m->reserver_start, &m->waiters, kMutexMarker, nullptr,
          false,    Queued{}};
}

// A wait on the word alone, for a waiter that found no free slot: it takes only what is left in
// the object. Counted in `sleepers`, which every release and SetEvent wakes.
uint32_t WaitOnWord(Queued const& o, Deadline const& d) {
  o.sleepers->fetch_add(1);
  uint32_t result = kWaitTimeout;
  bool timed_out = false;
  for (;;) {
    if (TakeUnit(o)) {
      result = kWaitObject0;
      break;
    }
    uint32_t const w = o.word->load();
    if (HasUnit(o, w)) continue;  // put back since the take looked
    if (OnlyReserved(o, w)) {
      WaitOutReservation(o.sem ? ReservableOf(o.sem) : ReservableOf(o.event), w);
      continue;
    }
    if (timed_out) break;
    if (!FutexWait(o.word, w, d)) timed_out = true;
  }
  o.sleepers->fetch_sub(1);
  return result;
}

// A single wait on an object with a wait queue (semaphores above one unit, auto-reset events).
uint32_t WaitQueuedObject(Queued const& o, uint32_t timeout_ms) {
  for (;;) {
    if (TakeUnit(o)) return kWaitObject0;
    uint32_t const w = o.word->load();
    if (HasUnit(o, w)) continue;  // put back since the take looked
    if (!OnlyReserved(o, w)) break;
    // A wait-all holds the unit: it takes it or puts it back, and this wait must not give up
    // before it knows which.
    WaitOutReservation(o.sem ? ReservableOf(o.sem) : ReservableOf(o.event), w);
  }
  if (timeout_ms == 0) return kWaitTimeout;
  Deadline const d = DeadlineAfter(timeout_ms);
  WaiterSlot* const s = Claim(o);
  if (s == nullptr) return WaitOnWord(o, d);
  bool took = false;
  bool timed_out = false;
  uint32_t offer = 0;
  for (;;) {
    uint32_t const st = s->state.load();
    if (st & kSlotOffered) {
      offer = st;
      break;
    }
    // A unit released before this slot was visible stays in the object for its taker.
    if (TakeUnit(o)) {
      took = true;
      break;
    }
    uint32_t const w = o.word->load();
    if (OnlyReserved(o, w)) {
      WaitOutReservation(o.sem ? ReservableOf(o.sem) : ReservableOf(o.event), w);
      continue;
    }
    if (timed_out) break;
    if (!FutexWait(&s->state, st, d)) timed_out = true;
  }
  if (offer != 0) {
    Finish(o.queue, s);
    return kWaitObject0;
  }
  uint32_t const late = Leave(o.queue, s);
  if (late != 0) {
    // Offered while it took a unit or timed out: one unit is kept, as Win32 gives one.
    if (took) {
      Decline(o, s, late);
    } else {
      Finish(o.queue, s);
    }
    return kWaitObject0;
  }
  return took ? kWaitObject0 : kWaitTimeout;
}

void SetAutoEvent(EventState* e) {
  Word* const word = &e->word;
  uint32_t w = word->load();
  while (!(w & kAutoSignalled) && !word->compare_exchange_weak(w, w | kAutoSignalled)) {
  }
  // Seq-cst: the signal is in before the look at the queue, as a waiter's slot is before its
  // look at the signal.
  Queued const o = QueuedOf(e);
  if (e->queue.registered.load() != 0) HandOut(o);
  if (e->waiters.load() != 0 && (word->load() & kAutoSignalled)) FutexWake(word, INT_MAX);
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
      s->holder_pid.load(std::memory_order_acquire) == pid ? s->holder_start.load() : 0;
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

// A wait through os.h on a lock is owed it while blocked (Win32 hands a semaphore's unit to a
// blocked waiter): it counts in the lock's `queue.registered` and names its process in a slot, so
// that a release whose wake-up found it between two slices can tell it from a killed one.
WaiterSlot* ClaimLockSlot(SemaphoreState* s) {
  WaitQueue* const q = &s->queue;
  q->registered.fetch_add(1);
  for (WaiterSlot& slot : q->slot) {
    uint32_t st = kSlotFree;
    if (slot.state.load(std::memory_order_relaxed) != kSlotFree ||
        !slot.state.compare_exchange_strong(st, kSlotClaimed)) {
      continue;
    }
    slot.pid.store(SelfPid(), std::memory_order_relaxed);
    slot.start.store(SelfStart(), std::memory_order_relaxed);
    slot.state.store(kSlotWaiting);
    return &slot;
  }
  return nullptr;  // counted without a slot: taken for alive
}

// Ends an owed wait; one that did not take the lock passes on a hand-off left for it.
void LeaveLock(SemaphoreState* s, WaiterSlot* slot, bool took) {
  if (slot != nullptr) slot->state.store(kSlotFree);
  s->queue.registered.fetch_sub(1);
  if (took) return;
  uint32_t w = kLockHandoff;
  if (s->count.compare_exchange_strong(w, kLockFree)) WakeLockWaiters(s);
}

// Whether a waiter owed the lock may still take a hand-off: one of its slots names a live
// process, or one is counted without a slot. Slots of ended processes are freed on the way.
bool OwedWaiterAlive(SemaphoreState* s) {
  WaitQueue* const q = &s->queue;
  uint32_t const registered = q->registered.load();
  uint32_t slotted = 0;
  bool alive = false;
  for (WaiterSlot& slot : q->slot) {
    uint32_t const st = slot.state.load();
    if (st != kSlotWaiting && st != kSlotClaimed) continue;
    ++slotted;
    if (st == kSlotClaimed || !TakeBackSlot(q, slot, st)) alive = true;
  }
  return alive || registered > slotted;
}

// The slow path of a lock's wait. With take_over, a holder found dead when a slice of the wait
// ends (or at once for a wait of 0) is replaced by the caller in one compare-and-swap: of many
// waiters exactly one wins and gets kWaitAbandoned.
// A sleeper counts in `sleepers` only around its futex wait, so a release makes no system call
// while every waiter is awake. A release wakes one sleeper and leaves the lock free to whoever
// comes first; a sleeper that was woken and lost it twice marks itself starving, and while it
// does, releases leave kLockHandoff, which only a waiter that has slept may take. So a holder
// that takes the lock again at once delays a waiter by at most a few of its rounds, and the
// fast path keeps its speed while nobody starves. Every sleep is a slice: a hand-off whose woken
// waiter was killed passes to another sleeper within kHolderCheckMs.
uint32_t WaitBinary(SemaphoreState* s, uint32_t timeout_ms, bool take_over) {
  uint32_t const me = kLockHeld | SelfPid();
  Word* const word = &s->count;
  Deadline const d = DeadlineAfter(timeout_ms);
  bool look = take_over && timeout_ms == 0;
  bool timed_out = false;
  bool slept = false;
  uint32_t lost = 0;  // wake-ups after which the lock was taken again before this waiter
  uint32_t result = kWaitTimeout;
  bool owed = false;
  WaiterSlot* owed_slot = nullptr;
  for (;;) {
    uint32_t w = word->load();
    if (w == kLockFree || (w == kLockHandoff && (slept || owed))) {
      if (word->compare_exchange_strong(w, me)) {
        if (lost >= 2 || w == kLockHandoff) s->sleepers.fetch_and(~kLockStarving);
        result = kWaitObject0;
        break;
      }
      continue;
    }
    if (w == kLockReserved) {
      WaitOutReservation(ReservableOf(s), w);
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
    if (slept && ++lost == 2) s->sleepers.fetch_or(kLockStarving);
    // Seq-cst: the release's swap and this registration; the futex wait looks at `w` again.
    if (!take_over && !owed) {
      owed = true;
      owed_slot = ClaimLockSlot(s);
      continue;  // look once more: a release before the registration left the lock free
    }
    s->sleepers.fetch_add(1);
    bool const woken = FutexWait(word, w, Earlier(d, kHolderCheckMs));
    s->sleepers.fetch_sub(1);
    slept = true;
    if (!woken) {
      // The slice (or the whole wait) ran out: look at the holder before going on.
      look = take_over;
      if (Passed(d)) timed_out = true;
    }
  }
  if (result != kWaitTimeout) {
    s->holder_start.store(SelfStart(), std::memory_order_relaxed);
    s->holder_pid.store(me & kLockPidMask, std::memory_order_release);
  }
  if (owed) LeaveLock(s, owed_slot, result != kWaitTimeout);
  return result;
}

}  // namespace

__thread int t_tid = 0;
__thread uint32_t t_thread_start = 0;

int FetchTid() {
  t_tid = static_cast<int>(::syscall(SYS_gettid));
  return t_tid;
}

namespace {

void InitQueue(WaitQueue* q) {
  q->registered.store(0);
  q->next_ticket.store(0);
  q->last_reset.store(0);
  for (WaiterSlot& slot : q->slot) slot.state.store(kSlotFree);
}

}  // namespace

void InitSemaphore(SemaphoreState* s, int32_t initial, int32_t maximum) {
  InitQueue(&s->queue);
  s->waiters.store(0);
  s->maximum = maximum;
  s->holder_pid.store(0);
  s->holder_start.store(0);
  s->reserver.store(0);
  s->reserver_start.store(0);
  s->sleepers.store(0);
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
  return WaitQueuedObject(QueuedOf(s), timeout_ms);
}

uint32_t WaitLock(SemaphoreState* s, uint32_t timeout_ms) {
  if (TryTakeLock(s)) return kWaitObject0;
  return WaitBinary(s, timeout_ms, true);
}

LockLook LookAtLock(SemaphoreState* s, uint32_t* pid) {
  *pid = 0;
  uint32_t const w = s->count.load();
  if (w == kLockFree || w == kLockReserved || w == kLockHandoff) {
    return LockLook::kFree;  // nobody holds it yet
  }
  if ((w & kLockHeld) == 0) return LockLook::kHeldUnknown;
  *pid = w & kLockPidMask;
  return HolderDead(s, w) ? LockLook::kHeldDead : LockLook::kHeldAlive;
}

void WakeLockWaiters(SemaphoreState* s) {
  Word* const word = &s->count;
  uint32_t const sleepers = s->sleepers.load();
  // Blocked waits of os.h callers (`queue.registered` of a lock): Win32 gives them the lock, so
  // the releaser cannot take it back with a wait of its own.
  bool const owed = s->queue.registered.load() != 0;
  bool const many = s->waiters.load() != 0;  // waits on several objects sleep on the word too
  if (owed || (sleepers & kLockStarving) != 0) {
    // Keep the lock for a waiter that has slept, unless a taker got it first (its release hands
    // it on).
    uint32_t w = kLockFree;
    if (!word->compare_exchange_strong(w, kLockHandoff)) return;
    if (FutexWake(word, many ? INT_MAX : 1) > 0) return;
    // An owed waiter between two slices of its sleep takes it at its next look.
    if (owed && OwedWaiterAlive(s)) return;
    // Nobody asleep after all (between its registration and its wait, or killed): take it back.
    w = kLockHandoff;
    word->compare_exchange_strong(w, kLockFree);
    // A wait on several objects that came meanwhile saw the hand-off and sleeps on it.
    if (s->waiters.load() != 0) FutexWake(word, INT_MAX);
    return;
  }
  if (many) {
    FutexWake(word, INT_MAX);
  } else if ((sleepers & ~kLockStarving) != 0) {
    FutexWake(word, 1);
  }
}

void SemaphoreReleased(SemaphoreState* s, int32_t count) {
  if (s->queue.registered.load() != 0) HandOut(QueuedOf(s));
  uint32_t const waiters = s->waiters.load();
  if (waiters != 0) WakeFor(&s->count, waiters, static_cast<uint32_t>(count));
}

void RefreshPidAfterFork() {
  RefreshSelfAfterFork();
  t_tid = 0;  // the forking thread, the only one in the child, has a new id and start
  t_thread_start = 0;
  t_owned.count = 0;  // what it owns stays owned by the parent's thread
}

void InitEvent(EventState* e, bool manual, bool initial) {
  e->manual = manual ? 1u : 0u;
  InitQueue(&e->queue);
  e->waiters.store(0);
  e->watch.store(0);
  e->reserver.store(0);
  e->reserver_start.store(0);
  e->word.store(initial ? (manual ? kManualSignalled : kAutoSignalled) : 0u);
}

uint32_t WaitEvent(EventState* e, uint32_t timeout_ms) {
  if (e->manual) return WaitManualEvent(e, timeout_ms);
  uint32_t const r = WaitQueuedObject(QueuedOf(e), timeout_ms);
  if (r == kWaitObject0) NotifyEventWatchers(e);  // it took the signal
  return r;
}

void SetEvent(EventState* e) {
  if (e->manual) {
    SetManualEvent(e);
  } else {
    SetAutoEvent(e);
  }
  NotifyEventWatchers(e);
}

// A signal reserved by a wait-all is not cleared: that wait took it before this reset.
// A reset while offers may be out is stamped, so that an offer declined later is dropped.
void ResetEvent(EventState* e) {
  e->word.fetch_and(e->manual ? ~kManualSignalled : ~kAutoSignalled);
  if (!e->manual && e->queue.registered.load() != 0) e->queue.last_reset.store(Stamp() | 1u);
  NotifyEventWatchers(e);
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

__thread OwnedMutexes t_owned = {};
__thread bool t_exit_hook = false;

namespace {

pthread_key_t g_exit_key;

// Runs in a thread that ends (not at process exit: the process's death is seen through /proc):
// every mutex it still owns is marked as left by an ended owner, and its waiters are woken,
// so they take it over at once, as Win32 does, rather than at their next look.
void OnThreadExit(void*) {
  for (uint32_t i = 0; i < t_owned.count; ++i) {
    MutexState* const m = t_owned.mutex[i];
    uint32_t const w = m->word.load();
    if (!OwnsMutex(m, w)) continue;
    m->owner.store(w | kReservedBit);
    if (m->waiters.load() > 0) FutexWake(&m->word, INT_MAX);
  }
  t_owned.count = 0;
}

}  // namespace

void InstallExitHook() {
  static int const made = ::pthread_key_create(&g_exit_key, OnThreadExit);
  t_exit_hook = true;
  // Any non-null value makes the key's destructor run when the thread ends.
  if (made == 0) ::pthread_setspecific(g_exit_key, &t_exit_hook);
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
  if (OwnerEndedHere(m, w)) return true;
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
    if (w & kReservedBit) {
      WaitOutReservation(ReservableOf(m), w);
      continue;
    }
    if (look || OwnerEndedHere(m, w)) {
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
    m->owner_start.store(ThisThreadStart(), std::memory_order_relaxed);
    m->owner.store(taken, std::memory_order_release);
    m->recursion.store(1, std::memory_order_relaxed);
    NoteOwned(m);
  }
  return result;
}

// --- waits on several objects ------------------------------------------------------------------

namespace {

// What one object of a wait looks like now.
enum class Look { kTaken, kAbandoned, kNotReady };

struct Waited {
  ObjectKind kind;
  void* state;
  Word* word;             // the futex word
  Word* waiters;          // where a blocked waiter registers
  uint32_t seen;          // the word value on which kNotReady was decided (the value to sleep on)
  uint32_t manual_start;  // manual-reset event: the word at the start of the wait
  bool manual;
  bool owned;        // wait-all: a mutex the caller owns already (recursion, no marker)
  bool reserved;     // wait-all: this waiter holds its marker (and its reserver word)
  uint32_t before;   // wait-all: the word before the marker (mutex: 0 or an ended owner)
  uint32_t first;    // the first index of the same object (wait-any takes through that one)
  bool queued;       // a semaphore above one unit or an auto-reset event: it has a wait queue
  WaiterSlot* slot;  // this wait's slot in its queue, or null
  bool on_word;      // registered in `waiters`, asleep on the word
  // Wait-all: the one object not ready at the last look, all others being ready. A manual
  // event armed so is released by a SetEvent since `armed_word` even if reset at once; an
  // auto-reset one holds a slot, so that a SetEvent hands its signal to this wait.
  bool armed;
  uint32_t armed_word;
  bool use_offer;  // wait-all: the auto-reset event is taken through its slot's offer
  bool owed;       // a lock: counted in `queue.registered`, so that a release hands it over
  bool slept;  // the wait has slept: it may take a lock's hand-off (kLockHandoff), as an owed one
               // may
};

Queued QueuedOf(Waited const& o) {
  return o.kind == ObjectKind::kSemaphore ? QueuedOf(static_cast<SemaphoreState*>(o.state))
                                          : QueuedOf(static_cast<EventState*>(o.state));
}

bool Offered(Waited const& o) {
  return o.slot != nullptr && (o.slot->state.load() & kSlotOffered) != 0;
}

// Gives up the wait's slot; an offer it holds is declined.
void DropSlot(Waited& o) {
  if (o.slot == nullptr) return;
  Queued const q = QueuedOf(o);
  uint32_t const late = Leave(q.queue, o.slot);
  if (late != 0) Decline(q, o.slot, late);
  o.slot = nullptr;
}

void TakeMutexNotes(MutexState* m, uint32_t taken) {
  m->owner_start.store(ThisThreadStart(), std::memory_order_relaxed);
  m->owner.store(taken, std::memory_order_release);
  m->recursion.store(1, std::memory_order_relaxed);
  NoteOwned(m);
}

// Takes the object if it can be taken now, without blocking (a marker is waited out). `look`:
// also look at a mutex owner's liveness (a /proc read).
Look TryTakeOne(Waited& o, bool look) {
  switch (o.kind) {
    case ObjectKind::kMutex: {
      auto* m = static_cast<MutexState*>(o.state);
      uint32_t const tid = static_cast<uint32_t>(ThisTid());
      for (;;) {
        uint32_t w = o.word->load();
        if (w == 0) {
          if (!o.word->compare_exchange_strong(w, tid)) continue;
          TakeMutexNotes(m, tid);
          return Look::kTaken;
        }
        if (w & kReservedBit) {
          WaitOutReservation(ReservableOf(m), w);
          continue;
        }
        if (OwnsMutex(m, w))
          return WaitMutexSlow(m, 0, w) == kWaitObject0 ? Look::kTaken : Look::kNotReady;
        if ((look || OwnerEndedHere(m, w)) && MutexOwnerDead(m, w)) {
          uint32_t const mine = TakeMutexOver(w, tid);
          if (!o.word->compare_exchange_strong(w, mine)) continue;
          TakeMutexNotes(m, mine);
          return Look::kAbandoned;
        }
        o.seen = w;
        return Look::kNotReady;
      }
    }
    case ObjectKind::kSemaphore: {
      auto* sem = static_cast<SemaphoreState*>(o.state);
      for (;;) {
        uint32_t c = o.word->load();
        if (sem->maximum == 1) {
          if (c == kLockFree || (c == kLockHandoff && (o.slept || o.owed))) {
            if (!o.word->compare_exchange_strong(c, kLockHeld | SelfPid())) continue;
            sem->holder_start.store(SelfStart(), std::memory_order_relaxed);
            sem->holder_pid.store(SelfPid(), std::memory_order_release);
            return Look::kTaken;
          }
          if (c == kLockReserved) {
            WaitOutReservation(ReservableOf(sem), c);
            continue;
          }
        } else {
          if ((c & ~kReservedBit) > 0) {
            if (o.word->compare_exchange_strong(c, c - 1)) return Look::kTaken;
            continue;
          }
          if (c & kReservedBit) {
            WaitOutReservation(ReservableOf(sem), c);
            continue;
          }
        }
        o.seen = c;
        return Look::kNotReady;
      }
    }
    case ObjectKind::kEvent: {
      auto* e = static_cast<EventState*>(o.state);
      for (;;) {
        uint32_t w = o.word->load();
        if (o.manual) {
          // As for a single wait: a generation step means a SetEvent released this wait.
          if ((w & kManualSignalled) || ((w ^ o.manual_start) & ~kManualSignalled)) {
            return Look::kTaken;
          }
        } else if (w & kAutoSignalled) {
          if (o.word->compare_exchange_strong(w, w & ~kAutoSignalled)) {
            NotifyEventWatchers(e);
            return Look::kTaken;
          }
          continue;
        } else if (w & kAutoReserved) {
          WaitOutReservation(ReservableOf(e), w);
          continue;
        }
        o.seen = w;
        return Look::kNotReady;
      }
    }
    case ObjectKind::kMapping:
      break;
  }
  return Look::kNotReady;
}

Reservable ReservableOf(Waited const& o) {
  switch (o.kind) {
    case ObjectKind::kMutex:
      return ReservableOf(static_cast<MutexState*>(o.state));
    case ObjectKind::kSemaphore:
      return ReservableOf(static_cast<SemaphoreState*>(o.state));
    default:
      return ReservableOf(static_cast<EventState*>(o.state));
  }
}

// Puts back the marker and lets go of the reserver word; wakes the object's waiters, which may
// have slept while it was reserved.
void PutBack(Waited& o) {
  Reservable const r = ReservableOf(o);
  uint32_t w = o.word->load();
  while (r.marker.reserved(w) && !o.word->compare_exchange_weak(w, r.marker.restore(w))) {
  }
  r.reserver_start->store(0);
  r.reserver->store(0);
  o.reserved = false;
  AfterPutBack(r);
}

enum class Reserve { kDone, kNotReady, kBusy };

// Sets this waiter's marker on the object if it is ready now. kBusy: another waiter holds the
// reserver word (this one should let go of all its markers and try again).
Reserve ReserveOne(Waited& o, bool look) {
  Reservable const r = ReservableOf(o);
  uint32_t const me = static_cast<uint32_t>(ThisTid());
  uint32_t holder = 0;
  while (!r.reserver->compare_exchange_strong(holder, me)) {
    if (!RecoverDeadReserver(r)) return Reserve::kBusy;
    holder = 0;
  }
  r.reserver_start->store(ThisThreadStart());
  for (;;) {
    uint32_t w = o.word->load();
    uint32_t marked = 0;
    bool ready = false;
    switch (o.kind) {
      case ObjectKind::kMutex: {
        auto* m = static_cast<MutexState*>(o.state);
        ready = w == 0 ||
                (!(w & kReservedBit) && (look || OwnerEndedHere(m, w)) && MutexOwnerDead(m, w));
        marked = kReservedBit | w;
        break;
      }
      case ObjectKind::kSemaphore:
        if (static_cast<SemaphoreState*>(o.state)->maximum == 1) {
          ready = w == kLockFree || (w == kLockHandoff && o.slept);
          marked = kLockReserved;
        } else {
          ready = (w & ~kReservedBit) > 0;
          marked = (w - 1) | kReservedBit;
        }
        break;
      default:
        ready = (w & kAutoSignalled) != 0;
        marked = (w & ~kAutoSignalled) | kAutoReserved;
        break;
    }
    if (!ready) {
      o.seen = w;
      r.reserver_start->store(0);
      r.reserver->store(0);
      return Reserve::kNotReady;
    }
    if (o.word->compare_exchange_strong(w, marked)) {
      o.before = w;
      o.reserved = true;
      return Reserve::kDone;
    }
  }
}

// Takes a reserved object: the marker becomes the taker's state. True for a mutex whose owner
// had ended.
bool Commit(Waited& o) {
  Reservable const r = ReservableOf(o);
  bool abandoned = false;
  switch (o.kind) {
    case ObjectKind::kMutex: {
      uint32_t const tid = static_cast<uint32_t>(ThisTid());
      abandoned = o.before != 0;
      uint32_t const mine = abandoned ? TakeMutexOver(o.before, tid) : tid;
      o.word->store(mine);
      TakeMutexNotes(static_cast<MutexState*>(o.state), mine);
      break;
    }
    case ObjectKind::kSemaphore: {
      auto* sem = static_cast<SemaphoreState*>(o.state);
      if (sem->maximum == 1) {
        o.word->store(kLockHeld | SelfPid());
        sem->holder_start.store(SelfStart(), std::memory_order_relaxed);
        sem->holder_pid.store(SelfPid(), std::memory_order_release);
      } else {
        o.word->fetch_and(~kReservedBit);
      }
      break;
    }
    default:
      o.word->fetch_and(~kAutoReserved);
      break;
  }
  r.reserver_start->store(0);
  r.reserver->store(0);
  o.reserved = false;
  NotifyWatchersOf(r);
  return abandoned;
}

// One attempt of a wait-all: every object reserved and then taken, or nothing changed.
// Returns the wait result, or kWaitTimeout when not all were ready (*busy: because another
// wait-all held a reservation; *not_ready: how many were not, the last of them *last).
uint32_t TryTakeAll(Waited* objs, uint32_t count, bool look, bool* busy, uint32_t* not_ready,
                    uint32_t* last) {
  *busy = false;
  *not_ready = 0;
  // First a look without markers, so that a wait that cannot succeed disturbs nobody. Every
  // word is read, as each is a value to sleep on.
  for (uint32_t i = 0; i < count; ++i) {
    Waited& o = objs[i];
    uint32_t const w = o.word->load();
    o.seen = w;
    o.owned = false;
    o.use_offer = false;
    bool ready = false;
    switch (o.kind) {
      case ObjectKind::kMutex: {
        auto* m = static_cast<MutexState*>(o.state);
        o.owned = OwnsMutex(m, w);
        if (o.owned && m->recursion.load(std::memory_order_relaxed) >= kMaxRecursion) {
          SetError(kErrorTooManyPosts);
          return kWaitFailed;
        }
        ready = w == 0 || o.owned ||
                (*not_ready == 0 && !(w & kReservedBit) && (look || OwnerEndedHere(m, w)) &&
                 MutexOwnerDead(m, w));
        break;
      }
      case ObjectKind::kSemaphore:
        ready = static_cast<SemaphoreState*>(o.state)->maximum == 1
                    ? w == kLockFree || (w == kLockHandoff && o.slept)
                    : (w & ~kReservedBit) > 0;
        break;
      default:
        if (o.manual) {
          // Armed: a SetEvent since the last look released this wait, as it would a single one.
          ready =
              (w & kManualSignalled) || (o.armed && ((w ^ o.armed_word) & ~kManualSignalled) != 0);
        } else {
          o.use_offer = Offered(o);
          ready = o.use_offer || (w & kAutoSignalled) != 0;
        }
        break;
    }
    if (!ready) {
      ++*not_ready;
      *last = i;
    }
  }
  if (*not_ready != 0) return kWaitTimeout;
  uint32_t i = 0;
  for (; i < count; ++i) {
    Waited& o = objs[i];
    if (o.owned || o.manual || o.use_offer) continue;
    Reserve const r = ReserveOne(o, look);
    if (r == Reserve::kDone) continue;
    *busy = r == Reserve::kBusy;
    break;
  }
  // Manual-reset events are not taken; each must still show the very word it showed before the
  // markers were set (a reset, or a reset and a set, changes it), so all were signalled at the
  // moment the last marker went in.
  bool ok = i == count;
  for (uint32_t j = 0; ok && j < count; ++j) {
    if (objs[j].manual && objs[j].word->load() != objs[j].seen) ok = false;
  }
  if (!ok) {
    for (uint32_t j = 0; j < count; ++j) {
      if (objs[j].reserved) PutBack(objs[j]);
    }
    return kWaitTimeout;
  }
  uint32_t result = kWaitObject0;
  for (uint32_t j = 0; j < count; ++j) {
    Waited& o = objs[j];
    if (o.owned) {
      // Only this thread changes an owned mutex, and its level was checked above.
      auto* m = static_cast<MutexState*>(o.state);
      m->recursion.store(m->recursion.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
      continue;
    }
    if (o.manual) continue;
    if (o.use_offer) {
      // The signal handed to this wait's slot is the one taken.
      Finish(QueuedOf(o).queue, o.slot);
      o.slot = nullptr;
      continue;
    }
    // Windows reports an abandoned mutex of a wait-all as WAIT_ABANDONED_0, whatever its index.
    if (Commit(o)) result = kWaitAbandoned;
  }
  return result;
}

// After a wait-all found exactly one object not ready: arms it if it is an event (see
// Waited::armed); every other arming is given up.
void ArmForPulse(Waited* objs, uint32_t count, uint32_t not_ready, uint32_t last) {
  // All were ready and the try failed between its looks (a reset, another's marker): the next
  // try keeps the armings, so that a pulse the failed try saw still releases this wait.
  if (not_ready == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    Waited& o = objs[i];
    bool const arm = not_ready == 1 && i == last && o.kind == ObjectKind::kEvent;
    o.armed = arm;
    if (o.manual) {
      o.armed_word = o.seen;
    } else if (o.kind == ObjectKind::kEvent) {
      if (arm && o.slot == nullptr) {
        o.slot = Claim(QueuedOf(o));
      } else if (!arm && o.slot != nullptr) {
        DropSlot(o);
      }
    }
  }
}

// futex_waitv (Linux 5.16) and its fallback.
struct FutexWaitV {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};
struct KernelTimespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
constexpr long kSysFutexWaitv = 449;  // the same number on every architecture
constexpr uint32_t kFutexSize32 = 2;
std::atomic<bool> g_no_waitv{false};
// How often the fallback looks at every object when it can sleep on one word only.
constexpr uint32_t kFallbackSliceMs = 1;
// A wait-all sleeps on each object's word and on an armed event's slot (futex_waitv takes 128).
constexpr uint32_t kMaxSleepWords = 2 * kMaximumWaitObjects;

// What a wait on several objects sleeps on: each word with the value it was seen to hold.
struct SleepWord {
  Word* word;
  uint32_t seen;
};

// Sleeps until one of the words moves from its `seen` value, a wake-up, or `until`. False only
// when `until` passed.
bool SleepOnAll(SleepWord const* words, uint32_t count, Deadline const& until) {
  uint32_t injected = 0;
  bool const forced = fault::Hit(fault::Call::kFutexWaitv, &injected);
  if (!forced && !g_no_waitv.load(std::memory_order_relaxed)) {
    FutexWaitV v[kMaxSleepWords];
    for (uint32_t i = 0; i < count; ++i) {
      v[i].val = words[i].seen;
      v[i].uaddr = reinterpret_cast<uintptr_t>(words[i].word);
      v[i].flags = kFutexSize32;  // shared: no FUTEX_PRIVATE_FLAG
      v[i].reserved = 0;
    }
    KernelTimespec at{static_cast<int64_t>(until.at.tv_sec),
                      static_cast<int64_t>(until.at.tv_nsec)};
    long const r =
        ::syscall(kSysFutexWaitv, v, count, 0, until.infinite ? nullptr : &at, CLOCK_MONOTONIC);
    if (r >= 0) return true;
    if (errno == ETIMEDOUT) return !Passed(until);
    if (errno != ENOSYS) return true;  // EAGAIN (a word moved) or EINTR: look again
    g_no_waitv.store(true, std::memory_order_relaxed);
  }
  // Without futex_waitv: sleep on the first word in short slices, looking at all after each.
  // Every waker's word change is seen within a slice; a wake-up of the first word at once.
  return FutexWait(words[0].word, words[0].seen, Earlier(until, kFallbackSliceMs)) ||
         !Passed(until);
}

void Describe(Waited& o, WaitTarget const& target) {
  o = Waited{};
  o.kind = target.kind;
  o.state = target.state;
  switch (o.kind) {
    case ObjectKind::kMutex:
      o.word = &static_cast<MutexState*>(o.state)->word;
      o.waiters = &static_cast<MutexState*>(o.state)->waiters;
      break;
    case ObjectKind::kSemaphore: {
      auto* sem = static_cast<SemaphoreState*>(o.state);
      o.word = &sem->count;
      o.waiters = &sem->waiters;
      o.queued = sem->maximum != 1;
      break;
    }
    default: {
      auto* e = static_cast<EventState*>(o.state);
      o.word = &e->word;
      o.waiters = &e->waiters;
      o.manual = e->manual != 0;
      o.manual_start = e->word.load();
      o.queued = !o.manual;
      break;
    }
  }
}

// A wait-any. Each object is waited on through its first index. An object with a wait queue is
// waited on through a slot, so that a unit released meanwhile is handed to this wait; the rest
// (and queued ones without a free slot) through their words. A wait that wakes with offers
// takes the earliest and declines the others, and any it did not take.
uint32_t WaitAny(Waited* objs, uint32_t count, Deadline const& d, uint32_t timeout_ms,
                 bool any_mutex) {
  bool look = true;  // at mutex owners: at once, then after each slice
  bool timed_out = false;
  bool registered = false;
  uint32_t result = kWaitTimeout;
  uint32_t taken_offer = count;  // the index whose offer was taken
  SleepWord words[kMaximumWaitObjects];
  for (;;) {
    if (registered) {
      uint32_t best_stamp = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (objs[i].slot == nullptr || !objs[i].queued) continue;
        uint32_t const st = objs[i].slot->state.load();
        if (!(st & kSlotOffered)) continue;
        uint32_t const stamp = st & ~kSlotOffered;
        if (taken_offer == count || StampBefore(stamp, best_stamp)) {
          taken_offer = i;
          best_stamp = stamp;
        }
      }
      if (taken_offer != count) {
        result = kWaitObject0 + taken_offer;
        break;
      }
    }
    for (uint32_t i = 0; i < count && result == kWaitTimeout; ++i) {
      if (objs[i].first != i) continue;
      Look const l = TryTakeOne(objs[i], look);
      if (l == Look::kTaken) result = kWaitObject0 + i;
      if (l == Look::kAbandoned) result = kWaitAbandoned + i;
    }
    look = false;
    if (result != kWaitTimeout || timed_out || timeout_ms == 0) break;
    if (!registered) {
      for (uint32_t i = 0; i < count; ++i) {
        Waited& o = objs[i];
        if (o.first != i) continue;
        if (o.queued) o.slot = Claim(QueuedOf(o));
        if (o.slot == nullptr) {
          o.on_word = true;
          o.waiters->fetch_add(1);
        }
        if (o.kind == ObjectKind::kSemaphore && !o.queued) {
          o.owed = true;
          o.slot = ClaimLockSlot(static_cast<SemaphoreState*>(o.state));
        }
      }
      registered = true;
      continue;  // look once more after registering, so a release in between is not missed
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Waited const& o = objs[i];
      if (o.first != i) continue;
      // A slot that changed since its look above makes the sleep return at once.
      words[n++] = o.queued && o.slot != nullptr ? SleepWord{&o.slot->state, kSlotWaiting}
                                                 : SleepWord{o.word, o.seen};
    }
    Deadline const until = any_mutex ? Earlier(d, kHolderCheckMs) : d;
    if (!SleepOnAll(words, n, until)) {
      look = true;
      if (Passed(d)) timed_out = true;
    }
    for (uint32_t i = 0; i < count; ++i) objs[i].slept = true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Waited& o = objs[i];
    if (o.on_word) o.waiters->fetch_sub(1);
    if (o.owed) {
      LeaveLock(static_cast<SemaphoreState*>(o.state), o.slot,
                result == kWaitObject0 + i || result == kWaitAbandoned + i);
      o.slot = nullptr;
      continue;
    }
    if (o.slot == nullptr) continue;
    Queued const q = QueuedOf(o);
    if (i == taken_offer) {
      Finish(q.queue, o.slot);
    } else if (uint32_t const late = Leave(q.queue, o.slot)) {
      if (result == kWaitTimeout) {
        // Offered as the wait timed out: taken, as by a single wait.
        result = kWaitObject0 + i;
        Finish(q.queue, o.slot);
      } else {
        Decline(q, o.slot, late);
      }
    }
    o.slot = nullptr;
  }
  return result;
}

uint32_t WaitAll(Waited* objs, uint32_t count, Deadline const& d, uint32_t timeout_ms,
                 bool any_mutex) {
  bool look = true;
  bool timed_out = false;
  bool registered = false;
  uint32_t result = kWaitTimeout;
  SleepWord words[kMaxSleepWords];
  for (;;) {
    bool busy = false;
    uint32_t not_ready = 0;
    uint32_t last = 0;
    result = TryTakeAll(objs, count, look, &busy, &not_ready, &last);
    look = false;
    if (result != kWaitTimeout) break;
    if (busy) {
      ::sched_yield();  // another wait-all is between its markers: microseconds
      continue;
    }
    if (timed_out || timeout_ms == 0) break;
    // From the first look on: a pulse after it, before the registration, releases this wait too.
    ArmForPulse(objs, count, not_ready, last);
    if (!registered) {
      for (uint32_t i = 0; i < count; ++i) objs[i].waiters->fetch_add(1);
      registered = true;
      continue;  // look once more after registering, so a release in between is not missed
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
      words[n++] = SleepWord{objs[i].word, objs[i].seen};
      if (objs[i].slot != nullptr) words[n++] = SleepWord{&objs[i].slot->state, kSlotWaiting};
    }
    // A signal set before a slot claimed just now was visible has moved the event's word from
    // its `seen` value, so the sleep returns at once.
    Deadline const until = any_mutex ? Earlier(d, kHolderCheckMs) : d;
    if (!SleepOnAll(words, n, until)) {
      look = true;
      if (Passed(d)) timed_out = true;
    }
    for (uint32_t i = 0; i < count; ++i) objs[i].slept = true;
  }
  if (registered) {
    for (uint32_t i = 0; i < count; ++i) objs[i].waiters->fetch_sub(1);
  }
  for (uint32_t i = 0; i < count; ++i) DropSlot(objs[i]);
  return result;
}

}  // namespace

uint32_t WaitForMany(WaitTarget const* targets, uint32_t count, bool wait_all,
                     uint32_t timeout_ms) {
  Waited objs[kMaximumWaitObjects];
  bool any_mutex = false;
  for (uint32_t i = 0; i < count; ++i) {
    Describe(objs[i], targets[i]);
    any_mutex = any_mutex || objs[i].kind == ObjectKind::kMutex;
    objs[i].first = i;
    for (uint32_t j = 0; j < i; ++j) {
      if (objs[j].state == objs[i].state) {
        objs[i].first = j;
        break;
      }
    }
  }
  Deadline const d = DeadlineAfter(timeout_ms);
  return wait_all ? WaitAll(objs, count, d, timeout_ms, any_mutex)
                  : WaitAny(objs, count, d, timeout_ms, any_mutex);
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
