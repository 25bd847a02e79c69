// The publish/subscribe block. Sections: helpers (names, copies, words), the shared base
// (create, attach, texts), the publisher, the subscriber. The ordering rules are at the top of
// pubsub/region.h.
//
// Publishers share one lock rather than reserving sequences with a fetch-and-add on `head`: a
// publisher killed between such a reservation and the first store into its slot would leave a
// hole that no survivor can tell from a slow writer, and every subscriber would wait at it. With
// the lock, `head` moves only under it, the holder's death is found by the layer, and the next
// holder simply writes the same sequence again.
#include "ipcblocks/pubsub.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "common/names.h"
#include "common/scoped.h"
#include "common/spin.h"
#include "common/timeout.h"
#include "pubsub/region.h"

namespace os = ipcb::os;
using ipcb::common::ScopedHandle;
using ipcb::common::ScopedView;

namespace {

constexpr char kLockSuffix[] = "_IPCPUB_Lock";
constexpr char kShmSuffix[] = "_IPCPUB_ShareMem";
constexpr char kRoomSuffix[] = "_IPCPUB_EvRoom";
constexpr uint32_t kMaxElementSize = 0x7FFFFFF0u;
// A sleeping waiter looks again this often: for a subscriber whose process died (lossless
// publisher) and for a wake-up lost with a publisher killed between its commit and its signal.
constexpr uint32_t kSliceMs = 10;
constexpr uint32_t kWakeSliceMs = 50;
constexpr auto kSpin = std::chrono::microseconds(50);

using Clock = std::chrono::steady_clock;

uint64_t Load64(uint64_t const& w, int order) { return __atomic_load_n(&w, order); }
void Store64(uint64_t& w, uint64_t v, int order) { __atomic_store_n(&w, v, order); }
uint32_t Load32(uint32_t const& w, int order) { return __atomic_load_n(&w, order); }
void Store32(uint32_t& w, uint32_t v, int order) { __atomic_store_n(&w, v, order); }

void SubscriberEventName(char (&out)[ipcb::common::kNameBuffer], char const* name, uint32_t i) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "_IPCPUB_EvSub%02u", static_cast<unsigned>(i));
  ipcb::common::DeriveName(out, name, suffix);
}

// Element copies of the default mode, where a publisher may overwrite a slot while a subscriber
// copies it: word-sized atomic accesses, so the race is defined and the sequence check decides.
// The publisher's stores release and the subscriber's loads acquire (plain moves on x86): a
// subscriber that read a word of a later lap is bound to see that lap's odd sequence mark
// afterwards, with no fence on either side. Slots are 8-aligned and padded to 8 bytes, so the
// last word never leaves the slot.
using Word = uintptr_t;

void CopyIn(unsigned char* slot, void const* src, uint32_t size) {
  Word* dst = reinterpret_cast<Word*>(slot);
  auto const* s = static_cast<unsigned char const*>(src);
  uint32_t const full = size / sizeof(Word);
  for (uint32_t i = 0; i < full; ++i) {
    Word w;
    std::memcpy(&w, s + i * sizeof(Word), sizeof w);
    __atomic_store_n(dst + i, w, __ATOMIC_RELEASE);
  }
  if (uint32_t const rest = size % sizeof(Word)) {
    Word w = 0;
    std::memcpy(&w, s + full * sizeof(Word), rest);
    __atomic_store_n(dst + full, w, __ATOMIC_RELEASE);
  }
}

void CopyOut(void* dst, unsigned char const* slot, uint32_t size) {
  Word const* src = reinterpret_cast<Word const*>(slot);
  auto* d = static_cast<unsigned char*>(dst);
  uint32_t const full = size / sizeof(Word);
  for (uint32_t i = 0; i < full; ++i) {
    Word const w = __atomic_load_n(src + i, __ATOMIC_ACQUIRE);
    std::memcpy(d + i * sizeof(Word), &w, sizeof w);
  }
  if (uint32_t const rest = size % sizeof(Word)) {
    Word const w = __atomic_load_n(src + full, __ATOMIC_ACQUIRE);
    std::memcpy(d + full * sizeof(Word), &w, rest);
  }
}

uint64_t& SlotSeq(unsigned char* slot) { return *reinterpret_cast<uint64_t*>(slot); }

// Milliseconds left until `end`; kInfinite stays infinite.
uint32_t Remaining(uint32_t timeout_ms, Clock::time_point end) {
  if (timeout_ms == os::kInfinite) return os::kInfinite;
  auto const now = Clock::now();
  if (now >= end) return 0;
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
  return static_cast<uint32_t>(ms);
}

