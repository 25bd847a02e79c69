// The in-process FIFO: two heap blocks and two unnamed events.
#include <cstdlib>

#include "common/spin.h"
#include "fifo/journal.h"
#include "ipcblocks/fifo.h"

namespace os = ipcb::os;

namespace {
constexpr int kLockSpins = 100;
}  // namespace

CLocalCircularFifo::CLocalCircularFifo(unsigned long capacity, unsigned long size)
    : m_hLockEvent(nullptr) {
  m_pDataEventOps = &kManualEventOps;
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
  os::Handle const room = data ? os::CreateEventObject(nullptr, true, true) : nullptr;
  if (room == nullptr) {
    if (data) os::CloseObject(data);
    if (lock) os::CloseObject(lock);
    std::free(area);
    std::free(header);
    throw FIFO_ERR_CREATE_EVENT;
  }

  m_pHeader = header;
  m_pBuffer = area;
  m_hLockEvent = lock;
  m_hDataEvent = data;
  m_hRoomEvent = room;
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
  if (m_hRoomEvent) os::CloseObject(m_hRoomEvent);
  std::free(m_pBuffer);
  std::free(m_pHeader);
  m_hLockEvent = nullptr;
  m_hDataEvent = nullptr;
  m_hRoomEvent = nullptr;
  m_pBuffer = nullptr;
  m_pHeader = nullptr;
  m_pJournal = nullptr;
}

unsigned long CLocalCircularFifo::LockFifo() {
  uint32_t r = os::WaitForObject(m_hLockEvent, 0);
  if (r != os::kWaitTimeout || IsTryLockRequest()) return r == os::kWaitObject0 ? 1 : 0;
  if (ipcb::common::MultiCpu()) {
    // The lock is held for one batch's copy: a sleep and its wake-up cost far more.
    for (int i = 0; i < kLockSpins && r == os::kWaitTimeout; ++i) {
      ipcb::common::CpuRelax();
      r = os::WaitForObject(m_hLockEvent, 0);
    }
    if (r != os::kWaitTimeout) return r == os::kWaitObject0 ? 1 : 0;
  }
  return os::WaitForObject(m_hLockEvent, os::kInfinite) == os::kWaitObject0 ? 1 : 0;
}

unsigned long CLocalCircularFifo::UnlockFifo() {
  os::SetEventObject(m_hLockEvent);
  return 1;
}
