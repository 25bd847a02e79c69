// Semaphore: count and maximum, ERROR_TOO_MANY_POSTS, Create on an existing name, and counts
// taken by processes that die.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

// Checks the counting semaphore behind the os:: calls: argument validation, count arithmetic,
// shared names, blocking, and units held or awaited by threads and processes that time out or die.
// Error checks first set the last error to kSentinel, so an untouched value can be told from a
// written one, and SemaphoreCount then shows whether units were lost or added. Tests that need a
// second process start a child role by name, pass object names as strings and read its exit code,
// so argument order and codes must agree on both sides. The parent creates each semaphore before
// the child starts, because the child can only open it by name.
struct BadArgs {
  int32_t initial;
  int32_t maximum;
};

class SemaphoreBadArgs : public ::testing::TestWithParam<BadArgs> {};

// The arguments are checked before the name, so an existing name does not rescue them.
TEST_P(SemaphoreBadArgs, FailWithInvalidParameterForNewExistingAndUnnamed) {
  std::string const name = UniqueName("badargs");
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr,
            os::CreateSemaphoreObject(name.c_str(), GetParam().initial, GetParam().maximum));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::OpenSemaphoreObject(name.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());  // nothing was created

  // The name now belongs to a valid semaphore, so a create that looked up the name first would
  // report an existing object instead of the bad arguments.
  ScopedHandle existing(os::CreateSemaphoreObject(name.c_str(), 0, 1));
  ASSERT_TRUE(existing);
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr,
            os::CreateSemaphoreObject(name.c_str(), GetParam().initial, GetParam().maximum));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());

  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::CreateSemaphoreObject(nullptr, GetParam().initial, GetParam().maximum));
  EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
}

// The last pair also catches a range check done by subtraction: INT32_MAX - INT32_MIN does not fit
// in 32 bits, so the values have to be compared directly.
INSTANTIATE_TEST_SUITE_P(Cases, SemaphoreBadArgs,
                         ::testing::Values(BadArgs{2, 1}, BadArgs{0, 0}, BadArgs{-1, 1},
                                           BadArgs{0, -1}, BadArgs{INT32_MIN, INT32_MAX}));

TEST(Semaphore, CountsFromInitialToMaximum) {
  os::SetLastError(kSentinel);
  ScopedHandle s(os::CreateSemaphoreObject(UniqueName("count").c_str(), 2, 3));
  ASSERT_TRUE(s);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(2, SemaphoreCount(s.get()));
  // Two waits take the count from 2 to 0, and the third finds nothing and times out at once.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), 0));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(s.get(), 0));
  int32_t prev = -1;
  os::SetLastError(kSentinel);
  // Releasing 3 on an empty semaphore lands exactly on the maximum, which is still allowed; prev
  // receives the count from before the release.
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 3, &prev));
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_EQ(0, prev);
  // Releasing zero units succeeds even at the maximum and changes nothing, so prev simply reports
  // the current 3. The next call shows that a null previous pointer is accepted.
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 0, &prev));
  EXPECT_EQ(3, prev);
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 0, nullptr));
}

TEST(Semaphore, LargestMaximumWorks) {
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, INT32_MAX - 1, INT32_MAX));
  ASSERT_TRUE(s);
  int32_t prev = -1;
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, &prev));
  EXPECT_EQ(INT32_MAX - 1, prev);
  // No count can be -7, so finding it afterwards proves the refused call did not write to prev.
  prev = -7;
  // A sum that overflows 32 bits must still be refused, not wrap around.
  EXPECT_FALSE(os::ReleaseSemaphoreObject(s.get(), INT32_MAX, &prev));
  EXPECT_EQ(os::kErrorTooManyPosts, os::LastError());
  EXPECT_EQ(-7, prev);
  EXPECT_EQ(INT32_MAX, SemaphoreCount(s.get()));
}

// One release that must be refused on a fresh semaphore. The label becomes part of the test name,
// so it has to be unique and made of letters, digits and underscores.
struct PostCase {
  char const* label;
  int32_t initial;
  int32_t maximum;
  int32_t release;
};

class SemaphoreTooManyPosts : public ::testing::TestWithParam<PostCase> {};

