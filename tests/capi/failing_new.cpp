// The replaceable allocation functions over malloc, with failures on demand (failing_new.h). A
// file of its own, so no caller inlines the pairing of new and free.
#include "capi/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int> g_fail{0};
}

namespace ipcb {
namespace test {
void FailNextAllocations(int n) { g_fail.store(n); }
}  // namespace test
}  // namespace ipcb

void* operator new(std::size_t size) {
  int left = g_fail.load();
  while (left > 0) {
    if (g_fail.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
