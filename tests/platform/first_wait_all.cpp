// A program whose first call into the layer after creating its objects is a wait-all, for
// WaitMany.FirstWaitAllOfAProcessLeavesTheLastError (wait_many_test.cpp). It is not a test
// program of the suite: a GoogleTest program has run all kinds of one-time set-ups (the C++
// run time's first guarded static among them, which writes the Windows last error) before any
// test, so only a program of its own can show what a process's first wait-all does. Nothing
// but the layer and printf: no static objects, no other one-time set-up before the wait.
//
// Exits 0 when the wait-all took every object and left the last error as preloaded, 1 when the
// wait failed, 2 when the last error changed, 3 when an object could not be made.
#include <cstdint>
#include <cstdio>

#include "ipcblocks/os.h"

int main() {
  namespace os = ipcb::os;
  constexpr uint32_t kSentinel = 0x1234567u;  // tests/platform/conformance.h's
  os::Handle const set[] = {
      os::CreateMutexObject(nullptr, false),
      os::CreateSemaphoreObject(nullptr, 1, 1),
      os::CreateEventObject(nullptr, true, true),
      os::CreateEventObject(nullptr, false, true),
  };
  for (os::Handle h : set) {
    if (h == nullptr) return 3;
  }
  os::SetLastError(kSentinel);
  uint32_t const r = os::WaitForObjects(set, 4, true, 0);
  uint32_t const error = os::LastError();
  int code = 0;
  if (r != os::kWaitObject0) {
    std::fprintf(stderr, "first wait-all: %u (last error %#x)\n", r, error);
    code = 1;
  } else if (error != kSentinel) {
    std::fprintf(stderr, "first wait-all: last error %#x, not the preloaded %#x\n", error,
                 kSentinel);
    code = 2;
  }
  if (r == os::kWaitObject0) os::ReleaseMutexObject(set[0]);
  for (os::Handle h : set) os::CloseObject(h);
  return code;
}
