// ipcblocks/ipcblocks.hpp: the C++17 face of the library, over the classic classes.
//
//   auto out = ipcb::Fifo<Reading>::create("readings", 64, 1s, ec);  // create or open
//   out.push(Reading{1, 21.5f}, ec);
//   auto in = ipcb::Fifo<Reading>::open("readings", 1s, ec);
//   Reading batch[16];
//   ipcb::PopResult r = in.pop(batch, ec);                        // r.count, r.lost
//
// Ownership: every block type here is a move-only owner of one classic object (CIPCCircularFifo,
// CLocalCircularFifo, CStatus, CXSharedMemObject, a log-service handle); the kernel objects of a
// named block live while any process holds one, as with the classic classes. A moved-from or
// default-constructed owner holds nothing: its operations fail with errc::not_open.
//
// Names are std::string_view (copied; a name with a zero byte is refused with the block's
// invalid-parameter code). Time-outs are std::chrono::milliseconds: 0 tries once, ipcb::forever
// (or anything at or above 0xFFFFFFFF ms) waits without limit, a negative one counts as 0.
//
// Errors: every operation comes twice. The one taking a std::error_code& never throws (beyond
// std::bad_alloc for the name copy) and clears ec on success; the one without throws
// std::system_error with that code. Codes are the blocks' own (FIFO_ERR_*, STATUS_ERR_*,
// SMO_ERR_*), the platform's Win32 error numbers, or the few errc values below, all in
// ipcb::error_category(): its message() is ipcb_error_text(code), and its conditions compare
// equal to std::errc where one fits (time-outs to std::errc::timed_out, invalid parameters to
// std::errc::invalid_argument, missing blocks to std::errc::no_such_file_or_directory, ...).
// docs/errors.md lists every code.
//
// Typed blocks: T must be trivially copyable; its bytes are what crosses processes, so every
// party must agree on its layout (no pointers, fixed-width fields). A block whose stored element,
// status or item size differs from sizeof(T) is refused with errc::size_mismatch.
//
// Thread-safety: as the classic object underneath. Fifo: pop, size, reset, wait_for_data and
// lost accounting of pop may run on several threads, but the push calls of one object must not
// overlap (use one object per writer thread). Status and ItemTable: every operation may run on
// any thread (each copy is made under the block's lock). Log: any thread, also at once. Moving
// or destroying an owner must not overlap any other use of it.
#ifndef IPCBLOCKS_IPCBLOCKS_HPP_
#define IPCBLOCKS_IPCBLOCKS_HPP_

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ipcblocks/export.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/logservice.h"
#include "ipcblocks/status.h"

namespace ipcb {

// Codes of the face itself, beside the blocks' own. Their values lie outside every block's range.
enum class errc : std::uint32_t {
  size_mismatch = 0x69700001u,  // the block stores elements, items or a status of another size
  not_open = 0x69700002u,       // the owner holds no block (default-constructed or moved from)
  not_found = 0x69700003u,      // open: no FIFO of that name
  log_refused = 0x69700004u,    // the log service refused the call (bad path, closed handle...)
};

// The one category of every code of the library. Any thread; the same object in every module.
IPCB_API std::error_category const& error_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), error_category());
}
// A block's code, or a platform error number, as an error_code of error_category().
inline std::error_code make_error_code(unsigned long code) noexcept {
  return std::error_code(static_cast<int>(static_cast<std::uint32_t>(code)), error_category());
}

// Waits without limit.
inline constexpr std::chrono::milliseconds forever{0xFFFFFFFFll};

namespace detail {

inline unsigned long to_ms(std::chrono::milliseconds t) noexcept {
  if (t.count() <= 0) return 0;
  if (t.count() >= 0xFFFFFFFFll) return 0xFFFFFFFFul;
  return static_cast<unsigned long>(t.count());
}

// A name as the classic classes take it; false when it holds a zero byte.
inline bool c_name(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name.data(), name.size());
  return true;
}

inline void throw_if(std::error_code const& ec, char const* what) {
  if (ec) throw std::system_error(ec, what);
}

// Exported helpers of the face (src/cppface/).
// The status size the block `name` stores, read from its header; false when it cannot be read.
IPCB_API bool stored_status_size(char const* name, std::uint32_t* size) noexcept;
// The capacity a FIFO was made with, from its shared header.
IPCB_API std::size_t fifo_capacity(CCircularFifo const& fifo) noexcept;

