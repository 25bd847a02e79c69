// The compiled part of ipcblocks/ipcblocks.hpp.
#include <cstring>
#include <string>

#include "common/names.h"
#include "common/words.h"
#include "ipcblocks/ipcblocks.hpp"
#include "ipcblocks/os.h"

namespace {

using FifoErr = CCircularFifo;
using Smo = CXSharedMemObject;

// One category serves the codes of the FIFO, status and shared-memory classes, of the OS layer and
// of ipcb::errc. They can share it because their values do not collide, which the single switch in
// Maps depends on.
class Category final : public std::error_category {
 public:
  char const* name() const noexcept override { return "ipcblocks"; }

  std::string message(int value) const override {
    // std::error_code carries an int, so a code above 0x7FFFFFFF arrives negative; the cast brings
    // back its 32 bits.
    std::uint32_t const code = static_cast<std::uint32_t>(value);
    switch (static_cast<ipcb::errc>(code)) {
      case ipcb::errc::size_mismatch:
        return "Stored element, item or status size differs from the type's size";
      case ipcb::errc::not_open:
        return "No block held (default-constructed or moved from)";
      case ipcb::errc::not_found:
        return "No FIFO of that name";
      case ipcb::errc::log_refused:
        return "Refused by the log service";
    }
    // Codes without a case above fall through to here. The text is read at once, so
    // ipcb_error_text has to return a string, not null, for whatever code arrives.
    char const* text = ipcb_error_text(code);
    // FIFO_ERR_INVALID_SIZE has an empty text of its own.
    if (text[0] == '\0') return "Invalid size";
    return text;
  }

  // Lets callers compare with std::errc: a FIFO, status or shared-memory time-out each equals
  // std::errc::timed_out. A code that Maps does not know keeps its own value and this category.
  std::error_condition default_error_condition(int value) const noexcept override {
    std::uint32_t const code = static_cast<std::uint32_t>(value);
    // Set only when Maps returns true, so it must not be read otherwise.
    std::errc e;
    if (Maps(code, e)) return std::make_error_condition(e);
    return std::error_condition(value, *this);
  }

