// WaitForObjects: the WaitForMultipleObjects rules. Argument errors; wait-any takes only the
// lowest signalled object; wait-all takes all at one moment or nothing (also against concurrent
// single waits); time-outs; wake-ups from other threads and processes; waiters killed inside
// the call hold nothing back; a process's first wait-all leaves the last error; on Linux the same
// with futex_waitv taken away.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/conformance.h"
#include "platform/fault.h"
#include "support/kill.h"

namespace ipcb {
namespace test {
namespace {

using os::Handle;

// The waitable objects, each made available or not, with a way to see whether a wait took it.
struct Row {
  char const* label;
  Handle (*make)(char const* name, bool available);
  // Takes the object in another thread with wait(0) and puts it back: whether it was available.
  bool (*available)(Handle h);
  // Makes it available from any thread (a mutex is excluded: it is released by its owner).
  void (*signal)(Handle h);
};

bool TakeAndPutBack(Handle h, void (*put_back)(Handle)) {
  uint32_t r = 0;
  std::thread([&] {
    r = os::WaitForObject(h, 0);
    if (r == os::kWaitObject0 || r == os::kWaitAbandoned) put_back(h);
  }).join();
  return r == os::kWaitObject0 || r == os::kWaitAbandoned;
}

void ReleaseOne(Handle h) { os::ReleaseSemaphoreObject(h, 1, nullptr); }
void Set(Handle h) { os::SetEventObject(h); }
void ReleaseOwned(Handle h) { os::ReleaseMutexObject(h); }
void Nothing(Handle) {}

Row const kRows[] = {
    {"semaphore", [](char const* n, bool a) { return os::CreateSemaphoreObject(n, a ? 1 : 0, 5); },
     [](Handle h) { return TakeAndPutBack(h, ReleaseOne); }, ReleaseOne},
    {"semaphore of one unit",
     [](char const* n, bool a) { return os::CreateSemaphoreObject(n, a ? 1 : 0, 1); },
     [](Handle h) { return TakeAndPutBack(h, ReleaseOne); }, ReleaseOne},
    {"auto-reset event", [](char const* n, bool a) { return os::CreateEventObject(n, false, a); },
     [](Handle h) { return TakeAndPutBack(h, Set); }, Set},
    {"manual-reset event", [](char const* n, bool a) { return os::CreateEventObject(n, true, a); },
     [](Handle h) { return TakeAndPutBack(h, Nothing); }, Set},
};

class WaitManyKinds : public ::testing::TestWithParam<Row> {};

std::string RowName(::testing::TestParamInfo<Row> const& info) {
  std::string s = info.param.label;
  for (char& c : s) {
    if (c == ' ' || c == '-') c = '_';
  }
  return s;
}

TEST(WaitMany, ArgumentErrors) {
  ScopedHandle ev(os::CreateEventObject(nullptr, true, true));
  ScopedHandle map(os::CreateMappingObject(nullptr, 4096));
  Handle closed = os::CreateEventObject(nullptr, true, true);
  ASSERT_TRUE(ev && map && closed);
  ASSERT_TRUE(os::CloseObject(closed));
  std::vector<Handle> many(os::kMaximumWaitObjects + 1, ev.get());
  struct Case {
    char const* what;
    Handle const* objects;
    uint32_t count;
    uint32_t error;
  };
  Handle const with_null[] = {ev.get(), nullptr};
  Handle const with_closed[] = {ev.get(), closed};
  Handle const with_mapping[] = {ev.get(), map.get()};
  Case const cases[] = {
      {"count 0", many.data(), 0, os::kErrorInvalidParameter},
      {"count 65", many.data(), os::kMaximumWaitObjects + 1, os::kErrorInvalidParameter},
      {"null array", nullptr, 1, os::kErrorInvalidParameter},
      {"null handle", with_null, 2, os::kErrorInvalidHandle},
      {"closed handle", with_closed, 2, os::kErrorInvalidHandle},
      {"mapping", with_mapping, 2, os::kErrorInvalidHandle},
  };
  for (Case const& c : cases) {
    for (bool all : {false, true}) {
      os::SetLastError(kSentinel);
      EXPECT_EQ(os::kWaitFailed, os::WaitForObjects(c.objects, c.count, all, 0))
          << c.what << (all ? " (all)" : " (any)");
      // A mapping: Wine says ERROR_ACCESS_DENIED, as for WaitForObject (see wait_test.cpp).
      bool const wine_mapping =
          c.objects == with_mapping && os::LastError() == os::kErrorAccessDenied;
      EXPECT_TRUE(c.error == os::LastError() || wine_mapping)
          << c.what << (all ? " (all)" : " (any)") << ": " << os::LastError();
    }
  }
  // 64 handles are allowed, even the same one each time for wait-any.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(many.data(), os::kMaximumWaitObjects, false, 0));
}

TEST(WaitMany, SameObjectTwice) {
  std::string const name = UniqueName("twice");
  ScopedHandle sem(os::CreateSemaphoreObject(name.c_str(), 1, 5));
  ScopedHandle again(os::OpenSemaphoreObject(name.c_str()));
  ASSERT_TRUE(sem && again);
  Handle const same[] = {sem.get(), sem.get()};
  Handle const two_handles[] = {sem.get(), again.get()};
  for (auto const* set : {same, two_handles}) {
    os::SetLastError(kSentinel);
    EXPECT_EQ(os::kWaitFailed, os::WaitForObjects(set, 2, true, 0));
    EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
    EXPECT_EQ(1, SemaphoreCount(sem.get()));
  }
  // Wait-any takes one unit through the first.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(same, 2, false, 0));
  EXPECT_EQ(0, SemaphoreCount(sem.get()));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(two_handles, 2, false, 0));
}

TEST_P(WaitManyKinds, AnyTakesOnlyTheLowestSignalled) {
  Row const& row = GetParam();
  ScopedHandle off(row.make(nullptr, false));
  ScopedHandle first(row.make(nullptr, true));
  ScopedHandle second(row.make(nullptr, true));
  ASSERT_TRUE(off && first && second);
  Handle const set[] = {off.get(), first.get(), second.get()};
  os::SetLastError(kSentinel);
  EXPECT_EQ(os::kWaitObject0 + 1, os::WaitForObjects(set, 3, false, 0));
  EXPECT_EQ(kSentinel, os::LastError());
  EXPECT_TRUE(row.available(second.get())) << "only the lowest is taken";
  EXPECT_FALSE(row.available(off.get()));
}

TEST_P(WaitManyKinds, AllTakesEveryOneOrNothing) {
  Row const& row = GetParam();
  ScopedHandle a(row.make(nullptr, true));
  ScopedHandle b(row.make(nullptr, true));
  ScopedHandle off(row.make(nullptr, false));
  ASSERT_TRUE(a && b && off);
  Handle const partial[] = {a.get(), off.get(), b.get()};
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(partial, 3, true, 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(partial, 3, true, 30));
  EXPECT_TRUE(row.available(a.get())) << "nothing is taken while one is not ready";
  EXPECT_TRUE(row.available(b.get()));
  row.signal(off.get());
  os::SetLastError(kSentinel);
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(partial, 3, true, 0));
  EXPECT_EQ(kSentinel, os::LastError());
  bool const manual = std::string(row.label) == "manual-reset event";
  EXPECT_EQ(manual, row.available(a.get()));
  EXPECT_EQ(manual, row.available(off.get()));
  EXPECT_EQ(manual, row.available(b.get()));
}

// A blocked wait ends when another thread makes the object at `index` available, and reports
// that index, for either mode.
TEST_P(WaitManyKinds, BlockedWaitWakesForTheObjectSignalled) {
  Row const& row = GetParam();
  for (bool all : {false, true}) {
    std::vector<ScopedHandle> hs;
    std::vector<Handle> set;
    for (int i = 0; i < 8; ++i) {
      // Wait-all: all but index 5 are available already.
      hs.emplace_back(row.make(nullptr, all && i != 5));
      set.push_back(hs.back().get());
    }
    uint64_t const start = proc::MonotonicMicros();
    std::thread signaller([&] {
      proc::SleepMs(30);
      row.signal(set[5]);
    });
    uint32_t const r = os::WaitForObjects(set.data(), 8, all, 30000);
    signaller.join();
    EXPECT_EQ(all ? os::kWaitObject0 : os::kWaitObject0 + 5, r) << (all ? "all" : "any");
    EXPECT_GE(ElapsedSince(start), 29000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitManyKinds, ::testing::ValuesIn(kRows), RowName);

TEST(WaitMany, MutexOwnedElsewhereIsNotReadyOwnedHereIsRecursive) {
  OwnedMutex other;
  ScopedHandle mine(os::CreateMutexObject(nullptr, true));
  ScopedHandle ev(os::CreateEventObject(nullptr, true, true));
  ASSERT_TRUE(mine && ev);
  Handle const any[] = {other.get(), mine.get()};
  EXPECT_EQ(os::kWaitObject0 + 1, os::WaitForObjects(any, 2, false, 0));
  Handle const all_mine[] = {mine.get(), ev.get()};
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(all_mine, 2, true, 0));
  Handle const all[] = {mine.get(), other.get()};
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(all, 2, true, 20));
  // Created owned (1), then two waits: three levels to release.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(os::ReleaseMutexObject(mine.get())) << i;
  EXPECT_FALSE(os::ReleaseMutexObject(mine.get()));
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(mine.get()));
  other.Stop();
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(all, 2, true, 0));
  EXPECT_TRUE(os::ReleaseMutexObject(mine.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(other.get()));
}