template <class T>
constexpr void check_type() {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");
  static_assert(!std::is_pointer_v<T>, "a pointer means nothing in another process");
  static_assert(sizeof(T) <= 0xFFFFFFFFull, "a block's element must fit 32-bit sizes");
}

// The operations both FIFOs share. Ring is CIPCCircularFifo or CLocalCircularFifo.
template <class T, class Ring>
class FifoBase;

}  // namespace detail

// What one pop delivered: `count` elements, oldest first. `lost` is the number of elements
// overwritten (or dropped with a writer that died) since this object's previous pop, or since it
// was opened, counted over every process; `overrun` tells that the ring reported lost data to
// this pop (it can be true with lost 0 when the block was made by a peer that keeps no count).
struct PopResult {
  std::size_t count = 0;
  std::uint32_t lost = 0;
  bool overrun = false;
};

namespace detail {

template <class T, class Ring>
class FifoBase {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");

 public:
  FifoBase() noexcept = default;
  FifoBase(FifoBase&&) noexcept = default;
  FifoBase& operator=(FifoBase&&) noexcept = default;
  FifoBase(FifoBase const&) = delete;
  FifoBase& operator=(FifoBase const&) = delete;

  explicit operator bool() const noexcept { return ring_ != nullptr; }

  // Writes one element or n. A push never fails for want of room: the oldest unread elements
  // are overwritten and the next pop reports them as lost. When the lock is busy the elements
  // are parked and written by this object's next push that gets it (still success): a writer
  // that stops pushing leaves its parked elements unseen. Fails with FIFO_ERR_INVALID_PARAM for
  // 0 or more than capacity() elements; with FIFO_ERR_INPUT_TOO_LARGE (parked and new elements
  // reach the capacity) or FIFO_ERR_OVERRUN (they pass it) when all of them were dropped: the
  // parked ones count as lost, the new ones are this failure's. Not concurrently with another
  // push of this object.
  bool push(T const& value, std::error_code& ec) noexcept { return push(&value, 1, ec); }
  bool push(T const* values, std::size_t n, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (n == 0 || n > capacity_) return fail(CCircularFifo::FIFO_ERR_INVALID_PARAM, ec);
    // A refusal that drops parked and new elements for passing the capacity stores no code:
    // the code left unchanged tells it.
    unsigned long const before = ring_->GetLastError(nullptr, 0);
    try {
      if (ring_->Push(static_cast<void const*>(values), static_cast<unsigned long>(n)) == 0) {
        unsigned long const code = ring_->GetLastError(nullptr, 0);
        return fail(code == before ? CCircularFifo::FIFO_ERR_OVERRUN : code, ec);
      }
    } catch (unsigned long code) {  // the backlog could not grow
      return fail(code, ec);
    }
    ec.clear();
    return true;
  }
  template <std::size_t N>
  bool push(T const (&values)[N], std::error_code& ec) noexcept {
    return push(values, N, ec);
  }
  void push(T const& value) { push(&value, 1); }
  void push(T const* values, std::size_t n) {
    std::error_code ec;
    push(values, n, ec);
    throw_if(ec, "ipcb::Fifo::push");
  }
  template <std::size_t N>
  void push(T const (&values)[N]) {
    push(values, N);
  }

  // The lossless write: waits up to `timeout` (milliseconds::max(): no limit) for room for the
  // parked and the n new elements, then writes them; nothing is overwritten. Woken by the
  // readers' pops, not by polling. Fails with FIFO_ERR_TIMEOUT when no room came in time
  // (nothing written, parked elements kept), FIFO_ERR_INVALID_PARAM for 0 or more than
  // capacity() elements, or the lock's failure. Not concurrently with another push of this object.
  bool push_wait(T const* values, std::size_t n, std::chrono::milliseconds timeout,
                 std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (n == 0 || n > capacity_) return fail(CCircularFifo::FIFO_ERR_INVALID_PARAM, ec);
    try {
      if (ring_->PushWait(static_cast<void const*>(values), static_cast<unsigned long>(n),
                          to_ms(timeout)) == 0) {
        return fail(ring_->GetLastError(nullptr, 0), ec);
      }
    } catch (unsigned long code) {  // the backlog could not grow
      return fail(code, ec);
    }
    ec.clear();
    return true;
  }
  bool push_wait(T const& value, std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
    return push_wait(&value, 1, timeout, ec);
  }
  void push_wait(T const* values, std::size_t n, std::chrono::milliseconds timeout) {
    std::error_code ec;
    push_wait(values, n, timeout, ec);
    throw_if(ec, "ipcb::Fifo::push_wait");
  }
  void push_wait(T const& value, std::chrono::milliseconds timeout) {
    push_wait(&value, 1, timeout);
  }

