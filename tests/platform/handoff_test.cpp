// Wake-ups where blocked waiters meet on one object. A unit released or an event set while
// waiters are blocked goes to one of them at once, as Win32 assigns it: it is not lost between a
// single wait and a wait on several objects, a releaser that waits again at once does not take it
// back, a set followed at once by a reset still releases the waiter it found, and a waiter killed
// while blocked keeps nothing. IPCB_HANDOFF_REPEAT=N runs every case N times.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

using os::Handle;

// Time for a waiter that is about to call a wait to block in it. Nothing tells when it has, and
// a waiter still on its way when the object is signalled would take it as a later wait would.
constexpr uint32_t kSettleMs = 50;
// The time-out of waits that a signal ends: a wake-up that has not come after kPromptMs was
// lost, not late.
constexpr uint32_t kLongMs = 20000;
constexpr uint32_t kPromptMs = 5000;

// How often each case runs: `ci` unless IPCB_HANDOFF_REPEAT says.
int Repetitions(int ci) {
  std::string const forced = proc::GetEnv("IPCB_HANDOFF_REPEAT");
  return forced.empty() ? ci : std::atoi(forced.c_str());
}

// The objects of one repetition, closed at its end. A waiter that the layer never releases is
// left running (see Waiter), and then its objects stay open for it.
class Objects {
 public:
  Objects() = default;
  Objects(Objects const&) = delete;
  Objects& operator=(Objects const&) = delete;
  ~Objects() {
    if (leaked_) return;
    for (Handle h : handles_) os::CloseObject(h);
  }
  Handle Add(Handle h) {
    if (h) handles_.push_back(h);
    return h;
  }
  void Leak() { leaked_ = true; }

 private:
  std::vector<Handle> handles_;
  bool leaked_ = false;
};

using WaitFn = std::function<uint32_t()>;

WaitFn Single(Handle h, uint32_t timeout_ms) {
  return [h, timeout_ms] { return os::WaitForObject(h, timeout_ms); };
}
WaitFn Many(std::vector<Handle> set, bool all, uint32_t timeout_ms) {
  return [set, all, timeout_ms] {
    return os::WaitForObjects(set.data(), static_cast<uint32_t>(set.size()), all, timeout_ms);
  };
}