// A thread takes the mutex and ends without releasing it.
void Abandon(Handle m) {
  std::thread([&] { ASSERT_EQ(os::kWaitObject0, os::WaitForObject(m, 0)); }).join();
}

void ExpectOwnedOnce(Handle m) {
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m));
  EXPECT_TRUE(os::ReleaseMutexObject(m));
  EXPECT_FALSE(os::ReleaseMutexObject(m)) << "owned at one level";
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m));
}

TEST(WaitMany, AbandonedMutexIsReportedWithItsIndex) {
  ScopedHandle ev(os::CreateEventObject(nullptr, true, true));
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ASSERT_TRUE(ev && m);
  Abandon(m.get());
  Handle const event_first[] = {ev.get(), m.get()};
  // Wait-any: the event is the lowest signalled; the mutex is not touched.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(event_first, 2, false, 0));
  // Wait-all: WAIT_ABANDONED_0 whatever the mutex's index (Windows and Wine).
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObjects(event_first, 2, true, 0));
  ExpectOwnedOnce(m.get());
  Abandon(m.get());
  Handle const mutex_first[] = {m.get(), ev.get()};
  EXPECT_EQ(os::kWaitAbandoned, os::WaitForObjects(mutex_first, 2, false, 0));
  ExpectOwnedOnce(m.get());
}