  // Moves up to `max` of the oldest elements into `out`. An empty ring is no error: count 0.
  // Fails (count 0, nothing removed) when the lock is not had in time (FIFO_ERR_TIMEOUT or the
  // platform's number) or the shared header is damaged (FIFO_ERR_ILLEGAL_POINTER).
  PopResult pop(T* out, std::size_t max, std::error_code& ec) noexcept {
    PopResult r;
    if (!ready(ec)) return r;
    if (max > 0xFFFFFFFFu) max = 0xFFFFFFFFu;
    unsigned long got = 0;
    unsigned long const ok = ring_->Pop(out, static_cast<unsigned long>(max), &got);
    unsigned long const code = ok ? CCircularFifo::FIFO_ERR_OK : ring_->GetLastError(nullptr, 0);
    if (!ok && code != CCircularFifo::FIFO_ERR_EMPTY && code != CCircularFifo::FIFO_ERR_OVERRUN) {
      fail(code, ec);
      return r;
    }
    std::uint32_t const lost_now = static_cast<std::uint32_t>(ring_->GetLostCount());
    r.count = got;
    r.lost = lost_now - lost_seen_;  // the count wraps at 2^32; so does the difference
    r.overrun = !ok && code == CCircularFifo::FIFO_ERR_OVERRUN;
    lost_seen_ = lost_now;
    ec.clear();
    return r;
  }
  template <std::size_t N>
  PopResult pop(T (&out)[N], std::error_code& ec) noexcept {
    return pop(out, N, ec);
  }
  PopResult pop(T* out, std::size_t max) {
    std::error_code ec;
    PopResult const r = pop(out, max, ec);
    throw_if(ec, "ipcb::Fifo::pop");
    return r;
  }
  template <std::size_t N>
  PopResult pop(T (&out)[N]) {
    return pop(out, N);
  }

  // True when the ring holds data (or its data event is set) within `timeout`; false on time-out
  // (ec clear) or failure (ec set). A pop must still follow, and may find the ring empty when
  // another reader was first.
  bool wait_for_data(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (ring_->WaitForData(to_ms(timeout))) {
      ec.clear();
      return true;
    }
    unsigned long const code = ring_->GetLastError(nullptr, 0);
    if (code == CCircularFifo::FIFO_ERR_TIMEOUT) {
      ec.clear();
      return false;
    }
    return fail(code, ec);
  }
  bool wait_for_data(std::chrono::milliseconds timeout) {
    std::error_code ec;
    bool const r = wait_for_data(timeout, ec);
    throw_if(ec, "ipcb::Fifo::wait_for_data");
    return r;
  }

  // Elements stored now (under the lock).
  std::size_t size(std::error_code& ec) const noexcept {
    if (!ready(ec)) return 0;
    unsigned long n = 0;
    if (!ring_->GetNbElements(&n)) {
      fail(ring_->GetLastError(nullptr, 0), ec);
      return 0;
    }
    ec.clear();
    return n;
  }
  std::size_t size() const {
    std::error_code ec;
    std::size_t const n = size(ec);
    throw_if(ec, "ipcb::Fifo::size");
    return n;
  }

  // Empties the ring; a loss not yet reported is dropped.
  bool reset(std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (!ring_->Reset()) return fail(ring_->GetLastError(nullptr, 0), ec);
    ec.clear();
    return true;
  }
  void reset() {
    std::error_code ec;
    reset(ec);
    throw_if(ec, "ipcb::Fifo::reset");
  }

  // The capacity in elements, fixed when the block was made; 0 for an owner without a block.
  std::size_t capacity() const noexcept { return capacity_; }
  // Elements lost so far over the block's life, every process counted (wraps at 2^32).
  std::uint32_t lost_total() const noexcept {
    return ring_ ? static_cast<std::uint32_t>(ring_->GetLostCount()) : 0;
  }

  // The classic object, for what the face does not offer; null without a block.
  Ring* classic() const noexcept { return ring_.get(); }

