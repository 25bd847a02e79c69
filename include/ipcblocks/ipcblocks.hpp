// ipcblocks/ipcblocks.hpp: the C++17 face of the library.
//
//   auto out = ipcb::Fifo<Reading>::create("readings", 64, 1s, ec);  // create or open
//   out.push(Reading{1, 21.5f}, ec);
//   auto in = ipcb::Fifo<Reading>::open("readings", 1s, ec);
//   Reading batch[16];
//   ipcb::PopResult r = in.pop(batch, ec);                        // r.count, r.lost
//
// Layering: the blocks of this face are inline C++ over the C interface (ipcblocks/ipcblocks.h),
// which reaches each block through the library's one internal door; so C, C++, Python and the
// tool report the same codes, texts and loss counts, and a fix lands once. Log wraps the log
// service directly. The face needs from the library only the C interface, the log service and
// error_category().
//
// Ownership: every block type here is a move-only owner of one handle; the kernel objects of a
// named block live while any process holds one, as with the classic classes. A moved-from or
// default-constructed owner holds nothing: capacity() and the other queries give 0 and its
// operations fail with errc::not_open.
//
// Names are std::string_view (copied; a name with a zero byte is refused with
// errc::invalid_arguments). Time-outs are std::chrono::milliseconds: 0 tries once, ipcb::forever
// (or anything at or above 0xFFFFFFFF ms) waits without limit, a negative one counts as 0.
//
// Errors: every operation comes twice. The one taking a std::error_code& never throws (beyond
// std::bad_alloc for the name copy) and clears ec on success; the one without throws
// std::system_error with that code, whose what() names the block (`fifo "readings": no such
// FIFO`, the text ipcb_error_message gives). Codes are the blocks' own (FIFO_ERR_*,
// STATUS_ERR_*, SMO_ERR_*), the platform's Win32 error numbers, or the faces' codes below, all
// in ipcb::error_category(): its message() is ipcb_error_text(code), and its conditions compare
// equal to std::errc where one fits (time-outs to std::errc::timed_out, invalid parameters to
// std::errc::invalid_argument, missing blocks to std::errc::no_such_file_or_directory, ...).
// docs/errors.md lists every code.
//
// Typed blocks: T must be trivially copyable; its bytes are what crosses processes, so every
// party must agree on its layout (no pointers, fixed-width fields). A block whose stored element,
// status or item size differs from sizeof(T) is refused with errc::size_mismatch.
//
// Thread-safety: Fifo and LocalFifo: pop, pop_into, size, reset, wait_for_data and the queries
// may run on several threads at once, each call with its own result and its own loss count; the
// push calls of one object run one at a time (the C handle serialises them). Status: every
// operation may run on any thread. ItemTable: every operation may run on any thread, each with
// its own result; a lock() guard belongs to the thread that took it. Log: any thread, also at
// once. Moving or destroying an owner must not overlap any other use of it, and the first
// native_handle() of an object must not overlap another one.
#ifndef IPCBLOCKS_IPCBLOCKS_HPP_
#define IPCBLOCKS_IPCBLOCKS_HPP_

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ipcblocks/export.h"
#include "ipcblocks/fifo.h"  // the classic codes, which the face reports
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/logservice.h"
#include "ipcblocks/status.h"