// A SetEvent on a manual-reset event releases a blocked wait-any even when ResetEvent follows at
// once, as it releases a single wait.
TEST(WaitMany, AnyIsReleasedByASetEventThatIsResetAtOnce) {
  ScopedHandle off(os::CreateEventObject(nullptr, false, false));
  ScopedHandle manual(os::CreateEventObject(nullptr, true, false));
  ASSERT_TRUE(off && manual);
  Handle const set[] = {off.get(), manual.get()};
  std::atomic<bool> waiting{false};
  std::thread pulser([&] {
    WaitUntil([&] { return waiting.load(); });
    proc::SleepMs(50);
    os::SetEventObject(manual.get());
    os::ResetEventObject(manual.get());
  });
  waiting = true;
  EXPECT_EQ(os::kWaitObject0 + 1, os::WaitForObjects(set, 2, false, 30000));
  pulser.join();
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(set, 2, false, 0));
}

TEST(WaitMany, TimesOutNeverEarly) {
  ScopedHandle a(os::CreateEventObject(nullptr, false, false));
  ScopedHandle b(os::CreateSemaphoreObject(nullptr, 1, 1));
  ASSERT_TRUE(a && b);
  Handle const set[] = {a.get(), b.get()};
  for (uint32_t ms : {1u, 20u, 60u}) {
    uint64_t const start = proc::MonotonicMicros();
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(set, 1, false, ms));
    EXPECT_GE(ElapsedSince(start) + 2, ms * 1000u) << ms;
    uint64_t const start_all = proc::MonotonicMicros();
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(set, 2, true, ms));
    EXPECT_GE(ElapsedSince(start_all) + 2, ms * 1000u) << ms;
  }
  EXPECT_EQ(1, SemaphoreCount(b.get()));
}