 protected:
  void adopt(std::unique_ptr<Ring> ring, std::size_t capacity) noexcept {
    ring_ = std::move(ring);
    capacity_ = capacity;
    lost_seen_ = static_cast<std::uint32_t>(ring_->GetLostCount());
  }
  bool ready(std::error_code& ec) const noexcept {
    if (ring_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }
  static bool fail(unsigned long code, std::error_code& ec) noexcept {
    ec = make_error_code(code);
    return false;
  }

  // The ring is in a unique_ptr so that a move leaves the source empty; const operations still
  // call the classic, non-const members (they lock).
  std::unique_ptr<Ring> ring_;
  std::size_t capacity_ = 0;
  std::uint32_t lost_seen_ = 0;
};

}  // namespace detail

// A named FIFO of T, shared between processes (CIPCCircularFifo).
template <class T>
class Fifo : public detail::FifoBase<T, CIPCCircularFifo> {
  using Base = detail::FifoBase<T, CIPCCircularFifo>;

 public:
  Fifo() noexcept = default;

  // Creates the FIFO `name` with room for `capacity` elements, or opens it when it exists (then
  // `capacity` is ignored and capacity() tells the block's). `timeout` bounds every wait for the
  // block's lock, push included. Errors: FIFO_ERR_INVALID_SIZE (capacity 0, or too large),
  // FIFO_ERR_CREATE_SEMAPHORE / _CREATE_EVENT / _OPEN_EVENT / _MEMORY_ALLOC (a kernel object),
  // FIFO_ERR_TIMEOUT (the lock of an existing block not had in time), errc::size_mismatch.
  static Fifo create(std::string_view name, std::size_t capacity, std::chrono::milliseconds timeout,
                     std::error_code& ec) {
    if (capacity == 0) {
      ec = make_error_code(CCircularFifo::FIFO_ERR_INVALID_SIZE);
      return Fifo();
    }
    return make(name, capacity, timeout, ec);
  }
  static Fifo create(std::string_view name, std::size_t capacity,
                     std::chrono::milliseconds timeout) {
    std::error_code ec;
    Fifo f = create(name, capacity, timeout, ec);
    detail::throw_if(ec, "ipcb::Fifo::create");
    return f;
  }

  // Opens the existing FIFO `name`. Errors as create, and errc::not_found when there is none.
  static Fifo open(std::string_view name, std::chrono::milliseconds timeout, std::error_code& ec) {
    return make(name, 0, timeout, ec);
  }
  static Fifo open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    Fifo f = make(name, 0, timeout, ec);
    detail::throw_if(ec, "ipcb::Fifo::open");
    return f;
  }

 private:
  // capacity 0: open only.
  static Fifo make(std::string_view name, std::size_t capacity, std::chrono::milliseconds timeout,
                   std::error_code& ec) {
    detail::check_type<T>();
    Fifo f;
    std::string n;
    if (!detail::c_name(name, n) || capacity > 0xFFFFFFFFu) {
      ec = make_error_code(CCircularFifo::FIFO_ERR_INVALID_PARAM);
      return f;
    }
    std::unique_ptr<CIPCCircularFifo> ring;
    try {
      if (capacity == 0) {
        ring.reset(new CIPCCircularFifo(n.c_str(), detail::to_ms(timeout)));
      } else {
        ring.reset(new CIPCCircularFifo(static_cast<unsigned long>(capacity), sizeof(T), n.c_str(),
                                        detail::to_ms(timeout)));
      }
    } catch (unsigned long code) {
      if (code == CCircularFifo::FIFO_ERR_INVALID_SIZE) {
        // Opening with no block there reaches the creation path with size 0: not found.
        // Creating over an existing block of smaller elements finds its region too small: open
        // it as it is, to tell a size mismatch from a bad capacity.
        if (capacity == 0) {
          ec = make_error_code(errc::not_found);
        } else {
          Fifo const existing = make(name, 0, timeout, ec);
          if (ec != make_error_code(errc::size_mismatch)) ec = make_error_code(code);
        }
        return f;
      }
      ec = make_error_code(code);
      return f;
    }
    if (ring->GetSizeOfElement() != sizeof(T)) {
      ec = make_error_code(errc::size_mismatch);
      return f;
    }
    std::size_t const cap = detail::fifo_capacity(*ring);
    f.adopt(std::move(ring), cap);
    ec.clear();
    return f;
  }
};

