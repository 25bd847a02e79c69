// The fault seam of test builds: an armed call fails as the platform would (the failure value,
// the armed error as last error) and touches no object; skip and times are honoured.
#include <gtest/gtest.h>

#include <string>

#include "platform/conformance.h"
#include "platform/fault.h"

namespace ipcb {
namespace test {
namespace {

using os::fault::Call;

// Makes one platform call at a time fail, then uses unarmed calls to check that the object behind
// it is as it was. ExpectInjected arms the fault and checks how the call fails; the test bodies
// then look at the state left behind. The armed fault lives outside the fixture, so TearDown
// clears it even when an ASSERT ends a test early.
constexpr uint32_t kInjected = 1450;  // ERROR_NO_SYSTEM_RESOURCES: no real call here returns it

class Fault : public ::testing::Test {
 protected:
  void TearDown() override { os::fault::Clear(); }

  // Arms `call` once and expects the next `attempt` to fail with the injected error.
  template <typename F>
  void ExpectInjected(Call call, F attempt) {
    os::fault::Arm(call, kInjected);
    // Without the sentinel, a 1450 left by an earlier injection could pass for the error of this
    // attempt.
    os::SetLastError(kSentinel);
    EXPECT_FALSE(attempt());
    EXPECT_EQ(kInjected, os::LastError());
  }
};

TEST_F(Fault, FailedCreatesCreateNothing) {
  std::string const name = UniqueName("fcreate");
  ExpectInjected(Call::kCreateMutex, [&] { return os::CreateMutexObject(name.c_str(), true); });
  ExpectInjected(Call::kCreateSemaphore,
                 [&] { return os::CreateSemaphoreObject(name.c_str(), 0, 1); });
  ExpectInjected(Call::kCreateEvent,
                 [&] { return os::CreateEventObject(name.c_str(), true, false); });
  ExpectInjected(Call::kCreateMapping, [&] { return os::CreateMappingObject(name.c_str(), 4096); });
  // The injected faults are used up, so these opens really look the name up. One name serves all
  // four kinds, and a leftover of any kind would give a handle or another error.
  for (Kind kind : kAllKinds) {
    EXPECT_EQ(nullptr, OpenOf(kind, name.c_str())) << KindName(kind);
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError()) << KindName(kind);
  }
}

TEST_F(Fault, FailedOpensLeaveTheObject) {
  for (Kind kind : kAllKinds) {
    std::string const name = UniqueName("fopen");
    // Holding h keeps the name alive, so only the fault can make the first open fail.
    ScopedHandle h(CreateOf(kind, name.c_str()));
    ASSERT_TRUE(h);
    Call const call = kind == Kind::kMutex       ? Call::kOpenMutex
                      : kind == Kind::kSemaphore ? Call::kOpenSemaphore
                      : kind == Kind::kEvent     ? Call::kOpenEvent
                                                 : Call::kOpenMapping;
    ExpectInjected(call, [&] { return OpenOf(kind, name.c_str()); });
    ScopedHandle again(OpenOf(kind, name.c_str()));
    EXPECT_TRUE(again) << KindName(kind);
  }
}

TEST_F(Fault, FailedOperationsChangeNoState) {
  ScopedHandle m(os::CreateMutexObject(nullptr, true));
  ScopedHandle s(os::CreateSemaphoreObject(nullptr, 1, 5));
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ScopedHandle f(os::CreateMappingObject(nullptr, 4096));
  ASSERT_TRUE(m && s && e && f);

  ExpectInjected(Call::kReleaseMutex, [&] { return os::ReleaseMutexObject(m.get()); });
  // Asked from another thread because the owner could take its own mutex again; the timeout shows
  // it is still owned.
  EXPECT_EQ(os::kWaitTimeout, TryFromOtherThread(m.get()));
  EXPECT_TRUE(os::ReleaseMutexObject(m.get()));

  // No count is negative, so a changed prev would show that the failed release wrote to it.
  int32_t prev = -7;
  ExpectInjected(Call::kReleaseSemaphore,
                 [&] { return os::ReleaseSemaphoreObject(s.get(), 1, &prev); });
  EXPECT_EQ(-7, prev);
  EXPECT_EQ(1, SemaphoreCount(s.get()));

  // A wait fails with a code, not false, hence the comparison. With the count at 1 the infinite
  // wait would not block even if the fault did not fire; it would take the count to 0.
  ExpectInjected(Call::kWait,
                 [&] { return os::WaitForObject(s.get(), os::kInfinite) != os::kWaitFailed; });
  EXPECT_EQ(1, SemaphoreCount(s.get()));

  ExpectInjected(Call::kSetEvent, [&] { return os::SetEventObject(e.get()); });
  // The event is manual-reset, so these polls do not change its state.
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  ASSERT_TRUE(os::SetEventObject(e.get()));
  ExpectInjected(Call::kResetEvent, [&] { return os::ResetEventObject(e.get()); });
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));

  ExpectInjected(Call::kMapView, [&] { return os::MapView(f.get(), os::kFileMapAllAccess); });
  void* v = os::MapView(f.get(), os::kFileMapAllAccess);
  ASSERT_NE(nullptr, v);
  ExpectInjected(Call::kUnmapView, [&] { return os::UnmapView(v); });
  static_cast<unsigned char*>(v)[0] = 1;  // still mapped
  EXPECT_TRUE(os::UnmapView(v));

  ExpectInjected(Call::kClose, [&] { return os::CloseObject(e.get()); });
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));  // still open
}

TEST_F(Fault, SkipAndTimesCountMatchingCalls) {
  ScopedHandle e(os::CreateEventObject(nullptr, true, false));
  ASSERT_TRUE(e);
  // Sets 1 and 2 pass, 3 and 4 fail, and 5 passes again. Had the reset been counted, the second
  // set would already fail.
  os::fault::Arm(Call::kSetEvent, kInjected, /*skip=*/2, /*times=*/2);
  EXPECT_TRUE(os::ResetEventObject(e.get()));  // another call is not counted
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_FALSE(os::SetEventObject(e.get()));
  EXPECT_FALSE(os::SetEventObject(e.get()));
  EXPECT_TRUE(os::SetEventObject(e.get()));

  // Clear must drop all five pending failures, or the next set would fail.
  os::fault::Arm(Call::kSetEvent, kInjected, 0, 5);
  os::fault::Clear();
  EXPECT_TRUE(os::SetEventObject(e.get()));
}

}  // namespace
}  // namespace test
}  // namespace ipcb