// A wait-all on {S, X} with time-out 0, over and over, races single waits on S while a third
// thread takes and gives back X. The wait-all often finds both ready at its first look and X gone
// a moment later; it must then leave S as it was. So a single wait(0) on S may fail only once a
// wait-all call that began before that failure took S for good (it keeps S then).
struct AtomicityRow {
  char const* label;
  Handle (*make)();
  bool (*take)(Handle h);  // wait(0), giving back what it took
  void (*give_back)(Handle h);
};

AtomicityRow const kAtomicityRows[] = {
    {"semaphore", [] { return os::CreateSemaphoreObject(nullptr, 1, 1); },
     [](Handle h) {
       return os::WaitForObject(h, 0) == os::kWaitObject0 &&
              os::ReleaseSemaphoreObject(h, 1, nullptr);
     },
     ReleaseOne},
    {"auto-reset event", [] { return os::CreateEventObject(nullptr, false, true); },
     [](Handle h) { return os::WaitForObject(h, 0) == os::kWaitObject0 && os::SetEventObject(h); },
     Set},
    {"mutex", [] { return os::CreateMutexObject(nullptr, false); },
     [](Handle h) {
       return os::WaitForObject(h, 0) == os::kWaitObject0 && os::ReleaseMutexObject(h);
     },
     ReleaseOwned},
};