// A FIFO of T for the threads of one process (CLocalCircularFifo): push never waits (a busy lock
// parks the elements); pop, size and reset wait for the lock without limit.
template <class T>
class LocalFifo : public detail::FifoBase<T, CLocalCircularFifo> {
 public:
  LocalFifo() noexcept = default;

  // Errors: FIFO_ERR_INVALID_SIZE (capacity 0 or too large), FIFO_ERR_MEMORY_ALLOC,
  // FIFO_ERR_CREATE_EVENT.
  static LocalFifo create(std::size_t capacity, std::error_code& ec) {
    detail::check_type<T>();
    LocalFifo f;
    if (capacity == 0 || capacity > 0xFFFFFFFFu) {
      ec = make_error_code(CCircularFifo::FIFO_ERR_INVALID_SIZE);
      return f;
    }
    try {
      f.adopt(std::unique_ptr<CLocalCircularFifo>(
                  new CLocalCircularFifo(static_cast<unsigned long>(capacity), sizeof(T))),
              capacity);
    } catch (unsigned long code) {
      ec = make_error_code(code);
      return f;
    }
    ec.clear();
    return f;
  }
  static LocalFifo create(std::size_t capacity) {
    std::error_code ec;
    LocalFifo f = create(capacity, ec);
    detail::throw_if(ec, "ipcb::LocalFifo::create");
    return f;
  }
};

// A named status block holding one T (CStatus): the latest value wins, readers copy it whole.
template <class T>
class Status {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");

 public:
  Status() noexcept = default;
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  Status(Status const&) = delete;
  Status& operator=(Status const&) = delete;
  explicit operator bool() const noexcept { return status_ != nullptr; }

  // Makes the block `name` with `initial` as its status and `type` as its structure-type tag.
  // Errors: STATUS_ERR_ALREADY_EXISTS (the name is taken), STATUS_ERR_CREATE_EVENT,
  // STATUS_ERR_MEMORY_ALLOC, STATUS_ERR_INVALID_PARAM, or a platform number.
  static Status create(std::string_view name, T const& initial, std::chrono::milliseconds timeout,
                       std::error_code& ec, std::uint32_t type = 0) {
    detail::check_type<T>();
    Status s;
    std::string n;
    if (!detail::c_name(name, n)) {
      ec = make_error_code(static_cast<unsigned long>(CStatus::STATUS_ERR_INVALID_PARAM));
      return s;
    }
    unsigned long result = CStatus::STATUS_ERR_OK;
    std::unique_ptr<CStatus> st(new CStatus(n.c_str(), type, detail::to_ms(timeout),
                                            static_cast<void const*>(&initial), sizeof(T),
                                            &result));
    if (result != CStatus::STATUS_ERR_OK) {
      ec = make_error_code(result);
      return s;
    }
    s.status_ = std::move(st);
    ec.clear();
    return s;
  }
  static Status create(std::string_view name, T const& initial, std::chrono::milliseconds timeout,
                       std::uint32_t type = 0) {
    std::error_code ec;
    Status s = create(name, initial, timeout, ec, type);
    detail::throw_if(ec, "ipcb::Status::create");
    return s;
  }