// A refused release adds nothing and leaves *previous unwritten.
TEST_P(SemaphoreTooManyPosts, AddsNothingAndLeavesPreviousAlone) {
  PostCase const& c = GetParam();
  ScopedHandle s(os::CreateSemaphoreObject(UniqueName("posts").c_str(), c.initial, c.maximum));
  ASSERT_TRUE(s);
  int32_t prev = -7;
  os::SetLastError(kSentinel);
  EXPECT_FALSE(os::ReleaseSemaphoreObject(s.get(), c.release, &prev));
  EXPECT_EQ(os::kErrorTooManyPosts, os::LastError());
  EXPECT_EQ(-7, prev);
  // The count must not be clamped either: releasing 2 on a semaphore of 0 out of 1 leaves 0, not
  // 1.
  EXPECT_EQ(c.initial, SemaphoreCount(s.get()));
}

// A check that only asks whether the sum exceeds the maximum would pass several of these: 0 + -1
// and 3 + INT32_MIN are below it, and 5 + INT32_MAX wraps to a negative number in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreTooManyPosts,
    ::testing::Values(PostCase{"at_maximum", 1, 1, 1}, PostCase{"past_maximum", 0, 1, 2},
                      PostCase{"negative", 0, 1, -1}, PostCase{"very_negative", 3, 5, INT32_MIN},
                      PostCase{"overflow", 5, 10, INT32_MAX}),
    [](::testing::TestParamInfo<PostCase> const& p) { return std::string(p.param.label); });

TEST(Semaphore, CreateOnExistingNameKeepsCountAndMaximum) {
  std::string const name = UniqueName("exist");
  ScopedHandle a(os::CreateSemaphoreObject(name.c_str(), 0, 1));
  ASSERT_TRUE(a);
  // Moves the count to 1 so that it differs from the initial 0 passed again below; a create that
  // reset the object would then read 0.
  ASSERT_TRUE(os::ReleaseSemaphoreObject(a.get(), 1, nullptr));

  os::SetLastError(kSentinel);
  ScopedHandle b(os::CreateSemaphoreObject(name.c_str(), 0, 1));
  ASSERT_TRUE(b);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(1, SemaphoreCount(b.get()));

  os::SetLastError(kSentinel);
  // These arguments are valid but differ from the stored ones, so a count of 5 or a successful
  // release would show that they had been applied.
  ScopedHandle c(os::CreateSemaphoreObject(name.c_str(), 5, 10));
  ASSERT_TRUE(c);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(1, SemaphoreCount(c.get()));
  EXPECT_FALSE(os::ReleaseSemaphoreObject(c.get(), 1, nullptr));  // the maximum is still 1
  EXPECT_EQ(os::kErrorTooManyPosts, os::LastError());

  // Taking the unit through c leaves none for a, which shows that both handles share one count.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(c.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(a.get(), 0));
}

TEST(Semaphore, InfiniteWaitWakesOnReleaseFromAnotherThread) {
  ScopedHandle s(os::CreateSemaphoreObject(UniqueName("inf").c_str(), 0, 1));
  ASSERT_TRUE(s);
  std::atomic<bool> released{false};
  std::thread t([&] {
    proc::SleepMs(100);
    // Set before the release, so a wait that returns while this is still false was woken by
    // something else.
    released = true;
    os::ReleaseSemaphoreObject(s.get(), 1, nullptr);
  });
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), os::kInfinite));
  EXPECT_TRUE(released.load());
  t.join();
  EXPECT_EQ(0, SemaphoreCount(s.get()));
}

// A release of n wakes n blocked waiters, no more; the count is never lost or duplicated.
TEST(Semaphore, ReleaseOfNWakesExactlyNWaiters) {
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 0, 100));
  ASSERT_TRUE(s);
  constexpr int kWaiters = 5;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      // The time limit turns a missed wake-up into a low total instead of a test that hangs.
      if (os::WaitForObject(s.get(), 30000) == os::kWaitObject0) woken.fetch_add(1);
    });
  }
  proc::SleepMs(100);
  EXPECT_EQ(0, woken.load());
  ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 3, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return woken.load() == 3; }));
  // Gives a wrongly woken fourth waiter time to show up before the total is checked again.
  proc::SleepMs(100);
  EXPECT_EQ(3, woken.load());
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 2, nullptr));
  for (auto& t : threads) t.join();
  EXPECT_EQ(kWaiters, woken.load());
  EXPECT_EQ(0, SemaphoreCount(s.get()));
}

// Threads contending for a semaphore of 2 units: never more than 2 inside, no unit lost.
TEST(Semaphore, BoundsConcurrencyUnderContention) {
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 2, 2));
  ASSERT_TRUE(s);
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), os::kInfinite));
        // fetch_add returns the old value, so adding 1 counts this thread as well.
        int const now = inside.fetch_add(1) + 1;
        int w = worst.load();
        // Keeps the highest value seen. A failed exchange reloads w, so the loop ends once this
        // value is stored or another thread has recorded one at least as high.
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        // Must come before the release. Otherwise the next thread could enter while this one is
        // still counted, and worst could reach 3 with a correct semaphore.
        inside.fetch_sub(1);
        ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), 2);
  EXPECT_EQ(2, SemaphoreCount(s.get()));
}

TEST(Semaphore, OneUnitGuardsSharedMemoryBetweenProcesses) {
  int const rounds = proc::IsWindows() ? 2000 : 20000;
  // Both sides use the same rounds value, so the expected total is 6000 on Windows and 60000
  // elsewhere; a lost update would leave it short.
  EXPECT_EQ(static_cast<uint32_t>(3 * rounds), RunLockedCounters(Kind::kSemaphore, 3, rounds));
}

// Waits that time out while units are being released neither lose a unit nor take one twice:
// every released unit ends up either taken by a wait or still in the count.
TEST(Semaphore, TimedWaitsRacingReleasesConserveUnits) {
  // The maximum is far above the 4000 releases, so none is refused even if the waiters fall
  // behind.
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 0, 1000000));
  ASSERT_TRUE(s);
  constexpr int kReleases = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&, t] {
      while (!done.load()) {
        // Even-numbered threads poll with a timeout of 0 and odd ones wait 1 ms, so timeouts
        // happen both without blocking and in the middle of a wait.
        uint32_t const r = os::WaitForObject(s.get(), static_cast<uint32_t>(t % 2));
        if (r == os::kWaitObject0)
          taken.fetch_add(1);
        else if (r != os::kWaitTimeout)
          ADD_FAILURE() << "wait returned " << r;
      }
    });
  }
  for (int i = 0; i < kReleases; ++i) {
    ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
    // The regular pause lets the waiters drain the count and run into timeouts again, which keeps
    // the race going.
    if (i % 64 == 0) proc::SleepMs(1);
  }
  done = true;
  for (auto& w : waiters) w.join();
  // Read only after every waiter has been joined, so no unit is between a successful wait and its
  // fetch_add. For example, 3990 taken must leave 10 in the count.
  EXPECT_EQ(kReleases, taken.load() + SemaphoreCount(s.get()));
}

// args: name, flag, how ("exit" or "hang"). Takes one unit and never gives it back.
IPCB_CHILD_ROLE(semaphore_taker) {
  if (args.size() != 3) return 100;
  os::Handle s = os::OpenSemaphoreObject(args[0].c_str());
  if (!s) return 101;
  if (os::WaitForObject(s, 0) != os::kWaitObject0) return 102;
  if (args[2] == "exit") return 0;
  // Raised only after the unit has been taken, so the parent knows that a kill from here on hits a
  // process holding it.
  if (!RaiseFlag(args[1])) return 103;
  proc::SleepMs(120000);
  return 104;
}

TEST(Semaphore, CountTakenByAProcessThatExitsIsNotGivenBack) {
  std::string const name = UniqueName("lost");
  ScopedHandle s(os::CreateSemaphoreObject(name.c_str(), 1, 1));
  ASSERT_TRUE(s);
  // The "exit" path returns before the flag argument is read, so "-" is enough there. An exit code
  // of 0 confirms that the unit was really taken.
  ASSERT_EQ(0, RunRole("semaphore_taker", {name, "-", "exit"}));
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(s.get(), 0));
}

TEST(Semaphore, CountTakenByAKilledProcessIsNotGivenBack) {
  std::string const name = UniqueName("lostk");
  ScopedHandle s(os::CreateSemaphoreObject(name.c_str(), 1, 2));
  ASSERT_TRUE(s);
  Flag ready(UniqueName("ready"));
  proc::Child child = SpawnRole("semaphore_taker", {name, ready.name(), "hang"});
  ASSERT_TRUE(ready.Wait());
  ASSERT_TRUE(child.Kill());
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  int32_t prev = -1;
  // Releasing 2 fits under the maximum of 2 only from a count of 0; had the dead process's unit
  // come back, 1 + 2 would be refused.
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 2, &prev));
  EXPECT_EQ(0, prev);
}