void Spin(int n) {
  for (int i = 0; i < n; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

TEST(WaitMany, AllNeverTakesAndGivesBack) {
  int const rounds = proc::IsWindows() ? 10 : 40;
  for (AtomicityRow const& row : kAtomicityRows) {
    int failed_alone = 0, single_failures = 0;
    for (int round = 0; round < rounds; ++round) {
      ScopedHandle s(row.make());
      ScopedHandle x(os::CreateSemaphoreObject(nullptr, 1, 1));
      ASSERT_TRUE(s && x);
      std::atomic<bool> stop{false};
      std::atomic<bool> all_took{false};
      std::atomic<uint64_t> success_began{0};
      std::atomic<uint64_t> failure_ended{0};
      std::thread holder([&] {
        while (!stop.load()) {
          if (os::WaitForObject(x.get(), 1000) != os::kWaitObject0) continue;
          Spin(300);
          os::ReleaseSemaphoreObject(x.get(), 1, nullptr);
          Spin(300);
        }
      });
      std::thread all([&] {
        Handle const set[] = {s.get(), x.get()};
        while (!stop.load()) {
          uint64_t const began = proc::MonotonicMicros();
          if (os::WaitForObjects(set, 2, true, 0) == os::kWaitObject0) {
            success_began = began;
            all_took = true;
            os::ReleaseSemaphoreObject(x.get(), 1, nullptr);
            while (!stop.load()) proc::SleepMs(1);
            row.give_back(s.get());
            return;
          }
        }
      });
      std::thread single([&] {
        while (!stop.load() && !all_took.load()) {
          if (!row.take(s.get())) {
            failure_ended = proc::MonotonicMicros();
            return;
          }
        }
      });
      WaitUntil([&] { return all_took.load() || failure_ended.load() != 0; }, 2000);
      if (failure_ended.load() != 0) {
        ++single_failures;
        // The wait-all that took S says so within a bounded time.
        if (!WaitUntil([&] { return all_took.load(); }, 2000) ||
            success_began.load() > failure_ended.load()) {
          ++failed_alone;
        }
      }
      stop = true;
      holder.join();
      all.join();
      single.join();
    }
    EXPECT_EQ(0, failed_alone) << row.label << ": of " << single_failures
                               << " failed single waits, these came before any wait-all took S";
  }
}

// Waits on {E, S} (an auto-reset event and a semaphore) in a child, blocked, until killed.
IPCB_CHILD_ROLE(many_waiter) {
  if (args.size() != 4) return 100;
  Handle e = os::OpenEventObject(args[0].c_str());
  Handle s = os::OpenSemaphoreObject(args[1].c_str());
  if (!e || !s) return 101;
  Handle const set[] = {e, s};
  if (!RaiseFlag(args[3])) return 102;
  uint32_t const r = os::WaitForObjects(set, 2, args[2] == "all", 60000);
  return r == os::kWaitTimeout ? 103 : 104;
}

// Waiters in other processes, killed while blocked in either mode, hold back neither a SetEvent
// nor a release meant for a waiter that comes after them.
TEST(WaitMany, KilledWaitersHoldNothingBack) {
  std::string const en = UniqueName("kev"), sn = UniqueName("ksem");
  ScopedHandle e(os::CreateEventObject(en.c_str(), false, false));
  ScopedHandle s(os::CreateSemaphoreObject(sn.c_str(), 0, 5));
  ASSERT_TRUE(e && s);
  std::vector<proc::Child> children;
  for (char const* mode : {"any", "all", "any"}) {
    Flag ready(UniqueName("kready"));
    children.push_back(SpawnRole("many_waiter", {en, sn, mode, ready.name()}));
    ASSERT_TRUE(ready.Wait());
  }
  proc::SleepMs(50);  // let them block
  for (auto& c : children) ASSERT_TRUE(c.Kill());
  // Round 0 signals before the next waiter comes (only the dead are registered then), round 1
  // while it waits.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      EXPECT_TRUE(os::SetEventObject(e.get()));
      EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
    }
    uint32_t got_e = 0, got_s = 0;
    std::thread te([&] { got_e = os::WaitForObject(e.get(), 10000); });
    std::thread ts([&] { got_s = os::WaitForObject(s.get(), 10000); });
    if (round == 1) {
      proc::SleepMs(30);
      EXPECT_TRUE(os::SetEventObject(e.get()));
      EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
    }
    te.join();
    ts.join();
    EXPECT_EQ(os::kWaitObject0, got_e) << round;
    EXPECT_EQ(os::kWaitObject0, got_s) << round;
  }
  // And a later wait-any is served too.
  Handle const set[] = {e.get(), s.get()};
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
  EXPECT_EQ(os::kWaitObject0 + 1, os::WaitForObjects(set, 2, false, 1000));
}

// In a child: a wait on two named events; raises args[2] once blocked, exits with the index
// it got (or 100+).
IPCB_CHILD_ROLE(many_index) {
  if (args.size() != 3) return 100;
  Handle a = os::OpenEventObject(args[0].c_str());
  Handle b = os::OpenEventObject(args[1].c_str());
  if (!a || !b) return 101;
  Handle const set[] = {a, b};
  if (!RaiseFlag(args[2])) return 102;
  uint32_t const r = os::WaitForObjects(set, 2, false, 30000);
  return r < 2 ? static_cast<int>(r) : 103;
}

TEST(WaitMany, WakesForASetEventInAnotherProcess) {
  std::string const an = UniqueName("pa"), bn = UniqueName("pb");
  ScopedHandle a(os::CreateEventObject(an.c_str(), false, false));
  ScopedHandle b(os::CreateEventObject(bn.c_str(), true, false));
  ASSERT_TRUE(a && b);
  Flag ready(UniqueName("pready"));
  proc::Child child = SpawnRole("many_index", {an, bn, ready.name()});
  ASSERT_TRUE(ready.Wait());
  proc::SleepMs(20);
  EXPECT_TRUE(os::SetEventObject(b.get()));
  EXPECT_EQ(1, WaitExit(child));
}

