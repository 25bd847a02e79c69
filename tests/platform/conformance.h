// Shared pieces of the kernel-object conformance suite.
//
// The suite is written against ipcblocks/os.h only. The Windows build runs it against real
// Win32 (under Wine), the Linux build against our emulation, so every expectation here is a
// Win32 behaviour the blocks rely on. Each test program links conformance.cpp, which also
// registers the child roles that several topics share.
#ifndef IPCBLOCKS_TESTS_PLATFORM_CONFORMANCE_H_
#define IPCBLOCKS_TESTS_PLATFORM_CONFORMANCE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "proc/process.h"
#include "support/child.h"

namespace ipcb {
namespace test {

enum class Kind { kMutex, kSemaphore, kEvent, kMapping };
constexpr Kind kAllKinds[] = {Kind::kMutex, Kind::kSemaphore, Kind::kEvent, Kind::kMapping};
char const* KindName(Kind kind);
// "mutex", "semaphore", "event", "mapping" and back (for child-role arguments).
Kind KindFromName(std::string const& name);

// Test names and failure messages show the kind's name.
inline void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

// Create with neutral parameters: an unowned mutex, a semaphore (0, max 10), a non-signalled
// manual-reset event, a 4096-byte mapping.
os::Handle CreateOf(Kind kind, char const* name);
// Open with full access.
os::Handle OpenOf(Kind kind, char const* name);

// Closes its handle when it goes out of scope.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(os::Handle h) : h_(h) {}
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScopedHandle& operator=(ScopedHandle&& o) noexcept;
  ScopedHandle(ScopedHandle const&) = delete;
  ScopedHandle& operator=(ScopedHandle const&) = delete;
  ~ScopedHandle() { reset(); }
  os::Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  os::Handle release() {
    os::Handle h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(os::Handle h = nullptr);

 private:
  os::Handle h_ = nullptr;
};

// Unmaps its view when it goes out of scope.
class ScopedView {
 public:
  ScopedView() = default;
  explicit ScopedView(void* v) : v_(v) {}
  ScopedView(ScopedView const&) = delete;
  ScopedView& operator=(ScopedView const&) = delete;
  ~ScopedView() {
    if (v_) os::UnmapView(v_);
  }
  unsigned char* get() const { return static_cast<unsigned char*>(v_); }
  explicit operator bool() const { return v_ != nullptr; }
  void reset() {
    if (v_) os::UnmapView(v_);
    v_ = nullptr;
  }

 private:
  void* v_ = nullptr;
};

// A semaphore's count, read without changing it (ReleaseSemaphore(0) succeeds and reports it).
int32_t SemaphoreCount(os::Handle semaphore);

// Runs wait(0) on `mutex` in a fresh thread and returns the result; a mutex taken that way is
// released again before the thread ends, so the check leaves no owner behind.
uint32_t TryFromOtherThread(os::Handle mutex);

// A name of exactly `length` characters that starts with a unique prefix for this test.
std::string NameOfLength(size_t length, char tag);

// A value to preload the last error with, so that a call that leaves it untouched shows.
constexpr uint32_t kSentinel = 0x1234567u;

// Microseconds between two MonotonicMicros readings, for "not early" checks only.
inline uint64_t ElapsedSince(uint64_t start_us) { return proc::MonotonicMicros() - start_us; }

// An unnamed mutex owned by a thread of its own until Stop (or destruction), which releases it.
class OwnedMutex {
 public:
  OwnedMutex() : h_(os::CreateMutexObject(nullptr, false)) {
    owner_ = std::thread([this] {
      os::WaitForObject(h_.get(), 0);
      owned_ = true;
      while (!stop_.load()) proc::SleepMs(1);
      os::ReleaseMutexObject(h_.get());
    });
    WaitUntil([this] { return owned_.load(); });
  }
  ~OwnedMutex() { Stop(); }
  void Stop() {
    stop_ = true;
    if (owner_.joinable()) owner_.join();
  }
  os::Handle get() const { return h_.get(); }

 private:
  ScopedHandle h_;
  std::thread owner_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> stop_{false};
};

// Cross-process hand-shake on named manual-reset events: the parent creates a Flag, the child
// opens and raises it, the parent waits for it.
class Flag {
 public:
  explicit Flag(std::string name);
  std::string const& name() const { return name_; }
  bool Wait(uint32_t timeout_ms = 60000);  // true once raised
  void Raise();
  os::Handle handle() const { return h_.get(); }

 private:
  std::string name_;
  ScopedHandle h_;
};
// In a child: opens the named event and sets it. False when it is missing.
bool RaiseFlag(std::string const& name);
// In a child: waits for the named event (up to timeout_ms). False when missing or timed out.
bool AwaitFlag(std::string const& name, uint32_t timeout_ms = 60000);

// Runs `processes` children that each add `rounds` to a counter in a shared mapping under one
// named lock (a mutex, or a semaphore of one unit) and returns the final count.
uint32_t RunLockedCounters(Kind lock_kind, int processes, int rounds);

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_PLATFORM_CONFORMANCE_H_