  // Attaches to the existing block `name`. Errors: STATUS_ERR_DONT_EXIST, STATUS_ERR_OPEN_EVENT,
  // STATUS_ERR_OPEN_SHM, STATUS_ERR_TIMEOUT, errc::size_mismatch.
  static Status open(std::string_view name, std::chrono::milliseconds timeout,
                     std::error_code& ec) {
    detail::check_type<T>();
    Status s;
    std::string n;
    if (!detail::c_name(name, n)) {
      ec = make_error_code(static_cast<unsigned long>(CStatus::STATUS_ERR_INVALID_PARAM));
      return s;
    }
    unsigned long result = CStatus::STATUS_ERR_OK;
    std::unique_ptr<CStatus> st(new CStatus(n.c_str(), detail::to_ms(timeout), &result));
    if (result != CStatus::STATUS_ERR_OK) {
      ec = make_error_code(result);
      return s;
    }
    std::uint32_t stored = 0;
    if (!detail::stored_status_size(n.c_str(), &stored)) {
      ec = make_error_code(static_cast<unsigned long>(CStatus::STATUS_ERR_OPEN_SHM));
      return s;
    }
    if (stored != sizeof(T)) {
      ec = make_error_code(errc::size_mismatch);
      return s;
    }
    s.status_ = std::move(st);
    ec.clear();
    return s;
  }
  static Status open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    Status s = open(name, timeout, ec);
    detail::throw_if(ec, "ipcb::Status::open");
    return s;
  }

  // Writes the status and signals the new-status event. Errors: STATUS_ERR_TIMEOUT (lock).
  bool set(T const& value, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (!status_->SetStatus(static_cast<void const*>(&value), sizeof(T))) return fail(ec);
    ec.clear();
    return true;
  }
  void set(T const& value) {
    std::error_code ec;
    set(value, ec);
    detail::throw_if(ec, "ipcb::Status::set");
  }

  // Reads the status (and resets the new-status event). On failure returns T{} with ec set.
  T get(std::error_code& ec) noexcept {
    T value{};
    if (!ready(ec)) return value;
    if (!status_->GetStatus(&value, sizeof(T))) {
      fail(ec);
      return T{};
    }
    ec.clear();
    return value;
  }
  T get() {
    std::error_code ec;
    T const v = get(ec);
    detail::throw_if(ec, "ipcb::Status::get");
    return v;
  }

  // True when some status was written (or an attached object went away) since the last read by
  // anybody; false on time-out (ec clear) or failure (ec set).
  bool wait_for_new(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (status_->WaitForNewStatus(detail::to_ms(timeout))) {
      ec.clear();
      return true;
    }
    if (status_->GetLastError(nullptr, 0) == CStatus::STATUS_ERR_TIMEOUT) {
      ec.clear();
      return false;
    }
    return fail(ec);
  }
  bool wait_for_new(std::chrono::milliseconds timeout) {
    std::error_code ec;
    bool const r = wait_for_new(timeout, ec);
    detail::throw_if(ec, "ipcb::Status::wait_for_new");
    return r;
  }

  // The structure-type tag given at creation; 0 without a block.
  std::uint32_t type() const noexcept {
    return status_ ? static_cast<std::uint32_t>(status_->GetStructType()) : 0;
  }
  // Objects attached to the block over every process (under the lock).
  std::size_t instances(std::error_code& ec) const noexcept {
    if (!ready(ec)) return 0;
    unsigned long const n = status_->GetInstanceCount();
    if (n == 0) {
      fail(ec);
      return 0;
    }
    ec.clear();
    return n;
  }

  CStatus* classic() const noexcept { return status_.get(); }

 private:
  bool ready(std::error_code& ec) const noexcept {
    if (status_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }
  bool fail(std::error_code& ec) const noexcept {
    ec = make_error_code(status_->GetLastError(nullptr, 0));
    return false;
  }
  std::unique_ptr<CStatus> status_;
};

// A named table of up to max_items slots of T (CXSharedMemObject). Positions are slot numbers,
// 0 .. max_items() - 1.
template <class T>
class ItemTable {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");

 public:
  ItemTable() noexcept = default;
  ItemTable(ItemTable&&) noexcept = default;
  ItemTable& operator=(ItemTable&&) noexcept = default;
  ItemTable(ItemTable const&) = delete;
  ItemTable& operator=(ItemTable const&) = delete;
  explicit operator bool() const noexcept { return table_ != nullptr; }