// One wait in a thread of its own, started by the constructor, which returns once the thread is
// about to call it. The destructor ends the thread: while its wait has not returned it calls
// `nudge` (a release or a set) every few milliseconds, so a wait whose wake-up was lost does not
// hold up the run; one still blocked after kPromptMs is left running and its objects are leaked.
class Waiter {
 public:
  Waiter(Objects* objects, std::function<void()> nudge, WaitFn wait)
      : objects_(objects), nudge_(std::move(nudge)), state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state, wait] {
      state->tid = proc::CurrentThreadId();
      state->started = true;
      state->result = wait();
      state->returned = true;
    });
    WaitUntil([this] { return state_->started.load(); });
  }
  // Gives the waiter time to block: kSettleMs, and where the system shows it (Linux's
  // /proc/self/task/<tid>/stat), until its thread sleeps, so that a loaded machine (sanitizer
  // builds on two CPUs) does not signal before the wait began.
  void Settle() const {
    proc::SleepMs(kSettleMs);
    AwaitAsleep();
  }
  void AwaitAsleep() const {
    std::string const stat = "/proc/self/task/" + std::to_string(state_->tid.load()) + "/stat";
    for (int i = 0; i < 400 && !returned(); ++i) {
      std::ifstream in(stat);
      std::string line;
      if (!std::getline(in, line)) return;  // no such file: nothing more to learn
      size_t const paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
      proc::SleepMs(5);
    }
  }
  Waiter(Waiter const&) = delete;
  Waiter& operator=(Waiter const&) = delete;
  ~Waiter() {
    uint64_t const end = proc::MonotonicMicros() + uint64_t{kPromptMs} * 1000;
    while (!returned() && proc::MonotonicMicros() < end) {
      nudge_();
      proc::SleepMs(5);
    }
    if (returned()) {
      thread_.join();
    } else {
      ADD_FAILURE() << "a waiter was never released";
      thread_.detach();
      objects_->Leak();
    }
  }
  bool returned() const { return state_->returned.load(); }
  uint32_t result() const { return state_->result.load(); }
  // Whether the wait returned within kPromptMs.
  bool AwaitReturn() {
    return WaitUntil([this] { return returned(); }, kPromptMs);
  }
  // Whether the wait returned `expected` within kPromptMs.
  ::testing::AssertionResult Returns(uint32_t expected) {
    if (!AwaitReturn()) {
      return ::testing::AssertionFailure() << "still blocked after " << kPromptMs << " ms";
    }
    if (result() != expected) {
      return ::testing::AssertionFailure() << "returned " << result() << ", not " << expected;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  struct State {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> result{0};
  };
  Objects* objects_;
  std::function<void()> nudge_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Child processes killed when the test leaves, however it leaves.
struct Children {
  std::vector<proc::Child> list;
  Children() = default;
  Children(Children const&) = delete;
  Children& operator=(Children const&) = delete;
  ~Children() {
    for (auto& c : list) c.Kill();
  }
};

// Test names and failure messages show a row's label.
template <typename T>
std::string LabelOf(::testing::TestParamInfo<T> const& info) {
  std::string s = info.param.label;
  for (char& c : s) {
    if (c == ' ' || c == '-') c = '_';
  }
  return s;
}

// ---- one set, a single wait and a wait-any ------------------------------------------------

struct SharedRow {
  char const* label;
  uint32_t single_ms;  // the single wait's time-out; the wait-any's is kLongMs
  bool any_first;      // the wait-any blocks before the single wait, else after
};

void PrintTo(SharedRow const& row, std::ostream* out) { *out << row.label; }

class OneSetTwoWaiters : public ::testing::TestWithParam<SharedRow> {};

// Each set of an auto-reset event goes to exactly one of the blocked waiters, whichever kind of
// wait it is in and whichever blocked first, and none stays for a later wait.
TEST_P(OneSetTwoWaiters, EachSetReleasesExactlyOne) {
  SharedRow const& row = GetParam();
  for (int rep = 0; rep < Repetitions(20) && !HasFailure(); ++rep) {
    SCOPED_TRACE(::testing::Message() << "repetition " << rep);
    Objects objects;
    Handle const ev = objects.Add(os::CreateEventObject(nullptr, false, false));
    ASSERT_TRUE(ev);
    auto const set = [ev] { os::SetEventObject(ev); };
    std::unique_ptr<Waiter> single, any;
    for (bool const start_any : {row.any_first, !row.any_first}) {
      if (start_any) {
        any = std::make_unique<Waiter>(&objects, set, Many({ev}, false, kLongMs));
        any->Settle();
      } else {
        single = std::make_unique<Waiter>(&objects, set, Single(ev, row.single_ms));
        single->Settle();
      }
    }
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(WaitUntil([&] { return single->returned() || any->returned(); }, kPromptMs))
        << "the set released neither";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0)) << "the set was left for a later wait";
    proc::SleepMs(20);
    EXPECT_FALSE(single->returned() && any->returned()) << "one set released both";
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(single->Returns(os::kWaitObject0)) << "the single wait, after the second set";
    EXPECT_TRUE(any->Returns(os::kWaitObject0)) << "the wait-any, after the second set";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  }
}

SharedRow const kSharedRows[] = {
    {"timed single wait blocked first", kLongMs, false},
    {"timed single wait blocked second", kLongMs, true},
    {"infinite single wait blocked first", os::kInfinite, false},
    {"infinite single wait blocked second", os::kInfinite, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, OneSetTwoWaiters, ::testing::ValuesIn(kSharedRows),
                         LabelOf<SharedRow>);

// ---- a released unit goes to the blocked waiter ---------------------------------------------

enum class Mode { kSingle, kAny, kAll };

bool ReleaseOne(Handle h) { return os::ReleaseSemaphoreObject(h, 1, nullptr); }
bool Set(Handle h) { return os::SetEventObject(h); }

struct HandoffRow {
  char const* label;
  Handle (*make)();  // not signalled
  bool (*signal)(Handle h);
  Mode mode;  // kSingle, or kAny on {an idle event, the object}
};

Handle Semaphore() { return os::CreateSemaphoreObject(nullptr, 0, 5); }
Handle SemaphoreOfOne() { return os::CreateSemaphoreObject(nullptr, 0, 1); }
Handle AutoEvent() { return os::CreateEventObject(nullptr, false, false); }

void PrintTo(HandoffRow const& row, std::ostream* out) { *out << row.label; }

class Handoff : public ::testing::TestWithParam<HandoffRow> {};

// The unit (or set) belongs to the waiter that was blocked when it came: the releaser's own
// wait(0) right after it finds nothing.
TEST_P(Handoff, ReleaserWaitingAtOnceDoesNotTakeItBack) {
  HandoffRow const& row = GetParam();
  for (int rep = 0; rep < Repetitions(20) && !HasFailure(); ++rep) {
    SCOPED_TRACE(::testing::Message() << "repetition " << rep);
    Objects objects;
    Handle const x = objects.Add(row.make());
    Handle const idle = objects.Add(AutoEvent());
    ASSERT_TRUE(x && idle);
    bool (*signal)(Handle) = row.signal;
    bool const any = row.mode == Mode::kAny;
    Waiter w(
        &objects, [x, signal] { signal(x); },
        any ? Many({idle, x}, false, kLongMs) : Single(x, kLongMs));
    w.Settle();
    ASSERT_TRUE(row.signal(x));
    uint32_t const mine = os::WaitForObject(x, 0);
    EXPECT_EQ(os::kWaitTimeout, mine) << "the releaser took it back from the blocked waiter";
    if (mine == os::kWaitObject0) row.signal(x);  // so that the waiter's side is checked too
    EXPECT_TRUE(w.Returns(any ? os::kWaitObject0 + 1 : os::kWaitObject0)) << "the blocked waiter";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(x, 0)) << "released once, taken twice";
  }
}