 private:
  // Many codes lead to one condition, so the mapping cannot be turned back into the original code.
  // The labels must stay distinct or the switch does not compile, and a new code needs a case here
  // before it compares equal to a std::errc.
  static bool Maps(std::uint32_t code, std::errc& e) noexcept {
    switch (code) {
      case FifoErr::FIFO_ERR_TIMEOUT:
      case CStatus::STATUS_ERR_TIMEOUT:
      case Smo::SMO_ERR_TIMEOUT:
      case ipcb::os::kWaitTimeout:
        e = std::errc::timed_out;
        return true;
      case FifoErr::FIFO_ERR_INVALID_PARAM:
      case FifoErr::FIFO_ERR_INVALID_SIZE:
      case FifoErr::FIFO_ERR_INPUT_TOO_LARGE:
      case CStatus::STATUS_ERR_INVALID_PARAM:
      case Smo::SMO_ERR_INVALID_PARAM:
      case ipcb::os::kErrorInvalidParameter:
      case ipcb::os::kErrorBadPathname:
      case static_cast<std::uint32_t>(ipcb::errc::size_mismatch):
        e = std::errc::invalid_argument;
        return true;
      case FifoErr::FIFO_ERR_MEMORY_ALLOC:
      case CStatus::STATUS_ERR_MEMORY_ALLOC:
      case Smo::SMO_ERR_MEMORY_ALLOC:
      case ipcb::os::kErrorNotEnoughMemory:
        e = std::errc::not_enough_memory;
        return true;
      case CStatus::STATUS_ERR_ALREADY_EXISTS:
      case Smo::SMO_ERR_ALREADY_EXISTS:
      case ipcb::os::kErrorAlreadyExists:
        e = std::errc::file_exists;
        return true;
      case CStatus::STATUS_ERR_DONT_EXIST:
      case Smo::SMO_ERR_DONT_EXIST:
      case ipcb::os::kErrorFileNotFound:
      case ipcb::os::kErrorPathNotFound:
      case static_cast<std::uint32_t>(ipcb::errc::not_found):
        e = std::errc::no_such_file_or_directory;
        return true;
      case ipcb::os::kErrorAccessDenied:
        e = std::errc::permission_denied;
        return true;
      case ipcb::os::kErrorFilenameExcedRange:
        e = std::errc::filename_too_long;
        return true;
      case CStatus::STATUS_ERR_DATA_TOO_BIG:
        e = std::errc::value_too_large;
        return true;
      // A caller's buffer that is too small and a full shared object both count as lack of room;
      // data too big for a status is kept apart as value_too_large.
      case CStatus::STATUS_ERR_BUFFER_TOO_SMALL:
      case Smo::SMO_ERR_FULL:
        e = std::errc::no_buffer_space;
        return true;
      case Smo::SMO_ERR_OUT_OF_RANGE:
        e = std::errc::result_out_of_range;
        return true;
      // An empty FIFO is a passing state: the same Pop can succeed once a writer has pushed.
      case FifoErr::FIFO_ERR_EMPTY:
        e = std::errc::resource_unavailable_try_again;
        return true;
      case static_cast<std::uint32_t>(ipcb::errc::not_open):
        e = std::errc::bad_file_descriptor;
        return true;
      // FIFO_ERR_OVERRUN, for example, ends here and stays a code of this category.
      default:
        return false;
    }
  }
};

// Reads the protected header pointer of a FIFO: the member pointer is formed inside a derived
// class, where the access is allowed; nothing of this class is ever made.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct FifoPeek : CCircularFifo {
  static FifoHeader* Header(CCircularFifo const& f) noexcept {
    // m_pHeader is declared in the base, so the pointer formed here has type "member of
    // CCircularFifo" and applies to `f` without a cast.
    FifoHeader* CCircularFifo::*member = &FifoPeek::m_pHeader;
    return f.*member;
  }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace

namespace ipcb {

// Two error codes are equal only if their categories are the same object, so there must be one
// instance. The local static is built on first use, also when several threads arrive together.
std::error_category const& error_category() noexcept {
  static Category const category;
  return category;
}

namespace detail {

// Opens the status block's mapping a second time, read-only, to copy the size its creator stored.
// On false, `*size` is untouched. The suffix must match the one the status block itself uses, or
// another object is looked up.
bool stored_status_size(char const* name, std::uint32_t* size) noexcept {
  char shm[ipcb::common::kNameBuffer];
  ipcb::common::DeriveName(shm, name, "_IPCSTATUS_ShareMem");
  ipcb::os::Handle const mapping = ipcb::os::OpenMappingObject(shm, ipcb::os::kFileMapRead);
  if (!mapping) return false;
  bool ok = false;
  if (void* view = ipcb::os::MapView(mapping, ipcb::os::kFileMapRead)) {
    // The view is measured before the header is read, since a shorter one would put dwStatusSize
    // outside the mapped memory.
    if (ipcb::os::ViewSize(view) >= sizeof(StatusHeader)) {
      // Fixed by the creator before it first gave the lock back; the open that precedes this
      // call took that lock, so the word is complete.
      *size = ipcb::common::Load(static_cast<StatusHeader const*>(view)->dwStatusSize);
      ok = true;
    }
    ipcb::os::UnmapView(view);
  }
  ipcb::os::CloseObject(mapping);
  return ok;
}

// Takes no lock: the word is read atomically. A FIFO without a header gives 0.
std::size_t fifo_capacity(CCircularFifo const& fifo) noexcept {
  FifoHeader const* h = FifoPeek::Header(fifo);
  return h ? ipcb::common::Load(h->dwMaxElements) : 0;
}

}  // namespace detail
}  // namespace ipcb