namespace ipcb {

// Codes of the faces, beside the blocks' own: the C interface's IPCB_ERR_* of the same values.
enum class errc : std::uint32_t {
  size_mismatch = IPCB_ERR_SIZE_MISMATCH,   // the block stores elements, items or a status of
                                            // another size
  not_open = IPCB_ERR_NOT_OPEN,             // the owner holds no block (default or moved from)
  not_found = IPCB_ERR_NOT_FOUND,           // open: no FIFO of that name
  log_refused = IPCB_ERR_LOG_REFUSED,       // the log service refused the call
  wrong_kind = IPCB_ERR_WRONG_KIND,         // open: another kind of block holds that name
  namespace_unusable = IPCB_ERR_NAMESPACE,  // the object directory cannot be used
  invalid_arguments = IPCB_ERROR_INVALID_PARAMETER,  // a name with a zero byte, sizes past 32 bits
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

// The message of a failed call on the block `name` of kind `kind` ("fifo", "status", "table"),
// as every face prints it: `fifo "readings": no such FIFO`.
inline std::string error_message(std::error_code const& ec, std::string_view kind,
                                 std::string_view name) {
  // A block without a name (a local FIFO) is named by its kind alone.
  std::string const k(kind), n(name);
  char const* const named = n.empty() ? nullptr : n.c_str();
  std::uint32_t const code = static_cast<std::uint32_t>(ec.value());
  if (ec.category() != error_category()) {
    return k + (named ? " \"" + n + "\"" : std::string()) + ": " + ec.message();
  }
  std::string out(ipcb_error_message(code, k.c_str(), named, nullptr, 0), '\0');
  ipcb_error_message(code, k.c_str(), named, &out[0], static_cast<std::uint32_t>(out.size() + 1));
  return out;
}

namespace detail {

inline std::uint32_t to_ms(std::chrono::milliseconds t) noexcept {
  if (t.count() <= 0) return 0;
  if (t.count() >= 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(t.count());
}

// A name as the C interface takes it; false when it holds a zero byte.
inline bool c_name(std::string_view name, std::string& out) {
  if (name.find('\0') != std::string_view::npos) return false;
  out.assign(name.data(), name.size());
  return true;
}

inline void throw_if(std::error_code const& ec, char const* what) {
  if (ec) throw std::system_error(ec, what);
}
// Throws with a message that names the block.
inline void throw_if(std::error_code const& ec, char const* kind, std::string const& name) {
  if (ec) throw std::system_error(ec, error_message(ec, kind, name));
}

inline bool set(std::error_code& ec, std::uint32_t code) noexcept {
  if (code == IPCB_OK) {
    ec.clear();
    return true;
  }
  ec = make_error_code(static_cast<unsigned long>(code));
  return false;
}

template <class T>
constexpr void check_type() {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");
  static_assert(!std::is_pointer_v<T>, "a pointer means nothing in another process");
  static_assert(sizeof(T) <= 0xFFFFFFFFull, "a block's element must fit 32-bit sizes");
}

// The C calls of the two FIFO handles, so that one template serves both.
template <class H>
struct fifo_calls;
template <>
struct fifo_calls<ipcb_fifo> {
  static constexpr char const* kind = "fifo";
  static std::uint32_t push(ipcb_fifo* f, void const* v, std::uint32_t n) {
    return ipcb_fifo_push(f, v, n);
  }
  static std::uint32_t push_wait(ipcb_fifo* f, void const* v, std::uint32_t n, std::uint32_t ms) {
    return ipcb_fifo_push_wait(f, v, n, ms);
  }
  static std::uint32_t pop(ipcb_fifo* f, void* b, std::uint32_t m, std::uint32_t* d,
                           std::uint32_t* l) {
    return ipcb_fifo_pop_lost(f, b, m, d, l);
  }
  static std::uint32_t count(ipcb_fifo* f, std::uint32_t* n) { return ipcb_fifo_count(f, n); }
  static std::uint32_t reset(ipcb_fifo* f) { return ipcb_fifo_reset(f); }
  static std::uint32_t wait(ipcb_fifo* f, std::uint32_t ms) { return ipcb_fifo_wait(f, ms); }
  static std::uint32_t capacity(ipcb_fifo const* f) { return ipcb_fifo_capacity(f); }
  static std::uint32_t element_size(ipcb_fifo const* f) { return ipcb_fifo_element_size(f); }
  static std::uint32_t lost(ipcb_fifo const* f) { return ipcb_fifo_lost_count(f); }
  static ipcb_event* event(ipcb_fifo const* f) { return ipcb_fifo_data_event(f); }
  static void close(ipcb_fifo* f) { ipcb_fifo_close(f); }
};
template <>
struct fifo_calls<ipcb_local_fifo> {
  static constexpr char const* kind = "local fifo";
  static std::uint32_t push(ipcb_local_fifo* f, void const* v, std::uint32_t n) {
    return ipcb_local_fifo_push(f, v, n);
  }
  static std::uint32_t push_wait(ipcb_local_fifo* f, void const* v, std::uint32_t n,
                                 std::uint32_t ms) {
    return ipcb_local_fifo_push_wait(f, v, n, ms);
  }
  static std::uint32_t pop(ipcb_local_fifo* f, void* b, std::uint32_t m, std::uint32_t* d,
                           std::uint32_t* l) {
    return ipcb_local_fifo_pop_lost(f, b, m, d, l);
  }
  static std::uint32_t count(ipcb_local_fifo* f, std::uint32_t* n) {
    return ipcb_local_fifo_count(f, n);
  }
  static std::uint32_t reset(ipcb_local_fifo* f) { return ipcb_local_fifo_reset(f); }
  static std::uint32_t wait(ipcb_local_fifo* f, std::uint32_t ms) {
    return ipcb_local_fifo_wait(f, ms);
  }
  static std::uint32_t capacity(ipcb_local_fifo const* f) { return ipcb_local_fifo_capacity(f); }
  static std::uint32_t element_size(ipcb_local_fifo const* f) {
    return ipcb_local_fifo_element_size(f);
  }
  static std::uint32_t lost(ipcb_local_fifo const* f) { return ipcb_local_fifo_lost_count(f); }
  static ipcb_event* event(ipcb_local_fifo const* f) { return ipcb_local_fifo_data_event(f); }
  static void close(ipcb_local_fifo* f) { ipcb_local_fifo_close(f); }
};

template <class H>
struct closer {
  void operator()(H* h) const noexcept { fifo_calls<H>::close(h); }
};
template <>
struct closer<ipcb_status> {
  void operator()(ipcb_status* s) const noexcept { ipcb_status_close(s); }
};

// What native_handle() gives: on Linux a descriptor for poll / epoll / select that the owner
// opens on first use and closes with itself; on Windows the event's waitable HANDLE (borrowed).
#if defined(_WIN32)
using native_handle_type = void*;
#else
using native_handle_type = int;
#endif

class native_slot {
 public:
  native_slot() noexcept = default;
  native_slot(native_slot&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  native_slot& operator=(native_slot&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  native_slot(native_slot const&) = delete;
  native_slot& operator=(native_slot const&) = delete;
  ~native_slot() { reset(); }

  native_handle_type get(ipcb_event* e, std::error_code& ec) noexcept {
#if defined(_WIN32)
    void* h = nullptr;
    set(ec, ipcb_event_native_handle(e, &h));
    return h;
#else
    if (fd_ < 0) {
      int fd = -1;
      if (!set(ec, ipcb_event_descriptor(e, &fd))) return -1;
      fd_ = fd;
    }
    ec.clear();
    return fd_;
#endif
  }

 private:
  void reset() noexcept {
#if !defined(_WIN32)
    if (fd_ >= 0) ipcb_event_descriptor_close(fd_);
#endif
    fd_ = -1;
  }
  int fd_ = -1;
};

template <class T, class H>
class FifoBase;

}  // namespace detail

// What one pop delivered: `count` elements, oldest first. `lost` is the number of elements
// overwritten (or dropped with a writer that died) since this object's previous pop, or since it
// was opened, counted over every process and under the ring's lock, so the pops of several
// threads on one object add up exactly to the growth of lost_total(); `overrun` tells that the
// ring reported lost data to this pop (it can be true with lost 0 when the block was made by a
// peer that keeps no count).
struct PopResult {
  std::size_t count = 0;
  std::uint32_t lost = 0;
  bool overrun = false;
};

// Something ipcb::wait_any / wait_all can wait on: any FIFO, status block, or a C event.
class waitable {
 public:
  waitable(ipcb_event* e) noexcept : event_(e) {}  // NOLINT: implicit on purpose
  template <class Block, class = decltype(std::declval<Block const&>().event())>
  waitable(Block const& block) noexcept : event_(block.event()) {}  // NOLINT
  ipcb_event* event() const noexcept { return event_; }

 private:
  ipcb_event* event_;
};

// The result of wait_any / wait_all when the time ran out or the wait failed.
inline constexpr std::size_t wait_timeout = static_cast<std::size_t>(-1);

// Waits up to `timeout` until one of the blocks has data or a new status: returns the lowest
// index that does, or wait_timeout (ec clear on time-out, set on failure). At most 64 blocks; an
// empty owner among them fails with errc::not_open. Like the blocks' own waits it takes nothing:
// pop or get must follow.
inline std::size_t wait_any(std::initializer_list<waitable> blocks,
                            std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
  ipcb_event* events[IPCB_MAXIMUM_WAIT_EVENTS];
  if (blocks.size() == 0 || blocks.size() > IPCB_MAXIMUM_WAIT_EVENTS) {
    ec = make_error_code(errc::invalid_arguments);
    return wait_timeout;
  }
  std::uint32_t n = 0;
  for (waitable const& w : blocks) {
    if (w.event() == nullptr) {
      ec = make_error_code(errc::not_open);
      return wait_timeout;
    }
    events[n++] = w.event();
  }
  std::uint32_t index = 0;
  std::uint32_t const r = ipcb_wait_events(events, n, 0, detail::to_ms(timeout), &index);
  if (r == IPCB_ERROR_TIMEOUT) {
    ec.clear();
    return wait_timeout;
  }
  if (!detail::set(ec, r)) return wait_timeout;
  return index;
}
inline std::size_t wait_any(std::initializer_list<waitable> blocks,
                            std::chrono::milliseconds timeout) {
  std::error_code ec;
  std::size_t const r = wait_any(blocks, timeout, ec);
  detail::throw_if(ec, "ipcb::wait_any");
  return r;
}
// Waits up to `timeout` until all of the blocks have data or a new status at once: true, or false
// (ec clear on time-out, set on failure). Each block at most once.
inline bool wait_all(std::initializer_list<waitable> blocks, std::chrono::milliseconds timeout,
                     std::error_code& ec) noexcept {
  ipcb_event* events[IPCB_MAXIMUM_WAIT_EVENTS];
  if (blocks.size() == 0 || blocks.size() > IPCB_MAXIMUM_WAIT_EVENTS) {
    ec = make_error_code(errc::invalid_arguments);
    return false;
  }
  std::uint32_t n = 0;
  for (waitable const& w : blocks) {
    if (w.event() == nullptr) {
      ec = make_error_code(errc::not_open);
      return false;
    }
    events[n++] = w.event();
  }
  std::uint32_t index = 0;
  std::uint32_t const r = ipcb_wait_events(events, n, 1, detail::to_ms(timeout), &index);
  if (r == IPCB_ERROR_TIMEOUT) {
    ec.clear();
    return false;
  }
  return detail::set(ec, r);
}
inline bool wait_all(std::initializer_list<waitable> blocks, std::chrono::milliseconds timeout) {
  std::error_code ec;
  bool const r = wait_all(blocks, timeout, ec);
  detail::throw_if(ec, "ipcb::wait_all");
  return r;
}

namespace detail {

template <class T, class H>
class FifoBase {
  static_assert(std::is_trivially_copyable_v<T>,
                "a block's element type must be trivially copyable");
  using C = fifo_calls<H>;

 public:
  FifoBase() noexcept = default;
  FifoBase(FifoBase&&) noexcept = default;
  FifoBase& operator=(FifoBase&&) noexcept = default;
  FifoBase(FifoBase const&) = delete;
  FifoBase& operator=(FifoBase const&) = delete;

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Writes one element or n. A push never fails for want of room: the oldest unread elements
  // are overwritten and the next pop reports them as lost. When the lock is busy the elements
  // are parked and written by this object's next push that gets it (still success): a writer
  // that stops pushing leaves its parked elements unseen. Fails with FIFO_ERR_INVALID_PARAM for
  // 0 or more than capacity() elements; with FIFO_ERR_INPUT_TOO_LARGE (parked and new elements
  // reach the capacity) or FIFO_ERR_OVERRUN (they pass it) when all of them were dropped: the
  // parked ones count as lost, the new ones are this failure's.
  bool push(T const& value, std::error_code& ec) noexcept { return push(&value, 1, ec); }
  bool push(T const* values, std::size_t n, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (n == 0 || n > capacity()) return set(ec, IPCB_FIFO_ERR_INVALID_PARAM);
    return set(ec, C::push(handle_.get(), values, static_cast<std::uint32_t>(n)));
  }
  template <std::size_t N>
  bool push(T const (&values)[N], std::error_code& ec) noexcept {
    return push(values, N, ec);
  }
  void push(T const& value) { push(&value, 1); }
  void push(T const* values, std::size_t n) {
    std::error_code ec;
    push(values, n, ec);
    throw_if(ec, C::kind, name_);
  }
  template <std::size_t N>
  void push(T const (&values)[N]) {
    push(values, N);
  }

  // The lossless write: waits up to `timeout` for room for the parked and the n new elements,
  // then writes them; nothing is overwritten. Woken by the readers' pops, not by polling. Fails
  // with FIFO_ERR_TIMEOUT when no room came in time (nothing written, parked elements kept),
  // FIFO_ERR_INVALID_PARAM for 0 or more than capacity() elements, or the lock's failure.
  bool push_wait(T const* values, std::size_t n, std::chrono::milliseconds timeout,
                 std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (n == 0 || n > capacity()) return set(ec, IPCB_FIFO_ERR_INVALID_PARAM);
    return set(ec,
               C::push_wait(handle_.get(), values, static_cast<std::uint32_t>(n), to_ms(timeout)));
  }
  bool push_wait(T const& value, std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
    return push_wait(&value, 1, timeout, ec);
  }
  void push_wait(T const* values, std::size_t n, std::chrono::milliseconds timeout) {
    std::error_code ec;
    push_wait(values, n, timeout, ec);
    throw_if(ec, C::kind, name_);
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
    std::uint32_t got = 0;
    std::uint32_t lost = 0;
    std::uint32_t const code =
        C::pop(handle_.get(), out, static_cast<std::uint32_t>(max), &got, &lost);
    if (code != IPCB_OK && code != IPCB_FIFO_ERR_OVERRUN) {
      set(ec, code);
      return r;
    }
    r.count = got;
    r.lost = lost;
    r.overrun = code == IPCB_FIFO_ERR_OVERRUN;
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
    throw_if(ec, C::kind, name_);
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
    std::uint32_t const code = C::wait(handle_.get(), to_ms(timeout));
    if (code == IPCB_FIFO_ERR_TIMEOUT) {
      ec.clear();
      return false;
    }
    return set(ec, code);
  }
  bool wait_for_data(std::chrono::milliseconds timeout) {
    std::error_code ec;
    bool const r = wait_for_data(timeout, ec);
    throw_if(ec, C::kind, name_);
    return r;
  }

  // Elements stored now (under the lock).
  std::size_t size(std::error_code& ec) const noexcept {
    if (!ready(ec)) return 0;
    std::uint32_t n = 0;
    if (!set(ec, C::count(handle_.get(), &n))) return 0;
    return n;
  }
  std::size_t size() const {
    std::error_code ec;
    std::size_t const n = size(ec);
    throw_if(ec, C::kind, name_);
    return n;
  }

  // Empties the ring; a loss not yet reported is dropped.
  bool reset(std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    return set(ec, C::reset(handle_.get()));
  }
  void reset() {
    std::error_code ec;
    reset(ec);
    throw_if(ec, C::kind, name_);
  }

  // The capacity in elements, fixed when the block was made; 0 for an owner without a block.
  std::size_t capacity() const noexcept { return C::capacity(handle_.get()); }
  // Bytes per element: sizeof(T); 0 for an owner without a block.
  std::size_t element_size() const noexcept { return C::element_size(handle_.get()); }
  // Elements lost so far over the block's life, every process counted (wraps at 2^32).
  std::uint32_t lost_total() const noexcept { return C::lost(handle_.get()); }

  // The data event, for ipcb::wait_any / wait_all and ipcb_wait_events; null without a block.
  // Borrowed: valid while this owner holds its block.
  ipcb_event* event() const noexcept { return C::event(handle_.get()); }
  // For epoll, asio or Qt: on Linux a descriptor that poll reports readable while the ring holds
  // data (opened on first use, closed with the owner: do not close it); on Windows the data
  // event's waitable HANDLE (borrowed). -1 / null with ec set on failure.
  native_handle_type native_handle(std::error_code& ec) noexcept {
    if (!ready(ec)) return native_handle_type{};
    return native_.get(event(), ec);
  }
  native_handle_type native_handle() {
    std::error_code ec;
    native_handle_type const h = native_handle(ec);
    throw_if(ec, C::kind, name_);
    return h;
  }

  // The C handle, for what the face does not offer; null without a block. Owned by this object.
  H* c_handle() const noexcept { return handle_.get(); }
  // The block's name ("" for a local FIFO or an owner without a block).
  std::string const& name() const noexcept { return name_; }

 protected:
  void adopt(H* h, std::string name) noexcept {
    handle_.reset(h);
    name_ = std::move(name);
  }
  bool ready(std::error_code& ec) const noexcept {
    if (handle_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }

  std::unique_ptr<H, closer<H>> handle_;
  std::string name_;
  native_slot native_;
};

}  // namespace detail

// A named FIFO of T, shared between processes (CIPCCircularFifo, through the C interface).
template <class T>
class Fifo : public detail::FifoBase<T, ipcb_fifo> {
 public:
  Fifo() noexcept = default;

  // Creates the FIFO `name` with room for `capacity` elements, or opens it when it exists (then
  // `capacity` is ignored and capacity() tells the block's). `timeout` bounds every wait for the
  // block's lock, push included. Errors: FIFO_ERR_INVALID_SIZE (capacity 0, or too large),
  // errc::size_mismatch (the FIFO exists with another element size), errc::wrong_kind (another
  // kind of block holds the name), errc::namespace_unusable, FIFO_ERR_CREATE_SEMAPHORE /
  // _CREATE_EVENT / _OPEN_EVENT / _MEMORY_ALLOC (a kernel object), FIFO_ERR_TIMEOUT (the lock of
  // an existing block not had in time).
  static Fifo create(std::string_view name, std::size_t capacity, std::chrono::milliseconds timeout,
                     std::error_code& ec) {
    if (capacity == 0 || capacity > 0xFFFFFFFFu) {
      ec = make_error_code(static_cast<unsigned long>(IPCB_FIFO_ERR_INVALID_SIZE));
      return Fifo();
    }
    return make(name, capacity, timeout, ec);
  }
  static Fifo create(std::string_view name, std::size_t capacity,
                     std::chrono::milliseconds timeout) {
    std::error_code ec;
    Fifo f = create(name, capacity, timeout, ec);
    detail::throw_if(ec, "fifo", std::string(name));
    return f;
  }

  // Opens the existing FIFO `name`. Errors as create, and errc::not_found when there is none.
  static Fifo open(std::string_view name, std::chrono::milliseconds timeout, std::error_code& ec) {
    return make(name, 0, timeout, ec);
  }
  static Fifo open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    Fifo f = make(name, 0, timeout, ec);
    detail::throw_if(ec, "fifo", std::string(name));
    return f;
  }

 private:
  // capacity 0: open only.
  static Fifo make(std::string_view name, std::size_t capacity, std::chrono::milliseconds timeout,
                   std::error_code& ec) {
    detail::check_type<T>();
    Fifo f;
    std::string n;
    if (!detail::c_name(name, n)) {
      ec = make_error_code(errc::invalid_arguments);
      return f;
    }
    ipcb_fifo* h = nullptr;
    std::uint32_t const code = ipcb_fifo_open(
        n.c_str(), static_cast<std::uint32_t>(capacity),
        capacity == 0 ? 0u : static_cast<std::uint32_t>(sizeof(T)), detail::to_ms(timeout), &h);
    if (!detail::set(ec, code)) return f;
    if (ipcb_fifo_element_size(h) != sizeof(T)) {
      ipcb_fifo_close(h);
      ec = make_error_code(errc::size_mismatch);
      return f;
    }
    f.adopt(h, std::move(n));
    return f;
  }
};

// A FIFO of T for the threads of one process (CLocalCircularFifo): push never waits (a busy lock
// parks the elements); pop, size and reset wait for the lock without limit.
template <class T>
class LocalFifo : public detail::FifoBase<T, ipcb_local_fifo> {
 public:
  LocalFifo() noexcept = default;

  // Errors: FIFO_ERR_INVALID_SIZE (capacity 0 or too large), FIFO_ERR_MEMORY_ALLOC,
  // FIFO_ERR_CREATE_EVENT.
  static LocalFifo create(std::size_t capacity, std::error_code& ec) {
    detail::check_type<T>();
    LocalFifo f;
    if (capacity == 0 || capacity > 0xFFFFFFFFu) {
      ec = make_error_code(static_cast<unsigned long>(IPCB_FIFO_ERR_INVALID_SIZE));
      return f;
    }
    ipcb_local_fifo* h = nullptr;
    if (!detail::set(ec, ipcb_local_fifo_create(static_cast<std::uint32_t>(capacity),
                                                static_cast<std::uint32_t>(sizeof(T)), &h))) {
      return f;
    }
    f.adopt(h, std::string());
    return f;
  }
  static LocalFifo create(std::size_t capacity) {
    std::error_code ec;
    LocalFifo f = create(capacity, ec);
    detail::throw_if(ec, "ipcb::LocalFifo::create");
    return f;
  }
};

// A named status block holding one T (CStatus, through the C interface): the latest value wins,
// readers copy it whole.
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
  // STATUS_ERR_MEMORY_ALLOC, STATUS_ERR_INVALID_PARAM, errc::namespace_unusable, or a platform
  // number.
  static Status create(std::string_view name, T const& initial, std::chrono::milliseconds timeout,
                       std::error_code& ec, std::uint32_t type = 0) {
    return make(name, initial, timeout, type, kCreate, forever, ec, nullptr);
  }
  static Status create(std::string_view name, T const& initial, std::chrono::milliseconds timeout,
                       std::uint32_t type = 0) {
    std::error_code ec;
    Status s = create(name, initial, timeout, ec, type);
    detail::throw_if(ec, "status", std::string(name));
    return s;
  }

  // Attaches to the existing block `name`. Errors: STATUS_ERR_DONT_EXIST, errc::wrong_kind,
  // errc::namespace_unusable, STATUS_ERR_OPEN_EVENT, STATUS_ERR_OPEN_SHM, STATUS_ERR_TIMEOUT,
  // errc::size_mismatch.
  static Status open(std::string_view name, std::chrono::milliseconds timeout,
                     std::error_code& ec) {
    return make(name, T{}, timeout, 0, kOpen, std::chrono::milliseconds(0), ec, nullptr);
  }
  static Status open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    Status s = open(name, timeout, ec);
    detail::throw_if(ec, "status", std::string(name));
    return s;
  }

  // Attaches to the block `name`, waiting up to `wait` for it to appear (no retry loop of one's
  // own). Errors as open; STATUS_ERR_DONT_EXIST when it did not appear in time.
  static Status open_wait(std::string_view name, std::chrono::milliseconds wait,
                          std::chrono::milliseconds timeout, std::error_code& ec) {
    return make(name, T{}, timeout, 0, kOpen, wait, ec, nullptr);
  }
  static Status open_wait(std::string_view name, std::chrono::milliseconds wait,
                          std::chrono::milliseconds timeout) {
    std::error_code ec;
    Status s = open_wait(name, wait, timeout, ec);
    detail::throw_if(ec, "status", std::string(name));
    return s;
  }

  // Attaches to the block `name` when it exists, else makes it with `initial`. *created (may be
  // null) tells which. Errors as create and open.
  static Status open_or_create(std::string_view name, T const& initial,
                               std::chrono::milliseconds timeout, std::error_code& ec,
                               std::uint32_t type = 0, bool* created = nullptr) {
    return make(name, initial, timeout, type, kOpenOrCreate, forever, ec, created);
  }
  static Status open_or_create(std::string_view name, T const& initial,
                               std::chrono::milliseconds timeout, std::uint32_t type = 0,
                               bool* created = nullptr) {
    std::error_code ec;
    Status s = open_or_create(name, initial, timeout, ec, type, created);
    detail::throw_if(ec, "status", std::string(name));
    return s;
  }

  // Writes the status and signals the new-status event. Errors: STATUS_ERR_TIMEOUT (lock).
  bool set(T const& value, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    return detail::set(ec, ipcb_status_set(status_.get(), &value, sizeof(T)));
  }
  void set(T const& value) {
    std::error_code ec;
    set(value, ec);
    detail::throw_if(ec, "status", name_);
  }

  // Reads the status (and resets the new-status event). On failure returns T{} with ec set.
  T get(std::error_code& ec) noexcept {
    T value{};
    if (!ready(ec)) return value;
    if (!detail::set(ec, ipcb_status_get(status_.get(), &value, sizeof(T)))) return T{};
    return value;
  }
  T get() {
    std::error_code ec;
    T const v = get(ec);
    detail::throw_if(ec, "status", name_);
    return v;
  }

  // True when the block holds a write made after this object's last get (or it has read nothing
  // yet): another reader's get hides nothing, every reader is told of every write; false on
  // time-out (ec clear) or failure (ec set).
  bool wait_for_new(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    std::uint32_t const code = ipcb_status_wait(status_.get(), detail::to_ms(timeout));
    if (code == IPCB_STATUS_ERR_TIMEOUT) {
      ec.clear();
      return false;
    }
    return detail::set(ec, code);
  }
  bool wait_for_new(std::chrono::milliseconds timeout) {
    std::error_code ec;
    bool const r = wait_for_new(timeout, ec);
    detail::throw_if(ec, "status", name_);
    return r;
  }

  // The structure-type tag given at creation; 0 without a block.
  std::uint32_t type() const noexcept { return ipcb_status_struct_type(status_.get()); }
  // Objects attached to the block over every process (under the lock).
  std::size_t instances(std::error_code& ec) const noexcept {
    if (!ready(ec)) return 0;
    std::uint32_t n = 0;
    if (!detail::set(ec, ipcb_status_instance_count(status_.get(), &n))) return 0;
    return n;
  }

  // The new-status event, for ipcb::wait_any / wait_all; null without a block.
  ipcb_event* event() const noexcept { return ipcb_status_event(status_.get()); }
  // As FifoBase::native_handle, for the new-status event.
  detail::native_handle_type native_handle(std::error_code& ec) noexcept {
    if (!ready(ec)) return detail::native_handle_type{};
    return native_.get(event(), ec);
  }
  detail::native_handle_type native_handle() {
    std::error_code ec;
    detail::native_handle_type const h = native_handle(ec);
    detail::throw_if(ec, "status", name_);
    return h;
  }

  // The C handle, for what the face does not offer; null without a block.
  ipcb_status* c_handle() const noexcept { return status_.get(); }
  std::string const& name() const noexcept { return name_; }

 private:
  enum Mode { kCreate, kOpen, kOpenOrCreate };
  static Status make(std::string_view name, T const& initial, std::chrono::milliseconds timeout,
                     std::uint32_t type, Mode mode, std::chrono::milliseconds wait,
                     std::error_code& ec, bool* created) {
    detail::check_type<T>();
    if (created != nullptr) *created = false;
    Status s;
    std::string n;
    if (!detail::c_name(name, n)) {
      ec = make_error_code(errc::invalid_arguments);
      return s;
    }
    ipcb_status* h = nullptr;
    std::uint32_t const ms = detail::to_ms(timeout);
    std::uint32_t code = IPCB_OK;
    int made = 0;
    switch (mode) {
      case kCreate:
        code = ipcb_status_create(n.c_str(), type, &initial, sizeof(T), ms, &h);
        made = 1;
        break;
      case kOpen:
        code = ipcb_status_open_wait(n.c_str(), detail::to_ms(wait), ms, &h);
        break;
      case kOpenOrCreate:
        code = ipcb_status_open_or_create(n.c_str(), type, &initial, sizeof(T), ms, &made, &h);
        break;
    }
    if (!detail::set(ec, code)) return s;
    if (ipcb_status_size(h) != sizeof(T)) {
      ipcb_status_close(h);
      ec = make_error_code(errc::size_mismatch);
      return s;
    }
    if (created != nullptr) *created = made != 0;
    s.status_.reset(h);
    s.name_ = std::move(n);
    return s;
  }
  bool ready(std::error_code& ec) const noexcept {
    if (status_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }
  std::unique_ptr<ipcb_status, detail::closer<ipcb_status>> status_;
  std::string name_;
  detail::native_slot native_;
};

// A named table of up to max_items slots of T (CXSharedMemObject, through the C interface).
// Positions are slot numbers, 0 .. max_items() - 1.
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
  // (too large), SMO_ERR_MEMORY_ALLOC, SMO_ERR_CREATE_SHM, errc::namespace_unusable, or a
  // platform number.
  static ItemTable create(std::string_view name, std::size_t max_items,
                          std::chrono::milliseconds timeout, std::error_code& ec,
                          std::uint32_t type = 0) {
    return make(name, true, max_items, timeout, type, ec);
  }
  static ItemTable create(std::string_view name, std::size_t max_items,
                          std::chrono::milliseconds timeout, std::uint32_t type = 0) {
    std::error_code ec;
    ItemTable t = make(name, true, max_items, timeout, type, ec);
    detail::throw_if(ec, "table", std::string(name));
    return t;
  }
  // Attaches to the existing table. Errors: SMO_ERR_DONT_EXIST, errc::wrong_kind,
  // errc::namespace_unusable, SMO_ERR_OPEN_SHM, SMO_ERR_TIMEOUT, errc::size_mismatch.
  static ItemTable open(std::string_view name, std::chrono::milliseconds timeout,
                        std::error_code& ec) {
    return make(name, false, 0, timeout, 0, ec);
  }
  static ItemTable open(std::string_view name, std::chrono::milliseconds timeout) {
    std::error_code ec;
    ItemTable t = make(name, false, 0, timeout, 0, ec);
    detail::throw_if(ec, "table", std::string(name));
    return t;
  }

  // Stores `item` in the first free slot and returns its position. Errors: SMO_ERR_FULL,
  // SMO_ERR_TIMEOUT.
  std::size_t add(T const& item, std::error_code& ec) noexcept {
    if (!ready(ec)) return 0;
    std::uint32_t pos = 0;
    if (!detail::set(ec, ipcb_table_add(table_.get(), &item, sizeof(T), &pos))) return 0;
    return pos;
  }
  std::size_t add(T const& item) {
    std::error_code ec;
    std::size_t const p = add(item, ec);
    detail::throw_if(ec, "table", name_);
    return p;
  }

  // The item at `position`. Errors: SMO_ERR_OUT_OF_RANGE, SMO_ERR_NO_ITEM (a free slot).
  T get(std::size_t position, std::error_code& ec) noexcept {
    T item{};
    if (!ready(ec)) return item;
    if (position > 0xFFFFFFFFu) return detail::set(ec, IPCB_SMO_ERR_OUT_OF_RANGE), T{};
    if (!detail::set(ec, ipcb_table_get(table_.get(), static_cast<std::uint32_t>(position), &item,
                                        sizeof(T)))) {
      return T{};
    }
    return item;
  }
  T get(std::size_t position) {
    std::error_code ec;
    T const v = get(position, ec);
    detail::throw_if(ec, "table", name_);
    return v;
  }

  // Replaces the item at `position` (a used slot). Errors as get.
  bool set(std::size_t position, T const& item, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (position > 0xFFFFFFFFu) return detail::set(ec, IPCB_SMO_ERR_OUT_OF_RANGE);
    return detail::set(
        ec, ipcb_table_set(table_.get(), static_cast<std::uint32_t>(position), &item, sizeof(T)));
  }
  void set(std::size_t position, T const& item) {
    std::error_code ec;
    set(position, item, ec);
    detail::throw_if(ec, "table", name_);
  }

  // Frees the slot at `position`. Errors as get.
  bool remove(std::size_t position, std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    if (position > 0xFFFFFFFFu) return detail::set(ec, IPCB_SMO_ERR_OUT_OF_RANGE);
    return detail::set(ec, ipcb_table_remove(table_.get(), static_cast<std::uint32_t>(position)));
  }
  void remove(std::size_t position) {
    std::error_code ec;
    remove(position, ec);
    detail::throw_if(ec, "table", name_);
  }

  // Frees every slot.
  bool clear(std::error_code& ec) noexcept {
    if (!ready(ec)) return false;
    return detail::set(ec, ipcb_table_reset(table_.get()));
  }

  // Used slots (one read, no lock: a snapshot), the number of slots, the item-type tag.
  std::size_t size() const noexcept { return ipcb_table_item_count(table_.get()); }
  std::size_t max_items() const noexcept { return ipcb_table_max_items(table_.get()); }
  std::uint32_t type() const noexcept { return ipcb_table_item_type(table_.get()); }

  // Holds the table's lock (recursive, per thread) for a sequence of operations; released when
  // the guard goes, on the thread that took it. Check it with operator bool: false (ec set) when
  // the lock was not had.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : table_(std::exchange(o.table_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (table_) ipcb_table_unlock(table_);
    }
    explicit operator bool() const noexcept { return table_ != nullptr; }

