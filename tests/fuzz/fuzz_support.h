// Shared pieces of the fuzz targets: a private object namespace, unique names, the
// leak check that ends every iteration, and a reader that turns the input into values.
//
// Every target builds twice: as a libFuzzer program (clang, IPCBLOCKS_BUILD_FUZZERS) and as a
// replay program of the normal build that feeds files to LLVMFuzzerTestOneInput (replay_main.cpp).
#ifndef IPCBLOCKS_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define IPCBLOCKS_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipcblocks/os.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);

namespace ipcb {
namespace fuzz {

// Points IPCBLOCKS_SHM_ROOT at a fresh private directory (removed at exit) before the layer
// first touches its namespace, so parallel fuzz processes and the user's own objects never
// meet. Idempotent; every target calls it first.
void SetUp();

// A name no earlier iteration of this process used: "fz<pid>_<n>".
std::string UniqueName();

// Aborts, naming what is left, when the private namespace still holds an object. The layer keeps
// per-process state for every object, so an iteration that leaks a handle would poison the next.
void ExpectNamespaceEmpty(char const* target);

// Reports a broken contract (a library call that returned what its header rules out) and aborts,
// so libFuzzer keeps the input.
[[noreturn]] void Fail(char const* target, std::string const& what);

// The input as a stream of values; reads past the end give zeros, so every input is a valid
// program for the target.
class Input {
 public:
  Input(uint8_t const* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  uint16_t Half() {
    unsigned const lo = Byte();  // sequenced: the operands of | would be read in either order
    return static_cast<uint16_t>(lo | unsigned{Byte()} << 8);
  }
  uint32_t Word() {
    uint32_t const lo = Half();
    return lo | uint32_t{Half()} << 16;
  }

 private:
  uint8_t const* p_;
  uint8_t const* end_;
};

// A heap block of exactly n bytes (new[] of 0 is a real, empty block), so the sanitizer sees a
// read or write one byte past what the caller handed over. Filled from the input when given.
inline std::unique_ptr<unsigned char[]> Exact(size_t n, Input* fill = nullptr) {
  std::unique_ptr<unsigned char[]> p(new unsigned char[n]);
  for (size_t i = 0; i < n; ++i) p[i] = fill ? fill->Byte() : static_cast<unsigned char>(0xA5);
  return p;
}

// The three kernel objects (or two) of a block, made by hand the way a peer that does not follow
// the library might make them; the destructor closes whatever is held.
class PeerObjects {
 public:
  PeerObjects() = default;
  PeerObjects(PeerObjects const&) = delete;
  PeerObjects& operator=(PeerObjects const&) = delete;
  ~PeerObjects();

  // Creates a mapping of `size` bytes and views it whole; false (nothing held) on failure.
  bool Map(std::string const& name, uint32_t size);
  // Adds a kernel object; false when it is null.
  bool Hold(os::Handle h);
  // The three objects of a block locked by a semaphore: "<name><family>_Sem" (maximum 1, taken:
  // count 0), "<name><family>_EvData" (manual reset, signalled or not) and a mapping
  // "<name><family>_ShareMem" of `size` bytes. Returns the semaphore; fails `target` when an
  // object cannot be made.
  os::Handle SemaphoreBlock(char const* target, std::string const& name, char const* family,
                            bool event_set, uint32_t size);

  unsigned char* view() const { return view_; }
  size_t view_size() const { return view_size_; }  // bytes the view really has (whole pages)

 private:
  std::vector<os::Handle> handles_;
  unsigned char* view_ = nullptr;
  size_t view_size_ = 0;
};

// A peer's hold of a semaphore lock, toggled by the input; released at the end of the scope so
// the block's destructors, which may wait for the lock without limit, always find it free.
class PeerLock {
 public:
  explicit PeerLock(os::Handle sem) : sem_(sem) {}
  PeerLock(PeerLock const&) = delete;
  PeerLock& operator=(PeerLock const&) = delete;
  ~PeerLock() { Release(); }
  void Toggle();
  void Release();

 private:
  os::Handle sem_;
  bool held_ = false;
};

// Little-endian word `index` of the view (the regions' words are little-endian by definition).
void PutWord(unsigned char* view, size_t index, uint32_t value);

}  // namespace fuzz
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_FUZZ_FUZZ_SUPPORT_H_
