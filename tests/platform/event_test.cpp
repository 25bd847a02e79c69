// Events: manual- and auto-reset with and without waiters, Create on an existing event, and
// events shared between processes.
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

// Time for started waiters to block in the kernel. The tests below cannot observe that, so a
// waiter still on its way when the event is set would be reported as not released; the
// margin makes that practically impossible even on a loaded machine.
constexpr uint32_t kSettleMs = 300;

// Threads blocked on one event; each records whether its wait succeeded.
class Waiters {
 public:
  Waiters(os::Handle event, int count, uint32_t timeout_ms = 30000) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, event, timeout_ms] {
        started_.fetch_add(1);
        if (os::WaitForObject(event, timeout_ms) == os::kWaitObject0) woken_.fetch_add(1);
      });
    }
    WaitUntil([this] { return started_.load() == static_cast<int>(threads_.size()); });
    proc::SleepMs(kSettleMs);
  }
  ~Waiters() { Join(); }
  int woken() const { return woken_.load(); }
  bool WaitWoken(int n) {
    return WaitUntil([&] { return woken_.load() >= n; }, 20000);
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> started_{0};
  std::atomic<int> woken_{0};
};

TEST(Event, NewEventsStartInTheRequestedState) {
  for (bool manual : {true, false}) {
    os::SetLastError(kSentinel);
    ScopedHandle off(os::CreateEventObject(UniqueName("off").c_str(), manual, false));
    ASSERT_TRUE(off);
    EXPECT_EQ(0u, os::LastError());
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(off.get(), 0));
    ScopedHandle on(os::CreateEventObject(UniqueName("on").c_str(), manual, true));
    ASSERT_TRUE(on);
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(on.get(), 0));
    EXPECT_EQ(manual ? os::kWaitObject0 : os::kWaitTimeout, os::WaitForObject(on.get(), 0));
  }
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  ScopedHandle e(os::CreateEventObject(UniqueName("man").c_str(), true, false));
  ASSERT_TRUE(e);
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(os::SetEventObject(e.get()));  // setting a set event is harmless
  os::SetLastError(kSentinel);
  EXPECT_TRUE(os::ResetEventObject(e.get()));
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(os::ResetEventObject(e.get()));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

TEST(Event, AutoResetIsConsumedByOneWaitAndSignalsDoNotAddUp) {
  ScopedHandle e(os::CreateEventObject(UniqueName("auto").c_str(), false, false));
  ASSERT_TRUE(e);
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(os::ResetEventObject(e.get()));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSignalled) {
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ASSERT_TRUE(e);
  Waiters w(e.get(), 3);
  EXPECT_EQ(0, w.woken());
  ASSERT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(w.WaitWoken(3));
  w.Join();
  EXPECT_EQ(3, w.woken());
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
}

// A set immediately followed by a reset still releases every thread that was waiting.
TEST(Event, ManualResetSetThenResetReleasesAllCurrentWaiters) {
  ScopedHandle e(os::CreateEventObject(UniqueName("pulse").c_str(), true, false));
  ASSERT_TRUE(e);
  for (int round = 0; round < 3; ++round) {
    Waiters w(e.get(), 3);
    ASSERT_TRUE(os::SetEventObject(e.get()));
    ASSERT_TRUE(os::ResetEventObject(e.get()));
    w.Join();
    EXPECT_EQ(3, w.woken()) << "round " << round;
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  }
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  ScopedHandle e(os::CreateEventObject(UniqueName("one").c_str(), false, false));
  ASSERT_TRUE(e);
  Waiters w(e.get(), 3);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  // The signal went to a blocked waiter at once: nothing is left for a later wait.
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(w.WaitWoken(1));
  proc::SleepMs(100);
  EXPECT_EQ(1, w.woken());
  ASSERT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(w.WaitWoken(2));
  proc::SleepMs(100);
  EXPECT_EQ(2, w.woken());
  ASSERT_TRUE(os::SetEventObject(e.get()));
  w.Join();
  EXPECT_EQ(3, w.woken());
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

// Contending waiters: each set lets exactly one wait through, never two, never none. The
// waiters use `timeout_of(thread)`, so with short time-outs a wait that gives up while a set
// is being handed out must not lose that set either.
void ExpectOnePassPerSet(uint32_t (*timeout_of)(int thread)) {
  ScopedHandle e(os::CreateEventObject(nullptr, false, false));
  ASSERT_TRUE(e);
  constexpr int kWaiters = 4;
  constexpr int kSets = 1000;
  std::atomic<int> passed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> exited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        uint32_t const r = os::WaitForObject(e.get(), timeout_of(i));
        if (r == os::kWaitObject0 && !stop.load())
          passed.fetch_add(1);
        else if (r != os::kWaitObject0 && r != os::kWaitTimeout)
          break;
      }
      exited.fetch_add(1);
    });
  }
  for (int i = 1; i <= kSets; ++i) {
    EXPECT_TRUE(os::SetEventObject(e.get()));
    if (!WaitUntil([&] { return passed.load() >= i; })) {
      ADD_FAILURE() << "set " << i << " was lost";
      break;
    }
    if (passed.load() != i) {
      ADD_FAILURE() << "set " << i << " let " << passed.load() - i + 1 << " waits through";
      break;
    }
  }
  stop = true;
  while (exited.load() < kWaiters) {
    os::SetEventObject(e.get());
    proc::SleepMs(5);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kSets, passed.load());
}