HandoffRow const kHandoffRows[] = {
    {"single wait semaphore", Semaphore, ReleaseOne, Mode::kSingle},
    {"single wait semaphore of one unit", SemaphoreOfOne, ReleaseOne, Mode::kSingle},
    {"single wait auto-reset event", AutoEvent, Set, Mode::kSingle},
    {"wait-any semaphore", Semaphore, ReleaseOne, Mode::kAny},
    {"wait-any semaphore of one unit", SemaphoreOfOne, ReleaseOne, Mode::kAny},
    {"wait-any auto-reset event", AutoEvent, Set, Mode::kAny},
};

INSTANTIATE_TEST_SUITE_P(Rows, Handoff, ::testing::ValuesIn(kHandoffRows), LabelOf<HandoffRow>);

// ---- a set followed at once by a reset ------------------------------------------------------

struct PulseRow {
  char const* label;
  Mode mode;
  bool manual;  // the pulsed event's reset type
};

void PrintTo(PulseRow const& row, std::ostream* out) { *out << row.label; }

class Pulse : public ::testing::TestWithParam<PulseRow> {};

// SetEvent assigns the event to the waiters it finds before ResetEvent can take it away. A
// wait-all waits on {the pulsed event, a signalled manual-reset event, a semaphore with a unit},
// and takes the unit when it is released.
TEST_P(Pulse, ReleasesTheBlockedWaiter) {
  PulseRow const& row = GetParam();
  for (int rep = 0; rep < Repetitions(20) && !HasFailure(); ++rep) {
    SCOPED_TRACE(::testing::Message() << "repetition " << rep);
    Objects objects;
    Handle const ev = objects.Add(os::CreateEventObject(nullptr, row.manual, false));
    Handle const idle = objects.Add(AutoEvent());
    Handle const on = objects.Add(os::CreateEventObject(nullptr, true, true));
    Handle const sem = objects.Add(os::CreateSemaphoreObject(nullptr, 1, 5));
    ASSERT_TRUE(ev && idle && on && sem);
    WaitFn wait;
    uint32_t expected = os::kWaitObject0;
    switch (row.mode) {
      case Mode::kSingle:
        wait = Single(ev, kLongMs);
        break;
      case Mode::kAny:
        wait = Many({idle, ev}, false, kLongMs);
        expected = os::kWaitObject0 + 1;
        break;
      case Mode::kAll:
        wait = Many({ev, on, sem}, true, kLongMs);
        break;
    }
    Waiter w(
        &objects, [ev] { os::SetEventObject(ev); }, wait);
    w.Settle();
    ASSERT_TRUE(os::SetEventObject(ev));
    ASSERT_TRUE(os::ResetEventObject(ev));
    EXPECT_TRUE(w.Returns(expected)) << "the waiter blocked when the pulse came";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
    if (row.mode == Mode::kAll) {
      EXPECT_EQ(0, SemaphoreCount(sem)) << "the wait-all did not take the unit";
      EXPECT_EQ(os::kWaitObject0, os::WaitForObject(on, 0));
    }
  }
}

