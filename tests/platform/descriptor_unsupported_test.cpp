// Event descriptors on Windows: a handle is waitable itself, so both calls refuse.
#include <gtest/gtest.h>

#include "ipcblocks/os.h"

namespace {

namespace os = ipcb::os;

TEST(EventDescriptor, WindowsRefusesWithNotSupported) {
  os::Handle ev = os::CreateEventObject(nullptr, true, true);
  ASSERT_NE(nullptr, ev);
  os::SetLastError(0);
  EXPECT_EQ(-1, os::OpenEventDescriptor(ev));
  EXPECT_EQ(os::kErrorNotSupported, os::LastError());
  os::SetLastError(0);
  EXPECT_FALSE(os::CloseEventDescriptor(3));
  EXPECT_EQ(os::kErrorNotSupported, os::LastError());
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));  // the event itself is untouched
  os::CloseObject(ev);
}

}  // namespace