  // Makes the table `name`, all slots free. Errors: SMO_ERR_ALREADY_EXISTS, SMO_ERR_INVALID_PARAM
  // (too large), SMO_ERR_MEMORY_ALLOC, SMO_ERR_CREATE_SHM, or a platform number.
  static ItemTable create(std::string_view name, std::size_t max_items,
                          std::chrono::milliseconds timeout, std::error_code& ec,
                          std::uint32_t type = 0) {
    return make(name, true, max_items, timeout, type, ec);
  }
  static ItemTable create(std::string_view name, std::size_t max_items,
                          std::chrono::milliseconds timeout, std::uint32_t type = 0) {
    std::error_code ec;
    ItemTable t = make(name, true, max_items, timeout, type, ec);
    detail::throw_if(ec, "ipcb::ItemTable::create");
    return t;
  }
  // Attaches to the existing table. Errors: SMO_ERR_DONT_EXIST, SMO_ERR_OPEN_SHM,
  // SMO_ERR_TIMEOUT, errc::size_mismatch.
  static ItemTable open(std::string_view name, std::chrono::milliseconds timeout,
                        std::error_code& ec) {
    return make(name, false, 0, timeout, 0, ec);
  }
  static ItemTable open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    ItemTable t = make(name, false, 0, timeout, 0, ec);
    detail::throw_if(ec, "ipcb::ItemTable::open");
    return t;
  }

  // Stores `item` in the first free slot and returns its position. Errors: SMO_ERR_FULL,
  // SMO_ERR_TIMEOUT.
  std::size_t add(T const& item, std::error_code& ec) noexcept {
    if (!ready(ec)) return 0;
    unsigned long pos = 0;
    if (!table_->AddItem(static_cast<void const*>(&item), &pos)) return fail(ec), 0;
    ec.clear();
    return pos;
  }
  std::size_t add(T const& item) {
    std::error_code ec;
    std::size_t const p = add(item, ec);
    detail::throw_if(ec, "ipcb::ItemTable::add");
    return p;
  }

  // The item at `position`. Errors: SMO_ERR_OUT_OF_RANGE, SMO_ERR_NO_ITEM (a free slot).
  T get(std::size_t position, std::error_code& ec) noexcept {
    T item{};
    if (!ready(ec)) return item;
    if (!table_->GetItem(static_cast<unsigned long>(position), &item)) return fail(ec), T{};
    ec.clear();
    return item;
  }
  T get(std::size_t position) {
    std::error_code ec;
    T const v = get(position, ec);
    detail::throw_if(ec, "ipcb::ItemTable::get");
    return v;
  }

  // Replaces the item at `position` (a used slot). Errors as get.
  bool set(std::size_t position, T const& item, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (!table_->SetItem(static_cast<void const*>(&item), static_cast<unsigned long>(position))) {
      return fail(ec);
    }
    ec.clear();
    return true;
  }
  void set(std::size_t position, T const& item) {
    std::error_code ec;
    set(position, item, ec);
    detail::throw_if(ec, "ipcb::ItemTable::set");
  }

  // Frees the slot at `position`. Errors as get.
  bool remove(std::size_t position, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (!table_->RemoveItem(static_cast<unsigned long>(position))) return fail(ec);
    ec.clear();
    return true;
  }
  void remove(std::size_t position) {
    std::error_code ec;
    remove(position, ec);
    detail::throw_if(ec, "ipcb::ItemTable::remove");
  }

  // Frees every slot.
  bool clear(std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (!table_->ResetAll()) return fail(ec);
    ec.clear();
    return true;
  }

  // Used slots (one read, no lock: a snapshot), the number of slots, the item-type tag.
  std::size_t size() const noexcept { return table_ ? table_->GetNumberOfItems() : 0; }
  std::size_t max_items() const noexcept { return table_ ? table_->GetMaxItems() : 0; }
  std::uint32_t type() const noexcept {
    return table_ ? static_cast<std::uint32_t>(table_->GetItemType()) : 0;
  }

  // Holds the table's lock (recursive, per thread) for a sequence of operations; released when
  // the guard goes. Check it with operator bool: false (ec set) when the lock was not had.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : table_(std::exchange(o.table_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (table_) table_->Unlock();
    }
    explicit operator bool() const noexcept { return table_ != nullptr; }

   private:
    friend class ItemTable;
    explicit Guard(CXSharedMemObject* t) noexcept : table_(t) {}
    CXSharedMemObject* table_;
  };
  Guard lock(std::error_code& ec) noexcept {
    if (!ready(ec)) return Guard(nullptr);
    if (!table_->Lock()) return fail(ec), Guard(nullptr);
    ec.clear();
    return Guard(table_.get());
  }

  CXSharedMemObject* classic() const noexcept { return table_.get(); }

 private:
  static ItemTable make(std::string_view name, bool creating, std::size_t max_items,
                        std::chrono::milliseconds timeout, std::uint32_t type,
                        std::error_code& ec) {
    detail::check_type<T>();
    ItemTable t;
    std::string n;
    if (!detail::c_name(name, n) || max_items > 0xFFFFFFFFu) {
      ec = make_error_code(CXSharedMemObject::SMO_ERR_INVALID_PARAM);
      return t;
    }
    unsigned long result = CXSharedMemObject::SMO_ERR_OK;
    std::unique_ptr<CXSharedMemObject> table(
        creating ? new CXSharedMemObject(n.c_str(), detail::to_ms(timeout), type,
                                         static_cast<unsigned long>(max_items), sizeof(T), &result)
                 : new CXSharedMemObject(n.c_str(), detail::to_ms(timeout), &result));
    if (result != CXSharedMemObject::SMO_ERR_OK) {
      ec = make_error_code(result);
      return t;
    }
    if (table->GetItemSize() != sizeof(T)) {
      ec = make_error_code(errc::size_mismatch);
      return t;
    }
    t.table_ = std::move(table);
    ec.clear();
    return t;
  }
  bool ready(std::error_code& ec) const noexcept {
    if (table_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }
  bool fail(std::error_code& ec) const noexcept {
    ec = make_error_code(table_->GetLastError(nullptr, 0));
    return false;
  }
  std::unique_ptr<CXSharedMemObject> table_;
};

