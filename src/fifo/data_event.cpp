// The data event of the library's two FIFOs: a manual-reset event of the kernel-object layer.
// Kept out of the ring core, which reaches it only through these ops.
#include "ipcblocks/fifo.h"

namespace os = ipcb::os;

// Nested in the base, so that it may reach m_hDataEvent through any FIFO.
struct IPCB_INTERNAL CCircularFifo::ManualEvent {
  static void Signal(CCircularFifo& f) { os::SetEventObject(f.m_hDataEvent); }
  static void Clear(CCircularFifo& f) { os::ResetEventObject(f.m_hDataEvent); }
  static bool Wait(CCircularFifo& f, uint32_t ms, unsigned long* code) {
    uint32_t const r = os::WaitForObject(f.m_hDataEvent, ms);
    if (r == os::kWaitObject0) return true;
    *code = r == os::kWaitTimeout ? FIFO_ERR_TIMEOUT : os::LastError();
    return false;
  }
  // A set event costs a load: Pop sets it on every removal.
  static void SignalRoom(CCircularFifo& f) { os::SetEventObject(f.m_hRoomEvent); }
  static void ClearRoom(CCircularFifo& f) { os::ResetEventObject(f.m_hRoomEvent); }
  static bool WaitRoom(CCircularFifo& f, uint32_t ms, unsigned long* code) {
    uint32_t const r = os::WaitForObject(f.m_hRoomEvent, ms);
    if (r == os::kWaitObject0) return true;
    *code = r == os::kWaitTimeout ? FIFO_ERR_TIMEOUT : os::LastError();
    return false;
  }
};

CCircularFifo::DataEventOps const CCircularFifo::kManualEventOps = {
    &ManualEvent::Signal,     &ManualEvent::Clear,     &ManualEvent::Wait,
    &ManualEvent::SignalRoom, &ManualEvent::ClearRoom, &ManualEvent::WaitRoom};