char const* const kTexts[] = {
    "No error registered.",                    // OK
    "Invalid parameter.",                      // INVALID_PARAM
    "Unable to allocate memory.",              // MEMORY_ALLOC
    "Unable to create event.",                 // CREATE_EVENT
    "Unable to open event.",                   // OPEN_EVENT
    "Unable to open share memory.",            // OPEN_SHM
    "Operation timed-out.",                    // TIMEOUT
    "Unable to create, already exist.",        // ALREADY_EXISTS
    "Unable to open, doesn't exist.",          // DONT_EXIST
    "Element size does not match the block.",  // WRONG_SIZE
    "Not a publish/subscribe block.",          // NOT_PUBSUB
    "Too many subscribers.",                   // TOO_MANY
    "Not available in this mode.",             // WRONG_MODE
    "A loaned slot is not committed yet.",     // LOAN_PENDING
    "No slot is loaned.",                      // NO_LOAN
    "Nothing to read.",                        // EMPTY
};
constexpr unsigned long kCodeCount = sizeof kTexts / sizeof kTexts[0];
static_assert(CPubSubBase::PUBSUB_ERR_OK + kCodeCount - 1 == CPubSubBase::PUBSUB_ERR_EMPTY,
              "one text per code");

}  // namespace

// ---- the shared base ----------------------------------------------------------------------

CPubSubBase::CPubSubBase()
    : m_pHeader(nullptr),
      m_pSlots(nullptr),
      m_hLock(nullptr),
      m_hMapping(nullptr),
      m_hRoom(nullptr),
      m_dwCapacity(0),
      m_dwElementSize(0),
      m_dwStride(0),
      m_dwMask(0),
      m_dwFlags(0),
      m_dwTimeout(0),
      m_dwLastError(PUBSUB_ERR_OK),
      m_szName() {}

CPubSubBase::~CPubSubBase() { Detach(); }

char const* CPubSubBase::CodeText(unsigned long code) {
  if (code < PUBSUB_ERR_OK || code - PUBSUB_ERR_OK >= kCodeCount) return nullptr;
  return kTexts[code - PUBSUB_ERR_OK];
}

unsigned long CPubSubBase::GetLastError(char* buffer, unsigned long length) const {
  char const* text = CodeText(m_dwLastError);
  if (buffer != nullptr && length > 0 && text != nullptr) {
    std::strncpy(buffer, text, length);
    buffer[length - 1] = '\0';
  }
  return m_dwLastError;
}

unsigned long CPubSubBase::GetCapacity() const { return m_dwCapacity; }
unsigned long CPubSubBase::GetElementSize() const { return m_dwElementSize; }
bool CPubSubBase::IsLossless() const { return (m_dwFlags & PUBSUB_LOSSLESS) != 0; }

unsigned char* CPubSubBase::SlotAt(uint64_t seq) const {
  uint64_t const index = m_dwMask != 0 ? (seq & m_dwMask) : (seq % m_dwCapacity);
  return m_pSlots + index * m_dwStride;
}

void CPubSubBase::Detach() {
  if (m_pHeader != nullptr) os::UnmapView(m_pHeader);
  m_pHeader = nullptr;
  m_pSlots = nullptr;
  for (os::Handle* h : {&m_hLock, &m_hMapping, &m_hRoom}) {
    if (*h != nullptr) os::CloseObject(*h);
    *h = nullptr;
  }
  m_dwCapacity = m_dwElementSize = m_dwStride = m_dwMask = m_dwFlags = 0;
}

