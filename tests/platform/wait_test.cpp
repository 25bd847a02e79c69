// Waits: time-outs of 0, short and INFINITE never return early, and long time-outs do not
// wrap around. Bad handles: every call fails with ERROR_INVALID_HANDLE.
//
// Only lower bounds on time are checked; how fast a wait returns belongs to the benchmarks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

// Microsecond readings truncate; allow for that and nothing more.
constexpr uint64_t kClockSlackUs = 2;

// An object of each waitable kind that stays unavailable for the whole test: a non-signalled
// event, an empty semaphore, a mutex owned by another thread.
class Unavailable {
 public:
  explicit Unavailable(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::kEvent:
        h_.reset(os::CreateEventObject(nullptr, false, false));
        break;
      case Kind::kSemaphore:
        h_.reset(os::CreateSemaphoreObject(nullptr, 0, 1));
        break;
      case Kind::kMutex:
        mutex_ = std::make_unique<OwnedMutex>();
        break;
      case Kind::kMapping:
        break;
    }
  }
  os::Handle get() const { return mutex_ ? mutex_->get() : h_.get(); }
  // Makes it available (for the waits that must end by a signal).
  void Signal() {
    switch (kind_) {
      case Kind::kEvent:
        os::SetEventObject(h_.get());
        break;
      case Kind::kSemaphore:
        os::ReleaseSemaphoreObject(h_.get(), 1, nullptr);
        break;
      case Kind::kMutex:
        mutex_->Stop();
        break;
      case Kind::kMapping:
        break;
    }
  }

 private:
  Kind kind_;
  ScopedHandle h_;                     // event, semaphore
  std::unique_ptr<OwnedMutex> mutex_;  // mutex
};

constexpr Kind kWaitable[] = {Kind::kMutex, Kind::kSemaphore, Kind::kEvent};

class TimeOut : public ::testing::TestWithParam<std::tuple<Kind, uint32_t>> {};

TEST_P(TimeOut, ExpiresNeverEarly) {
  Kind const kind = std::get<0>(GetParam());
  uint32_t const ms = std::get<1>(GetParam());
  Unavailable obj(kind);
  ASSERT_NE(nullptr, obj.get());
  for (int i = 0; i < 5; ++i) {
    os::SetLastError(kSentinel);
    uint64_t const start = proc::MonotonicMicros();
    uint32_t const r = os::WaitForObject(obj.get(), ms);
    uint64_t const elapsed = ElapsedSince(start);
    EXPECT_EQ(os::kWaitTimeout, r);
    EXPECT_EQ(kSentinel, os::LastError());
    EXPECT_GE(elapsed + kClockSlackUs, uint64_t{ms} * 1000) << "waited only " << elapsed << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeOut,
                         ::testing::Combine(::testing::ValuesIn(kWaitable),
                                            ::testing::Values(0u, 1u, 2u, 10u, 50u, 100u)),
                         [](::testing::TestParamInfo<std::tuple<Kind, uint32_t>> const& p) {
                           return std::string(KindName(std::get<0>(p.param))) + "_" +
                                  std::to_string(std::get<1>(p.param)) + "ms";
                         });

// Long time-outs, including values whose conversion to micro- or nanoseconds overflows 32 bits
// and INFINITE itself, keep waiting until the object is signalled.
class LongWait : public ::testing::TestWithParam<std::tuple<Kind, uint32_t>> {};

TEST_P(LongWait, WaitsUntilSignalled) {
  Kind const kind = std::get<0>(GetParam());
  uint32_t const ms = std::get<1>(GetParam());
  Unavailable obj(kind);
  ASSERT_NE(nullptr, obj.get());
  std::atomic<bool> signalled{false};
  uint32_t result = 0;
  std::thread waiter([&] {
    result = os::WaitForObject(obj.get(), ms);
    if (!signalled.load()) ADD_FAILURE() << "returned " << result << " before the signal";
    if (kind == Kind::kMutex && (result == os::kWaitObject0 || result == os::kWaitAbandoned)) {
      os::ReleaseMutexObject(obj.get());
    }
  });
  proc::SleepMs(300);
  signalled = true;
  obj.Signal();
  waiter.join();
  EXPECT_EQ(os::kWaitObject0, result);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongWait,
                         ::testing::Combine(::testing::ValuesIn(kWaitable),
                                            ::testing::Values(5000u, 4295u, 4294968u, 0x7FFFFFFFu,
                                                              0x80000000u, 0xFFFFFFFEu,
                                                              os::kInfinite)),
                         [](::testing::TestParamInfo<std::tuple<Kind, uint32_t>> const& p) {
                           return std::string(KindName(std::get<0>(p.param))) + "_" +
                                  std::to_string(std::get<1>(p.param));
                         });

// Signals arriving during a wait (EINTR on Linux) neither end it early nor make it fail.
TEST(Wait, SignalsDoNotShortenOrBreakAWait) {
  for (Kind kind : kWaitable) {
    SCOPED_TRACE(KindName(kind));
    Unavailable obj(kind);
    ASSERT_NE(nullptr, obj.get());
    proc::SignalNoise noise;
    if (!noise.Start(proc::CurrentThreadId(), 500)) GTEST_SKIP() << "no signals on this platform";
    uint64_t const start = proc::MonotonicMicros();
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(obj.get(), 200));
    EXPECT_GE(ElapsedSince(start) + kClockSlackUs, 200000u);

    std::atomic<bool> signalled{false};
    std::thread signaller([&] {
      proc::SleepMs(300);
      signalled = true;
      obj.Signal();
    });
    uint32_t const r = os::WaitForObject(obj.get(), os::kInfinite);
    EXPECT_TRUE(signalled.load());
    EXPECT_EQ(os::kWaitObject0, r);
    if (kind == Kind::kMutex && r == os::kWaitObject0) os::ReleaseMutexObject(obj.get());
    uint64_t const sent = noise.sent();
    noise.Stop();
    signaller.join();
    EXPECT_GT(sent, 100u);  // the waits really were interrupted
  }
}

