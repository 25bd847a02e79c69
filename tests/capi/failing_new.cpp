// The replaceable allocation functions over malloc, with failures on demand (failing_new.h). A
// file of its own, so no caller inlines the pairing of new and free.
#include "capi/failing_new.h"

#include <atomic>
#include <cstddef>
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

namespace {

bool Injected() {
  int left = g_fail.load();
  while (left > 0) {
    if (g_fail.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void* Allocate(std::size_t size) {
  if (Injected()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form but the over-aligned ones (left to the runtime, which pairs them itself), so that
// each allocation and its release meet in malloc and free.
void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }
