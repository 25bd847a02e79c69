// The Linux kernel-object layer against the plain primitives a hand-written Linux program would
// use. Each pair runs in the same process, so their ratio is what to read:
//   Semaphore/WaitRelease        vs SemT/WaitPost               (target: not slower)
//   Mutex/LockUnlock             vs PthreadMutex/LockUnlock     (target: at most 1.6x)
//                                   (RobustMutex/LockUnlock: glibc's robust recursive mutex,
//                                   which the layer's mutex replaced)
//   Semaphore/TimedWaitFree      vs Semaphore/WaitRelease       (target: equal)
//   Event/PingPongProcesses      vs SemT/PingPongProcesses      (target: at most 1.1x)
//   Mapping/CreateClose          vs Shm/CreateClose             (target: at most 1.6x)
//   Mapping/OpenClose            vs Shm/OpenClose               (target: at most 2.2x)
//   WaitForObjects/AnyLast/N     vs WaitForObject/One           (N = 1, 8, 64: the price of the
//                                   pass over N-1 empty semaphores before the signalled one)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipcblocks/os.h"
#include "logservice/ratio_report.h"

namespace {

namespace os = ipcb::os;

// The process id keeps two runs at once from sharing objects. It also means a forked child would
// build a different name, so the benchmarks that fork make their names beforehand.
std::string Name(char const* tag) {
  return std::string("ipcb_bench_") + std::to_string(::getpid()) + "_" + tag;
}

// The mapping is shared and anonymous, so after a fork parent and child see the same page, which
// an ordinary heap block would not give. It starts zeroed, and the caller unmaps its 4096 bytes.
void* SharedPage() {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return p;
}

// --- uncontended semaphore -------------------------------------------------------------------

// Wait-any over N semaphores of which only the last has a count (released before each wait),
// next to the single wait on one semaphore.
void BM_WaitForObjects_AnyLast(benchmark::State& state) {
  int const n = static_cast<int>(state.range(0));
  // The array has a fixed size and n is not checked against it, so an Arg added to the
  // registration must not exceed kMaximumWaitObjects.
  os::Handle set[os::kMaximumWaitObjects];
  for (int i = 0; i < n; ++i) set[i] = os::CreateSemaphoreObject(nullptr, 0, 1);
  for (auto _ : state) {
    os::ReleaseSemaphoreObject(set[n - 1], 1, nullptr);
    // The result carries the index of the semaphore that ended the wait: with n = 8 only set[7]
    // was released, so kWaitObject0 + 7 is expected. The wait also takes that count back, which
    // leaves room under the maximum of 1 for the next release.
    if (os::WaitForObjects(set, static_cast<uint32_t>(n), false, os::kInfinite) !=
        os::kWaitObject0 + static_cast<uint32_t>(n - 1)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("wrong index");
      break;
    }
  }
  for (int i = 0; i < n; ++i) os::CloseObject(set[i]);
}
// With 1 there are no empty semaphores to pass, so the gap to BM_WaitForObject_One is the cost of
// the multi-object call itself; 8 and 64 add 7 and 63 empty ones.
BENCHMARK(BM_WaitForObjects_AnyLast)->Arg(1)->Arg(8)->Arg(64);

void BM_WaitForObject_One(benchmark::State& state) {
  os::Handle s = os::CreateSemaphoreObject(nullptr, 0, 1);
  for (auto _ : state) {
    // The release has to come first: the count starts at 0 and this is the only thread, so an
    // infinite wait before it would never return.
    os::ReleaseSemaphoreObject(s, 1, nullptr);
    os::WaitForObject(s, os::kInfinite);
  }
  os::CloseObject(s);
}
BENCHMARK(BM_WaitForObject_One);

void BM_Semaphore_WaitRelease(benchmark::State& state) {
  // Unlike the semaphore in BM_WaitForObject_One, this one has a name; the timed cycle is
  // otherwise the same.
  os::Handle s = os::CreateSemaphoreObject(Name("sem").c_str(), 0, 1);
  for (auto _ : state) {
    os::ReleaseSemaphoreObject(s, 1, nullptr);
    os::WaitForObject(s, os::kInfinite);
  }
  os::CloseObject(s);
}
BENCHMARK(BM_Semaphore_WaitRelease);

void BM_Semaphore_TimedWaitFree(benchmark::State& state) {
  os::Handle s = os::CreateSemaphoreObject(Name("semt").c_str(), 0, 1);
  for (auto _ : state) {
    os::ReleaseSemaphoreObject(s, 1, nullptr);
    // The count is already there, so the timeout never runs out; what is measured is the price of
    // passing a finite one.
    os::WaitForObject(s, 5000);
  }
  os::CloseObject(s);
}
BENCHMARK(BM_Semaphore_TimedWaitFree);

// A counting semaphore (maximum above one: the wait-queue kind) and both kinds of event, with
// nobody blocked: the path every producer's release and every consumer's wait takes.
void BM_CountingSemaphore_WaitRelease(benchmark::State& state) {
  // The count only moves between 0 and 1 here; the maximum of 64 is there to select the other kind
  // of semaphore.
  os::Handle s = os::CreateSemaphoreObject(Name("csem").c_str(), 0, 64);
  for (auto _ : state) {
    os::ReleaseSemaphoreObject(s, 1, nullptr);
    os::WaitForObject(s, 5000);
  }
  os::CloseObject(s);
}
BENCHMARK(BM_CountingSemaphore_WaitRelease);

void BM_AutoEvent_SetWait(benchmark::State& state) {
  // The wait itself uses up the signal of this kind of event, so the loop needs no reset, unlike
  // BM_ManualEvent_SetWaitReset.
  os::Handle e = os::CreateEventObject(Name("aev").c_str(), false, false);
  for (auto _ : state) {
    os::SetEventObject(e);
    os::WaitForObject(e, 5000);
  }
  os::CloseObject(e);
}
BENCHMARK(BM_AutoEvent_SetWait);

void BM_ManualEvent_SetWaitReset(benchmark::State& state) {
  os::Handle e = os::CreateEventObject(Name("mev").c_str(), true, false);
  for (auto _ : state) {
    os::SetEventObject(e);
    os::WaitForObject(e, 5000);
    // A manual event stays set after a wait. Without this reset, each later pass would set an
    // event that is already set and measure a different path.
    os::ResetEventObject(e);
  }
  os::CloseObject(e);
}
BENCHMARK(BM_ManualEvent_SetWaitReset);

// The blocks' lock: the semaphore of maximum 1 with its holder record (taken over from the dead).
void BM_Lock_WaitRelease(benchmark::State& state) {
  // The lock starts free, with a count of 1, so the loop waits first and then releases, the
  // reverse of the semaphore cases above.
  os::Handle s = os::CreateSemaphoreObject(Name("lock").c_str(), 1, 1);
  // The wait and the release get the same record. It can be a local because no other thread or
  // process uses this lock.
  os::LockRecord record{};
  for (auto _ : state) {
    os::WaitForLock(s, &record, 5000);
    os::ReleaseLock(s, &record);
  }
  os::CloseObject(s);
}
BENCHMARK(BM_Lock_WaitRelease);

void BM_SemT_WaitPost(benchmark::State& state) {
  void* page = SharedPage();
  sem_t* s = static_cast<sem_t*>(page);
  ::sem_init(s, 1, 0);
  // Posting first means sem_wait always finds a count of 1 and does not sleep, matching the order
  // in BM_Semaphore_WaitRelease.
  for (auto _ : state) {
    ::sem_post(s);
    ::sem_wait(s);
  }
  ::sem_destroy(s);
  ::munmap(page, 4096);
}
BENCHMARK(BM_SemT_WaitPost);

// --- uncontended mutex ------------------------------------------------------------------------

void BM_Mutex_LockUnlock(benchmark::State& state) {
  os::Handle m = os::CreateMutexObject(Name("mutex").c_str(), false);
  for (auto _ : state) {
    // Each pass takes the mutex once and gives it back once on the same thread, so the next wait
    // finds it free again.
    os::WaitForObject(m, os::kInfinite);
    os::ReleaseMutexObject(m);
  }
  os::CloseObject(m);
}
BENCHMARK(BM_Mutex_LockUnlock);

void BM_Mutex_TimedLockUnlock(benchmark::State& state) {
  os::Handle m = os::CreateMutexObject(Name("mutext").c_str(), false);
  for (auto _ : state) {
    os::WaitForObject(m, 5000);
    os::ReleaseMutexObject(m);
  }
  os::CloseObject(m);
}
BENCHMARK(BM_Mutex_TimedLockUnlock);

void BM_PthreadMutex_LockUnlock(benchmark::State& state) {
  void* page = SharedPage();
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(page);
  // Only process sharing is set, so this baseline is neither robust nor recursive;
  // BM_RobustMutex_LockUnlock adds both.
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutex_init(m, &attr);
  for (auto _ : state) {
    ::pthread_mutex_lock(m);
    ::pthread_mutex_unlock(m);
  }
  ::pthread_mutex_destroy(m);
  ::munmap(page, 4096);
}
BENCHMARK(BM_PthreadMutex_LockUnlock);

// What the layer's mutex is built on (robust, recursive, process-shared): the floor of
// Mutex/LockUnlock, so the cost of the layer itself is the difference.
void BM_RobustMutex_LockUnlock(benchmark::State& state) {
  void* page = SharedPage();
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(page);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(m, &attr);
  // Nobody else holds the mutex, so the trylock gets it at once and one unlock frees it again.
  for (auto _ : state) {
    ::pthread_mutex_trylock(m);
    ::pthread_mutex_unlock(m);
  }
  ::pthread_mutex_destroy(m);
  ::munmap(page, 4096);
}
BENCHMARK(BM_RobustMutex_LockUnlock);

// --- ping-pong between two processes ---------------------------------------------------------

struct Stop {
  // Lives in a SharedPage, so a store by the parent is seen by the child.
  std::atomic<uint32_t> flag;
};

// One iteration is a full round trip: the parent sets a, the child wakes and sets b, and the
// parent wakes. The time therefore covers two hand-overs between processes.
void BM_Event_PingPongProcesses(benchmark::State& state) {
  std::string const ping = Name("ping");
  std::string const pong = Name("pong");
  // Both events exist before the fork, so the child's opens by name cannot run ahead of their
  // creation.
  os::Handle a = os::CreateEventObject(ping.c_str(), false, false);
  os::Handle b = os::CreateEventObject(pong.c_str(), false, false);
  auto* stop = new (SharedPage()) Stop{{0}};
  pid_t const pid = ::fork();
  // The child never returns into the benchmark library. It leaves through _exit, which skips the
  // exit handlers and the stdio buffers copied from the parent.
  if (pid == 0) {
    // Handles do not cross fork: the partner opens the events by name, as another program would.
    os::Handle ca = os::OpenEventObject(ping.c_str());
    os::Handle cb = os::OpenEventObject(pong.c_str());
    for (;;) {
      os::WaitForObject(ca, os::kInfinite);
      // Tested after the wake-up and before the answer, so the last signal ends the child without
      // setting b.
      if (stop->flag.load()) break;
      os::SetEventObject(cb);
    }
    os::CloseObject(ca);
    os::CloseObject(cb);
    ::_exit(0);
  }
  for (auto _ : state) {
    os::SetEventObject(a);
    os::WaitForObject(b, os::kInfinite);
  }
  // The flag must be set before the event. The other way round, the child could wake, still read
  // 0, answer on b and wait on a again, and waitpid would never return.
  stop->flag.store(1);
  os::SetEventObject(a);
  ::waitpid(pid, nullptr, 0);
  os::CloseObject(a);
  os::CloseObject(b);
  ::munmap(stop, 4096);
}
// The parent sleeps while the child works, so its CPU time would miss part of the trip. This also
// adds "/real_time" to the name, which main has to use in its lookup.
BENCHMARK(BM_Event_PingPongProcesses)->UseRealTime();

void BM_SemT_PingPongProcesses(benchmark::State& state) {
  void* page = SharedPage();
  sem_t* a = static_cast<sem_t*>(page);
  sem_t* b = a + 1;
  // One page holds everything: the two semaphores at its start and the flag at its middle, far
  // beyond their end. All of it is set up before the fork.
  auto* stop = new (static_cast<char*>(page) + 2048) Stop{{0}};
  ::sem_init(a, 1, 0);
  ::sem_init(b, 1, 0);
  pid_t const pid = ::fork();
  if (pid == 0) {
    for (;;) {
      // sem_wait can return early with EINTR when a signal handler runs; without the retry, that
      // would count as a ping that was never sent.
      while (::sem_wait(a) != 0) {
      }
      if (stop->flag.load()) break;
      ::sem_post(b);
    }
    ::_exit(0);
  }
  for (auto _ : state) {
    ::sem_post(a);
    while (::sem_wait(b) != 0) {
    }
  }
  // The same order as in the event version: flag first, then the post that wakes the child to read
  // it.
  stop->flag.store(1);
  ::sem_post(a);
  ::waitpid(pid, nullptr, 0);
  ::munmap(page, 4096);
}
BENCHMARK(BM_SemT_PingPongProcesses)->UseRealTime();

// --- named mappings ---------------------------------------------------------------------------

constexpr uint32_t kMapSize = 65536;

void BM_Mapping_CreateClose(benchmark::State& state) {
  std::string const name = Name("map");
  for (auto _ : state) {
    os::Handle m = os::CreateMappingObject(name.c_str(), kMapSize);
    void* v = os::MapView(m, os::kFileMapAllAccess);
    // The write faults in the first page, so its cost is part of the cycle; with 4 KiB pages the
    // other 15 of the 16 stay untouched.
    static_cast<char*>(v)[0] = 1;
    os::UnmapView(v);
    os::CloseObject(m);
  }
}
BENCHMARK(BM_Mapping_CreateClose);

void BM_Shm_CreateClose(benchmark::State& state) {
  std::string const name = "/" + Name("shm");
  for (auto _ : state) {
    // O_EXCL demands a new object each time, which works because every pass ends by unlinking the
    // name.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A new shared memory object has size 0, and touching a mapping beyond the end of its object
    // raises SIGBUS, so the size is set first.
    if (::ftruncate(fd, kMapSize) != 0) std::abort();
    void* v = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    static_cast<char*>(v)[0] = 1;
    ::munmap(v, kMapSize);
    ::close(fd);
    ::shm_unlink(name.c_str());
  }
}
BENCHMARK(BM_Shm_CreateClose);

// Another process holds the object, as when a client opens a block's shared memory.
void BM_Mapping_OpenClose(benchmark::State& state) {
  std::string const name = Name("mapo");
  // Two one-way pipes keep the processes in step: the child reports on ready that the mapping
  // exists (1) or not (0), and the parent writes to done when the timing is over.
  int ready[2];
  int done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) std::abort();
  pid_t const pid = ::fork();
  if (pid == 0) {
    os::Handle m = os::CreateMappingObject(name.c_str(), kMapSize);
    char c = m ? 1 : 0;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Blocks here with the handle open for the whole timed loop, so the parent's closes never drop
    // the last user of the object.
    if (::read(done[0], &c, 1) < 0) ::_exit(1);
    os::CloseObject(m);
    ::_exit(0);
  }
  char c = 0;
  if (::read(ready[0], &c, 1) != 1 || c != 1) {
    state.SkipWithError("holder failed");
    return;
  }
  for (auto _ : state) {
    os::Handle m = os::OpenMappingObject(name.c_str(), os::kFileMapAllAccess);
    void* v = os::MapView(m, os::kFileMapAllAccess);
    // Forces a real read, which faults the page in; without it the compiler could drop the unused
    // load.
    benchmark::DoNotOptimize(static_cast<char*>(v)[0]);
    os::UnmapView(v);
    os::CloseObject(m);
  }
  if (::write(done[1], &c, 1) != 1) std::abort();
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}
BENCHMARK(BM_Mapping_OpenClose);