TEST(Wait, ZeroTimeoutTakesAnAvailableObject) {
  ScopedHandle e(os::CreateEventObject(nullptr, false, true));
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 1, 1));
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ASSERT_TRUE(e && s && m);
  for (os::Handle h : {e.get(), s.get(), m.get()}) {
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(h, 0));
  }
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(s.get(), 0));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));
}

// Bad handles.
enum class Op {
  kWait,
  kClose,
  kSetEvent,
  kResetEvent,
  kReleaseSemaphore,
  kReleaseMutex,
  kMapView,
};

char const* OpName(Op op) {
  switch (op) {
    case Op::kWait:
      return "wait";
    case Op::kClose:
      return "close";
    case Op::kSetEvent:
      return "set_event";
    case Op::kResetEvent:
      return "reset_event";
    case Op::kReleaseSemaphore:
      return "release_semaphore";
    case Op::kReleaseMutex:
      return "release_mutex";
    case Op::kMapView:
      return "map_view";
  }
  return "?";
}

// Runs `op` on `h` and expects the failure value with ERROR_INVALID_HANDLE.
void ExpectInvalidHandle(Op op, os::Handle h, std::string const& what) {
  SCOPED_TRACE(std::string(OpName(op)) + " on " + what);
  os::SetLastError(kSentinel);
  switch (op) {
    case Op::kWait:
      EXPECT_EQ(os::kWaitFailed, os::WaitForObject(h, 0));
      break;
    case Op::kClose:
      EXPECT_FALSE(os::CloseObject(h));
      break;
    case Op::kSetEvent:
      EXPECT_FALSE(os::SetEventObject(h));
      break;
    case Op::kResetEvent:
      EXPECT_FALSE(os::ResetEventObject(h));
      break;
    case Op::kReleaseSemaphore: {
      int32_t prev = -7;
      EXPECT_FALSE(os::ReleaseSemaphoreObject(h, 1, &prev));
      EXPECT_EQ(-7, prev);
      break;
    }
    case Op::kReleaseMutex:
      EXPECT_FALSE(os::ReleaseMutexObject(h));
      break;
    case Op::kMapView: {
      void* v = os::MapView(h, os::kFileMapAllAccess);
      EXPECT_EQ(nullptr, v);
      if (v) os::UnmapView(v);
      break;
    }
  }
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
}

constexpr Op kAllOps[] = {
    Op::kWait,         Op::kClose,  Op::kSetEvent, Op::kResetEvent, Op::kReleaseSemaphore,
    Op::kReleaseMutex, Op::kMapView};

TEST(BadHandle, NullHandleFailsEveryCall) {
  for (Op op : kAllOps) ExpectInvalidHandle(op, nullptr, "null");
}

TEST(BadHandle, ClosedHandleFailsEveryCall) {
  for (Op op : kAllOps) {
    os::Handle h = os::CreateEventObject(nullptr, true, false);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(os::CloseObject(h));
    ExpectInvalidHandle(op, h, "closed event");
  }
  std::string const name = UniqueName("closed");
  os::Handle named = os::CreateSemaphoreObject(name.c_str(), 0, 1);
  ASSERT_NE(nullptr, named);
  ASSERT_TRUE(os::CloseObject(named));
  ExpectInvalidHandle(Op::kWait, named, "closed named semaphore");
  ExpectInvalidHandle(Op::kClose, named, "closed named semaphore");
}

// A handle of the wrong kind is refused and the object is left as it was.
TEST(BadHandle, WrongKindIsRefused) {
  ScopedHandle m(os::CreateMutexObject(nullptr, false));
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 0, 5));
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ScopedHandle f(os::CreateMappingObject(nullptr, 4096));
  ASSERT_TRUE(m && s && e && f);

  ExpectInvalidHandle(Op::kSetEvent, m.get(), "mutex");
  ExpectInvalidHandle(Op::kResetEvent, m.get(), "mutex");
  ExpectInvalidHandle(Op::kReleaseSemaphore, m.get(), "mutex");
  ExpectInvalidHandle(Op::kMapView, m.get(), "mutex");
  ExpectInvalidHandle(Op::kSetEvent, s.get(), "semaphore");
  ExpectInvalidHandle(Op::kReleaseMutex, s.get(), "semaphore");
  ExpectInvalidHandle(Op::kMapView, s.get(), "semaphore");
  ExpectInvalidHandle(Op::kReleaseSemaphore, e.get(), "event");
  ExpectInvalidHandle(Op::kReleaseMutex, e.get(), "event");
  ExpectInvalidHandle(Op::kMapView, e.get(), "event");
  ExpectInvalidHandle(Op::kSetEvent, f.get(), "mapping");
  ExpectInvalidHandle(Op::kReleaseSemaphore, f.get(), "mapping");
  ExpectInvalidHandle(Op::kReleaseMutex, f.get(), "mapping");
  // A mapping cannot be waited on. Wine reports ERROR_ACCESS_DENIED (a mapping handle lacks
  // the SYNCHRONIZE right there) where the documented answer is ERROR_INVALID_HANDLE; no block
  // waits on a mapping, so either is accepted.
  os::SetLastError(kSentinel);
  EXPECT_EQ(os::kWaitFailed, os::WaitForObject(f.get(), 0));
  EXPECT_TRUE(os::LastError() == os::kErrorInvalidHandle ||
              os::LastError() == os::kErrorAccessDenied)
      << os::LastError();

  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
