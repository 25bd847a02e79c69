// Helpers shared by the status block tests: writable names, raw looks at the kernel objects.
#ifndef IPCBLOCKS_TESTS_STATUS_STATUS_TEST_UTIL_H_
#define IPCBLOCKS_TESTS_STATUS_STATUS_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "support/child.h"
#include "support/objects.h"

namespace ipcb {
namespace test {

// The constructors take a writable name.
class Name {
 public:
  explicit Name(std::string s) : s_(std::move(s)) {}
  static Name Unique(char const* tag) { return Name(UniqueName(tag)); }
  char* c() { return &s_[0]; }
  std::string const& str() const { return s_; }
  std::string Sem() const { return s_ + "_IPCSTATUS_Sem"; }
  std::string Shm() const { return s_ + "_IPCSTATUS_ShareMem"; }
  std::string Event() const { return s_ + "_IPCSTATUS_EvData"; }

 private:
  std::string s_;
};

// True when the named event exists and is signalled (a wait of 0 does not reset it).
inline bool EventSignalled(std::string const& event_name) {
  os::Handle h = os::OpenEventObject(event_name.c_str());
  if (h == nullptr) return false;
  bool const set = os::WaitForObject(h, 0) == os::kWaitObject0;
  os::CloseObject(h);
  return set;
}

// A copy of the first `bytes` bytes of the named mapping (empty when it cannot be opened).
inline std::vector<unsigned char> RegionBytes(std::string const& shm_name, size_t bytes) {
  std::vector<unsigned char> out;
  os::Handle m = os::OpenMappingObject(shm_name.c_str(), os::kFileMapWrite);
  if (m == nullptr) return out;
  void* v = os::MapView(m, os::kFileMapAllAccess);
  if (v != nullptr) {
    out.resize(bytes);
    std::memcpy(out.data(), v, bytes);
    os::UnmapView(v);
  }
  os::CloseObject(m);
  return out;
}

inline uint32_t Word(std::vector<unsigned char> const& bytes, size_t offset) {
  uint32_t w = 0;
  std::memcpy(&w, bytes.data() + offset, sizeof w);
  return w;
}

// A handle on a block's status lock, taken and given back from outside any CStatus object.
class RawLock {
 public:
  explicit RawLock(std::string const& sem_name) : h_(os::OpenSemaphoreObject(sem_name.c_str())) {}
  RawLock(RawLock const&) = delete;
  RawLock& operator=(RawLock const&) = delete;
  ~RawLock() {
    if (h_ != nullptr) os::CloseObject(h_);
  }
  bool valid() const { return h_ != nullptr; }
  bool Take(uint32_t ms = 10000) { return os::WaitForObject(h_, ms) == os::kWaitObject0; }
  bool Give() { return os::ReleaseSemaphoreObject(h_, 1, nullptr); }

 private:
  os::Handle h_;
};

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_STATUS_STATUS_TEST_UTIL_H_