uint32_t CPubSubBase::Create(char const* name, unsigned long capacity, unsigned long element_size,
                             unsigned long flags) {
  if (name == nullptr || capacity == 0 || capacity > kMaxCapacity || element_size == 0 ||
      element_size > kMaxElementSize || (flags & ~static_cast<unsigned long>(PUBSUB_LOSSLESS))) {
    return PUBSUB_ERR_INVALID_PARAM;
  }
  uint64_t const bytes = RegionBytes(capacity, element_size);
  if (bytes > 0xFFFFFFFFu) return PUBSUB_ERR_INVALID_PARAM;
  char lock_name[ipcb::common::kNameBuffer];
  char shm_name[ipcb::common::kNameBuffer];
  char room_name[ipcb::common::kNameBuffer];
  ipcb::common::DeriveName(lock_name, name, kLockSuffix);
  ipcb::common::DeriveName(shm_name, name, kShmSuffix);
  ipcb::common::DeriveName(room_name, name, kRoomSuffix);

  {
    ScopedHandle existing(os::OpenSemaphoreObject(lock_name));
    if (existing) return PUBSUB_ERR_ALREADY_EXISTS;
    uint32_t const why = os::LastError();
    if (why == os::kErrorInvalidHandle) return PUBSUB_ERR_ALREADY_EXISTS;
    if (why != os::kErrorFileNotFound) return why;
  }
  // Held at count 0 until the header is complete; a racing create gets ours back and leaves.
  ScopedHandle lock(os::CreateSemaphoreObject(lock_name, 0, 1));
  if (!lock) {
    uint32_t const why = os::LastError();
    return why == os::kErrorInvalidHandle ? static_cast<uint32_t>(PUBSUB_ERR_ALREADY_EXISTS) : why;
  }
  if (os::LastError() == os::kErrorAlreadyExists) return PUBSUB_ERR_ALREADY_EXISTS;
  ScopedHandle room;
  if (flags & PUBSUB_LOSSLESS) {
    room.reset(os::CreateEventObject(room_name, true, false));
    if (!room) return PUBSUB_ERR_CREATE_EVENT;
    if (os::LastError() == os::kErrorAlreadyExists) return PUBSUB_ERR_ALREADY_EXISTS;
  }
  ScopedHandle mapping(os::CreateMappingObject(shm_name, static_cast<uint32_t>(bytes)));
  if (!mapping) {
    return os::LastError() == os::kErrorInvalidHandle
               ? static_cast<uint32_t>(PUBSUB_ERR_ALREADY_EXISTS)
               : static_cast<uint32_t>(PUBSUB_ERR_MEMORY_ALLOC);
  }
  // A region of these names without the lock is another block's (a long name that agrees with
  // ours in its first characters): never write its header.
  if (os::LastError() == os::kErrorAlreadyExists) return PUBSUB_ERR_ALREADY_EXISTS;
  ScopedView view(os::MapView(mapping.get(), os::kFileMapAllAccess));
  if (!view) return PUBSUB_ERR_MEMORY_ALLOC;

  auto* h = static_cast<PubSubHeader*>(view.get());
  h->version = kPubSubVersion;
  h->capacity = static_cast<uint32_t>(capacity);
  h->element_size = static_cast<uint32_t>(element_size);
  h->stride = static_cast<uint32_t>(SlotStride(element_size));
  h->flags = static_cast<uint32_t>(flags);
  h->max_subscribers = kMaxSubscribers;
  Store64(h->lock.holder, os::CurrentProcessStamp(), __ATOMIC_RELAXED);
  Store32(h->magic, kPubSubMagic, __ATOMIC_RELEASE);
  if (!os::ReleaseLock(lock.get(), &h->lock)) return os::LastError();

  m_pHeader = static_cast<PubSubHeader*>(view.release());
  m_hLock = lock.release();
  m_hMapping = mapping.release();
  m_hRoom = room.release();
  m_dwCapacity = static_cast<uint32_t>(capacity);
  m_dwElementSize = static_cast<uint32_t>(element_size);
  m_dwStride = static_cast<uint32_t>(SlotStride(element_size));
  m_dwMask = (capacity & (capacity - 1)) == 0 ? m_dwCapacity - 1 : 0;
  m_dwFlags = static_cast<uint32_t>(flags);
  m_pSlots = reinterpret_cast<unsigned char*>(m_pHeader) + kSlotsOffset;
  std::strncpy(m_szName, name, sizeof m_szName - 1);
  return PUBSUB_ERR_OK;
}

uint32_t CPubSubBase::Attach(char const* name, unsigned long element_size, uint32_t timeout_ms,
                             bool publisher) {
  if (name == nullptr || element_size > kMaxElementSize) return PUBSUB_ERR_INVALID_PARAM;
  char lock_name[ipcb::common::kNameBuffer];
  char shm_name[ipcb::common::kNameBuffer];
  char room_name[ipcb::common::kNameBuffer];
  ipcb::common::DeriveName(lock_name, name, kLockSuffix);
  ipcb::common::DeriveName(shm_name, name, kShmSuffix);
  ipcb::common::DeriveName(room_name, name, kRoomSuffix);

  // Only a publisher needs the lock; a subscriber takes none and holds none.
  ScopedHandle lock;
  if (publisher) {
    lock.reset(os::OpenSemaphoreObject(lock_name));
    if (!lock) {
      uint32_t const why = os::LastError();
      if (why == os::kErrorInvalidHandle) return PUBSUB_ERR_NOT_PUBSUB;
      return why == os::kErrorFileNotFound ? static_cast<uint32_t>(PUBSUB_ERR_DONT_EXIST) : why;
    }
  }
  ScopedHandle mapping(os::OpenMappingObject(shm_name, os::kFileMapWrite));
  if (!mapping) {
    uint32_t const why = os::LastError();
    if (why == os::kErrorInvalidHandle) return PUBSUB_ERR_NOT_PUBSUB;
    return why == os::kErrorFileNotFound && !publisher
               ? static_cast<uint32_t>(PUBSUB_ERR_DONT_EXIST)
               : static_cast<uint32_t>(PUBSUB_ERR_OPEN_SHM);
  }
  ScopedView view(os::MapView(mapping.get(), os::kFileMapAllAccess));
  if (!view) return PUBSUB_ERR_OPEN_SHM;
  size_t const view_size = os::ViewSize(view.get());
  if (view_size < kSlotsOffset) return PUBSUB_ERR_NOT_PUBSUB;
  auto* h = static_cast<PubSubHeader*>(view.get());
  // A creator writes the header before the magic word: wait for it, within the time-out.
  auto const end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Load32(h->magic, __ATOMIC_ACQUIRE) != kPubSubMagic) {
    if (Remaining(timeout_ms, end) == 0) return PUBSUB_ERR_NOT_PUBSUB;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t const capacity = Load32(h->capacity, __ATOMIC_RELAXED);
  uint32_t const size = Load32(h->element_size, __ATOMIC_RELAXED);
  uint32_t const flags = Load32(h->flags, __ATOMIC_RELAXED);
  if (Load32(h->version, __ATOMIC_RELAXED) != kPubSubVersion || capacity == 0 ||
      capacity > kMaxCapacity || size == 0 || size > kMaxElementSize ||
      Load32(h->stride, __ATOMIC_RELAXED) != SlotStride(size) ||
      Load32(h->max_subscribers, __ATOMIC_RELAXED) != kMaxSubscribers ||
      (flags & ~static_cast<uint32_t>(PUBSUB_LOSSLESS)) != 0 ||
      RegionBytes(capacity, size) > view_size) {
    return PUBSUB_ERR_NOT_PUBSUB;
  }
  if (element_size != 0 && element_size != size) return PUBSUB_ERR_WRONG_SIZE;
  ScopedHandle room;
  if (flags & PUBSUB_LOSSLESS) {
    room.reset(os::OpenEventObject(room_name));
    if (!room) return PUBSUB_ERR_OPEN_EVENT;
  }

  m_pHeader = static_cast<PubSubHeader*>(view.release());
  m_hLock = lock.release();
  m_hMapping = mapping.release();
  m_hRoom = room.release();
  m_dwCapacity = capacity;
  m_dwElementSize = size;
  m_dwStride = static_cast<uint32_t>(SlotStride(size));
  m_dwMask = (capacity & (capacity - 1)) == 0 ? capacity - 1 : 0;
  m_dwFlags = flags;
  m_pSlots = reinterpret_cast<unsigned char*>(m_pHeader) + kSlotsOffset;
  std::strncpy(m_szName, name, sizeof m_szName - 1);
  return PUBSUB_ERR_OK;
}