TEST(Event, AutoResetHandsOutOnePassPerSetUnderContention) {
  ExpectOnePassPerSet([](int) { return os::kInfinite; });
}

TEST(Event, AutoResetHandsOutOnePassPerSetToTimedWaiters) {
  ExpectOnePassPerSet([](int thread) { return static_cast<uint32_t>(thread % 3); });
}

// Two sets in a row with two waiters blocked release both: the first set is handed to one
// waiter before the second arrives, so the two do not merge into one signal.
TEST(Event, AutoResetTwoSetsReleaseTwoWaiters) {
  ScopedHandle e(os::CreateEventObject(UniqueName("two").c_str(), false, false));
  ASSERT_TRUE(e);
  for (int round = 0; round < 3; ++round) {
    Waiters w(e.get(), 2);
    ASSERT_TRUE(os::SetEventObject(e.get()));
    ASSERT_TRUE(os::SetEventObject(e.get()));
    w.Join();
    EXPECT_EQ(2, w.woken()) << "round " << round;
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  }
}

TEST(Event, CreateOnExistingNameKeepsTypeAndState) {
  std::string const name = UniqueName("exist");
  ScopedHandle manual(os::CreateEventObject(name.c_str(), true, false));
  ASSERT_TRUE(manual);
  ASSERT_TRUE(os::SetEventObject(manual.get()));

  os::SetLastError(kSentinel);
  ScopedHandle b(os::CreateEventObject(name.c_str(), true, false));
  ASSERT_TRUE(b);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(b.get(), 0));  // still signalled

  os::SetLastError(kSentinel);
  ScopedHandle c(os::CreateEventObject(name.c_str(), false, false));
  ASSERT_TRUE(c);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(c.get(), 0));  // still manual-reset
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(c.get(), 0));

  ASSERT_TRUE(os::ResetEventObject(manual.get()));
  os::SetLastError(kSentinel);
  ScopedHandle d(os::CreateEventObject(name.c_str(), true, true));
  ASSERT_TRUE(d);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(d.get(), 0));  // still non-signalled

  std::string const auto_name = UniqueName("existauto");
  ScopedHandle a(os::CreateEventObject(auto_name.c_str(), false, false));
  ASSERT_TRUE(a);
  ScopedHandle a2(os::CreateEventObject(auto_name.c_str(), true, true));
  ASSERT_TRUE(a2);
  EXPECT_EQ(os::kErrorAlreadyExists, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(a2.get(), 0));
  ASSERT_TRUE(os::SetEventObject(a2.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(a.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(a2.get(), 0));  // still auto-reset
}

// args: event name, ready semaphore name. Blocks on the event; exit 0 when released.
IPCB_CHILD_ROLE(event_waiter) {
  if (args.size() != 2) return 100;
  os::Handle e = os::OpenEventObject(args[0].c_str());
  os::Handle ready = os::OpenSemaphoreObject(args[1].c_str());
  if (!e || !ready) return 101;
  if (!os::ReleaseSemaphoreObject(ready, 1, nullptr)) return 102;
  return os::WaitForObject(e, 30000) == os::kWaitObject0 ? 0 : 1;
}

void StartWaiters(std::string const& event, int count, std::vector<proc::Child>* children) {
  std::string const ready_name = UniqueName("ready");
  ScopedHandle ready(os::CreateSemaphoreObject(ready_name.c_str(), 0, 100));
  ASSERT_TRUE(ready);
  for (int i = 0; i < count; ++i)
    children->push_back(SpawnRole("event_waiter", {event, ready_name}));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(ready.get(), 60000));
  }
  proc::SleepMs(kSettleMs);
}