PulseRow const kPulseRows[] = {
    {"single wait auto-reset", Mode::kSingle, false},
    {"wait-any auto-reset", Mode::kAny, false},
    {"wait-all manual-reset", Mode::kAll, true},
    {"wait-all auto-reset", Mode::kAll, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, Pulse, ::testing::ValuesIn(kPulseRows), LabelOf<PulseRow>);

// ---- waiters killed while blocked -----------------------------------------------------------

// args: event name, flag name. Raises the flag and blocks in a single wait on the event, to be
// killed there (exit 0 when released, 1 on time-out).
IPCB_CHILD_ROLE(handoff_blocked) {
  if (args.size() != 2) return 100;
  Handle const ev = os::OpenEventObject(args[0].c_str());
  if (!ev || !RaiseFlag(args[1])) return 101;
  return os::WaitForObject(ev, kLongMs) == os::kWaitObject0 ? 0 : 1;
}

// Starts a child blocked on the named event; returns once it had time to block.
void StartBlockedChild(std::string const& event, Children* children) {
  Flag ready(UniqueName("ready"));
  children->list.push_back(SpawnRole("handoff_blocked", {event, ready.name()}));
  ASSERT_TRUE(children->list.back().valid());
  ASSERT_TRUE(ready.Wait());
}

struct KilledRow {
  char const* label;
  bool kill_first;  // the child is killed before the live waiter blocks, else after
};

void PrintTo(KilledRow const& row, std::ostream* out) { *out << row.label; }

class KilledSingleWaiter : public ::testing::TestWithParam<KilledRow> {};

// A child killed in a single wait on an auto-reset event keeps no claim on it: the one set goes
// to the live thread blocked in a wait-any.
TEST_P(KilledSingleWaiter, SetGoesToTheLiveWaitAny) {
  for (int rep = 0; rep < Repetitions(5) && !HasFailure(); ++rep) {
    SCOPED_TRACE(::testing::Message() << "repetition " << rep);
    std::string const name = UniqueName("killed");
    Objects objects;
    Handle const ev = objects.Add(os::CreateEventObject(name.c_str(), false, false));
    Handle const idle = objects.Add(AutoEvent());
    ASSERT_TRUE(ev && idle);
    Children children;
    StartBlockedChild(name, &children);
    if (HasFatalFailure()) return;
    proc::SleepMs(kSettleMs);
    if (GetParam().kill_first) {
      ASSERT_TRUE(children.list[0].Kill());
    }
    Waiter live(
        &objects, [ev] { os::SetEventObject(ev); }, Many({idle, ev}, false, kLongMs));
    live.Settle();
    if (!GetParam().kill_first) {
      ASSERT_TRUE(children.list[0].Kill());
    }
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(live.Returns(os::kWaitObject0 + 1)) << "the live waiter";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  }
}

KilledRow const kKilledRows[] = {
    {"killed before the live waiter blocked", true},
    {"killed while the live waiter was blocked", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, KilledSingleWaiter, ::testing::ValuesIn(kKilledRows),
                         LabelOf<KilledRow>);

// More waiters than a small fixed table would hold block on one auto-reset event: live threads
// first, then child processes, which are killed while everyone is blocked. Each set releases one
// live thread; once they are all gone, the dead keep nothing: a set is there for the next wait of
// either kind, and a live wait-any that blocks among the dead is released by the next set.
TEST(Handoff, ManyBlockedWaitersSomeKilledKeepNothingForTheDead) {
  constexpr int kLive = 70;
  constexpr int kKilled = 4;
  for (int rep = 0; rep < Repetitions(2) && !HasFailure(); ++rep) {
    SCOPED_TRACE(::testing::Message() << "repetition " << rep);
    std::string const name = UniqueName("many");
    Objects objects;
    Handle const ev = objects.Add(os::CreateEventObject(name.c_str(), false, false));
    ASSERT_TRUE(ev);
    auto const set = [ev] { os::SetEventObject(ev); };
    std::vector<std::unique_ptr<Waiter>> live;
    for (int i = 0; i < kLive; ++i) {
      live.push_back(std::make_unique<Waiter>(&objects, set, Single(ev, kLongMs)));
    }
    proc::SleepMs(kSettleMs);
    for (auto const& w : live) w->AwaitAsleep();
    Children children;
    for (int i = 0; i < kKilled; ++i) {
      StartBlockedChild(name, &children);
      if (HasFatalFailure()) return;
    }
    proc::SleepMs(kSettleMs);
    for (auto& c : children.list) ASSERT_TRUE(c.Kill());
    auto const released = [&] {
      int n = 0;
      for (auto const& w : live) n += w->returned() ? 1 : 0;
      return n;
    };
    for (int i = 1; i <= kLive; ++i) {
      ASSERT_TRUE(os::SetEventObject(ev));
      if (!WaitUntil([&] { return released() >= i; }, kPromptMs)) {
        ADD_FAILURE() << "set " << i << " released no live waiter";
        break;
      }
    }
    EXPECT_EQ(kLive, released());
    for (auto const& w : live) {
      if (w->returned()) {
        EXPECT_EQ(os::kWaitObject0, w->result());
      }
    }
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(&ev, 1, false, 0)) << "kept for the dead";
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0)) << "kept for the dead";
    Waiter any(&objects, set, Many({ev}, false, kLongMs));
    proc::SleepMs(kSettleMs);
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(any.Returns(os::kWaitObject0)) << "a wait-any that blocked among the dead";
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  }
}

