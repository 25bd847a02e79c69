// Allocation failures on demand. The test program's global operator new (failing_new.cpp)
// replaces the library's on Linux, where the executable's symbol comes first; a Windows DLL keeps
// its own, so only the program's own allocations fail there.
#ifndef IPCBLOCKS_TESTS_CAPI_FAILING_NEW_H_
#define IPCBLOCKS_TESTS_CAPI_FAILING_NEW_H_

namespace ipcb {
namespace test {

// The next n allocations through operator new, on any thread, throw std::bad_alloc.
void FailNextAllocations(int n);

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_CAPI_FAILING_NEW_H_