// ---- the publisher ------------------------------------------------------------------------

CPublisher::CPublisher(char const* name, unsigned long capacity, unsigned long element_size,
                       unsigned long flags, unsigned long timeout_ms, unsigned long* result)
    : m_hSubEvents(), m_qwDeadStamps(), m_qwRoomUntil(0), m_bLoaned(false) {
  if (result != nullptr) *result = PUBSUB_ERR_OK;
  m_dwTimeout = ipcb::common::ClampTimeout(timeout_ms);
  m_dwLastError = Create(name, capacity, element_size, flags);
  if (result != nullptr) *result = m_dwLastError;
}

CPublisher::CPublisher(char const* name, unsigned long element_size, unsigned long timeout_ms,
                       unsigned long* result)
    : m_hSubEvents(), m_qwDeadStamps(), m_qwRoomUntil(0), m_bLoaned(false) {
  if (result != nullptr) *result = PUBSUB_ERR_OK;
  m_dwTimeout = ipcb::common::ClampTimeout(timeout_ms);
  m_dwLastError = Attach(name, element_size, m_dwTimeout, true);
  if (result != nullptr) *result = m_dwLastError;
}

CPublisher::~CPublisher() {
  // An uncommitted loan stays marked as being written: never delivered, rewritten by the next
  // publish of its sequence.
  if (m_bLoaned) UnlockPublishers();
  for (os::Handle& h : m_hSubEvents) {
    if (h != nullptr) os::CloseObject(h);
    h = nullptr;
  }
}

bool CPublisher::LockPublishers() {
  uint32_t const r = os::WaitForLock(m_hLock, &m_pHeader->lock, m_dwTimeout);
  if (r == os::kWaitObject0) return true;
  if (r == os::kWaitAbandoned) {
    // Elements the dead holder completed stand: the head moves past them, so none is written
    // again under the same number (a subscriber copying it could not tell the two apart). Its
    // slot in progress is rewritten by our next write; its wake-up is made here.
    __atomic_fetch_add(&m_pHeader->takeovers, 1u, __ATOMIC_RELAXED);
    uint64_t head = Load64(m_pHeader->head, __ATOMIC_RELAXED);
    for (uint32_t i = 0;
         i < m_dwCapacity && Load64(SlotSeq(SlotAt(head)), __ATOMIC_ACQUIRE) == 2 * head + 2; ++i) {
      ++head;
    }
    WakeSubscribers(head);
    return true;
  }
  m_dwLastError =
      r == os::kWaitTimeout ? static_cast<uint32_t>(PUBSUB_ERR_TIMEOUT) : os::LastError();
  return false;
}

void CPublisher::UnlockPublishers() {
  if (!os::ReleaseLock(m_hLock, &m_pHeader->lock)) m_dwLastError = os::LastError();
}

