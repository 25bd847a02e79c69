// Mutex: thread ownership, recursion, ERROR_NOT_OWNER, Create on an existing mutex, and
// abandonment when the owning thread or process goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/conformance.h"
#include "support/kill.h"

namespace ipcb {
namespace test {
namespace {

TEST(Mutex, CreateOwnedIsOwnedByTheCreator) {
  os::SetLastError(kSentinel);
  ScopedHandle m(os::CreateMutexObject(UniqueName("own").c_str(), true));
  ASSERT_TRUE(m);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
}

TEST(Mutex, IsRecursiveAndReleaseBeyondCountFailsWithNotOwner) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("rec").c_str(), false));
  ASSERT_TRUE(m);
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
  os::SetLastError(kSentinel);
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kErrorNotOwner, os::LastError());
}

TEST(Mutex, DeepRecursionUnwindsExactly) {
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ASSERT_TRUE(m);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
}

TEST(Mutex, ReleaseByNonOwnerFailsAndOwnerKeepsIt) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("nonowner").c_str(), true));
  ASSERT_TRUE(m);
  std::thread([&] {
    os::SetLastError(kSentinel);
    EXPECT_FALSE(os::ReleaseMutexObject(m.get()));
    EXPECT_EQ(os::kErrorNotOwner, os::LastError());
  }).join();
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
}

TEST(Mutex, ReleaseOfAFreeMutexFailsWithNotOwner) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("free").c_str(), false));
  ASSERT_TRUE(m);
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(os::kErrorNotOwner, os::LastError());
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
}

// Create(owner) on an existing name never takes the mutex, whoever holds it.
TEST(Mutex, CreateOwnedOnExistingNameAddsNoLevelInTheOwner) {
  std::string const name = UniqueName("again");
  ScopedHandle a(os::CreateMutexObject(name.c_str(), true));
  ASSERT_TRUE(a);
  os::SetLastError(kSentinel);
  ScopedHandle b(os::CreateMutexObject(name.c_str(), true));
  ASSERT_TRUE(b);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_TRUE(os::ReleaseMutexObject(a.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(a.get()));
}

TEST(Mutex, CreateOwnedOnExistingNameInAnotherThreadReturnsAtOnceWithoutOwnership) {
  std::string const name = UniqueName("busy");
  ScopedHandle a(os::CreateMutexObject(name.c_str(), true));
  ASSERT_TRUE(a);
  std::thread([&] {
    os::SetLastError(kSentinel);
    ScopedHandle b(os::CreateMutexObject(name.c_str(), true));
    ASSERT_TRUE(b);
    EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
    EXPECT_FALSE(os::ReleaseMutexObject(b.get()));
    EXPECT_EQ(os::kErrorNotOwner, os::LastError());
  }).join();
  EXPECT_TRUE(os::ReleaseMutexObject(a.get()));
}

TEST(Mutex, CreateOwnedOnExistingFreeMutexDoesNotTakeIt) {
  std::string const name = UniqueName("nottaken");
  ScopedHandle a(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(a);
  std::thread([&] {
    ScopedHandle b(os::CreateMutexObject(name.c_str(), true));
    ASSERT_TRUE(b);
    EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
    EXPECT_FALSE(os::ReleaseMutexObject(b.get()));
    EXPECT_EQ(os::kErrorNotOwner, os::LastError());
  }).join();
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(a.get(), 0));  // not abandoned: nobody owned it
  EXPECT_TRUE(os::ReleaseMutexObject(a.get()));
}

TEST(Mutex, OwnershipIsSharedAcrossHandlesOfOneObject) {
  std::string const name = UniqueName("handles");
  ScopedHandle a(os::CreateMutexObject(name.c_str(), false));
  ScopedHandle b(os::OpenMutexObject(name.c_str()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(a.get(), 0));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(b.get(), 0));  // same owner: recursion
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(b.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(b.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(a.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(b.get()));
}

// Several threads incrementing a plain counter under the mutex lose no update.
TEST(Mutex, ExcludesThreads) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("excl").c_str(), false));
  ASSERT_TRUE(m);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;  // guarded by m
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), os::kInfinite));
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        ASSERT_TRUE(os::ReleaseMutexObject(m.get()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(long{kThreads} * kRounds, counter);
}

// The same with short time-outs: a wait that times out must not leave the mutex taken, and
// one that succeeds must really own it.
TEST(Mutex, ExcludesThreadsUsingTimedWaits) {
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ASSERT_TRUE(m);
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  long counter = 0;  // guarded by m
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        for (;;) {
          uint32_t const r = os::WaitForObject(m.get(), static_cast<uint32_t>((i + t) % 3));
          if (r == os::kWaitObject0) break;
          if (r != os::kWaitTimeout) {
            ADD_FAILURE() << "wait returned " << r;
            return;
          }
          timeouts.fetch_add(1);
        }
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        if (i % 32 == 0) proc::SleepMs(1);  // hold it long enough for others to time out
        inside.fetch_sub(1);
        if (!os::ReleaseMutexObject(m.get())) ADD_FAILURE() << "release failed";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(long{kThreads} * kRounds, counter);
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
}

// After abandonment the waiter owns the mutex at recursion count 1, whatever the dead owner's
// count was: the first release works, the second fails with 288, and the next wait is normal.
void ExpectOwnedOnceAfterAbandonment(os::Handle m) {
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m));
  EXPECT_TRUE(os::ReleaseMutexObject(m));
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::ReleaseMutexObject(m));
  EXPECT_EQ(os::kErrorNotOwner, os::LastError());
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(m, 0));
  EXPECT_TRUE(os::ReleaseMutexObject(m));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m));
}

