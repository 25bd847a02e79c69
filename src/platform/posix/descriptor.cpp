// Event descriptors: an eventfd that a helper thread keeps readable while an event is signalled.
//
// The helper registers on the event's `watch` word (shared_layout.h): bits 0..15 count the
// descriptors of every process that watch the event, bits 16..31 a change count that every
// SetEvent, ResetEvent and auto-reset take advances (NotifyEventWatchers in sync.h) while the
// count is not 0. The helper reads the change count, then the event's state, shows that state
// on its eventfd, and sleeps on the word until the count moves. All of it is seq-cst, so either
// the change came after the helper's look at the state (and the count moved after its read of
// the count: its sleep returns at once) or the helper's look saw it.
//
// The helper never registers as a waiter of the event, so it takes nothing: an auto-reset
// event's signal stays for WaitForObject. Readable means "the signalled bit is set", which for
// an auto-reset event is what a WaitForObject(event, 0) can take (hand-offs belong to
// registered waiters).
//
// The open shows the state itself before it returns (a descriptor on a signalled event is
// readable at once), and the close returns only once the helper has ended, for the kernel too.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "ipcblocks/os.h"
#include "platform/posix/entries.h"
#include "platform/posix/handle_table.h"
#include "platform/posix/last_error.h"
#include "platform/posix/shared_layout.h"
#include "platform/posix/sync.h"