   private:
    friend class ItemTable;
    explicit Guard(ipcb_table* t) noexcept : table_(t) {}
    ipcb_table* table_;
  };
  Guard lock(std::error_code& ec) noexcept {
    if (!ready(ec)) return Guard(nullptr);
    if (!detail::set(ec, ipcb_table_lock(table_.get()))) return Guard(nullptr);
    return Guard(table_.get());
  }

  // The C handle, for what the face does not offer; null without a block.
  ipcb_table* c_handle() const noexcept { return table_.get(); }
  std::string const& name() const noexcept { return name_; }

 private:
  struct closer {
    void operator()(ipcb_table* t) const noexcept { ipcb_table_close(t); }
  };
  static ItemTable make(std::string_view name, bool creating, std::size_t max_items,
                        std::chrono::milliseconds timeout, std::uint32_t type,
                        std::error_code& ec) {
    detail::check_type<T>();
    ItemTable t;
    std::string n;
    if (!detail::c_name(name, n) || max_items > 0xFFFFFFFFu) {
      ec = make_error_code(static_cast<unsigned long>(IPCB_SMO_ERR_INVALID_PARAM));
      return t;
    }
    ipcb_table* h = nullptr;
    std::uint32_t const ms = detail::to_ms(timeout);
    std::uint32_t const code =
        creating ? ipcb_table_create(n.c_str(), type, static_cast<std::uint32_t>(max_items),
                                     static_cast<std::uint32_t>(sizeof(T)), ms, &h)
                 : ipcb_table_open(n.c_str(), ms, &h);
    if (!detail::set(ec, code)) return t;
    if (ipcb_table_item_size(h) != sizeof(T)) {
      ipcb_table_close(h);
      ec = make_error_code(errc::size_mismatch);
      return t;
    }
    t.table_.reset(h);
    t.name_ = std::move(n);
    return t;
  }
  bool ready(std::error_code& ec) const noexcept {
    if (table_) return true;
    ec = make_error_code(errc::not_open);
    return false;
  }
  std::unique_ptr<ipcb_table, closer> table_;
  std::string name_;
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