// How Log::open sets up a log file (LogCreate's last three arguments).
struct LogOptions {
  unsigned long max_size = 0;  // bytes before the file is rotated; 0: never
  long keep = 0;               // rotated files kept
  unsigned long flags = 0;     // LOG_FLAG_STDERR, LOG_FLAG_FLUSH
};

// A log file of the log service (ipcblocks/logservice.h). Entries of any number of threads and
// processes never interleave. The service reports failures only as "refused": errc::log_refused.
class Log {
 public:
  using Options = LogOptions;

  Log() noexcept = default;
  Log(Log&& o) noexcept : handle_(std::exchange(o.handle_, 0u)) {}
  Log& operator=(Log&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = std::exchange(o.handle_, 0u);
    }
    return *this;
  }
  Log(Log const&) = delete;
  Log& operator=(Log const&) = delete;
  ~Log() { close(); }
  explicit operator bool() const noexcept { return handle_ != 0; }

  // Opens (or creates) the log file `path` for the application `app`.
  static Log open(std::string_view path, std::string_view app, Options const& options,
                  std::error_code& ec) {
    Log l;
    std::string p, a;
    if (!detail::c_name(path, p) || !detail::c_name(app, a)) {
      ec = make_error_code(errc::log_refused);
      return l;
    }
    // The service only reads both strings.
    l.handle_ = LogCreate(const_cast<char*>(p.c_str()), const_cast<char*>(a.c_str()),
                          options.max_size, options.keep, options.flags);
    if (l.handle_ == 0) {
      ec = make_error_code(errc::log_refused);
      return l;
    }
    ec.clear();
    return l;
  }
  static Log open(std::string_view path, std::string_view app, std::error_code& ec) {
    return open(path, app, Options{}, ec);
  }
  static Log open(std::string_view path, std::string_view app, Options const& options = {}) {
    std::error_code ec;
    Log l = open(path, app, options, ec);
    detail::throw_if(ec, "ipcb::Log::open");
    return l;
  }

  // Appends one entry of kind `type` (e.g. "INFO").
  bool write(std::string_view type, std::string_view text, std::error_code& ec) const {
    std::string t, x;
    if (handle_ == 0 || !detail::c_name(type, t) || !detail::c_name(text, x) ||
        ::Log(handle_, t.c_str(), x.c_str()) == 0) {
      ec = make_error_code(handle_ == 0 ? errc::not_open : errc::log_refused);
      return false;
    }
    ec.clear();
    return true;
  }
  void write(std::string_view type, std::string_view text) const {
    std::error_code ec;
    write(type, text, ec);
    detail::throw_if(ec, "ipcb::Log::write");
  }

  // Appends one printf-formatted entry; the compiler checks the arguments against the format.
  // Returns false when the text cannot be formatted or the service refuses it.
  bool printf(char const* type, char const* format, ...) const IPCB_FORMAT_PRINTF(3, 4) {
    if (handle_ == 0 || type == nullptr || format == nullptr) return false;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return ::Log(handle_, type, text.c_str()) != 0;
  }

  // Closes the handle now (the destructor does it otherwise).
  void close() noexcept {
    if (handle_ != 0) LogDestroy(std::exchange(handle_, 0u));
  }

  std::uint32_t handle() const noexcept { return handle_; }

 private:
  static std::string vformat(char const* format, va_list args) IPCB_FORMAT_PRINTF(1, 0) {
    va_list again;
    va_copy(again, args);
    char small[256];
    int const n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    if (n < 0) {
      va_end(again);
      return out;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
      out.assign(small, static_cast<std::size_t>(n));
    } else {
      out.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(&out[0], out.size(), format, again);
      out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
  }

  std::uint32_t handle_ = 0;
};

}  // namespace ipcb

namespace std {
template <>
struct is_error_code_enum<ipcb::errc> : true_type {};
}  // namespace std

#endif  // IPCBLOCKS_IPCBLOCKS_HPP_
