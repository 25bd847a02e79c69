// Test access to a FIFO's insides: its header, its lock and its data event, plus hooks that
// run inside LockFifo / UnlockFifo so a test can act while an operation is in flight.
#ifndef IPCBLOCKS_TESTS_FIFO_FIFO_PROBE_H_
#define IPCBLOCKS_TESTS_FIFO_FIFO_PROBE_H_

#include <atomic>
#include <functional>
#include <string>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"

namespace fifotest {

// The FIFO classes have a non-virtual destructor by design; a probe is destroyed as itself.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
template <typename Base>
class Probe final : public Base {
 public:
  using Base::Base;
  Probe(Probe const& other) : Base(other), on_unlock(other.on_unlock), on_lock(other.on_lock) {}
  Probe& operator=(Probe const& other) {
    Base::operator=(other);
    on_unlock = other.on_unlock;
    on_lock = other.on_lock;
    return *this;
  }

  // Takes / gives back the FIFO lock as a plain (waiting) caller would.
  unsigned long Lock() { return Base::LockFifo(); }
  unsigned long Unlock() { return Base::UnlockFifo(); }

  FifoHeader& Header() { return *this->m_pHeader; }
  bool DataEventSet() {
    return ipcb::os::WaitForObject(this->m_hDataEvent, 0) == ipcb::os::kWaitObject0;
  }
  void SetCode(unsigned long code) { this->m_dwLastError = code; }
  unsigned long Code() const { return this->GetLastError(nullptr, 0); }
  // Whether the last LockFifo call obtained the lock (only counted while recording).
  std::atomic<unsigned long> last_lock{0};

  std::function<void()> on_unlock;  // runs inside UnlockFifo, before the release
  std::function<void()> on_lock;    // runs inside LockFifo, before the wait

 protected:
  unsigned long LockFifo() override {
    if (on_lock) on_lock();
    // Return our own result: another thread may store into last_lock meanwhile.
    unsigned long const r = Base::LockFifo();
    last_lock = r;
    return r;
  }
  unsigned long UnlockFifo() override {
    if (on_unlock) on_unlock();
    return Base::UnlockFifo();
  }
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

using LocalProbe = Probe<CLocalCircularFifo>;
using IpcProbe = Probe<CIPCCircularFifo>;

inline std::string Suffixed(std::string const& name, char const* suffix) { return name + suffix; }

// The code that `make` threw (the FIFO constructors throw their error code), or 0 when it
// returned.
template <typename Make>
unsigned long ThrownBy(Make make) {
  try {
    make();
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

}  // namespace fifotest

#endif  // IPCBLOCKS_TESTS_FIFO_FIFO_PROBE_H_