TEST(MutexAbandoned, AfterOwnerThreadExited) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("abth").c_str(), false));
  ASSERT_TRUE(m);
  std::thread([&] {
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
  }).join();
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(m.get(), 0));
  ExpectOwnedOnceAfterAbandonment(m.get());
}

// The owner closed its own handle before it ended; the mutex lives on through another handle
// and its abandonment is still reported.
TEST(MutexAbandoned, AfterOwnerThreadClosedItsHandleAndExited) {
  std::string const name = UniqueName("abclose");
  ScopedHandle m(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(m);
  std::thread([&] {
    os::Handle own = os::OpenMutexObject(name.c_str());
    ASSERT_NE(nullptr, own);
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(own, 0));
    ASSERT_TRUE(os::CloseObject(own));
  }).join();
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(m.get(), 0));
  ExpectOwnedOnceAfterAbandonment(m.get());
}

TEST(MutexAbandoned, BlockedWaiterWakesWhenOwnerThreadExits) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("abblk").c_str(), false));
  ASSERT_TRUE(m);
  std::atomic<bool> owner_done{false};
  std::atomic<bool> taken{false};
  std::thread owner([&] {
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
    taken = true;
    proc::SleepMs(200);
    owner_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return taken.load(); }));
  uint32_t const r = os::WaitForObject(m.get(), 30000);
  EXPECT_TRUE(owner_done.load());
  EXPECT_EQ(os::kWaitAbandoned, r);
  owner.join();
  ExpectOwnedOnceAfterAbandonment(m.get());
}

// Two blocked waiters: exactly one learns of the abandonment, the other gets the mutex normally.
TEST(MutexAbandoned, ReportedToExactlyOneOfSeveralWaiters) {
  ScopedHandle m(os::CreateMutexObject(UniqueName("abtwo").c_str(), false));
  ASSERT_TRUE(m);
  std::atomic<bool> taken{false};
  std::thread owner([&] {
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
    taken = true;
    proc::SleepMs(200);
  });
  ASSERT_TRUE(WaitUntil([&] { return taken.load(); }));
  constexpr int kWaiters = 3;
  std::vector<uint32_t> results(kWaiters, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      results[i] = os::WaitForObject(m.get(), 30000);
      if (results[i] == os::kWaitObject0 || results[i] == os::kWaitAbandoned) {
        proc::SleepMs(50);
        os::ReleaseMutexObject(m.get());
      }
    });
  }
  owner.join();
  for (auto& w : waiters) w.join();
  int abandoned = 0, normal = 0;
  for (uint32_t r : results) {
    abandoned += r == os::kWaitAbandoned;
    normal += r == os::kWaitObject0;
  }
  EXPECT_EQ(1, abandoned);
  EXPECT_EQ(kWaiters - 1, normal);
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(m.get(), 0));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
}

