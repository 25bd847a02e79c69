// The in-process FIFO: two heap blocks and two unnamed events.
#include <cstdlib>

#include "fifo/journal.h"
#include "ipcblocks/fifo.h"

namespace os = ipcb::os;

// The ring's data event: m_hDataEvent, a manual-reset event. A nested class, so that it may
// reach the member through a CCircularFifo reference.
struct CLocalCircularFifo::DataEvent {
  static os::Handle Of(CCircularFifo& f) {
    return static_cast<CLocalCircularFifo&>(f).m_hDataEvent;
  }
  static void Signal(CCircularFifo& f) { os::SetEventObject(Of(f)); }
  static void Clear(CCircularFifo& f) { os::ResetEventObject(Of(f)); }
  static bool Wait(CCircularFifo& f, uint32_t ms, unsigned long* code) {
    uint32_t const r = os::WaitForObject(Of(f), ms);
    if (r == os::kWaitObject0) return true;
    *code = r == os::kWaitTimeout ? FIFO_ERR_TIMEOUT : os::LastError();
    return false;
  }
  static DataEventOps const kOps;
};

CCircularFifo::DataEventOps const CLocalCircularFifo::DataEvent::kOps = {&Signal, &Clear, &Wait};

CLocalCircularFifo::CLocalCircularFifo(unsigned long capacity, unsigned long size)
    : m_hLockEvent(nullptr) {
  m_pDataEventOps = &DataEvent::kOps;
  // Push divides by the element size, and every offset is computed in 32 bits.
  uint64_t const bytes = uint64_t{capacity} * size;
  if (capacity > 0xFFFFFFFFUL || size > 0xFFFFFFFFUL || bytes > 0xFFFFFFFFu ||
      (capacity != 0 && size == 0)) {
    throw FIFO_ERR_INVALID_SIZE;
  }
  // The journal rides behind the header: here it only counts losses.
  FifoHeader* header =
      static_cast<FifoHeader*>(std::calloc(1, sizeof(FifoHeader) + sizeof(FifoJournal)));
  // An empty area still gets a block, so capacity 0 is not an allocation failure.
  unsigned char* area =
      header ? static_cast<unsigned char*>(std::malloc(bytes ? static_cast<size_t>(bytes) : 1))
             : nullptr;
  if (area == nullptr) {
    std::free(header);
    throw FIFO_ERR_MEMORY_ALLOC;
  }
  os::Handle const lock = os::CreateEventObject(nullptr, false, true);
  os::Handle const data = lock ? os::CreateEventObject(nullptr, true, false) : nullptr;
  if (data == nullptr) {
    if (lock) os::CloseObject(lock);
    std::free(area);
    std::free(header);
    throw FIFO_ERR_CREATE_EVENT;
  }

  m_pHeader = header;
  m_pBuffer = area;
  m_hLockEvent = lock;
  m_hDataEvent = data;
  m_pJournal = reinterpret_cast<FifoJournal*>(header + 1);
  header->dwMaxElements = static_cast<uint32_t>(capacity);
  header->dwSizeOfElement = static_cast<uint32_t>(size);
  header->dwWriteIndex = 0;
  header->dwNbElements = 0;
  header->dwOverrun = 0;
  SetGeometry(static_cast<uint32_t>(capacity), static_cast<uint32_t>(size));
  Reset();
  m_dwLastError = FIFO_ERR_OK;
}

CLocalCircularFifo::CLocalCircularFifo(CLocalCircularFifo const& other)
    : CCircularFifo(other), m_hLockEvent(other.m_hLockEvent) {}

CLocalCircularFifo& CLocalCircularFifo::operator=(CLocalCircularFifo const& other) {
  if (this == &other) return *this;
  Release();
  CCircularFifo::operator=(other);
  m_hLockEvent = other.m_hLockEvent;
  return *this;
}

CLocalCircularFifo::~CLocalCircularFifo() { Release(); }

void CLocalCircularFifo::Release() {
  // The backlog is freed with the shared block by the last holder.
  if (!ReleaseShare()) return;
  if (m_hLockEvent) os::CloseObject(m_hLockEvent);
  if (m_hDataEvent) os::CloseObject(m_hDataEvent);
  std::free(m_pBuffer);
  std::free(m_pHeader);
  m_hLockEvent = nullptr;
  m_hDataEvent = nullptr;
  m_pBuffer = nullptr;
  m_pHeader = nullptr;
  m_pJournal = nullptr;
}

unsigned long CLocalCircularFifo::LockFifo() {
  uint32_t const wait = IsTryLockRequest() ? 0u : os::kInfinite;
  return os::WaitForObject(m_hLockEvent, wait) == os::kWaitObject0 ? 1 : 0;
}

unsigned long CLocalCircularFifo::UnlockFifo() {
  os::SetEventObject(m_hLockEvent);
  return 1;
}