void BM_Shm_OpenClose(benchmark::State& state) {
  std::string const name = "/" + Name("shmo");
  // This descriptor and the name both last until after the loop, so each pass opens an existing
  // object. Here the holder is the same process, not a second one.
  int holder = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (::ftruncate(holder, kMapSize) != 0) std::abort();
  for (auto _ : state) {
    int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    void* v = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    benchmark::DoNotOptimize(static_cast<char*>(v)[0]);
    ::munmap(v, kMapSize);
    ::close(fd);
  }
  ::close(holder);
  ::shm_unlink(name.c_str());
}
BENCHMARK(BM_Shm_OpenClose);

}  // namespace

int main(int argc, char** argv) {
  ipcb::bench::RatioReporter report;
  // Must come before the ratios, which are worked out from the times this run stores in report.
  report.RunAll(argc, argv);
  ipcb::bench::Summary(
      "\nkernel-object layer against the Linux primitive it is built from (time)\n");
  // The ratio is subject over baseline: medians of 60 ns and 40 ns print as 1.50x. The strings
  // must equal the registered names exactly, since a pair with a missing side prints nothing.
  report.PrintTimeRatio("semaphore wait + release vs sem_t", "BM_Semaphore_WaitRelease",
                        "BM_SemT_WaitPost");
  report.PrintTimeRatio("mutex lock + unlock vs pthread mutex", "BM_Mutex_LockUnlock",
                        "BM_PthreadMutex_LockUnlock");
  // Here the baseline is the layer's own untimed wait, so the ratio shows only what the timeout
  // adds.
  report.PrintTimeRatio("semaphore timed wait vs untimed", "BM_Semaphore_TimedWaitFree",
                        "BM_Semaphore_WaitRelease");
  report.PrintTimeRatio("event ping-pong between processes vs sem_t",
                        "BM_Event_PingPongProcesses/real_time",
                        "BM_SemT_PingPongProcesses/real_time");
  report.PrintTimeRatio("mapping create + close vs shm_open", "BM_Mapping_CreateClose",
                        "BM_Shm_CreateClose");
  report.PrintTimeRatio("mapping open + close vs shm_open", "BM_Mapping_OpenClose",
                        "BM_Shm_OpenClose");
  return 0;
}