void CPublisher::BeginSlot(uint64_t seq, bool loan) {
  uint64_t& word = SlotSeq(SlotAt(seq));
  if (!loan) {
    // Ordered before the element's bytes by their release stores (CopyIn, or in lossless mode
    // by the room the subscribers' cursors gave).
    Store64(word, 2 * seq + 1, __ATOMIC_RELAXED);
    return;
  }
  // The caller's plain writes follow: an acquiring exchange keeps them behind the odd mark on
  // any processor. A default-mode subscriber copying the slot's previous element at that moment
  // races with them by design; its sequence check throws that copy away.
  __atomic_exchange_n(&word, 2 * seq + 1, __ATOMIC_ACQ_REL);
}

void CPublisher::EndSlot(uint64_t seq) {
  Store64(SlotSeq(SlotAt(seq)), 2 * seq + 2, __ATOMIC_RELEASE);
  // Lossless: per element and seq_cst, so a subscriber that marks itself attaching after our
  // scan of the records reads this head or a later one (see region.h). Default: once per batch
  // (WakeSubscribers), so that spinning subscribers pull one line per batch, not per element.
  if (IsLossless()) Store64(m_pHeader->head, seq + 1, __ATOMIC_SEQ_CST);
}

void CPublisher::WakeSubscribers(uint64_t head) {
  // A seq_cst store of the head and seq_cst loads of the mask: against a subscriber's seq_cst
  // set-bit-then-read-head, one side always sees the other's write.
  Store64(m_pHeader->head, head, __ATOMIC_SEQ_CST);
  for (uint32_t w = 0; w < 2; ++w) {
    if (Load32(m_pHeader->armed[w], __ATOMIC_SEQ_CST) == 0) continue;
    uint32_t bits = __atomic_exchange_n(&m_pHeader->armed[w], 0u, __ATOMIC_SEQ_CST);
    while (bits != 0) {
      uint32_t const b = static_cast<uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      uint32_t const i = w * 32 + b;
      if (m_hSubEvents[i] == nullptr) {
        char event_name[ipcb::common::kNameBuffer];
        SubscriberEventName(event_name, m_szName, i);
        // Absent when the subscriber left meanwhile: nobody to wake.
        m_hSubEvents[i] = os::OpenEventObject(event_name);
      }
      if (m_hSubEvents[i] != nullptr) os::SetEventObject(m_hSubEvents[i]);
    }
  }
}

bool CPublisher::Blocked(uint64_t seq, bool check_alive) {
  // Cursors only grow and a new subscriber starts at the head, so a bound found once holds
  // until the publisher passes it: one scan per ring's worth of elements, not per element.
  if (seq < m_qwRoomUntil) return false;
  uint64_t lowest = Load64(m_pHeader->head, __ATOMIC_RELAXED);
  auto* records = reinterpret_cast<PubSubSubscriberRecord*>(
      reinterpret_cast<unsigned char*>(m_pHeader) + kRecordsOffset);
  for (uint32_t i = 0; i < kMaxSubscribers; ++i) {
    PubSubSubscriberRecord& r = records[i];
    uint32_t const state = Load32(r.state, __ATOMIC_SEQ_CST);
    if (state == kRecordFree) continue;
    uint64_t const stamp = Load64(r.stamp, __ATOMIC_ACQUIRE);
    if (stamp == 0 || stamp == m_qwDeadStamps[i]) continue;
    if (state == kRecordActive) {
      uint64_t const cursor = Load64(r.cursor, __ATOMIC_SEQ_CST);
      if (cursor + m_dwCapacity > seq) {
        if (cursor < lowest) lowest = cursor;
        continue;
      }
    }
    if (check_alive && !os::ProcessStampAlive(stamp)) {
      m_qwDeadStamps[i] = stamp;  // stops counting; a new subscriber may claim the record
      continue;
    }
    return true;
  }
  m_qwRoomUntil = lowest + m_dwCapacity;
  return false;
}

bool CPublisher::WaitForRoom(uint64_t seq) {
  if (!Blocked(seq, false)) return true;
  // Subscribers asleep on what this batch published so far must hear of it to make room.
  WakeSubscribers(seq);
  auto const end = Clock::now() + std::chrono::milliseconds(m_dwTimeout);
  if (ipcb::common::MultiCpu()) {
    auto const spin_end = Clock::now() + kSpin;
    while (Clock::now() < spin_end) {
      if (!Blocked(seq, false)) return true;
      ipcb::common::CpuRelax();
    }
  }
  for (;;) {
    os::ResetEventObject(m_hRoom);
    Store32(m_pHeader->want_room, 1, __ATOMIC_SEQ_CST);
    m_qwRoomUntil = 0;  // read the cursors again, after the store
    if (!Blocked(seq, true)) break;
    uint32_t const left = Remaining(m_dwTimeout, end);
    if (left == 0) {
      Store32(m_pHeader->want_room, 0, __ATOMIC_RELAXED);
      m_dwLastError = PUBSUB_ERR_TIMEOUT;
      return false;
    }
    os::WaitForObject(m_hRoom, left < kSliceMs ? left : kSliceMs);
  }
  Store32(m_pHeader->want_room, 0, __ATOMIC_RELAXED);
  return true;
}