// A child takes the named mutex twice and ends without releasing it: args name, flag, how
// ("exit": return at once; "sleep": raise the flag, sleep 200 ms, return; "hang": raise the
// flag and wait to be killed).
IPCB_CHILD_ROLE(mutex_owner) {
  if (args.size() != 3) return 100;
  os::Handle m = os::OpenMutexObject(args[0].c_str());
  if (!m) return 101;
  if (os::WaitForObject(m, 0) != os::kWaitObject0) return 102;
  if (os::WaitForObject(m, 0) != os::kWaitObject0) return 103;
  if (args[2] == "exit") return 0;
  if (!RaiseFlag(args[1])) return 104;
  if (args[2] == "sleep") {
    proc::SleepMs(200);
    return 0;
  }
  proc::SleepMs(120000);
  return 105;
}

TEST(MutexAbandoned, AfterOwnerProcessExited) {
  std::string const name = UniqueName("abpx");
  ScopedHandle m(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(m);
  ASSERT_EQ(0, RunRole("mutex_owner", {name, "-", "exit"}));
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(m.get(), 0));
  ExpectOwnedOnceAfterAbandonment(m.get());
}

// A named mutex that a child process owns (taken twice): "sleep" makes the child exit 200 ms
// after it raised its flag, "hang" makes it wait to be killed.
struct ChildOwnedMutex {
  explicit ChildOwnedMutex(char const* tag)
      : name(UniqueName(tag)),
        m(os::CreateMutexObject(name.c_str(), false)),
        ready(UniqueName("ready")) {}
  // True once the child owns the mutex.
  bool Start(char const* mode) {
    if (!m) return false;
    child = SpawnRole("mutex_owner", {name, ready.name(), mode});
    return ready.Wait();
  }
  std::string const name;
  ScopedHandle m;
  Flag ready;
  proc::Child child;
};

TEST(MutexAbandoned, BlockedWaiterWakesWhenOwnerProcessExits) {
  ChildOwnedMutex owned("abpxb");
  ASSERT_TRUE(owned.Start("sleep"));
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(owned.m.get(), 30000));
  EXPECT_EQ(0, WaitExit(owned.child));
  ExpectOwnedOnceAfterAbandonment(owned.m.get());
}

TEST(MutexAbandoned, AfterOwnerProcessWasKilled) {
  ChildOwnedMutex owned("abpk");
  ASSERT_TRUE(owned.Start("hang"));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(owned.m.get(), 0));
  ASSERT_TRUE(owned.child.Kill());
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(owned.m.get(), 0));
  ExpectOwnedOnceAfterAbandonment(owned.m.get());
}

TEST(MutexAbandoned, BlockedWaitersWakeWhenOwnerProcessIsKilledAndOneIsTold) {
  ChildOwnedMutex owned("abpkb");
  ASSERT_TRUE(owned.Start("hang"));
  constexpr int kWaiters = 2;
  std::vector<uint32_t> results(kWaiters, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      ScopedHandle own(os::OpenMutexObject(owned.name.c_str()));
      started.fetch_add(1);
      results[i] = os::WaitForObject(own.get(), 30000);
      if (results[i] == os::kWaitObject0 || results[i] == os::kWaitAbandoned) {
        proc::SleepMs(50);
        os::ReleaseMutexObject(own.get());
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == kWaiters; }));
  proc::SleepMs(100);
  ASSERT_TRUE(owned.child.Kill());
  for (auto& w : waiters) w.join();
  int abandoned = 0, normal = 0;
  for (uint32_t r : results) {
    abandoned += r == os::kWaitAbandoned;
    normal += r == os::kWaitObject0;
  }
  EXPECT_EQ(1, abandoned);
  EXPECT_EQ(kWaiters - 1, normal);
}