// ---- one object named twice in a wait-any -------------------------------------------------

struct TwiceRow {
  char const* label;
  bool with_wait_all;  // a third thread takes {s1, s2} together meanwhile
};

void PrintTo(TwiceRow const& row, std::ostream* out) { *out << row.label; }

class NamedTwice : public ::testing::TestWithParam<TwiceRow> {};

// WaitForObjects({s2, s2}, 2, false) reports index 0 for every unit it takes, whether the unit
// was there already or came while it was blocked; no unit is lost or taken twice.
TEST_P(NamedTwice, WaitAnyReportsTheFirstIndex) {
  int const releases = (proc::IsWindows() ? 30000 : 100000) * Repetitions(1);
  ScopedHandle s1(os::CreateSemaphoreObject(nullptr, 1, 1));
  ScopedHandle s2(os::CreateSemaphoreObject(nullptr, 0, 1000000));
  ASSERT_TRUE(s1 && s2);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::atomic<int> taken_by_all{0};
  std::atomic<int> second{0};
  std::atomic<int> odd{0};
  std::thread any([&] {
    Handle const set[] = {s2.get(), s2.get()};
    for (;;) {
      uint32_t const r = os::WaitForObjects(set, 2, false, 20);
      if (r == os::kWaitObject0 || r == os::kWaitObject0 + 1) {
        if (r != os::kWaitObject0) second.fetch_add(1);
        taken.fetch_add(1);
      } else if (r != os::kWaitTimeout) {
        odd.fetch_add(1);
        return;
      } else if (done.load()) {
        return;
      }
    }
  });
  std::thread all([&] {
    if (!GetParam().with_wait_all) return;
    Handle const set[] = {s1.get(), s2.get()};
    for (;;) {
      uint32_t const r = os::WaitForObjects(set, 2, true, 20);
      if (r == os::kWaitObject0) {
        taken.fetch_add(1);
        taken_by_all.fetch_add(1);
        os::ReleaseSemaphoreObject(s1.get(), 1, nullptr);
      } else if (r != os::kWaitTimeout) {
        odd.fetch_add(1);
        return;
      } else if (done.load()) {
        return;
      }
    }
  });
  // A few units ahead at most, so the waiters are often blocked when the next one comes.
  int released = 0;
  for (; released < releases; ++released) {
    uint64_t const end = proc::MonotonicMicros() + uint64_t{kPromptMs} * 1000;
    while (released - taken.load() >= 3 && proc::MonotonicMicros() < end) {
      std::this_thread::yield();
    }
    if (released - taken.load() >= 3) {
      ADD_FAILURE() << "units stopped being taken after " << released;
      break;
    }
    if (!os::ReleaseSemaphoreObject(s2.get(), 1, nullptr)) {
      ADD_FAILURE() << "release " << released << " failed: " << os::LastError();
      break;
    }
  }
  WaitUntil([&] { return taken.load() >= released; }, kPromptMs);
  done = true;
  any.join();
  all.join();
  EXPECT_EQ(0, second.load()) << "units taken at index 1, of " << released;
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ(released, taken.load() + SemaphoreCount(s2.get()));
  EXPECT_EQ(1, SemaphoreCount(s1.get()));
  if (GetParam().with_wait_all) {
    EXPECT_GT(taken_by_all.load(), 0) << "the wait-all never took a unit: nothing raced";
  }
}

TwiceRow const kTwiceRows[] = {
    {"alone", false},
    {"beside a wait-all", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, NamedTwice, ::testing::ValuesIn(kTwiceRows), LabelOf<TwiceRow>);

}  // namespace
}  // namespace test
}  // namespace ipcb