unsigned long CPublisher::Publish(void const* elements, unsigned long n, unsigned long* published) {
  if (published != nullptr) *published = 0;
  if (m_pHeader == nullptr || (elements == nullptr && n > 0)) {
    m_dwLastError = PUBSUB_ERR_INVALID_PARAM;
    return 0;
  }
  if (m_bLoaned) {
    m_dwLastError = PUBSUB_ERR_LOAN_PENDING;
    return 0;
  }
  if (n == 0) return 1;
  if (!LockPublishers()) return 0;
  bool const lossless = IsLossless();
  auto const* src = static_cast<unsigned char const*>(elements);
  uint64_t seq = Load64(m_pHeader->head, __ATOMIC_RELAXED);
  unsigned long done = 0;
  for (; done < n; ++done, ++seq) {
    if (lossless && !WaitForRoom(seq)) break;
    unsigned char* slot = SlotAt(seq);
    BeginSlot(seq, false);
    if (lossless) {
      // Nobody reads a slot that a lossless publisher may write.
      std::memcpy(slot + 8, src + uint64_t{done} * m_dwElementSize, m_dwElementSize);
    } else {
      CopyIn(slot + 8, src + uint64_t{done} * m_dwElementSize, m_dwElementSize);
    }
    EndSlot(seq);
  }
  WakeSubscribers(seq);
  UnlockPublishers();
  if (published != nullptr) *published = done;
  return done == n ? 1 : 0;
}

unsigned long CPublisher::Loan(void** element) {
  if (m_pHeader == nullptr || element == nullptr) {
    m_dwLastError = PUBSUB_ERR_INVALID_PARAM;
    return 0;
  }
  if (m_bLoaned) {
    m_dwLastError = PUBSUB_ERR_LOAN_PENDING;
    return 0;
  }
  if (!LockPublishers()) return 0;
  uint64_t const seq = Load64(m_pHeader->head, __ATOMIC_RELAXED);
  if (IsLossless() && !WaitForRoom(seq)) {
    WakeSubscribers(seq);
    UnlockPublishers();
    return 0;
  }
  BeginSlot(seq, true);
  *element = SlotAt(seq) + 8;
  m_bLoaned = true;
  return 1;
}

unsigned long CPublisher::Commit() {
  if (!m_bLoaned) {
    m_dwLastError = PUBSUB_ERR_NO_LOAN;
    return 0;
  }
  uint64_t const seq = Load64(m_pHeader->head, __ATOMIC_RELAXED);
  EndSlot(seq);
  m_bLoaned = false;
  WakeSubscribers(seq + 1);
  UnlockPublishers();
  return 1;
}

uint64_t CPublisher::GetPublished() const {
  return m_pHeader != nullptr ? Load64(m_pHeader->head, __ATOMIC_ACQUIRE) : 0;
}

unsigned long CPublisher::GetSubscriberCount() const {
  if (m_pHeader == nullptr) return 0;
  auto const* records = reinterpret_cast<PubSubSubscriberRecord const*>(
      reinterpret_cast<unsigned char const*>(m_pHeader) + kRecordsOffset);
  unsigned long n = 0;
  for (uint32_t i = 0; i < kMaxSubscribers; ++i) {
    // Attached means the first sequence is fixed: an attaching record does not count yet.
    if (Load32(records[i].state, __ATOMIC_ACQUIRE) != kRecordActive) continue;
    uint64_t const stamp = Load64(records[i].stamp, __ATOMIC_ACQUIRE);
    if (stamp != 0 && os::ProcessStampAlive(stamp)) ++n;
  }
  return n;
}

// ---- the subscriber -----------------------------------------------------------------------

CSubscriber::CSubscriber(char const* name, unsigned long element_size, unsigned long timeout_ms,
                         unsigned long* result)
    : m_pRecord(nullptr),
      m_hEvent(nullptr),
      m_qwCursor(0),
      m_qwLostTotal(0),
      m_qwLostUnreported(0),
      m_dwIndex(0),
      m_bEventUsed(false),
      m_bInPlace(false) {
  if (result != nullptr) *result = PUBSUB_ERR_OK;
  m_dwTimeout = ipcb::common::ClampTimeout(timeout_ms);
  uint32_t code = Attach(name, element_size, m_dwTimeout, false);
  if (code == PUBSUB_ERR_OK) code = Claim();
  if (code != PUBSUB_ERR_OK) Detach();
  m_dwLastError = code;
  if (result != nullptr) *result = code;
}