// A thread of a child takes the named mutex twice and ends; the child raises args[1] and
// lives on until args[2] is raised, so only the thread, not its process, has gone.
IPCB_CHILD_ROLE(mutex_thread_owner) {
  if (args.size() != 3) return 100;
  os::Handle m = os::OpenMutexObject(args[0].c_str());
  if (!m) return 101;
  bool taken = false;
  std::thread([&] {
    taken =
        os::WaitForObject(m, 0) == os::kWaitObject0 && os::WaitForObject(m, 0) == os::kWaitObject0;
  }).join();
  if (!taken) return 102;
  if (!RaiseFlag(args[1])) return 103;
  return AwaitFlag(args[2]) ? 0 : 104;
}

TEST(MutexAbandoned, OwnerThreadOfALiveProcessEndsWhileAnotherProcessWaits) {
  std::string const name = UniqueName("abthx");
  ScopedHandle m(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(m);
  Flag owned(UniqueName("owned"));
  Flag done(UniqueName("done"));
  proc::Child child = SpawnRole("mutex_thread_owner", {name, owned.name(), done.name()});
  ASSERT_TRUE(owned.Wait());
  // The child process is still running: it waits for `done`.
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(m.get(), 30000));
  ExpectOwnedOnceAfterAbandonment(m.get());
  done.Raise();
  EXPECT_EQ(0, WaitExit(child));
}

// Takes and releases the named mutex (at times recursively) until killed.
IPCB_CHILD_ROLE(mutex_churn) {
  if (args.size() != 2) return 100;
  os::Handle m = os::OpenMutexObject(args[0].c_str());
  if (!m) return 101;
  SignalBusy(args);
  for (uint32_t i = 0;; ++i) {
    uint32_t const r = os::WaitForObject(m, 30000);
    if (r != os::kWaitObject0 && r != os::kWaitAbandoned) return 102;
    bool const twice = (i & 1) != 0;
    if (twice && os::WaitForObject(m, 0) != os::kWaitObject0) return 103;
    if (twice && !os::ReleaseMutexObject(m)) return 104;
    if (!os::ReleaseMutexObject(m)) return 105;
  }
}

// A process killed at any instruction of its wait or release leaves the mutex free or
// abandoned, never stuck, and the survivor owns it exactly once.
TEST(MutexAbandoned, KilledAtAnyPointOfWaitOrReleaseLeavesItTakeable) {
  std::string const name = UniqueName("abkill");
  ScopedHandle m(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(m);
  KillCampaign c;
  c.label = "mutex churn";
  c.trials = 40;
  c.max_pause_us = 3000;
  c.start = [&](KillTrial const&) { return SpawnBusy("mutex_churn", {name}); };
  c.check = [&](KillTrial const&) {
    uint32_t const r = os::WaitForObject(m.get(), 10000);
    ASSERT_TRUE(r == os::kWaitObject0 || r == os::kWaitAbandoned) << r;
    EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
    EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
    EXPECT_FALSE(os::ReleaseMutexObject(m.get()));
    EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
  };
  RunKillCampaign(c);
}

// A mutex taken in one process excludes another process until released.
IPCB_CHILD_ROLE(mutex_try) {
  if (args.size() != 1) return 100;
  os::Handle m = os::OpenMutexObject(args[0].c_str());
  if (!m) return 101;
  uint32_t const r = os::WaitForObject(m, 0);
  if (r == os::kWaitObject0) os::ReleaseMutexObject(m);
  os::CloseObject(m);
  return r == os::kWaitObject0 ? 0 : (r == os::kWaitTimeout ? 1 : 2);
}

TEST(Mutex, GuardsSharedMemoryBetweenProcesses) {
  int const rounds = proc::IsWindows() ? 2000 : 20000;
  EXPECT_EQ(static_cast<uint32_t>(3 * rounds), RunLockedCounters(Kind::kMutex, 3, rounds));
}

TEST(Mutex, ExcludesOtherProcesses) {
  std::string const name = UniqueName("xproc");
  ScopedHandle m(os::CreateMutexObject(name.c_str(), true));
  ASSERT_TRUE(m);
  EXPECT_EQ(1, RunRole("mutex_try", {name}));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
  EXPECT_EQ(0, RunRole("mutex_try", {name}));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