// Takes {S, E} together and puts both back, over and over, until killed.
IPCB_CHILD_ROLE(many_churn) {
  if (args.size() != 3) return 100;
  Handle s = os::OpenSemaphoreObject(args[0].c_str());
  Handle e = os::OpenEventObject(args[1].c_str());
  if (!s || !e) return 101;
  Handle const set[] = {s, e};
  SignalBusy(args);
  for (;;) {
    if (os::WaitForObjects(set, 2, true, 30000) != os::kWaitObject0) return 102;
    os::ReleaseSemaphoreObject(s, 1, nullptr);
    os::SetEventObject(e);
  }
}

// A wait-all killed at any point leaves each object free, taken for good, or marked in a way the
// next waiter clears: never stuck, never counted twice.
TEST(WaitMany, WaitAllKilledAtAnyPointLeavesObjectsUsable) {
  std::string const sn = UniqueName("csem"), en = UniqueName("cev");
  ScopedHandle s(os::CreateSemaphoreObject(sn.c_str(), 1, 1));
  ScopedHandle e(os::CreateEventObject(en.c_str(), false, true));
  ASSERT_TRUE(s && e);
  KillCampaign c;
  c.label = "wait-all churn";
  c.trials = 30;
  c.max_pause_us = 2000;
  c.start = [&](KillTrial const&) { return SpawnBusy("many_churn", {sn, en}); };
  c.check = [&](KillTrial const&) {
    // Whatever the victim held is lost with it; what it did not hold is served at once.
    if (os::WaitForObject(s.get(), 1000) != os::kWaitObject0) {
      ASSERT_EQ(0, SemaphoreCount(s.get()));
    }
    os::WaitForObject(e.get(), 0);
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
    // Back to the start: one unit, signalled.
    ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
    EXPECT_EQ(1, SemaphoreCount(s.get()));
    ASSERT_TRUE(os::SetEventObject(e.get()));
    Handle const set[] = {s.get(), e.get()};
    ASSERT_EQ(os::kWaitObject0, os::WaitForObjects(set, 2, true, 1000));
    ASSERT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
    ASSERT_TRUE(os::SetEventObject(e.get()));
  };
  RunKillCampaign(c);
}

// A process's first wait-all, successful, leaves the last error as it was (the Windows build
// once wrote 0 there from a one-time look-up). Run in a program of its own, first_wait_all.cpp:
// in this one, one-time set-ups of every kind have run already.
TEST(WaitMany, FirstWaitAllOfAProcessLeavesTheLastError) {
  std::string const self = proc::SelfPath();
  std::string const program =
      self.substr(0, self.find_last_of("/\\") + 1) + "platform_first_wait_all" + IPCB_EXE_SUFFIX;
  for (int run = 0; run < 3; ++run) {
    proc::Child child = proc::Spawn(program, {});
    ASSERT_TRUE(child.valid()) << program;
    EXPECT_EQ(0, WaitExit(child)) << "run " << run << " (1: the wait failed, 2: the last error "
                                  << "changed, 3: no objects)";
  }
}

#if defined(IPCBLOCKS_FAULT_INJECTION)
// Linux without futex_waitv (before 5.16): the fallback serves blocked waits in both modes.
// The seam is a no-op on Windows, where the same expectations hold.
TEST(WaitMany, FallbackWithoutFutexWaitv) {
  os::fault::Arm(os::fault::Call::kFutexWaitv, 0, 0, 0xFFFFFFFFu);
  for (bool all : {false, true}) {
    ScopedHandle a(os::CreateEventObject(nullptr, false, all));
    ScopedHandle b(os::CreateSemaphoreObject(nullptr, 0, 1));
    ASSERT_TRUE(a && b);
    Handle const set[] = {a.get(), b.get()};
    std::thread releaser([&] {
      proc::SleepMs(30);
      os::ReleaseSemaphoreObject(b.get(), 1, nullptr);
    });
    uint32_t const r = os::WaitForObjects(set, 2, all, 10000);
    releaser.join();
    EXPECT_EQ(all ? os::kWaitObject0 : os::kWaitObject0 + 1, r);
    uint64_t const start = proc::MonotonicMicros();
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObjects(set, 2, all, 15));
    EXPECT_GE(ElapsedSince(start) + 2, 15000u);
  }
  os::fault::Clear();
}
#endif

}  // namespace
}  // namespace test
}  // namespace ipcb