namespace ipcb {
namespace os {
namespace posix {
namespace {

constexpr uint32_t kWatcherMask = 0x0000FFFFu;
constexpr uint32_t kChangeOne = 0x00010000u;
constexpr size_t kHelperStack = 256 * 1024;

// The bits of the event word that say "signalled" (sync.cpp's kManualSignalled and
// kAutoSignalled).
constexpr uint32_t kManualSignalledBit = 1u;
constexpr uint32_t kAutoSignalledBit = 0x80000000u;

bool Signalled(EventState const* e) {
  return (e->word.load() & (e->manual ? kManualSignalledBit : kAutoSignalledBit)) != 0;
}

long Futex(Word* w, int op, uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, value, nullptr, nullptr, 0);
}

struct Watch {
  std::mutex show_mutex;  // the eventfd's count and `shown` change together
  bool shown = false;     // the eventfd is readable
  int fd = -1;
  Handle own = nullptr;  // keeps the event alive while the descriptor is open
  EventState* event = nullptr;
  pthread_t thread{};
  std::atomic<pid_t> tid{0};  // the helper's kernel thread id, once it runs
  std::atomic<bool> stop{false};
  bool inherited = false;  // a fork child's copy: no helper, no handle
};

void Show(int fd, bool readable) {
  if (readable) {
    uint64_t const one = 1;
    // Only this helper writes, once per change to "readable": the counter cannot overflow.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  } else {
    uint64_t drained = 0;
    while (::read(fd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
  }
}

// Shows the event's state as it is now. The helper does it after every change, and a change
// made in this process does it at once for this process's descriptors, so a poller that took
// or reset the event never finds its descriptor still readable (and loops) while the helper
// wakes up.
void Sync(Watch* w) {
  std::lock_guard<std::mutex> lock(w->show_mutex);
  bool const now = Signalled(w->event);
  if (now == w->shown) return;
  Show(w->fd, now);
  w->shown = now;
}

void* Helper(void* arg) {
  Watch* const w = static_cast<Watch*>(arg);
  EventState* const e = w->event;
  w->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  for (;;) {
    uint32_t const seen = e->watch.load();
    if (w->stop.load()) break;
    Sync(w);
    // EAGAIN (the count moved) and EINTR only mean "look again".
    Futex(&e->watch, FUTEX_WAIT, seen);
  }
  return nullptr;
}

// pthread_join returns once the kernel cleared the thread's id word, which it does part-way
// through the thread's exit: the thread is still a task of the process (listed in
// /proc/self/task, counted by ps) for a while after that, microseconds usually, longer on a
// loaded machine. Waits until the kernel released it, so that a closed descriptor leaves no
// thread behind by any count. Without /proc there is nothing to look at, and nothing to wait for.
void AwaitTaskGone(pid_t tid) {
  if (tid <= 0) return;
  std::string const path = "/proc/self/task/" + std::to_string(tid);
  // Bounded (10 s), in case the id was reused by a new thread of this process meanwhile (it
  // would need the whole id space to wrap around first).
  for (int round = 0; round < 100000; ++round) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;  // gone (ENOENT), or /proc cannot tell
    if (round < 16) {
      ::sched_yield();
    } else {
      timespec const pause{0, 100 * 1000};  // 100 us
      ::nanosleep(&pause, nullptr);
    }
  }
}

// The descriptors of this process, by number. Never destroyed: descriptors may be closed by
// other static destructors at exit.
std::mutex& RegistryMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::map<int, Watch*>& Registry() {
  static std::map<int, Watch*>* const r = new std::map<int, Watch*>;
  return *r;
}

// A fork child has none of the helpers; what it inherited are copies of the parent's numbers.
void BeforeFork() { RegistryMutex().lock(); }
void AfterForkParent() { RegistryMutex().unlock(); }
void AfterForkChild() {
  for (auto& entry : Registry()) {
    entry.second->inherited = true;
    entry.second->own = nullptr;  // the child's handles are gone with the fork
  }
  RegistryMutex().unlock();
}

// A second handle to the event behind `event`, as a duplicate would be; null with
// kErrorInvalidHandle when `event` is no event.
Handle HoldEvent(Handle event, EventState** state) {
  std::lock_guard<std::mutex> lock(TableMutex());
  Slot* const s = Find(event);
  if (!s || s->kind.load(std::memory_order_relaxed) != static_cast<uint32_t>(ObjectKind::kEvent)) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  Entry* const e = s->entry.load(std::memory_order_relaxed);
  void* const st = s->state.load(std::memory_order_relaxed);
  Handle const h = NewHandleLocked(e, ObjectKind::kEvent, st, s->access.load());
  if (!h) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  ++e->handles;
  *state = static_cast<EventState*>(st);
  return h;
}

// Registers one watcher; false when the count is full.
bool AddWatcher(EventState* e) {
  uint32_t w = e->watch.load();
  do {
    if ((w & kWatcherMask) == kWatcherMask) return false;
  } while (!e->watch.compare_exchange_weak(w, w + 1));
  return true;
}

void RemoveWatcher(EventState* e) { e->watch.fetch_sub(1); }

}  // namespace

void WakeEventWatchers(EventState* e) {
  e->watch.fetch_add(kChangeOne);  // wraps out of bit 31 without touching the count
  Futex(&e->watch, FUTEX_WAKE, INT_MAX);
  // One entry (so one state address) per object per process: this finds our own descriptors.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (auto const& entry : Registry()) {
    if (entry.second->event == e && !entry.second->inherited) Sync(entry.second);
  }
}

}  // namespace posix

int OpenEventDescriptor(Handle event) {
  using namespace posix;  // NOLINT(build/namespaces): the layer's own internals
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); });

  EventState* state = nullptr;
  Handle const own = HoldEvent(event, &state);
  if (!own) return -1;
  Watch* const w = new (std::nothrow) Watch;
  int const fd = w ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (fd < 0) {
    SetError(kErrorNotEnoughMemory);
    delete w;
    CloseObject(own);
    return -1;
  }
  w->fd = fd;
  w->own = own;
  w->event = state;
  if (!AddWatcher(state)) {
    SetError(kErrorNotEnoughMemory);
    ::close(fd);
    delete w;
    CloseObject(own);
    return -1;
  }

  // The helper runs with every signal blocked, so that signals go to the application's threads
  // (a signalfd needs them blocked everywhere).
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kHelperStack);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int const r = ::pthread_create(&w->thread, &attr, Helper, w);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (r != 0) {
    RemoveWatcher(state);
    SetError(kErrorNotEnoughMemory);
    ::close(fd);
    delete w;
    CloseObject(own);
    return -1;
  }
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[fd] = w;
  // Shows the event's state before returning, so that a descriptor opened on a signalled event
  // is readable when this returns (the helper would show it only once it runs). Registered
  // first: a change made in this process from now on syncs it too, one made before is seen.
  Sync(w);
  return fd;
}

bool CloseEventDescriptor(int fd) {
  using namespace posix;  // NOLINT(build/namespaces)
  Watch* w = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(fd);
    if (it == Registry().end()) {
      SetError(kErrorInvalidHandle);
      return false;
    }
    w = it->second;
    Registry().erase(it);
  }
  if (w->inherited) {
    // The parent's helper and handle are not ours: only our copy of the number goes.
    ::close(w->fd);
    delete w;
    return true;
  }
  w->stop.store(true);
  WakeEventWatchers(w->event);
  ::pthread_join(w->thread, nullptr);
  AwaitTaskGone(w->tid.load());
  RemoveWatcher(w->event);
  ::close(w->fd);
  CloseObject(w->own);
  delete w;
  return true;
}

}  // namespace os
}  // namespace ipcb