// args: semaphore name, ready semaphore name. Blocks on the semaphore (and is killed there).
IPCB_CHILD_ROLE(semaphore_blocker) {
  if (args.size() != 2) return 100;
  os::Handle s = os::OpenSemaphoreObject(args[0].c_str());
  os::Handle ready = os::OpenSemaphoreObject(args[1].c_str());
  if (!s || !ready) return 101;
  // Posted before the wait begins, so it only tells the parent that this process is about to
  // block.
  if (!os::ReleaseSemaphoreObject(ready, 1, nullptr)) return 102;
  return os::WaitForObject(s, 30000) == os::kWaitObject0 ? 0 : 1;
}

// A waiter that dies while blocked must not take a unit that a live waiter needs.
TEST(Semaphore, UnitIsNotLostToKilledWaiters) {
  std::string const name = UniqueName("killedw");
  std::string const ready_name = UniqueName("ready");
  ScopedHandle s(os::CreateSemaphoreObject(name.c_str(), 0, 10));
  ScopedHandle ready(os::CreateSemaphoreObject(ready_name.c_str(), 0, 10));
  ASSERT_TRUE(s && ready);
  std::vector<proc::Child> children;
  for (int i = 0; i < 2; ++i)
    children.push_back(SpawnRole("semaphore_blocker", {name, ready_name}));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(os::kWaitObject0, os::WaitForObject(ready.get(), 60000));
  // Covers the gap between a child's ready post and its actual wait, so that the kill finds both
  // children blocked.
  proc::SleepMs(300);
  for (auto& c : children) ASSERT_TRUE(c.Kill());
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = os::WaitForObject(s.get(), 30000) == os::kWaitObject0; });
  // Lets the live waiter block before the single unit is released. If that unit went to a dead
  // waiter, this wait would run out after 30 seconds and got would stay false.
  proc::SleepMs(300);
  ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  // With nobody waiting, a released unit stays for the next wait.
  ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), 0));
}

TEST(Semaphore, TimedOutWaitersLeaveNoClaim) {
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 0, 10));
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(s.get(), 50)); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
  // The unit must be visible in the count, not set aside for one of the three waits that already
  // gave up.
  EXPECT_EQ(1, SemaphoreCount(s.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(s.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(s.get(), 0));
}

// args: name, rounds. Takes and gives back a unit `rounds` times against the parent.
IPCB_CHILD_ROLE(semaphore_pingpong) {
  // Expects the semaphore to wait on, the one to release, and the number of rounds, in that order.
  if (args.size() != 3) return 100;
  os::Handle ping = os::OpenSemaphoreObject(args[0].c_str());
  os::Handle pong = os::OpenSemaphoreObject(args[1].c_str());
  if (!ping || !pong) return 101;
  int const rounds = std::atoi(args[2].c_str());
  for (int i = 0; i < rounds; ++i) {
    if (os::WaitForObject(ping, 30000) != os::kWaitObject0) return 102;
    if (!os::ReleaseSemaphoreObject(pong, 1, nullptr)) return 103;
  }
  return 0;
}

TEST(Semaphore, HandsUnitsBetweenProcesses) {
  std::string const ping_name = UniqueName("ping");
  std::string const pong_name = UniqueName("pong");
  // A maximum of 1 on both semaphores enforces strict turns: a second release before the other
  // side has taken the unit would be refused and end the run.
  ScopedHandle ping(os::CreateSemaphoreObject(ping_name.c_str(), 0, 1));
  ScopedHandle pong(os::CreateSemaphoreObject(pong_name.c_str(), 0, 1));
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 500;
  proc::Child child =
      SpawnRole("semaphore_pingpong", {ping_name, pong_name, std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(os::ReleaseSemaphoreObject(ping.get(), 1, nullptr)) << i;
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(pong.get(), 30000)) << i;
  }
  // Waiting for the child first means its last wait and release are done, so both counts must be
  // back at 0.
  EXPECT_EQ(0, WaitExit(child));
  EXPECT_EQ(0, SemaphoreCount(ping.get()));
  EXPECT_EQ(0, SemaphoreCount(pong.get()));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
