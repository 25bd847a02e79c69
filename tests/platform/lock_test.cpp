// Locks that survive their holder (WaitForLock / TryLock / ReleaseLock / QueryLock): a holder's
// death is noticed, exactly one of many waiters takes the lock over, and a live holder is never
// robbed.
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

// The lock's shared page: the holder record, a count of parties inside, and of takeovers.
struct Shared {
  os::LockRecord record;
  std::atomic<uint32_t> inside;
  std::atomic<uint32_t> overlaps;
  std::atomic<uint32_t> takeovers;
  std::atomic<uint32_t> rounds;
  std::atomic<uint32_t> stop;
};

struct Lock {
  explicit Lock(std::string const& name)
      : sem(os::CreateSemaphoreObject((name + "_sem").c_str(), 1, 1)),
        map(os::CreateMappingObject((name + "_map").c_str(), sizeof(Shared))),
        shared(static_cast<Shared*>(os::MapView(map.get(), os::kFileMapAllAccess))) {}
  ~Lock() {
    if (shared) os::UnmapView(shared);
  }
  bool ok() const { return sem.get() && shared; }
  ScopedHandle sem;
  ScopedHandle map;
  Shared* shared;
};

// One party's rounds: take the lock, check it is alone inside, leave.
void Rounds(Lock& lock, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    uint32_t const r = os::WaitForLock(lock.sem.get(), &lock.shared->record, 10000);
    if (r != os::kWaitObject0 && r != os::kWaitAbandoned) return;
    if (r == os::kWaitAbandoned) lock.shared->takeovers.fetch_add(1);
    if (lock.shared->inside.fetch_add(1) != 0) lock.shared->overlaps.fetch_add(1);
    std::this_thread::yield();
    lock.shared->inside.fetch_sub(1);
    lock.shared->rounds.fetch_add(1);
    os::ReleaseLock(lock.sem.get(), &lock.shared->record);
  }
}

}  // namespace

// args: name, busy event. Takes the lock and keeps it until killed.
IPCB_CHILD_ROLE(lock_hold_forever) {
  Lock lock(args.at(0));
  if (!lock.ok()) return 1;
  if (os::WaitForLock(lock.sem.get(), &lock.shared->record, 10000) != os::kWaitObject0) return 2;
  SignalBusy(args);
  for (;;) proc::SleepMs(1000);
}

// args: name, rounds. Waits behind the dead holder with the parent's threads.
IPCB_CHILD_ROLE(lock_rounds) {
  Lock lock(args.at(0));
  if (!lock.ok()) return 1;
  Rounds(lock, std::atoi(args.at(1).c_str()));
  return 0;
}

// args: name, busy event. Takes the lock again the moment it lets it go, until told to stop.
IPCB_CHILD_ROLE(lock_hammer) {
  Lock lock(args.at(0));
  if (!lock.ok()) return 1;
  SignalBusy(args);
  while (lock.shared->stop.load() == 0) {
    if (os::WaitForLock(lock.sem.get(), &lock.shared->record, 10000) != os::kWaitObject0) return 2;
    // About the hold of a FIFO batch's copy.
    for (int i = 0; i < 2000; ++i) lock.shared->rounds.fetch_add(0);
    lock.shared->rounds.fetch_add(1);
    if (!os::ReleaseLock(lock.sem.get(), &lock.shared->record)) return 3;
  }
  return 0;
}

// Many waiters, threads and processes, stand behind a holder that is then killed: one of them
// takes the lock over, and no two are ever inside at once.
TEST(Lock, ExactlyOneOfManyWaitersTakesOverADeadHolder) {
  std::string const name = UniqueName("lock_many");
  Lock lock(name);
  ASSERT_TRUE(lock.ok());
  proc::Child holder = SpawnBusy("lock_hold_forever", {name});
  uint32_t pid = 0;
  EXPECT_EQ(os::LockState::kHeld, os::QueryLock(lock.sem.get(), &lock.shared->record, &pid));
  EXPECT_EQ(holder.pid(), pid);
  int const kRounds = 200;
  std::vector<proc::Child> others;
  for (int p = 0; p < 2; ++p)
    others.push_back(SpawnRole("lock_rounds", {name, std::to_string(kRounds)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { Rounds(lock, kRounds); });
  proc::SleepMs(50);  // let them all wait
  EXPECT_EQ(0u, lock.shared->rounds.load()) << "a waiter got a lock that is held";
  holder.Kill();
  for (auto& t : threads) t.join();
  for (auto& c : others) EXPECT_EQ(0, WaitExit(c));
  EXPECT_EQ(1u, lock.shared->takeovers.load());
  EXPECT_EQ(0u, lock.shared->overlaps.load());
  EXPECT_EQ(uint32_t{6 * kRounds}, lock.shared->rounds.load());
  EXPECT_EQ(os::LockState::kFree, os::QueryLock(lock.sem.get(), &lock.shared->record, &pid));
}

// A holder in another process that takes the lock again the moment it lets it go, as an
// overwriting FIFO writer does, does not keep a waiter out: every wait gets the lock, long
// before its time-out, while the holder goes on.
TEST(Lock, AWaiterGetsTheLockFromAHolderThatTakesItAgainAtOnce) {
  std::string const name = UniqueName("lock_fair");
  Lock lock(name);
  ASSERT_TRUE(lock.ok());
  proc::Child hammer = SpawnBusy("lock_hammer", {name});
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(os::kWaitObject0, os::WaitForLock(lock.sem.get(), &lock.shared->record, 5000))
        << "wait " << i;
    uint32_t const before = lock.shared->rounds.load();
    os::ReleaseLock(lock.sem.get(), &lock.shared->record);
    // Wait for the holder to take it again, so the next wait starts against a busy lock.
    ASSERT_TRUE(WaitUntil([&] { return lock.shared->rounds.load() != before; }, 5000));
  }
  lock.shared->stop.store(1);
  EXPECT_EQ(0, WaitExit(hammer, 10000));
}

// A holder that is alive keeps its lock however long it holds it, and is shown as the holder.
TEST(Lock, ALiveHolderIsNeverRobbed) {
  std::string const name = UniqueName("lock_live");
  Lock lock(name);
  ASSERT_TRUE(lock.ok());
  proc::Child holder = SpawnBusy("lock_hold_forever", {name});
  // Longer than the layer's check slices, and than Windows' second for an unclaimed count.
  EXPECT_EQ(os::kWaitTimeout, os::WaitForLock(lock.sem.get(), &lock.shared->record, 1500));
  EXPECT_EQ(os::kWaitTimeout, os::TryLock(lock.sem.get(), &lock.shared->record));
  uint32_t pid = 0;
  EXPECT_EQ(os::LockState::kHeld, os::QueryLock(lock.sem.get(), &lock.shared->record, &pid));
  EXPECT_EQ(holder.pid(), pid);
  holder.Kill();
  EXPECT_EQ(os::LockState::kHeldByDead, os::QueryLock(lock.sem.get(), &lock.shared->record, &pid));
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForLock(lock.sem.get(), &lock.shared->record, 0));
  EXPECT_TRUE(os::ReleaseLock(lock.sem.get(), &lock.shared->record));
  EXPECT_EQ(os::kWaitObject0, os::WaitForLock(lock.sem.get(), &lock.shared->record, 0));
  EXPECT_TRUE(os::ReleaseLock(lock.sem.get(), &lock.shared->record));
  // A free lock released again is refused, as ReleaseSemaphore beyond its maximum.
  EXPECT_FALSE(os::ReleaseLock(lock.sem.get(), &lock.shared->record));
}

}  // namespace test
}  // namespace ipcb