TEST(Event, ManualResetPulseReleasesWaitersInOtherProcesses) {
  std::string const name = UniqueName("xpulse");
  ScopedHandle e(os::CreateEventObject(name.c_str(), true, false));
  ASSERT_TRUE(e);
  std::vector<proc::Child> children;
  StartWaiters(name, 3, &children);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  ASSERT_TRUE(os::ResetEventObject(e.get()));
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c));
}

TEST(Event, AutoResetReleasesOneWaiterInAnotherProcessPerSet) {
  std::string const name = UniqueName("xauto");
  ScopedHandle e(os::CreateEventObject(name.c_str(), false, false));
  ASSERT_TRUE(e);
  std::vector<proc::Child> children;
  StartWaiters(name, 2, &children);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  ASSERT_TRUE(os::SetEventObject(e.get()));
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

// A waiter that dies while blocked must not take the wake-up that a live waiter needs.
TEST(Event, AutoResetSignalIsNotLostToKilledWaiters) {
  std::string const name = UniqueName("killedw");
  ScopedHandle e(os::CreateEventObject(name.c_str(), false, false));
  ASSERT_TRUE(e);
  std::vector<proc::Child> children;
  StartWaiters(name, 2, &children);
  for (auto& c : children) ASSERT_TRUE(c.Kill());
  Waiters w(e.get(), 1);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(w.WaitWoken(1));
  w.Join();
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  // With nobody waiting, the next set stays for the next wait.
  ASSERT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
}

TEST(Event, ManualResetWaitersStillReleasedAfterOthersWereKilled) {
  std::string const name = UniqueName("killedm");
  ScopedHandle e(os::CreateEventObject(name.c_str(), true, false));
  ASSERT_TRUE(e);
  std::vector<proc::Child> children;
  StartWaiters(name, 2, &children);
  ASSERT_TRUE(children[0].Kill());
  ASSERT_TRUE(os::SetEventObject(e.get()));
  ASSERT_TRUE(os::ResetEventObject(e.get()));
  EXPECT_EQ(0, WaitExit(children[1]));
}

// Waits that timed out leave no claim behind: a later set is kept for the next wait.
TEST(Event, TimedOutWaitersLeaveNoClaim) {
  ScopedHandle e(os::CreateEventObject(nullptr, false, false));
  ASSERT_TRUE(e);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 50)); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

// A set with nobody waiting is taken by exactly one of the waiters that come later.
TEST(Event, AutoResetSetBeforeWaitersReleasesOnlyOne) {
  ScopedHandle e(os::CreateEventObject(nullptr, false, false));
  ASSERT_TRUE(e);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (os::WaitForObject(e.get(), 200) == os::kWaitObject0) got.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, got.load());
}

// A manual-reset event set and reset while nobody waited releases nobody later.
TEST(Event, ManualResetPulseWithoutWaitersIsGone) {
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ASSERT_TRUE(e);
  ASSERT_TRUE(os::SetEventObject(e.get()));
  ASSERT_TRUE(os::ResetEventObject(e.get()));
  Waiters w(e.get(), 2, 200);
  w.Join();
  EXPECT_EQ(0, w.woken());
}

// args: ping event, pong event, rounds. Answers each ping with a pong.
IPCB_CHILD_ROLE(event_pingpong) {
  if (args.size() != 3) return 100;
  os::Handle ping = os::OpenEventObject(args[0].c_str());
  os::Handle pong = os::OpenEventObject(args[1].c_str());
  if (!ping || !pong) return 101;
  int const rounds = std::atoi(args[2].c_str());
  for (int i = 0; i < rounds; ++i) {
    if (os::WaitForObject(ping, 30000) != os::kWaitObject0) return 102;
    if (!os::SetEventObject(pong)) return 103;
  }
  return 0;
}

TEST(Event, AutoResetPingPongBetweenProcessesLosesNoSignal) {
  std::string const ping_name = UniqueName("ping");
  std::string const pong_name = UniqueName("pong");
  ScopedHandle ping(os::CreateEventObject(ping_name.c_str(), false, false));
  ScopedHandle pong(os::CreateEventObject(pong_name.c_str(), false, false));
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 500;
  proc::Child child = SpawnRole("event_pingpong", {ping_name, pong_name, std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(os::SetEventObject(ping.get())) << i;
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(pong.get(), 30000)) << i;
  }
  EXPECT_EQ(0, WaitExit(child));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