uint32_t CSubscriber::Claim() {
  auto* records = reinterpret_cast<PubSubSubscriberRecord*>(
      reinterpret_cast<unsigned char*>(m_pHeader) + kRecordsOffset);
  uint64_t const me = os::CurrentProcessStamp();
  PubSubSubscriberRecord* mine = nullptr;
  // Free records first; only then the records of processes that ended without leaving.
  for (uint32_t pass = 0; pass < 2 && mine == nullptr; ++pass) {
    for (uint32_t i = 0; i < kMaxSubscribers; ++i) {
      uint64_t seen = Load64(records[i].stamp, __ATOMIC_ACQUIRE);
      if (pass == 0 ? seen != 0 : (seen == 0 || os::ProcessStampAlive(seen))) continue;
      if (__atomic_compare_exchange_n(&records[i].stamp, &seen, me, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
        mine = &records[i];
        m_dwIndex = i;
        break;
      }
    }
  }
  if (mine == nullptr) return PUBSUB_ERR_TOO_MANY;
  __atomic_fetch_add(&mine->claims, 1u, __ATOMIC_RELAXED);
  // Lossless publishers wait for an attaching record until it has its first sequence.
  Store32(mine->state, kRecordAttaching, __ATOMIC_SEQ_CST);
  m_pRecord = mine;

  char event_name[ipcb::common::kNameBuffer];
  SubscriberEventName(event_name, m_szName, m_dwIndex);
  // A publisher may still hold the event of this record's previous subscriber: the same object.
  m_hEvent = os::CreateEventObject(event_name, true, false);
  if (m_hEvent == nullptr) {
    FreeRecord();
    return os::LastError() == os::kErrorInvalidHandle
               ? static_cast<uint32_t>(PUBSUB_ERR_NOT_PUBSUB)
               : static_cast<uint32_t>(PUBSUB_ERR_CREATE_EVENT);
  }
  os::ResetEventObject(m_hEvent);
  __atomic_fetch_and(&m_pHeader->armed[m_dwIndex / 32], ~(1u << (m_dwIndex % 32)),
                     __ATOMIC_SEQ_CST);
  m_qwCursor = Load64(m_pHeader->head, __ATOMIC_SEQ_CST);
  Store64(mine->cursor, m_qwCursor, __ATOMIC_SEQ_CST);
  Store64(mine->lost, 0, __ATOMIC_RELAXED);
  Store32(mine->state, kRecordActive, __ATOMIC_SEQ_CST);
  return PUBSUB_ERR_OK;
}

CSubscriber::~CSubscriber() {
  FreeRecord();
  Detach();
}

void CSubscriber::FreeRecord() {
  if (m_pRecord != nullptr) {
    Store32(m_pRecord->state, kRecordFree, __ATOMIC_SEQ_CST);
    __atomic_fetch_and(&m_pHeader->armed[m_dwIndex / 32], ~(1u << (m_dwIndex % 32)),
                       __ATOMIC_SEQ_CST);
    Store64(m_pRecord->stamp, 0, __ATOMIC_RELEASE);
    m_pRecord = nullptr;
    WakeRoom();
  }
  if (m_hEvent != nullptr) os::CloseObject(m_hEvent);
  m_hEvent = nullptr;
}

void CSubscriber::WakeRoom() {
  if (m_hRoom == nullptr) return;
  if (Load32(m_pHeader->want_room, __ATOMIC_SEQ_CST) != 0 &&
      __atomic_exchange_n(&m_pHeader->want_room, 0u, __ATOMIC_SEQ_CST) != 0) {
    os::SetEventObject(m_hRoom);
  }
}

int CSubscriber::Look() const {
  uint64_t const seq = Load64(SlotSeq(SlotAt(m_qwCursor)), __ATOMIC_ACQUIRE);
  uint64_t const want = 2 * m_qwCursor + 2;
  return seq == want ? 1 : seq > want ? 2 : 0;
}

void CSubscriber::SkipLost() {
  // Every sequence below head - capacity has had its slot written by a later lap.
  uint64_t const head = Load64(m_pHeader->head, __ATOMIC_ACQUIRE);
  uint64_t next = m_qwCursor + 1;
  if (head > m_dwCapacity && head - m_dwCapacity > next) next = head - m_dwCapacity;
  m_qwLostUnreported += next - m_qwCursor;
  m_qwLostTotal += next - m_qwCursor;
  m_qwCursor = next;
}

void CSubscriber::StoreCursor() {
  if (m_hRoom == nullptr) {
    // Only the tools read it in the default mode.
    Store64(m_pRecord->cursor, m_qwCursor, __ATOMIC_RELAXED);
    Store64(m_pRecord->lost, m_qwLostTotal, __ATOMIC_RELAXED);
    return;
  }
  Store64(m_pRecord->cursor, m_qwCursor, __ATOMIC_SEQ_CST);
  WakeRoom();
}

void CSubscriber::Arm() {
  os::ResetEventObject(m_hEvent);
  __atomic_fetch_or(&m_pHeader->armed[m_dwIndex / 32], 1u << (m_dwIndex % 32), __ATOMIC_SEQ_CST);
}

bool CSubscriber::Pending() const {
  // seq_cst: read after the bit was set (Arm), against the publisher's store of the head.
  return Load64(m_pHeader->head, __ATOMIC_SEQ_CST) > m_qwCursor;
}

unsigned long CSubscriber::Take(void* buffer, unsigned long max, unsigned long* got,
                                uint64_t* lost) {
  if (got != nullptr) *got = 0;
  if (m_pRecord == nullptr || got == nullptr || (buffer == nullptr && max > 0)) {
    m_dwLastError = PUBSUB_ERR_INVALID_PARAM;
    return 0;
  }
  if (m_bInPlace) {
    m_dwLastError = PUBSUB_ERR_LOAN_PENDING;
    return 0;
  }
  bool const lossless = IsLossless();
  auto* dst = static_cast<unsigned char*>(buffer);
  unsigned long n = 0;
  uint64_t const start = m_qwCursor;
  for (bool armed = false;;) {
    while (n < max) {
      unsigned char const* slot = SlotAt(m_qwCursor);
      uint64_t const want = 2 * m_qwCursor + 2;
      uint64_t const seq = Load64(SlotSeq(const_cast<unsigned char*>(slot)), __ATOMIC_ACQUIRE);
      if (seq < want) break;  // not published yet
      if (seq == want) {
        void* to = dst + uint64_t{n} * m_dwElementSize;
        if (lossless) {
          std::memcpy(to, slot + 8, m_dwElementSize);
          ++n;
          ++m_qwCursor;
          continue;
        }
        CopyOut(to, slot + 8, m_dwElementSize);
        if (Load64(SlotSeq(const_cast<unsigned char*>(slot)), __ATOMIC_RELAXED) == want) {
          ++n;
          ++m_qwCursor;
          continue;
        }
      }
      // Overwritten before or while we copied it. A loss is reported before the elements that
      // follow it, so a Take that already delivered some stops here.
      if (n > 0) break;
      SkipLost();
    }
    if (n > 0 || armed || !m_bEventUsed || max == 0) break;
    // Drained: ask for the next wake-up, then look once more for what came meanwhile.
    Arm();
    armed = true;
    if (!Pending()) break;
  }
  if (m_qwCursor != start) StoreCursor();
  *got = n;
  if (lost != nullptr) *lost = m_qwLostUnreported;
  m_qwLostUnreported = 0;
  return 1;
}

unsigned long CSubscriber::ReadInPlace(void const** element) {
  if (m_pRecord == nullptr || element == nullptr) {
    m_dwLastError = PUBSUB_ERR_INVALID_PARAM;
    return 0;
  }
  if (!IsLossless()) {
    m_dwLastError = PUBSUB_ERR_WRONG_MODE;
    return 0;
  }
  if (m_bInPlace) {
    m_dwLastError = PUBSUB_ERR_LOAN_PENDING;
    return 0;
  }
  if (Look() != 1) {
    if (m_bEventUsed) Arm();
    if (!m_bEventUsed || !Pending() || Look() != 1) {
      m_dwLastError = PUBSUB_ERR_EMPTY;
      return 0;
    }
  }
  *element = SlotAt(m_qwCursor) + 8;
  m_bInPlace = true;
  return 1;
}

unsigned long CSubscriber::Release() {
  if (!m_bInPlace) {
    m_dwLastError = PUBSUB_ERR_NO_LOAN;
    return 0;
  }
  m_bInPlace = false;
  ++m_qwCursor;
  StoreCursor();
  return 1;
}

unsigned long CSubscriber::WaitForData(unsigned long timeout_ms) {
  if (m_pRecord == nullptr) {
    m_dwLastError = PUBSUB_ERR_INVALID_PARAM;
    return 0;
  }
  uint32_t const timeout = ipcb::common::ClampTimeout(timeout_ms);
  // Slots only until it sleeps: the head's line is the one every publish ends with a full
  // barrier on, and a subscriber reading it would make that barrier wait for the line.
  if (Look() != 0) return 1;
  auto const end = Clock::now() + std::chrono::milliseconds(timeout);
  if (timeout != 0 && ipcb::common::MultiCpu()) {
    // The clock is read once per 64 looks: a look costs a load, the clock tens of them.
    auto const spin_end = Clock::now() + kSpin;
    for (uint32_t i = 1;; ++i) {
      if (Look() != 0) return 1;
      ipcb::common::CpuRelax();
      if (i % 64 == 0 && Clock::now() >= spin_end) break;
    }
  }
  for (;;) {
    Arm();
    if (Pending() || Look() != 0) return 1;
    uint32_t const left = Remaining(timeout, end);
    if (left == 0) {
      m_dwLastError = PUBSUB_ERR_TIMEOUT;
      return 0;
    }
    // In slices: a publisher killed between its commit and its signal leaves no signal.
    uint32_t const r = os::WaitForObject(m_hEvent, left < kWakeSliceMs ? left : kWakeSliceMs);
    if (r == os::kWaitFailed) {
      m_dwLastError = os::LastError();
      return 0;
    }
  }
}

os::Handle CSubscriber::DataEvent() {
  if (m_pRecord == nullptr) return nullptr;
  if (!m_bEventUsed) {
    m_bEventUsed = true;
    Arm();
    if (Pending()) os::SetEventObject(m_hEvent);
  }
  return m_hEvent;
}
